/*
 * Sums the callback's per-buffer counts and dates a change of the sum by the caller's clock.
 * StartFrameWatch sets the baseline; later looks move only the last count and its time, which the
 * queries read. FramesStillCome looks again itself while a frame is overdue.
 */
#include "acquisition/frame_watch.h"

#include <algorithm>

#include "acquisition/frame_ring.h"
#include "timing/pause.h"

namespace {

uint32_t startFrameCount = 0;
uint32_t lastFrameCount = 0;
uint64_t latestFrameMs = 0;

// How often an overdue frame is looked for.
constexpr uint64_t OVERDUE_POLL_MS = 5;

uint32_t FramesCompleted()
{
    uint32_t count = 0; // wraps harmlessly: only changes and differences are taken
    // The three loads are no single snapshot; a frame missed here shows at the next look.
    for (const BufferStatus &record : bufferStatus)
        count += record.frameCount.load(std::memory_order_relaxed);
    return count;
}

} // namespace

void StartFrameWatch(uint64_t nowMs)
{
    startFrameCount = FramesCompleted();
    lastFrameCount = startFrameCount;
    latestFrameMs = nowMs;
}

void WatchFrames(uint64_t nowMs)
{
    const uint32_t count = FramesCompleted();
    if (count != lastFrameCount) {
        lastFrameCount = count;
        latestFrameMs = nowMs;
    }
}

uint64_t LatestFrameMilliseconds()
{
    return latestFrameMs;
}

uint32_t FramesSinceStart()
{
    return lastFrameCount - startFrameCount; // unsigned: right across a wrap
}

bool FramesStillCome(uint64_t nowMs)
{
    for (;;) {
        // Unsigned: a nowMs earlier than latestFrameMs would wrap to a huge age and return false.
        const uint64_t sinceLatest = nowMs - latestFrameMs;
        if (sinceLatest < FRAMES_STOPPED_MS)
            return true;
        if (sinceLatest >= FRAMES_STOPPED_MS + FRAME_JITTER_MS)
            return false;
        // At 1048 ms the pause is 2 ms, not 5, so it never asks for more than the allowance left.
        PauseMilliseconds(static_cast<uint32_t>(std::min<uint64_t>(
            OVERDUE_POLL_MS, FRAMES_STOPPED_MS + FRAME_JITTER_MS - sinceLatest)));
        nowMs = ClockMilliseconds();
        const uint32_t before = lastFrameCount;
        WatchFrames(nowMs);
        if (lastFrameCount != before)
            return true;
    }
}
