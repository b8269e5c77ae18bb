// The frame watch over the frame counts that XferCallback keeps, and the
// dating of frames by its callers: the sampling and the procedure look
// through their pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/tap_balance.h"
#include "calibration/tap_sampling.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_frame_semaphore.h"
#include "fakes/fake_message_box.h"
#include "fakes/fake_pause.h"
#include "timing/pause.h"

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

// ---- Frames still come: a second, and the jitter allowance ----

struct StillCase {
    const char *name;
    uint64_t latestAgoMs; // the latest frame (here: the start), before the judgement
    int frameInMs;        // a frame completes this long after it; -1: none
    bool stillCome;
    uint64_t pausedMs; // the time the judgement waited
};

class FramesStillComeJudgement : public ::testing::TestWithParam<StillCase> {
  protected:
    void TearDown() override { fake_pause::Reset(); }
};

TEST_P(FramesStillComeJudgement, WaitsOutTheAllowanceAndNoLonger)
{
    const StillCase &c = GetParam();
    fake_pause::Reset();
    constexpr uint64_t now = 5000;
    fake_pause::AdvanceClock(now);
    StartFrameWatch(now - c.latestAgoMs);
    if (c.frameInMs >= 0) {
        const uint64_t at = now + static_cast<uint64_t>(c.frameInMs);
        fake_pause::SetTimeListener([at](uint64_t from, uint64_t to) {
            if (from < at && at <= to)
                CompleteFrame(2);
        });
    }
    EXPECT_EQ(FramesStillCome(ClockMilliseconds()), c.stillCome);
    EXPECT_EQ(ClockMilliseconds() - now, c.pausedMs);
    for (uint32_t pause : fake_pause::Pauses())
        EXPECT_LE(pause, 5u) << "looks at least every 5 ms";
    fake_pause::SetTimeListener(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramesStillComeJudgement,
    ::testing::Values(StillCase{"UnderASecond", 999, -1, true, 0},
                      StillCase{"OverdueFrameComes", 1000, 12, true, 15},
                      StillCase{"FrameLateByAlmostTheAllowance", 1000, 49, true, 50},
                      StillCase{"FrameLateByMoreThanTheAllowance", 1000, 51, false, 50},
                      StillCase{"NoFrame", 1000, -1, false, 50},
                      StillCase{"NoFrameFromAnOddMoment", 1003, -1, false, 47},
                      StillCase{"AlreadyPastTheAllowance", 1050, -1, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Dating by the callers ----

// Frames of a camera that the clock makes: completions at phase + k * period
// (+ jitter on every other frame), recorded. At every advance of the clock
// the watch is held to its dating: once it has seen a frame since its start,
// the latest frame's date is within 10 ms after the latest completion up to
// that date, never before it.
class Camera {
  public:
    Camera(uint64_t periodMs, uint64_t phaseMs, uint64_t jitterMs)
        : period_(periodMs), phase_(phaseMs), jitter_(jitterMs)
    {
        fake_pause::SetTimeListener([this](uint64_t from, uint64_t to) { Advance(from, to); });
    }
    ~Camera() { fake_pause::SetTimeListener(nullptr); }

    std::vector<uint64_t> completions;
    std::vector<std::string> misdated;
    size_t judged = 0; // advances at which the dating was judged

  private:
    uint64_t Completion(uint64_t k) const { return phase_ + k * period_ + (k % 2 ? jitter_ : 0); }

    void Advance(uint64_t from, uint64_t to)
    {
        Check(from);
        for (uint64_t k = completions.size();; ++k) {
            const uint64_t at = Completion(k);
            if (at > to)
                break;
            completions.push_back(at);
            bufferStatus[0].frameCount.fetch_add(1);
            frameRing[ringWriteIndex.load()] = 0;
            ringWriteIndex = (ringWriteIndex.load() + 1) % 3;
        }
    }

    void Check(uint64_t now)
    {
        if (FramesSinceStart() == 0)
            return;
        ++judged;
        const uint64_t dated = LatestFrameMilliseconds();
        auto before = std::upper_bound(completions.begin(), completions.end(), dated);
        if (before == completions.begin() || dated - *(before - 1) > 10)
            misdated.push_back("at " + std::to_string(now) + " the latest frame is dated " +
                               std::to_string(dated) + ", completions up to then end at " +
                               (before == completions.begin() ? std::string("none")
                                                              : std::to_string(*(before - 1))));
    }

    uint64_t period_, phase_, jitter_;
};

// Three MONO8 buffers of a flat field: the sweep passes at code 0, the light
// at its first probe, the taps are equal and the first gain step keeps them
// so.
class Dating : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_pause::Reset();
        fake_corapi::Reset();
        fake_canopen::Reset();
        fake_camera_commands::Reset();
        fake_message_box::Reset();
        fake_frame_semaphore::Reset();
        frameSemaphore = nullptr;
        for (auto &slot : frameRing)
            slot = 0;
        ringWriteIndex = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            bufferStatus[i].index = i;
            bufferStatus[i].frameCount = 0;
        }
        imageWidth = 64;
        imageHeight = 32;
        pixelDepth = 8;
        bytesPerPixel = 1;
        dataFormat = CORDATA_FORMAT_MONO8;
        for (auto &buffer : hHostBufferMono) {
            ASSERT_EQ(CorBufferNew(1, imageWidth, imageHeight, CORDATA_FORMAT_MONO8,
                                   CORBUFFER_VAL_TYPE_CONTIGUOUS, &buffer),
                      0u);
            std::memset(fake_corapi::Pixels(buffer), 237, size_t(imageWidth) * imageHeight);
        }
    }
    void TearDown() override
    {
        fake_pause::SetTimeListener(nullptr);
        fake_pause::Reset();
        fake_camera_commands::Reset();
        fake_message_box::Reset();
    }
};

struct MeasurementCase {
    const char *name;
    int measurement;    // 0: tap A's window, 1: tap A's column, 2: both columns
    uint64_t frameAtMs; // from the measurement's start
};

class SamplingDating : public Dating, public ::testing::WithParamInterface<MeasurementCase> {};

// A frame that completes during a measurement is dated within 10 ms of its
// completion, wherever in the measurement it falls.
TEST_P(SamplingDating, AFrameDuringAMeasurementIsDatedWithin10Ms)
{
    const MeasurementCase &c = GetParam();
    fake_pause::AdvanceClock(1000);
    StartFrameWatch(ClockMilliseconds());
    Camera camera(100000, 1000 + c.frameAtMs, 0); // one frame
    switch (c.measurement) {
    case 0:
        EXPECT_DOUBLE_EQ(MeasureATapWindow(), 237.0);
        break;
    case 1:
        EXPECT_DOUBLE_EQ(MeasureATapColumn(), 237.0);
        break;
    default:
        EXPECT_DOUBLE_EQ(MeasureTapColumns().tapB, 237.0);
        break;
    }
    ASSERT_EQ(camera.completions.size(), 1u);
    EXPECT_EQ(FramesSinceStart(), 1u);
    EXPECT_GE(LatestFrameMilliseconds(), camera.completions[0]);
    EXPECT_LE(LatestFrameMilliseconds(), camera.completions[0] + 10);
    EXPECT_EQ(camera.misdated, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SamplingDating,
                         ::testing::Values(MeasurementCase{"WindowEarly", 0, 3},
                                           MeasurementCase{"WindowLate", 0, 97},
                                           MeasurementCase{"ColumnEarly", 1, 1},
                                           MeasurementCase{"ColumnMiddle", 1, 505},
                                           MeasurementCase{"ColumnsLate", 2, 996}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PassCase {
    const char *name;
    uint64_t periodMs;
    uint64_t phaseMs;
    uint64_t jitterMs; // every other frame comes this much late
};

class PassDating : public Dating, public ::testing::WithParamInterface<PassCase> {};

// A whole pass over the real sampling at slow frame rates: every frame,
// whether it completes in a pause after a change, in a wait for a fresh one
// or in a measurement, is dated within 10 ms of its completion; and a camera
// at 1 frame/s whose frames come up to the allowance late is never called
// stopped.
TEST_P(PassDating, EveryFrameIsDatedWithin10MsAndTheCameraIsNeverCalledStopped)
{
    const PassCase &c = GetParam();
    Camera camera(c.periodMs, c.phaseMs, c.jitterMs);
    ::testing::internal::CaptureStdout();
    const int result = CalibrateTaps(0);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1) << console;
    EXPECT_EQ(console.find("No new frame"), std::string::npos) << console;
    EXPECT_EQ(fake_message_box::Texts(), std::vector<std::string>{});
    EXPECT_GE(camera.completions.size(), 5u);
    EXPECT_GT(camera.judged, 100u);
    EXPECT_EQ(camera.misdated, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, PassDating,
                         ::testing::Values(PassCase{"OnePerSecond", 1000, 0, 0},
                                           PassCase{"OnePerSecondLatePhase", 1000, 997, 0},
                                           PassCase{"OnePerSecondWithJitter", 1000, 333, 45},
                                           PassCase{"OnePerSecondJitterLatePhase", 1000, 911, 45},
                                           PassCase{"ThreePerSecond", 333, 121, 20},
                                           PassCase{"ThirtyPerSecond", 33, 7, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
