// Cost of one end-of-frame callback: ring update plus the semaphore release.
#include <benchmark/benchmark.h>

#include <atomic>

#include "acquisition/frame_ring.h"

// A semaphore release as cheap as the operating system's fast path: one
// atomic update, refused at the maximum count of 3.
namespace {
std::atomic<int> count{0};
int token;
} // namespace

FrameSemaphoreHandle CreateFrameSemaphore()
{
    return &token;
}
bool ReleaseFrameSemaphore(FrameSemaphoreHandle)
{
    int c = count.load(std::memory_order_relaxed);
    while (c < 3)
        if (count.compare_exchange_weak(c, c + 1))
            return true;
    return false;
}
void CloseFrameSemaphore(FrameSemaphoreHandle)
{
}

static void BM_XferCallback(benchmark::State &state)
{
    for (uint32_t i = 0; i < 3; ++i)
        bufferStatus[i].index = i;
    frameSemaphore = CreateFrameSemaphore();
    uint32_t n = 0;
    for (auto _ : state) {
        XferCallback(&bufferStatus[n % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, n);
        ++n;
        if ((n & 1) == 0)
            count.store(0, std::memory_order_relaxed); // a worker taking the wake-ups
    }
    benchmark::DoNotOptimize(ringWriteIndex.load());
}
BENCHMARK(BM_XferCallback);

static void BM_XferCallbackNoSemaphore(benchmark::State &state)
{
    frameSemaphore = nullptr;
    uint32_t n = 0;
    for (auto _ : state) {
        XferCallback(&bufferStatus[n % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, n);
        ++n;
    }
}
BENCHMARK(BM_XferCallbackNoSemaphore);
