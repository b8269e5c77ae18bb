// The frame watch over the frame counts that XferCallback keeps.
#include <gtest/gtest.h>

#include <cstdint>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"

namespace {

void CompleteFrame(int buffer)
{
    bufferStatus[buffer].frameCount.fetch_add(1);
}

// A frame is dated to the look that saw it, never earlier: a camera whose
// frames come a second apart is never a second past its latest frame when
// it is judged right after a look.
TEST(FrameWatch, DatesAFrameToTheLookThatSawIt)
{
    StartFrameWatch(1000);
    EXPECT_EQ(LatestFrameMilliseconds(), 1000u);
    WatchFrames(1010);
    EXPECT_EQ(LatestFrameMilliseconds(), 1000u);
    EXPECT_EQ(FramesSinceStart(), 0u);

    CompleteFrame(1);
    WatchFrames(1020);
    EXPECT_EQ(LatestFrameMilliseconds(), 1020u);
    EXPECT_EQ(FramesSinceStart(), 1u);

    WatchFrames(1030);
    EXPECT_EQ(LatestFrameMilliseconds(), 1020u);
    CompleteFrame(2);
    CompleteFrame(0);
    WatchFrames(2020);
    EXPECT_EQ(LatestFrameMilliseconds(), 2020u);
    EXPECT_EQ(FramesSinceStart(), 3u);
}

// Every change starts the watch afresh: frames before it are not counted,
// and the latest frame is counted from the start.
TEST(FrameWatch, StartsAfreshAtEveryChange)
{
    StartFrameWatch(0);
    CompleteFrame(0);
    WatchFrames(10);
    StartFrameWatch(500);
    EXPECT_EQ(FramesSinceStart(), 0u);
    EXPECT_EQ(LatestFrameMilliseconds(), 500u);
    WatchFrames(510);
    EXPECT_EQ(FramesSinceStart(), 0u);
    EXPECT_EQ(LatestFrameMilliseconds(), 500u);
}

// The counts wrap over a long run; only differences are taken.
TEST(FrameWatch, CountsAcrossAWrap)
{
    bufferStatus[0].frameCount = 0xFFFFFFFFu;
    bufferStatus[1].frameCount = 0;
    bufferStatus[2].frameCount = 0;
    StartFrameWatch(0);
    CompleteFrame(0);
    CompleteFrame(0);
    WatchFrames(10);
    EXPECT_EQ(FramesSinceStart(), 2u);
    EXPECT_EQ(LatestFrameMilliseconds(), 10u);
}

} // namespace
