#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "acquisition/frame_ring.h"
#include "fakes/fake_frame_semaphore.h"

namespace {

// The ring lives for the whole run, so each test starts it as at program start.
class FrameRingTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_frame_semaphore::Reset();
        for (auto &slot : frameRing)
            slot = 0;
        ringWriteIndex = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            bufferStatus[i].index = i;
            bufferStatus[i].eventValue = 0;
            bufferStatus[i].frameCount = 0;
            bufferStatus[i].spare = 0;
        }
        frameSemaphore = CreateFrameSemaphore();
    }
    void TearDown() override { RetireFrameSemaphore(); }

    static void Complete(int buffer, uint32_t value = 0)
    {
        EXPECT_EQ(XferCallback(&bufferStatus[buffer], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, value),
                  0u);
    }
};

TEST_F(FrameRingTest, BeforeAnyFrameReadersTakeBufferZero)
{
    EXPECT_EQ(ReaderBufferNumber(), 0u);
}

// Readers take the newest completion, never the oldest: with the buffers
// filled in turn the oldest is the one being filled again.
TEST_F(FrameRingTest, ReadersTakeTheNewestOfTheThreeCompletions)
{
    // (buffer completed, ringWriteIndex after it, buffer readers take)
    struct Step {
        int buffer;
        uint32_t writeIndex;
        uint32_t read;
    };
    const Step steps[] = {{0, 1, 0}, {1, 2, 1}, {2, 0, 2}, {0, 1, 0}, {1, 2, 1}, {2, 0, 2}};
    for (const Step &step : steps) {
        Complete(step.buffer);
        EXPECT_EQ(ringWriteIndex, step.writeIndex) << "after buffer " << step.buffer;
        EXPECT_EQ(ReaderBufferNumber(), step.read) << "after buffer " << step.buffer;
    }
    EXPECT_EQ(frameRing[0], 0u);
    EXPECT_EQ(frameRing[1], 1u);
    EXPECT_EQ(frameRing[2], 2u);
}

// The ring records completions, not buffer order: a library that fills the
// buffers in another order is still read at its latest completion.
TEST_F(FrameRingTest, ReadersFollowCompletionsInAnyBufferOrder)
{
    const int order[] = {2, 0, 0, 1, 2, 2, 1};
    for (int buffer : order) {
        Complete(buffer);
        EXPECT_EQ(ReaderBufferNumber(), uint32_t(buffer));
    }
}

TEST_F(FrameRingTest, CallbackKeepsTheEventValueAndCountsFrames)
{
    Complete(1, 77);
    Complete(1, 78);
    EXPECT_EQ(bufferStatus[1].eventValue, 78u);
    EXPECT_EQ(bufferStatus[1].frameCount, 2u);
    EXPECT_EQ(bufferStatus[0].frameCount, 0u);
    EXPECT_EQ(bufferStatus[1].spare, 0u);
}

TEST_F(FrameRingTest, SemaphoreStopsAtThreeWhileEveryFrameIsRecorded)
{
    for (int i = 0; i < 7; ++i)
        Complete(i % 3);
    EXPECT_EQ(fake_frame_semaphore::Count(frameSemaphore), 3);
    EXPECT_EQ(fake_frame_semaphore::Releases(), 7);
    EXPECT_EQ(fake_frame_semaphore::FailedReleases(), 4);
    EXPECT_EQ(bufferStatus[0].frameCount + bufferStatus[1].frameCount + bufferStatus[2].frameCount,
              7u);
    // Seven completions: the last was buffer 0 in slot 0, so slot 1 is next
    // and readers take buffer 0.
    EXPECT_EQ(ringWriteIndex, 1u);
    EXPECT_EQ(ReaderBufferNumber(), 0u);
}

TEST_F(FrameRingTest, SecondPassContinuesTheRing)
{
    Complete(0);
    Complete(1);
    RetireFrameSemaphore(); // end of the first pass
    frameSemaphore = CreateFrameSemaphore();
    EXPECT_EQ(ringWriteIndex, 2u);
    EXPECT_EQ(ReaderBufferNumber(), 1u); // the first pass's last frame
    Complete(2);
    Complete(0);
    EXPECT_EQ(ringWriteIndex, 1u);
    EXPECT_EQ(ReaderBufferNumber(), 0u);
    EXPECT_EQ(bufferStatus[0].frameCount, 2u);
}

TEST_F(FrameRingTest, LateCallbackAfterTheSemaphoreIsClosedReleasesNothing)
{
    FrameSemaphoreHandle closed = frameSemaphore;
    RetireFrameSemaphore();
    EXPECT_EQ(frameSemaphore.load(), nullptr);
    EXPECT_FALSE(fake_frame_semaphore::IsOpen(closed));
    Complete(2);
    EXPECT_EQ(fake_frame_semaphore::Releases(), 0);
    EXPECT_EQ(frameRing[0], 2u); // still recorded
    RetireFrameSemaphore();      // nothing left to close
    EXPECT_EQ(fake_frame_semaphore::Closes(), 1);
}

TEST_F(FrameRingTest, ReadersSeeOnlyBufferNumbersWhileAProducerRunsFlatOut)
{
    std::atomic<bool> done{false};
    std::atomic<bool> bad{false};
    auto reader = [&] {
        while (!done)
            if (ReaderBufferNumber() > 2 || ringWriteIndex.load() > 2)
                bad = true;
    };
    std::thread r1(reader), r2(reader);
    std::thread producer([] {
        for (int i = 0; i < 200000; ++i)
            XferCallback(&bufferStatus[i % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, i);
    });
    // A consumer drains the semaphore while frames arrive.
    std::thread drain([&] {
        while (!done)
            fake_frame_semaphore::TryWait(frameSemaphore);
    });
    producer.join();
    done = true;
    r1.join();
    r2.join();
    drain.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(bufferStatus[0].frameCount + bufferStatus[1].frameCount + bufferStatus[2].frameCount,
              200000u);
}

TEST_F(FrameRingTest, RetireWaitsForACallbackInItsRelease)
{
    // Retiring while a producer runs never lets a release reach a closed handle.
    std::atomic<bool> go{true};
    std::thread producer([&] {
        while (go)
            XferCallback(&bufferStatus[0], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
    });
    for (int pass = 0; pass < 200; ++pass) {
        // Let the producer into this handle's life before retiring it.
        uint32_t seen = bufferStatus[0].frameCount;
        while (bufferStatus[0].frameCount < seen + 2)
            std::this_thread::yield();
        RetireFrameSemaphore();
        frameSemaphore = CreateFrameSemaphore();
    }
    go = false;
    producer.join();
    EXPECT_EQ(fake_frame_semaphore::Closes(), 200);
    EXPECT_GE(fake_frame_semaphore::Releases(), 400);
    EXPECT_EQ(fake_frame_semaphore::ReleasesOnClosed(), 0);
}

// The worker that a release wakes must find the completion recorded: at the
// moment of the release the ring already holds the buffer and its write
// index has moved on. Seen by the semaphore itself, whatever the threads do.
TEST_F(FrameRingTest, RingIsUpdatedBeforeTheSemaphoreIsReleased)
{
    struct AtRelease {
        uint32_t writeIndex;
        uint32_t ring[3];
    };
    std::vector<AtRelease> seen;
    fake_frame_semaphore::OnRelease([&seen](FrameSemaphoreHandle) {
        seen.push_back({ringWriteIndex.load(),
                        {frameRing[0].load(), frameRing[1].load(), frameRing[2].load()}});
    });
    ringWriteIndex = 1;
    frameRing[2] = 1; // left from earlier completions
    Complete(2);
    Complete(0);
    fake_frame_semaphore::OnRelease(nullptr);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].writeIndex, 2u);
    EXPECT_EQ(seen[0].ring[1], 2u);
    EXPECT_EQ(seen[1].writeIndex, 0u);
    EXPECT_EQ(seen[1].ring[2], 0u);
}

} // namespace
