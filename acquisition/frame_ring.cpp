#include "acquisition/frame_ring.h"

#include <thread>

int32_t imageWidth = 0;
int32_t imageHeight = 0;
uint32_t pixelDepth = 0;
int32_t bytesPerPixel = 0;
uint32_t dataFormat = 0;

CORBUFFER hHostBufferMono[3] = {0, 0, 0};
BufferStatus bufferStatus[3] = {};

std::atomic<uint32_t> frameRing[3] = {0, 0, 0};
std::atomic<uint32_t> ringWriteIndex{0};

std::atomic<FrameSemaphoreHandle> frameSemaphore{nullptr};

std::atomic<bool> stopWorker{false};
std::atomic<bool> workerReady{false};

namespace {
// Callbacks between their look at frameSemaphore and the end of their
// release; RetireFrameSemaphore waits for them to leave before it closes.
std::atomic<int> callbacksReleasing{0};
} // namespace

CORSTATUS CORAPI_CALL XferCallback(void *context, uint32_t /*eventType*/, uint32_t eventValue)
{
    auto *record = static_cast<BufferStatus *>(context);
    record->eventValue.store(eventValue, std::memory_order_relaxed);
    record->frameCount.fetch_add(1, std::memory_order_relaxed);

    // One writer: read, store the buffer, then publish the wrapped index in
    // one store so that no reader ever sees 3.
    uint32_t slot = ringWriteIndex.load(std::memory_order_relaxed);
    frameRing[slot].store(record->index.load(std::memory_order_relaxed), std::memory_order_release);
    ringWriteIndex.store((slot + 1) % 3, std::memory_order_release);

    // The ring is updated before the worker is woken. A release at the
    // maximum count fails, and nothing else happens.
    callbacksReleasing.fetch_add(1, std::memory_order_seq_cst);
    FrameSemaphoreHandle semaphore = frameSemaphore.load(std::memory_order_seq_cst);
    if (semaphore != nullptr)
        ReleaseFrameSemaphore(semaphore);
    callbacksReleasing.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
}

uint32_t ReaderBufferNumber()
{
    // The slot before ringWriteIndex holds the newest completion. The slot at
    // ringWriteIndex would be the oldest, and with the buffers filled in turn
    // that is the very buffer the grabber is filling now; the newest one is
    // not touched again for two frame times.
    uint32_t slot = (ringWriteIndex.load(std::memory_order_acquire) + 2) % 3;
    return frameRing[slot].load(std::memory_order_acquire);
}

void RetireFrameSemaphore()
{
    FrameSemaphoreHandle semaphore = frameSemaphore.exchange(nullptr, std::memory_order_seq_cst);
    if (semaphore == nullptr)
        return;
    while (callbacksReleasing.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    CloseFrameSemaphore(semaphore);
}
