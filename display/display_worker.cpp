/*
 * Turns wake-ups into painted images: the loop waits, checks the stop flag, lets 20 wake-ups pass
 * and on the next one reduces the reader's host buffer and calls paint on the same thread. The
 * reduction writes displayBuffer and the painting reads it, so the two must stay in this order.
 */
#include "display/display_worker.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "acquisition/frame_ring.h"
#include "acquisition/status_report.h"
#include "display/display_frame.h"

int32_t displayPixelCount = 0;
uint8_t *displayBuffer = nullptr;
int32_t bufferIndex = 0;

namespace {

// The image size in pixels, or 0 when the geometry is empty, negative or too
// large to count in 32 bits.
int32_t PixelCount(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // Multiplied in 64 bits, since 65536 x 65536 would overflow 32 bits before it could be
    // compared.
    int64_t count = int64_t{width} * int64_t{height};
    return count > INT32_MAX ? 0 : static_cast<int32_t>(count);
}

} // namespace

void RunDisplayWorker(DisplayWaitFunction waitForWakeUp, DisplayPaintFunction paint)
{
    workerReady.store(true);

    // Taken once per run; PaintFrame compares the current geometry with this count and draws
    // nothing when they differ.
    displayPixelCount = PixelCount(imageWidth, imageHeight);
    displayBuffer =
        displayPixelCount > 0 ? new (std::nothrow) uint8_t[displayPixelCount]() : nullptr;
    int wakeUpCount = 0;

    for (;;) {
        if (waitForWakeUp() == 0)
            break;
        // Looked at only after a wake-up, so whoever sets the flag must also release the wait.
        if (stopWorker.load())
            break;
        if (wakeUpCount < 20) {
            ++wakeUpCount;
            continue;
        }
        // The 21st wake-up since the start or since the last paint.
        wakeUpCount = 0;
        if (displayBuffer == nullptr)
            continue;

        bufferIndex = static_cast<int32_t>(ReaderBufferNumber());
        void *pbuf_addr = nullptr;
        CORSTATUS status =
            CorBufferGetPrm(hHostBufferMono[bufferIndex], CORBUFFER_PRM_ADDRESS, &pbuf_addr);
        lastStatus.store(status);
        if (status != 0) {
            ReportStatus(
                status,
                "CorBufferGetPrm(hHostBufferMono[bufferIndex], CORBUFFER_PRM_ADDRESS, &pbuf_addr)");
            break;
        }
        if (pbuf_addr == nullptr)
            std::printf("pbuf_addr is NULL!\n");
        else
            ReduceFrame(pbuf_addr, displayPixelCount, bytesPerPixel, displayBuffer);
        paint();
    }

    delete[] displayBuffer;
    displayBuffer = nullptr;
}
