#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "calibration/tap_balance.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_message_box.h"
#include "fakes/sensor_model.h"

namespace {

struct LoopCase {
    const char *name;
    uint32_t depth;
    double tapBSensitivity; // above 1: tap A darker
    double noise;
    int mode;
};

class ClosedLoop : public ::testing::TestWithParam<LoopCase> {
  protected:
    void SetUp() override
    {
        fake_message_box::Reset();
        balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    }
    void TearDown() override { sensor_model::Stop(); }
};

TEST_P(ClosedLoop, LeavesTheTapsWithinOneGainStep)
{
    const LoopCase &c = GetParam();
    sensor_model::Options options;
    options.depth = c.depth;
    options.tapBSensitivity = c.tapBSensitivity;
    options.noise = c.noise;
    options.seed = static_cast<uint32_t>(c.tapBSensitivity * 1000) + c.depth;
    sensor_model::Start(options);

    ::testing::internal::CaptureStdout();
    int result = CalibrateTaps(c.mode);
    std::string console = ::testing::internal::GetCapturedStdout();
    sensor_model::State s = sensor_model::Current();

    ASSERT_EQ(result, 1) << console;
    EXPECT_TRUE(fake_message_box::Texts().empty());
    EXPECT_EQ(s.pagesWritten, std::vector<int>{c.mode + 1});
    EXPECT_TRUE(s.lightOn);

    // Dark level: the code announced is the camera's, and the first that
    // lifts tap A's (noiseless) dark level above 3.0 give or take the noise.
    std::smatch vref;
    ASSERT_TRUE(std::regex_search(console, vref, std::regex("Setting Vref A to (\\d+)\n")));
    EXPECT_EQ(std::stoi(vref[1]), s.vrefA);
    const double dark = options.darkA + options.vrefStep * s.vrefA;
    EXPECT_GT(dark, 3.0 - 0.5);
    EXPECT_LE(dark - options.vrefStep, 3.0 + 0.5);

    // The light leaves tap A, at its preset gain, near the top of the 8-bit
    // range and below 240.
    const double presetA = options.fullLight * s.lightLevel / 65535.0 + dark;
    EXPECT_GT(presetA, 225.0) << console;
    EXPECT_LT(presetA, 240.5) << console;

    // Only the darker tap's gain moved, and it ended within one code of the
    // code that balances the taps exactly.
    const char raised = s.gainA != 66 ? 'A' : 'B';
    if (c.tapBSensitivity != 1.0) {
        EXPECT_EQ(raised, c.tapBSensitivity > 1.0 ? 'A' : 'B');
    }
    EXPECT_EQ(raised == 'A' ? s.gainB : s.gainA, 66);
    const int finalGain = raised == 'A' ? s.gainA : s.gainB;
    EXPECT_LE(std::fabs(finalGain - sensor_model::BalancedGainCode(raised)), 1.0)
        << "gain A " << s.gainA << " gain B " << s.gainB << "\n"
        << console;
    const double oneStep = sensor_model::TapValue('A') * options.gainPerCode * 1.05;
    EXPECT_LE(std::fabs(sensor_model::TapValue('A') - sensor_model::TapValue('B')), oneStep);
    EXPECT_EQ(console.find("Gain balancing stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mismatches, ClosedLoop,
                         ::testing::Values(LoopCase{"ADarker5Percent", 8, 1.05, 0.6, 0},
                                           LoopCase{"ADarker2Percent", 8, 1.02, 0.6, 1},
                                           LoopCase{"ADarkerHalfAStep", 8, 1.002, 0.6, 2},
                                           LoopCase{"Matched", 8, 1.0, 0.6, 3},
                                           LoopCase{"BDarkerHalfAStep", 8, 0.998, 0.6, 0},
                                           LoopCase{"BDarker2Percent", 8, 0.98, 0.6, 1},
                                           LoopCase{"BDarker10Percent", 8, 0.90, 0.6, 2},
                                           LoopCase{"BDarker5PercentNoisy", 8, 0.95, 2.0, 3},
                                           LoopCase{"TenBitADarker4Percent", 10, 1.04, 0.6, 0},
                                           LoopCase{"TenBitBDarker3Percent", 10, 0.97, 0.6, 1},
                                           LoopCase{"TenBitBDarker8PercentNoisy", 10, 0.92, 1.5,
                                                    3}),
                         [](const auto &info) { return std::string(info.param.name); });

// A dark level that no code lifts above 3.0: the sweep fails as a real run
// would, with the light left off.
TEST(ClosedLoopFailure, DarkLevelOutOfReach)
{
    fake_message_box::Reset();
    sensor_model::Options options;
    options.darkA = -40.0;
    sensor_model::Start(options);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CalibrateTaps(0), 0);
    ::testing::internal::GetCapturedStdout();
    sensor_model::State s = sensor_model::Current();
    sensor_model::Stop();
    EXPECT_EQ(fake_message_box::Texts(),
              std::vector<std::string>{"Calibration failed: excess Vref"});
    EXPECT_EQ(s.vrefA, 19);
    EXPECT_FALSE(s.lightOn);
    EXPECT_EQ(s.gainA, 66);
    EXPECT_EQ(s.gainB, 66);
    EXPECT_TRUE(s.pagesWritten.empty());
}

} // namespace
