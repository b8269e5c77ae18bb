// The procedure over the real sampling against the virtual instrument's own
// camera model, on the virtual clock: what these runs show is what the
// end-to-end runs see.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "calibration/tap_balance.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_message_box.h"
#include "fakes/sim_camera.h"

namespace {

struct LoopCase {
    const char *name;
    int mode;           // 0, 1: 8-bit; 2, 3: 10-bit
    double mismatchPct; // tap B's response relative to tap A's; above 0: tap A darker
    double noise;
};

class ClosedLoop : public ::testing::TestWithParam<LoopCase> {
  protected:
    void SetUp() override
    {
        fake_message_box::Reset();
        balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    }
    void TearDown() override { sim_camera::Stop(); }
};

// The fractional gain code at which the raised tap would read exactly like
// the other, from the page's noise-free readings: each code multiplies a
// tap's response above its dark level by (1 + gainStepPct / 100).
double ExactBalance(const sim::ModelParams &params, const sim::Page &page, char raised)
{
    const sim::Registers &r = page.registers;
    const double darkA = params.darkBase + params.darkStep * r.vrefA;
    const double darkB = params.darkBase + params.darkStep * r.vrefB;
    const double dark = raised == 'A' ? darkA : darkB;
    const double mine = raised == 'A' ? page.tapA : page.tapB;
    const double other = raised == 'A' ? page.tapB : page.tapA;
    const int code = raised == 'A' ? r.gainA : r.gainB;
    return code + std::log((other - dark) / (mine - dark)) / std::log1p(params.gainStepPct / 100.0);
}

TEST_P(ClosedLoop, StoresAPageWithinOneGainCodeOfTheBalanceBelowClipping)
{
    const LoopCase &c = GetParam();
    sim_camera::Options options;
    options.mode = c.mode;
    options.model.tapMismatchPct = c.mismatchPct;
    options.model.noise = c.noise;
    options.model.seed = static_cast<uint64_t>(std::lround(c.mismatchPct * 100 + 1000)) + c.mode;
    sim_camera::Start(options);

    ::testing::internal::CaptureStdout();
    int result = CalibrateTaps(c.mode);
    std::string console = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(result, 1) << console;
    EXPECT_TRUE(fake_message_box::Texts().empty());
    const auto pages = sim_camera::Model().Pages();
    ASSERT_EQ(pages.size(), 1u) << console;
    ASSERT_EQ(pages.begin()->first, c.mode + 1);
    const sim::Page &page = pages.begin()->second;
    EXPECT_TRUE(sim_camera::Model().LightOn());

    // The code announced is the one the camera keeps.
    std::smatch vref;
    ASSERT_TRUE(std::regex_search(console, vref, std::regex("Setting Vref A to (\\d+)\n")));
    EXPECT_EQ(std::stoi(vref[1]), page.registers.vrefA);

    // Only the darker tap's gain moved.
    const char raised = page.registers.gainA != 0x42 ? 'A' : 'B';
    if (std::fabs(c.mismatchPct) >= 1.0) {
        EXPECT_EQ(raised, c.mismatchPct > 0 ? 'A' : 'B') << console;
    }
    EXPECT_EQ(raised == 'A' ? page.registers.gainB : page.registers.gainA, 0x42);

    // Both taps near the top of the range and below clipping, and the gain
    // within one code of the exact balance.
    EXPECT_LT(std::max(page.tapA, page.tapB), 250.0) << console;
    EXPECT_GT(std::min(page.tapA, page.tapB), 225.0) << console;
    const double exact = ExactBalance(options.model, page, raised);
    const int code = raised == 'A' ? page.registers.gainA : page.registers.gainB;
    EXPECT_LE(std::fabs(code - exact), 1.0)
        << "gain " << raised << " " << code << ", exact " << exact << "\n"
        << console;
    EXPECT_EQ(console.find("Gain balancing stopped"), std::string::npos);

    // The light was lowered exactly when a tap read at the top of its range.
    const bool lowered =
        console.find("Tap at the top of its range: light lowered to ") != std::string::npos;
    if (c.mismatchPct >= 7.0) {
        EXPECT_TRUE(lowered) << console;
    }
    if (c.mismatchPct <= 2.0) {
        EXPECT_FALSE(lowered) << console;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mismatches, ClosedLoop,
    ::testing::Values(
        // Tap A darker (B's response higher); from about 6 % tap B reads at the
        // top of its range once tap A is set near 240.
        LoopCase{"ADarker5Percent", 0, 5.0, 0.6}, LoopCase{"ADarker2Percent", 1, 2.0, 0.6},
        LoopCase{"ADarkerHalfAStep", 0, 0.2, 0.6}, LoopCase{"Matched", 1, 0.0, 0.6},
        LoopCase{"BDarkerHalfAStep", 0, -0.2, 0.6}, LoopCase{"BDarker2Percent", 1, -2.0, 0.6},
        LoopCase{"BDarker5PercentNoisy", 1, -5.0, 2.0},
        LoopCase{"TenBitADarker4Percent", 2, 4.0, 0.6},
        LoopCase{"TenBitBDarker3Percent", 3, -3.0, 0.6},
        LoopCase{"TenBitBDarker8PercentNoisy", 3, -8.0, 1.5},
        // The whole range, in both depths.
        LoopCase{"BDarker10Percent", 0, -10.0, 0.5}, LoopCase{"BDarker6Percent", 1, -6.0, 0.5},
        LoopCase{"ADarker6Percent", 0, 6.0, 0.5}, LoopCase{"ADarker7Percent", 1, 7.0, 0.5},
        LoopCase{"ADarker8Percent", 0, 8.0, 0.5}, LoopCase{"ADarker10Percent", 1, 10.0, 0.5},
        LoopCase{"TenBitBDarker10Percent", 2, -10.0, 0.5},
        LoopCase{"TenBitBDarker6Percent", 3, -6.0, 0.5},
        LoopCase{"TenBitADarker6Percent", 2, 6.0, 0.5},
        LoopCase{"TenBitADarker7Percent", 3, 7.0, 0.5},
        LoopCase{"TenBitADarker8Percent", 2, 8.0, 0.5},
        LoopCase{"TenBitADarker10Percent", 3, 10.0, 0.5}),
    [](const auto &info) { return std::string(info.param.name); });

// A dark level that no code lifts above 3.0: the sweep fails as a real run
// would, with the light left off.
TEST(ClosedLoopFailure, DarkLevelOutOfReach)
{
    fake_message_box::Reset();
    sim_camera::Options options;
    options.model.darkStuck = true;
    sim_camera::Start(options);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CalibrateTaps(0), 0);
    ::testing::internal::GetCapturedStdout();
    sim::Registers r = sim_camera::Model().GetRegisters();
    sim_camera::Stop();
    EXPECT_EQ(fake_message_box::Texts(),
              std::vector<std::string>{"Calibration failed: excess Vref"});
    EXPECT_EQ(r.vrefA, 19);
    EXPECT_FALSE(sim_camera::Model().LightOn());
    EXPECT_EQ(r.gainA, 0x42);
    EXPECT_EQ(r.gainB, 0x42);
    EXPECT_TRUE(sim_camera::Model().Pages().empty());
}

// Frames that stop while the procedure runs: the pass fails about a second
// after the last frame, whatever it was doing, and stores nothing.
TEST(ClosedLoopFailure, FramesThatStopFailThePass)
{
    for (int64_t frames : {0, 150, 400, 700}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        fake_message_box::Reset();
        sim_camera::Options options;
        options.framesUntil = frames;
        sim_camera::Start(options);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(CalibrateTaps(0), 0);
        std::string console = ::testing::internal::GetCapturedStdout();
        const double lastFrame = 100.0 + frames * 0.010;
        const double end = sim_camera::Now();
        sim_camera::Stop();
        EXPECT_EQ(fake_message_box::Texts(),
                  std::vector<std::string>{"Calibration failed: no frames from the camera"});
        EXPECT_TRUE(sim_camera::Model().Pages().empty());
        ASSERT_GE(console.size(), 37u);
        EXPECT_EQ(console.substr(console.size() - 37), "No new frame from the camera for 1 s\n");
        // The last frame is seen at the sampling's next look and dated to the
        // look before, at most the longest pause between looks (500 ms)
        // early. A second after that date the next measurement to end fails
        // the pass, at most a balancing iteration (1.5 s) on.
        EXPECT_GE(end - lastFrame, 1.0 - 0.5) << console;
        EXPECT_LE(end - lastFrame, 1.0 + 1.5 + 0.1) << console;
    }
}

// The camera stops at the first gain step while a few frames are still on
// their way, each showing the image of the old gain. The measurement after
// the step reads nothing but those stale buffers and must not pass for a
// live one: a page balanced on it stores the wrong gain. The pass fails at
// the end of that measurement, before any further command.
TEST(ClosedLoopFailure, FramesInFlightWhenTheCameraStopsDoNotPassForLive)
{
    for (int mode : {0, 2}) {
        for (int inFlight : {1, 5, 20}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", frames in flight " +
                         std::to_string(inFlight));
            fake_message_box::Reset();
            sim_camera::Options options;
            options.mode = mode;
            options.framesStopAfterCommand = ":MGA=043";
            options.framesInFlight = inFlight;
            sim_camera::Start(options);
            ::testing::internal::CaptureStdout();
            const int result = CalibrateTaps(mode);
            std::string console = ::testing::internal::GetCapturedStdout();
            sim_camera::Stop();

            EXPECT_EQ(result, 0) << console;
            EXPECT_EQ(fake_message_box::Texts(),
                      std::vector<std::string>{"Calibration failed: no frames from the camera"});
            EXPECT_TRUE(sim_camera::Model().Pages().empty()) << console;
            std::vector<std::string> sent;
            for (const auto &c : fake_camera_commands::Commands())
                sent.push_back(c.sent);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back(), ":MGA=043\r") << console;
            EXPECT_EQ(console.find("Iteration 1: "), std::string::npos) << console;
        }
    }
}

} // namespace
