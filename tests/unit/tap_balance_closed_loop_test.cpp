// The procedure over the real sampling against the virtual instrument's own
// camera model, on the virtual clock: what these runs show is what the
// end-to-end runs see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "calibration/tap_balance.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_message_box.h"
#include "fakes/sim_camera.h"
#include "instrument/instrument_link.h"

namespace {

struct LoopCase {
    std::string name;
    int mode;           // 0, 1: 8-bit; 2, 3: 10-bit
    double mismatchPct; // tap B's response relative to tap A's; above 0: tap A darker
    double noise;
    double framesPerSecond = 100.0;
    double exchangeMs = 30.0; // a command and its answer
    int seed = 0;             // another draw of the same camera's noise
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

sim_camera::Options OptionsOf(const LoopCase &c)
{
    sim_camera::Options options;
    options.mode = c.mode;
    options.model.tapMismatchPct = c.mismatchPct;
    options.model.noise = c.noise;
    options.model.seed = static_cast<uint64_t>(std::lround(c.mismatchPct * 100 + 1000)) + c.mode +
                         10000u * static_cast<uint64_t>(c.seed);
    options.frameMs = 1000.0 / c.framesPerSecond;
    options.exchangeMs = c.exchangeMs;
    return options;
}

// The reading printed for iteration `iteration`, or false when none was.
bool IterationReading(const std::string &console, int iteration, double *a, double *b)
{
    std::smatch m;
    const std::regex line("Iteration " + std::to_string(iteration) +
                          ": A tap avg intensity = +([0-9.]+) B tap avg intensity = +([0-9.]+)\n");
    if (!std::regex_search(console, m, line))
        return false;
    *a = std::stod(m[1]);
    *b = std::stod(m[2]);
    return true;
}

// How the noisy runs ended, by noise: printed once the cases have run, so
// that a change of the procedure shows in the figures.
struct NoiseTally {
    int runs = 0;
    int pages = 0;
    int pagesOutsideOnePercent = 0; // in truth: the model's noise-free intensities
    double worstPercent = 0.0;      // the pages' largest difference in truth
    std::map<std::string, int> failures;
};
std::map<double, NoiseTally> noiseTallies;

// The lines that name why a noisy pass stored no page.
const char *const NOISY_FAILURES[] = {
    "Taps clipped at the kept code: ",
    "Taps outside the working range at the kept code: ",
    "Taps not balanced at the kept code: ",
    "Taps not proven balanced at the kept code: ",
    "Gain balancing stopped: taps below 225.0 still clipped ",
};

// Runs the case and checks what it stored. A camera whose noise is within
// what the instrument shows (up to 2 counts) must be calibrated: both taps
// near the top of the range and below clipping, the gain within one code of
// the exact balance. A noisier camera may fail the pass with a line that
// names why (a clipped tap, a reading outside the working range or not
// balanced at the kept code, a camera too noisy to lower out of clipping);
// a page that it stores is sound in truth: the model's noise-free
// intensities in 225.0 to 250.0 and within 1 % of each other, its gain within
// one code of the exact balance.
void RunAndCheck(const LoopCase &c)
{
    fake_message_box::Reset();
    balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    const sim_camera::Options options = OptionsOf(c);
    sim_camera::Start(options);

    ::testing::internal::CaptureStdout();
    const int result = CalibrateTaps(c.mode);
    std::string console = ::testing::internal::GetCapturedStdout();
    sim_camera::Stop();
    const auto pages = sim_camera::Model().Pages();
    EXPECT_EQ(console.find("No new frame"), std::string::npos) << console;

    const bool mayFail = c.noise > 2.0;
    NoiseTally *tally = mayFail ? &noiseTallies[c.noise] : nullptr;
    if (tally != nullptr)
        ++tally->runs;
    if (mayFail && result == 0) {
        EXPECT_EQ(fake_message_box::Texts(),
                  std::vector<std::string>{"Calibration failed: taps not balanced"})
            << console;
        std::string named;
        for (const char *line : NOISY_FAILURES)
            if (console.find(line) != std::string::npos)
                named = line;
        EXPECT_FALSE(named.empty()) << console;
        ++tally->failures[named];
        EXPECT_TRUE(pages.empty()) << console;
        return;
    }
    ASSERT_EQ(result, 1) << console;
    EXPECT_TRUE(fake_message_box::Texts().empty());
    ASSERT_EQ(pages.size(), 1u) << console;
    ASSERT_EQ(pages.begin()->first, c.mode + 1);
    const sim::Page &page = pages.begin()->second;
    EXPECT_TRUE(sim_camera::Model().LightOn());

    // The code announced is the one the camera keeps.
    std::smatch vref;
    ASSERT_TRUE(std::regex_search(console, vref, std::regex("Setting Vref A to (\\d+)\n")));
    EXPECT_EQ(std::stoi(vref[1]), page.registers.vrefA);

    // Only the darker tap's gain moved. The sweep lifts tap A's dark level
    // by some 3 counts and leaves tap B's, so the taps read alike near a
    // mismatch of +1.2 %: there either may be raised.
    const char raised = page.registers.gainA != 0x42 ? 'A' : 'B';
    if ((c.mismatchPct >= 2.5 || c.mismatchPct <= 0.0) && !mayFail) {
        EXPECT_EQ(raised, c.mismatchPct > 0 ? 'A' : 'B') << console;
    }
    EXPECT_EQ(raised == 'A' ? page.registers.gainB : page.registers.gainA, 0x42);

    // The reading at the kept code: iteration (code - 66) of the raised tap,
    // or the reading taken there again when there is one.
    const int kept = (raised == 'A' ? page.registers.gainA : page.registers.gainB) - 0x42;
    double keptA = 0.0, keptB = 0.0;
    ASSERT_TRUE(IterationReading(console, kept, &keptA, &keptB)) << kept << "\n" << console;
    std::smatch again;
    if (std::regex_search(console, again,
                          std::regex("Kept code measured again: A tap avg intensity = +([0-9.]+) "
                                     "B tap avg intensity = +([0-9.]+) over [0-9]+ frames\n"))) {
        keptA = std::stod(again[1]);
        keptB = std::stod(again[2]);
    }
    EXPECT_LT(std::max(keptA, keptB), 250.0) << console;
    EXPECT_GE(std::min(keptA, keptB), 225.0) << console;
    EXPECT_LE(std::fabs(keptA - keptB) * 100.0, (keptA + keptB) / 2.0 + 1e-9) << console;

    const bool outside = std::fabs(page.tapA - page.tapB) * 100.0 > (page.tapA + page.tapB) / 2.0;
    if (tally != nullptr) {
        ++tally->pages;
        tally->pagesOutsideOnePercent += outside ? 1 : 0;
        tally->worstPercent =
            std::max(tally->worstPercent,
                     200.0 * std::fabs(page.tapA - page.tapB) / (page.tapA + page.tapB));
    }
    EXPECT_LT(std::max(page.tapA, page.tapB), 250.0) << console;
    EXPECT_GE(std::min(page.tapA, page.tapB), 225.0) << console;
    // The kept reading proves the balance within 1 % by the margin of its
    // uncertainty, and the balancing's decisions are told beyond their
    // noise: whatever the noise, the page is within 1 % in truth and its
    // code within one of the exact balance.
    EXPECT_LE(std::fabs(page.tapA - page.tapB), (page.tapA + page.tapB) / 200.0)
        << "in truth A " << page.tapA << " B " << page.tapB << "\n"
        << console;
    const double exact = ExactBalance(options.model, page, raised);
    const int code = raised == 'A' ? page.registers.gainA : page.registers.gainB;
    EXPECT_LE(std::fabs(code - exact), 1.0)
        << "gain " << raised << " " << code << ", exact " << exact << "\n"
        << console;
    if (mayFail)
        return;
    EXPECT_EQ(console.find("Gain balancing stopped"), std::string::npos);

    // The light was lowered when a tap read near the top of its range.
    const bool lowered =
        console.find("Tap at the top of its range: light lowered to ") != std::string::npos;
    if (c.mismatchPct >= 7.0) {
        EXPECT_TRUE(lowered) << console;
    }
    if (c.mismatchPct <= 2.0) {
        EXPECT_FALSE(lowered) << console;
    }
}

constexpr double CREEP_FRACTION = 0.2;
// The working range that a page is stored in, for the taps in truth.
constexpr double RANGE_LOW_IN_TRUTH = 225.0;
constexpr double RANGE_HIGH_IN_TRUTH = 250.0;
constexpr double CREEP_SECONDS = 3.0;

class ClosedLoop : public ::testing::TestWithParam<LoopCase> {
  protected:
    void TearDown() override { sim_camera::Stop(); }
    static void TearDownTestSuite()
    {
        for (const auto &[noise, t] : noiseTallies) {
            std::printf("noise %4.1f: %3d passes, %3d pages, %d outside 1 %% in truth (worst "
                        "%.2f %%)",
                        noise, t.runs, t.pages, t.pagesOutsideOnePercent, t.worstPercent);
            for (const auto &[line, count] : t.failures)
                std::printf("; %d \"%s...\"", count, line.c_str());
            std::printf("\n");
        }
        noiseTallies.clear();
    }
};

TEST_P(ClosedLoop, StoresAPageWithinOneGainCodeOfTheBalanceBelowClipping)
{
    RunAndCheck(GetParam());
}

std::string Name(const ::testing::TestParamInfo<LoopCase> &info)
{
    return info.param.name;
}

// "Minus6_7" for -6.7 %.
std::string PercentName(double pct)
{
    const long tenths = std::lround(std::fabs(pct) * 10);
    return std::string(pct < 0 ? "Minus" : "Plus") + std::to_string(tenths / 10) + "_" +
           std::to_string(tenths % 10);
}

INSTANTIATE_TEST_SUITE_P(
    Mismatches, ClosedLoop,
    ::testing::Values(
        // Tap A darker (B's response higher); from about 3.5 % tap B reads near
        // the top of its range once tap A is set near 240.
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
        LoopCase{"TenBitADarker10Percent", 3, 10.0, 0.5},
        // Tap B just under 250.0 at iteration 0 when nothing was lowered below
        // 248.0: tap A was raised past it.
        LoopCase{"ADarker6Point7Percent", 0, 6.7, 0.5},
        LoopCase{"TenBitADarker6Point6Percent", 2, 6.6, 0.5}),
    Name);

// Every mismatch from -10 % to +10 % in steps of 0.1 %, in one mode per
// instantiation so that the four run side by side. At 10 frames/s: the host
// time of a case goes into drawing its frames, and the frame rates have
// cases of their own.
std::vector<LoopCase> Grid(int mode)
{
    std::vector<LoopCase> cases;
    for (int tenths = -100; tenths <= 100; ++tenths) {
        const double pct = tenths / 10.0;
        cases.push_back(
            LoopCase{"Mode" + std::to_string(mode) + "_" + PercentName(pct), mode, pct, 0.5, 10.0});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(GridMode0, ClosedLoop, ::testing::ValuesIn(Grid(0)), Name);
INSTANTIATE_TEST_SUITE_P(GridMode1, ClosedLoop, ::testing::ValuesIn(Grid(1)), Name);
INSTANTIATE_TEST_SUITE_P(GridMode2, ClosedLoop, ::testing::ValuesIn(Grid(2)), Name);
INSTANTIATE_TEST_SUITE_P(GridMode3, ClosedLoop, ::testing::ValuesIn(Grid(3)), Name);

// A sample of the mismatches, the ends, the lowering's edge and the middle,
// each case in another mode.
const double SAMPLE_MISMATCHES[] = {-10.0, -6.7, -2.3, -0.4, 0.0, 0.3, 3.4, 6.7, 10.0};

// "1_5" for 1.5 frames/s, "100" for 100.
std::string RateName(double fps)
{
    const long tenths = std::lround(fps * 10);
    return std::to_string(tenths / 10) + (tenths % 10 ? "_" + std::to_string(tenths % 10) : "");
}

// Frame rates from 1 to 1000 frames/s, with the exchange of a sound line and
// with answers that take most of the read time-out, or all of it. At 1 to 2
// frames/s a frame may complete at any moment of a pause, and the camera is
// never more than a second past its latest frame when it is judged.
std::vector<LoopCase> FrameRates()
{
    std::vector<LoopCase> cases;
    int i = 0;
    for (double fps : {1.0, 1.5, 2.0, 5.0, 10.0, 30.0, 100.0, 200.0, 1000.0}) {
        for (double exchangeMs : {30.0, 900.0, 1000.0}) {
            for (double pct : SAMPLE_MISMATCHES) {
                // The slow answers at a part of the sample only: they cost
                // virtual time, not host time, but the sample stays small.
                if (exchangeMs > 30.0 && i % 3 != 0) {
                    ++i;
                    continue;
                }
                const int mode = i++ % 4;
                cases.push_back(LoopCase{"Fps" + RateName(fps) + "_Exchange" +
                                             std::to_string(int(exchangeMs)) + "ms_Mode" +
                                             std::to_string(mode) + "_" + PercentName(pct),
                                         mode, pct, 0.5, fps, exchangeMs});
            }
        }
    }
    // Every rate from 1.05 to 2.0 frames/s in steps of 0.05, each with a
    // mismatch and a mode of its own.
    for (int twentieths = 21; twentieths <= 40; ++twentieths) {
        const double fps = twentieths / 20.0;
        const int mode = twentieths % 4;
        const double pct = SAMPLE_MISMATCHES[twentieths % 9];
        cases.push_back(LoopCase{"SlowFps" + std::to_string(twentieths * 5) + "Hundredths_Mode" +
                                     std::to_string(mode) + "_" + PercentName(pct),
                                 mode, pct, 0.5, fps});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(FrameRates, ClosedLoop, ::testing::ValuesIn(FrameRates()), Name);

// Noise up to 30 counts, crossed with the sample, two frame rates in turn and
// three draws of the noise.
std::vector<LoopCase> Noise()
{
    std::vector<LoopCase> cases;
    int i = 0;
    for (double noise : {2.0, 5.0, 10.0, 15.0, 20.0, 25.0, 30.0}) {
        for (int seed = 1; seed <= 3; ++seed) {
            for (double pct : SAMPLE_MISMATCHES) {
                const double fps = i % 2 == 0 ? 30.0 : 100.0;
                const int mode = i++ % 4;
                LoopCase c{"Noise" + std::to_string(int(noise)) + "_Seed" + std::to_string(seed) +
                               "_Fps" + std::to_string(int(fps)) + "_Mode" + std::to_string(mode) +
                               "_" + PercentName(pct),
                           mode, pct, noise, fps};
                c.seed = seed;
                cases.push_back(c);
            }
        }
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Noise, ClosedLoop, ::testing::ValuesIn(Noise()), Name);

// ---- The survey: noise against frame rate ----
//
// Every cell of noise (counts) and frame rate is run over a spread of
// mismatches, all four modes and several draws of the noise. Wherever a page
// is stored it must be sound in truth (the model's noise-free taps within
// 1 % of their mean) and its gain within one code of the exact balance
// wherever 10 s of frames can tell a quarter of a code; a pass may fail
// instead, with a line that names why. With the instrument's
// own noise (2 counts) most passes must store a page even at 1 to 3
// frames/s. The table printed at the end gives each cell's figures.

const double SURVEY_RATES[] = {1.0, 1.5, 3.0, 10.0, 30.0, 100.0};
const double SURVEY_MISMATCHES[] = {-8.0, -4.5, -1.5, 0.3, 2.7, 5.5, 8.5};
constexpr int SURVEY_SEEDS = 4;

struct SurveyCell {
    int passes = 0;
    int pages = 0;
    int outsideOnePercent = 0; // pages more than 1 % off in truth
    double worstPercent = 0.0;
    int beyondOneCode = 0; // pages more than one code from the exact balance
    double worstCodes = 0.0;
    double virtualSeconds = 0.0; // over all passes
    std::map<std::string, int> failedBy;
};

// The line that ended a failed pass, up to its first colon: the kind of
// failure without its figures.
std::string FailureKind(const std::string &console)
{
    std::string text = console;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const size_t start = text.rfind('\n');
    std::string line = start == std::string::npos ? text : text.substr(start + 1);
    const size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(0, colon);
}

class ClosedLoopSurvey : public ::testing::TestWithParam<double> {
  protected:
    void TearDown() override { sim_camera::Stop(); }
};

TEST_P(ClosedLoopSurvey, StoredPagesAreSoundInTruthAndWithinOneCode)
{
    const double noise = GetParam();
    std::map<double, SurveyCell> cells;
    for (double fps : SURVEY_RATES) {
        SurveyCell &cell = cells[fps];
        // A reading read on to its bound (10 s, 10 samples of each tap a
        // frame) measures B - A to this standard error; one code is 0.5 % of
        // some 235 counts. Where it comes within a quarter of a code every
        // decision near the balance can be told, and the page must be within
        // one code of it; where it cannot, a page may be a little beyond one
        // code (still within 1 % in truth), and the table counts them.
        const double boundError = noise * std::sqrt(2.0 / (100.0 * std::min(fps, 100.0)));
        const bool resolvesACode = boundError <= 0.25 * 0.005 * 235.0;
        int i = 0;
        for (int seed = 1; seed <= SURVEY_SEEDS; ++seed) {
            for (double pct : SURVEY_MISMATCHES) {
                LoopCase c{"", i++ % 4, pct, noise, fps};
                c.seed = seed;
                SCOPED_TRACE("noise " + std::to_string(noise) + ", " + std::to_string(fps) +
                             " frames/s, mismatch " + std::to_string(pct) + " %, mode " +
                             std::to_string(c.mode) + ", seed " + std::to_string(seed));
                fake_message_box::Reset();
                balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
                const sim_camera::Options options = OptionsOf(c);
                sim_camera::Start(options);
                const double start = sim_camera::Now();
                ::testing::internal::CaptureStdout();
                const int result = CalibrateTaps(c.mode);
                const std::string console = ::testing::internal::GetCapturedStdout();
                cell.virtualSeconds += sim_camera::Now() - start;
                sim_camera::Stop();
                const auto pages = sim_camera::Model().Pages();
                ++cell.passes;
                if (result == 0) {
                    EXPECT_TRUE(pages.empty()) << console;
                    EXPECT_EQ(fake_message_box::Texts().size(), 1u) << console;
                    ++cell.failedBy[FailureKind(console)];
                    continue;
                }
                ASSERT_EQ(pages.size(), 1u) << console;
                ++cell.pages;
                const sim::Page &page = pages.begin()->second;
                const char raised = page.registers.gainA != 0x42 ? 'A' : 'B';
                const int code = raised == 'A' ? page.registers.gainA : page.registers.gainB;
                const double codes = std::fabs(code - ExactBalance(options.model, page, raised));
                const double percent =
                    200.0 * std::fabs(page.tapA - page.tapB) / (page.tapA + page.tapB);
                cell.outsideOnePercent += percent > 1.0 ? 1 : 0;
                cell.worstPercent = std::max(cell.worstPercent, percent);
                cell.beyondOneCode += codes > 1.0 ? 1 : 0;
                cell.worstCodes = std::max(cell.worstCodes, codes);
                EXPECT_LE(percent, 1.0) << "in truth A " << page.tapA << " B " << page.tapB << "\n"
                                        << console;
                if (resolvesACode) {
                    EXPECT_LE(codes, 1.0) << "gain " << raised << " " << code << "\n" << console;
                }
                EXPECT_GE(std::min(page.tapA, page.tapB), RANGE_LOW_IN_TRUTH) << console;
                EXPECT_LT(std::max(page.tapA, page.tapB), RANGE_HIGH_IN_TRUTH) << console;
            }
        }
        if (noise <= 2.0 && fps <= 3.0) {
            EXPECT_GT(2 * cell.pages, cell.passes) << fps << " frames/s";
        }
    }

    std::printf("noise %4.1f | frames/s | passes | pages | > 1 %% in truth (worst) | > 1 code "
                "(worst) | s per pass | failed\n",
                noise);
    for (const auto &[fps, cell] : cells) {
        std::printf("           | %8.1f | %6d | %5d | %3d (%.2f %%) | %3d (%.2f) | %7.1f | %d", fps,
                    cell.passes, cell.pages, cell.outsideOnePercent, cell.worstPercent,
                    cell.beyondOneCode, cell.worstCodes, cell.virtualSeconds / cell.passes,
                    cell.passes - cell.pages);
        for (const auto &[kind, count] : cell.failedBy)
            std::printf("; %d \"%s\"", count, kind.c_str());
        std::printf("\n");
    }
}

// Two instantiations, so that the survey runs as two CTest entries side by
// side.
std::string SurveyName(const ::testing::TestParamInfo<double> &info)
{
    return "Noise" + std::to_string(int(info.param));
}
INSTANTIATE_TEST_SUITE_P(SurveyLowNoise, ClosedLoopSurvey, ::testing::Values(2.0, 3.0), SurveyName);
INSTANTIATE_TEST_SUITE_P(SurveyHighNoise, ClosedLoopSurvey, ::testing::Values(5.0, 8.0, 10.0),
                         SurveyName);

// A light that creeps on after each change (a fifth of it over seconds):
// the descent reads tap A above 240.0 for several levels, and tap B, 6 %
// brighter, is near the top at iteration 0. The lowering goes on from the
// level the descent left in the descent's own step, 1 % of the level that
// the coarse search found, not 1 % of the level it left.
TEST(ClosedLoopLowering, GoesOnInTheDescentsStepAfterSeveralLevels)
{
    fake_message_box::Reset();
    LoopCase c{"CreepingLight", 0, 6.0, 0.5};
    sim_camera::Options options = OptionsOf(c);
    options.model.creepFraction = CREEP_FRACTION;
    options.model.creepTime = CREEP_SECONDS;
    sim_camera::Start(options);
    ::testing::internal::CaptureStdout();
    const int result = CalibrateTaps(0);
    std::string console = ::testing::internal::GetCapturedStdout();
    sim_camera::Stop();
    ASSERT_EQ(result, 1) << console;

    std::vector<unsigned> levels;
    for (const auto &w : fake_canopen::Writes())
        if (w.node == LIGHT_NODE && w.index == LIGHT_LEVEL_INDEX)
            levels.push_back(fake_canopen::AsUnsigned(w));
    // The descent starts on the coarse search's last level, written twice
    // (after the level 0 of the instrument's preset).
    size_t start = 2;
    while (start < levels.size() && levels[start] != levels[start - 1])
        ++start;
    ASSERT_LT(start, levels.size()) << console;
    const unsigned step = levels[start] / 100;
    std::smatch lowered;
    ASSERT_TRUE(std::regex_search(
        console, lowered, std::regex("Tap at the top of its range: light lowered to (\\d+)\n")))
        << console;
    const size_t descent = console.find("Setting gains at average intensity of ");
    ASSERT_NE(descent, std::string::npos) << console;
    // Levels of the descent: from the coarse level to the one it left.
    size_t left = start;
    while (left + 1 < levels.size() && levels[left + 1] + step == levels[left] &&
           levels[left + 1] != unsigned(std::stoi(lowered[1])))
        ++left;
    EXPECT_GE(left - start + 1, 3u) << "descent levels\n" << console;
    // Every level after the coarse one, descent and lowering, one step
    // below the one before; the lowering ends on the level it announced.
    for (size_t i = start + 1; i < levels.size(); ++i)
        EXPECT_EQ(levels[i - 1] - levels[i], step) << i << "\n" << console;
    EXPECT_GT(levels.size() - 1, left) << "no lowering\n" << console;
    EXPECT_EQ(levels.back(), unsigned(std::stoi(lowered[1])));
    const auto pages = sim_camera::Model().Pages();
    ASSERT_EQ(pages.size(), 1u);
    const sim::Page &page = pages.begin()->second;
    EXPECT_LT(std::max(page.tapA, page.tapB), 250.0);
    EXPECT_LE(std::fabs(page.tapA - page.tapB) * 100.0, (page.tapA + page.tapB) / 2.0);
}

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
        // The last frame is seen at the next look, at most 10 ms on, and
        // dated to that look: the pass never fails sooner than a second
        // after it. It fails a second after that date, or after a
        // later change: a gain step whose exchange and pause (0.53 s) follow
        // a column measurement (1 s) that the last frame just made.
        EXPECT_GE(end - lastFrame, 1.0 - 0.02) << console;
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
