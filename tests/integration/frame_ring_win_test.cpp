// The frame ring with the real Win32 semaphore.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "acquisition/frame_ring.h"

namespace {

// Each test starts from zeroed frame counts and a fresh semaphore, but ringWriteIndex carries over
// from the test before, so expectations about the ring must be relative to it.
class FrameRingWin : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < 3; ++i) {
            bufferStatus[i].index = i;
            bufferStatus[i].frameCount = 0;
        }
        frameSemaphore = CreateFrameSemaphore();
        ASSERT_NE(frameSemaphore.load(), nullptr);
    }
    void TearDown() override { RetireFrameSemaphore(); }
};

// Takes the semaphore's count down to zero and returns what it was; the zero timeout ends the loop
// at once instead of blocking.
int Drain(HANDLE semaphore)
{
    int n = 0;
    while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0)
        ++n;
    return n;
}

TEST_F(FrameRingWin, SemaphoreStopsAtThreeAndEveryFrameIsRecorded)
{
    HANDLE semaphore = frameSemaphore.load();
    uint32_t start = ringWriteIndex;
    // Nobody waits during these ten completions, so the semaphore fills up while the frame counts
    // and the ring go on. From a write index of 2, ten steps end at 12 % 3 = 0.
    for (int i = 0; i < 10; ++i)
        XferCallback(&bufferStatus[i % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, i);
    EXPECT_EQ(Drain(semaphore), 3);
    EXPECT_EQ(bufferStatus[0].frameCount + bufferStatus[1].frameCount + bufferStatus[2].frameCount,
              10u);
    EXPECT_EQ(ringWriteIndex, (start + 10) % 3);
    // The semaphore takes releases again once the worker has caught up.
    XferCallback(&bufferStatus[0], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
    EXPECT_EQ(Drain(semaphore), 1);
}

// The two threads run in lockstep: the next completion is not sent until the worker has counted
// the last one, so the ring stands still while the worker looks at it.
TEST_F(FrameRingWin, WorkerWokenByTheCallbackFindsTheFrameRecorded)
{
    HANDLE semaphore = frameSemaphore.load();
    std::atomic<int> woken{0};
    std::atomic<int> early{0};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i) {
            if (WaitForSingleObject(semaphore, 5000) != WAIT_OBJECT_0)
                return;
            uint32_t recorded = bufferStatus[0].frameCount + bufferStatus[1].frameCount +
                                bufferStatus[2].frameCount;
            // The completion that woke us is already in the ring, in the
            // slot just before the write index.
            if (recorded < static_cast<uint32_t>(i + 1) ||
                frameRing[(ringWriteIndex + 2) % 3] != static_cast<uint32_t>(i % 3))
                ++early;
            // Counted only after the checks, because this lets the main thread send the next
            // completion.
            ++woken;
        }
    });
    for (int i = 0; i < 300; ++i) {
        XferCallback(&bufferStatus[i % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, i);
        while (woken < i + 1)
            Sleep(0);
    }
    worker.join();
    EXPECT_EQ(woken, 300);
    EXPECT_EQ(early, 0);
}

TEST_F(FrameRingWin, RetiredSemaphoreIsClosedAndLateCallbacksLeaveItAlone)
{
    // Kept in a local because retiring sets the global to null.
    HANDLE semaphore = frameSemaphore.load();
    RetireFrameSemaphore();
    EXPECT_EQ(frameSemaphore.load(), nullptr);
    // The handle is closed: waiting on it fails.
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_FAILED);
    XferCallback(&bufferStatus[1], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
    // Adding 2 modulo 3 steps back one slot without unsigned wraparound: write index 0 gives slot
    // 2. The 1 is the index of the status passed in.
    EXPECT_EQ(frameRing[(ringWriteIndex + 2) % 3], 1u);
}

} // namespace
