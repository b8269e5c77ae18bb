// The virtual sensor's properties that a calibration run relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/sensor_model.h"

namespace {

using sim::Geometry;
using sim::ModelParams;
using sim::Registers;
using sim::SensorModel;
using sim::Tap;

// The program's measurements, on a rendered frame: 8-bit scale means of tap
// A's 10x10 window left of the centre line and of the two centre columns.
struct Measured {
    double window = 0, columnA = 0, columnB = 0;
};

// Brings both depths to one scale. A 10-bit pixel takes two bytes, low byte first, and is divided
// by 4, so its top value 1023 reads as 255.75.
double Sample(const std::vector<uint8_t> &px, const Geometry &g, uint32_t row, uint32_t col)
{
    size_t i = static_cast<size_t>(row) * g.width + col;
    if (g.depth == 8)
        return px[i];
    return (px[2 * i] | (px[2 * i + 1] << 8)) / 4.0;
}

Measured Measure(SensorModel &m, double now, int frames)
{
    Measured out;
    std::vector<uint8_t> px;
    // Every frame is rendered for the same moment, so the light stands still and averaging reduces
    // nothing but the noise.
    for (int f = 0; f < frames; ++f) {
        Geometry g = m.Render(now, &px);
        uint32_t c = g.width / 2, r = g.height / 2;
        for (uint32_t row = r; row < r + 10; ++row) {
            // At 640 x 480 this covers rows 240 to 249 and columns 310 to 319; column 319 is tap
            // A's centre column and 320 is tap B's.
            for (uint32_t col = c - 10; col < c; ++col)
                out.window += Sample(px, g, row, col);
            out.columnA += Sample(px, g, row, c - 1);
            out.columnB += Sample(px, g, row, c);
        }
    }
    // Each frame adds 100 window pixels but only 10 per column, hence the different divisors.
    out.window /= 100.0 * frames;
    out.columnA /= 10.0 * frames;
    out.columnB /= 10.0 * frames;
    return out;
}

// SetRegisters replaces the whole set, so the current one is read first and a single field
// changed; starting from a fresh Registers would reset the others.
void SetRegister(SensorModel &m, int Registers::*field, int value)
{
    Registers r = m.GetRegisters();
    r.*field = value;
    m.SetRegisters(r);
}

class ModelDepth : public ::testing::TestWithParam<int> {};

// The reference-voltage sweep steps codes 0 to 19 with the light off until
// the dark level reads above 3.0; it has to stop between 4 and 12.
TEST_P(ModelDepth, DarkLevelFirstPassesThreeBetweenCodesFourAndTwelve)
{
    SensorModel m{ModelParams{}};
    SetRegister(m, &Registers::depth, GetParam());
    int first = -1;
    // Below any dark level, so code 0 passes the first comparison.
    double previous = -1;
    for (int code = 0; code < 20; ++code) {
        SetRegister(m, &Registers::vrefA, code);
        // No light is ever set in this test. Ten frames give 1000 pixels, which brings noise of
        // about half a count down to some 0.02, little enough to demand a strict rise from code to
        // code.
        double dark = Measure(m, 0.0, 10).window;
        EXPECT_GT(dark, previous) << "dark level must rise with the code, code " << code;
        previous = dark;
        // Keeps only the first code that passes; if none does, first stays -1 and the lower bound
        // fails.
        if (dark > 3.0 && first < 0)
            first = code;
    }
    EXPECT_GE(first, 4);
    EXPECT_LE(first, 12);
}

TEST_P(ModelDepth, TopOfTheEightBitRangeAtAboutThreeQuartersOfFullLight)
{
    ModelParams p;
    p.noise = 0.0;
    SensorModel m{p};
    SetRegister(m, &Registers::depth, GetParam());
    SetRegister(m, &Registers::vrefA, 8);
    int top = -1;
    // An int, because a 16-bit counter would wrap round before it could exceed 65535. The step of
    // 16 is tiny beside the accepted band, about 45900 to 52400.
    for (int level = 0; level <= 65535 && top < 0; level += 16) {
        m.SetLight(true, static_cast<uint16_t>(level), 0.0);
        // Read 100 s after the light was set, when its creep is over. The limit lies just under
        // 255 to serve both depths, as the 10-bit mean can go on to 255.75.
        if (m.CentreColumnMean(Tap::A, 100.0) >= 254.9)
            top = level;
    }
    EXPECT_GT(top, 65535 * 0.70);
    EXPECT_LT(top, 65535 * 0.80);
    // The rendered window reads the same: in the coarse search's target
    // window somewhat below, at the top a little above.
    SensorModel noisy{ModelParams{}};
    SetRegister(noisy, &Registers::depth, GetParam());
    SetRegister(noisy, &Registers::vrefA, 8);
    // About 69 percent of full light, just under the band in which the top is reached.
    noisy.SetLight(true, 45150, 0.0);
    double target = Measure(noisy, 100.0, 10).window;
    EXPECT_GE(target, 235.0);
    EXPECT_LE(target, 240.0);
    noisy.SetLight(true, static_cast<uint16_t>(top + 1000), 100.0);
    EXPECT_GT(Measure(noisy, 200.0, 10).window, 254.0);
}

TEST_P(ModelDepth, ValuesClipAtTheTopOfTheDepth)
{
    SensorModel m{ModelParams{}};
    SetRegister(m, &Registers::depth, GetParam());
    m.SetLight(true, 65535, 0.0);
    std::vector<uint8_t> px;
    Geometry g = m.Render(100.0, &px);
    ASSERT_EQ(g.depth, static_cast<uint32_t>(GetParam()));
    uint32_t maxRaw = 0;
    // An 80 x 80 block around the centre, where the light is strongest. Every pixel has to stay
    // within the depth, so for 10 bits the upper six bits of each pair of bytes are zero.
    for (uint32_t row = 200; row < 280; ++row)
        for (uint32_t col = 280; col < 360; ++col) {
            size_t i = static_cast<size_t>(row) * g.width + col;
            uint32_t raw = g.depth == 8 ? px[i] : (px[2 * i] | (px[2 * i + 1] << 8));
            maxRaw = std::max(maxRaw, raw);
            ASSERT_LE(raw, g.depth == 8 ? 255u : 1023u);
        }
    EXPECT_EQ(maxRaw, g.depth == 8 ? 255u : 1023u);
    EXPECT_DOUBLE_EQ(m.CentreColumnMean(Tap::A, 100.0), g.depth == 8 ? 255.0 : 255.75);
}

TEST_P(ModelDepth, TapBIsAboutTwoPercentBrighterByDefault)
{
    SensorModel m{ModelParams{}};
    SetRegister(m, &Registers::depth, GetParam());
    m.SetLight(true, 40000, 0.0);
    Measured r = Measure(m, 100.0, 20);
    // The dark level is an offset that the tap mismatch does not scale, so it is taken off both
    // columns before dividing; left in, it would pull the ratio towards 1.
    double ratio = (r.columnB - 0.4) / (r.columnA - 0.4);
    EXPECT_NEAR(ratio, 1.02, 0.004);
}

INSTANTIATE_TEST_SUITE_P(Depths, ModelDepth, ::testing::Values(8, 10));

class ModelMismatch : public ::testing::TestWithParam<double> {};

TEST_P(ModelMismatch, OptionSetsTapBRelativeToTapA)
{
    ModelParams p;
    p.tapMismatchPct = GetParam();
    p.noise = 0.0;
    SensorModel m{p};
    // Low enough that neither tap reaches the clip, which would falsify the ratio; with the noise
    // off, the comparison can be as strict as 1e-9.
    m.SetLight(true, 30000, 0.0);
    double a = m.CentreColumnMean(Tap::A, 100.0) - p.darkBase;
    double b = m.CentreColumnMean(Tap::B, 100.0) - p.darkBase;
    // For example, 5.0 asks for a ratio of 1.05, and -3.0 for 0.97, where tap A is the brighter
    // one.
    EXPECT_NEAR(b / a, 1.0 + GetParam() / 100.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Percentages, ModelMismatch, ::testing::Values(-3.0, 0.0, 2.0, 5.0));

TEST(SensorModel, OneGainCodeChangesTheResponseByHalfAPercent)
{
    ModelParams p;
    p.noise = 0.0;
    SensorModel m{p};
    m.SetLight(true, 40000, 0.0);
    double base = m.CentreColumnMean(Tap::A, 100.0) - p.darkBase;
    // One code above the starting gain of 0x042.
    SetRegister(m, &Registers::gainA, 0x043);
    double raised = m.CentreColumnMean(Tap::A, 100.0) - p.darkBase;
    EXPECT_NEAR(raised / base, 1.005, 1e-6);
    // Tap B does not move with tap A's gain.
    double b0 = m.CentreColumnMean(Tap::B, 100.0);
    SetRegister(m, &Registers::gainA, 0x050);
    EXPECT_DOUBLE_EQ(m.CentreColumnMean(Tap::B, 100.0), b0);
}

// With the defaults, raising tap A's gain from 0x043 brings it to tap B
// within a few codes, each code a visible step in the rendered frames.
TEST(SensorModel, GainBalancingMeetsWithinAFewCodes)
{
    SensorModel m{ModelParams{}};
    SetRegister(m, &Registers::vrefA, 8);
    m.SetLight(true, 45000, 0.0);
    Measured start = Measure(m, 100.0, 20);
    ASSERT_LT(start.columnA, start.columnB);
    int code = 0x042;
    // The limit of 20 codes ends the loop when the taps never meet; code is then far beyond the
    // bound checked below.
    while (code < 0x042 + 20) {
        // Raised before it is used, so the first gain tried is 0x043. At half a percent per code,
        // a gap of 2 percent closes after about four codes, near 0x046.
        SetRegister(m, &Registers::gainA, ++code);
        Measured r = Measure(m, 100.0, 20);
        if (r.columnA >= r.columnB)
            break;
    }
    EXPECT_GT(code, 0x042);
    EXPECT_LT(code, 0x042 + 8);
}

TEST(SensorModel, LightChangeShowsMostlyAtOnceAndCreepsOverASecond)
{
    ModelParams p;
    SensorModel m{p};
    m.SetLight(true, 10000, 0.0);
    double settledLow = m.EffectiveLight(30.0);
    EXPECT_NEAR(settledLow, 10000.0, 1e-6);
    m.SetLight(true, 40000, 30.0);
    double atOnce = m.EffectiveLight(30.0);
    // Of the step of 30000, 99 percent shows at once, giving 39700. The missing 300 fades with a
    // time constant of one second: about 110 is left after 1 s and almost nothing after 10 s.
    EXPECT_NEAR(atOnce, 10000.0 + 0.99 * 30000.0, 1e-6);
    EXPECT_NEAR(m.EffectiveLight(31.0), 40000.0 - 300.0 * std::exp(-1.0), 1e-6);
    EXPECT_NEAR(m.EffectiveLight(40.0), 40000.0, 0.1);
    // The creep is visible to the settling step: two successive 1 s column
    // means right after a change differ, later ones agree within 0.5.
    SetRegister(m, &Registers::vrefA, 8);
    // Going dark first makes the next step nearly the full 45000, which leaves about 450 to creep.
    // Some 400 of it is missing at 101.1 s and 150 at 102.1 s, a visible difference; by 105.1 s
    // fewer than 10 remain.
    m.SetLight(true, 0, 100.0);
    m.SetLight(true, 45000, 101.0);
    double first = m.CentreColumnMean(Tap::A, 101.1);
    double second = m.CentreColumnMean(Tap::A, 102.1);
    double later = m.CentreColumnMean(Tap::A, 105.1);
    double later2 = m.CentreColumnMean(Tap::A, 106.1);
    EXPECT_GT(second - first, 0.5);
    EXPECT_LT(std::abs(later2 - later), 0.5);
}

TEST(SensorModel, LightSwitchOffLeavesOnlyTheDarkLevel)
{
    ModelParams p;
    p.noise = 0.0;
    SensorModel m{p};
    m.SetLight(true, 50000, 0.0);
    // Switch and level are separate: the level is still reported as 50000 while the effective
    // light falls to zero. The reading 20 s later leaves the creep time to die away.
    m.SetLight(false, 50000, 10.0);
    EXPECT_NEAR(m.CentreColumnMean(Tap::A, 30.0), p.darkBase, 1e-6);
    EXPECT_FALSE(m.LightOn());
    EXPECT_EQ(m.LightLevel(), 50000);
}

TEST(SensorModel, FieldIsFlatNearTheCentreAndFallsOffGently)
{
    ModelParams p;
    p.noise = 0.0;
    SensorModel m{p};
    m.SetLight(true, 40000, 0.0);
    double centre = m.PixelValue(240, 319, 100.0);
    // The opposite corner of the 10 x 10 measuring window, so the window's mean can stand for the
    // centre value. It lies on tap A's side like the centre pixel, and so does the frame corner
    // below; the mismatch between the taps does not enter.
    EXPECT_NEAR(m.PixelValue(249, 310, 100.0), centre, 0.01);
    double corner = m.PixelValue(0, 0, 100.0);
    EXPECT_LT(corner, centre * 0.95);
    EXPECT_GT(corner, centre * 0.7);
    // Symmetric about the centre line, so the centre columns see the same light.
    EXPECT_NEAR(m.PixelValue(245, 319, 100.0) / m.PixelValue(245, 320, 100.0), 1.0 / 1.02, 1e-3);
}

TEST(SensorModel, DarkStuckKeepsEveryCodeAtOrBelowThree)
{
    ModelParams p;
    p.darkStuck = true;
    SensorModel m{p};
    // Goes through the whole range of the register, not just the sweep's 0 to 19. The sweep stops
    // only above 3.0, so a level of exactly 3.0 still counts as stuck.
    for (int code = 0; code <= 0xFF; ++code) {
        SetRegister(m, &Registers::vrefA, code);
        ASSERT_LE(m.CentreColumnMean(Tap::A, 0.0), 3.0) << "code " << code;
    }
    SetRegister(m, &Registers::vrefA, 19);
    // Repeats the check at the sweep's last code on rendered frames, where noise and rounding come
    // in.
    EXPECT_LE(Measure(m, 0.0, 10).window, 3.0);
}

TEST(SensorModel, DarkStuckFromAPageLeavesEarlierModesAlone)
{
    ModelParams p;
    p.darkStuckFromPage = 1;
    SensorModel m{p};
    // The last code of the sweep: if the dark level does not pass 3.0 here, it passes at no code.
    SetRegister(m, &Registers::vrefA, 19);
    EXPECT_GT(m.CentreColumnMean(Tap::A, 0.0), 3.0); // the first mode's sweep passes
    m.WritePage(1, 10.0);
    EXPECT_LE(m.CentreColumnMean(Tap::A, 10.0), 3.0); // the next one's cannot
}

struct GeometryCase {
    int binning, depth, lines;
    // The last one is bytes per pixel, not per frame: 320 x 240 at 10 bits must give 153600 bytes.
    uint32_t width, height, bytes;
};
class ModelGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ModelGeometry, RegistersSetTheFrameGeometry)
{
    const GeometryCase &c = GetParam();
    SensorModel m{ModelParams{}};
    Registers r;
    r.binning = c.binning;
    r.depth = c.depth;
    r.activeLines = c.lines;
    m.SetRegisters(r);
    std::vector<uint8_t> px;
    Geometry g = m.Render(0.0, &px);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    EXPECT_EQ(g.depth, static_cast<uint32_t>(c.depth));
    EXPECT_EQ(px.size(), static_cast<size_t>(c.width) * c.height * c.bytes);
}

// Binning 4 halves the width and limits the height to 240 lines. It does not halve the line count
// itself: 240 active lines stay 240, and 480 are cut to 240. Without binning the height is simply
// the number of lines, as with 100.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModelGeometry,
    ::testing::Values(GeometryCase{0, 8, 480, 640, 480, 1}, GeometryCase{4, 8, 240, 320, 240, 1},
                      GeometryCase{0, 10, 480, 640, 480, 2}, GeometryCase{4, 10, 240, 320, 240, 2},
                      GeometryCase{4, 8, 480, 320, 240, 1}, GeometryCase{0, 8, 100, 640, 100, 1}));

TEST(SensorModel, NoiseIsAboutHalfACountAndVariesBetweenFrames)
{
    SensorModel m{ModelParams{}};
    SetRegister(m, &Registers::depth, 10); // fine enough to see the spread
    m.SetLight(true, 30000, 0.0);
    std::vector<uint8_t> a, b;
    Geometry g = m.Render(100.0, &a);
    // The same moment as the first frame, so noise is the only thing that can differ.
    m.Render(100.0, &b);
    EXPECT_NE(a, b);
    double sum = 0, sum2 = 0;
    int n = 0;
    for (uint32_t row = 235; row < 245; ++row)
        for (uint32_t col = 100; col < 300; ++col) {
            // The difference from the pixel's own expected value, so the fall-off of light across
            // these 200 columns does not count as spread.
            double v = Sample(a, g, row, col) - m.PixelValue(row, col, 100.0);
            sum += v;
            sum2 += v * v;
            ++n;
        }
    // The root of the mean square less the squared mean, over 2000 pixels. Rounding adds to it:
    // steps of a quarter count barely matter, while whole counts would lift 0.5 to about 0.58, the
    // edge of the tolerance.
    double sd = std::sqrt(sum2 / n - (sum / n) * (sum / n));
    EXPECT_NEAR(sd, 0.5, 0.08);
    EXPECT_NEAR(sum / n, 0.0, 0.05);
}

TEST(SensorModel, PageHoldsRegistersAndNoiseFreeCentreIntensities)
{
    ModelParams p;
    SensorModel m{p};
    Registers r;
    r.gainA = 0x045;
    r.vrefA = 8;
    m.SetRegisters(r);
    m.SetLight(true, 45000, 0.0);
    sim::Page page = m.WritePage(2, 50.0);
    EXPECT_EQ(page.registers, r);
    EXPECT_DOUBLE_EQ(page.tapA, m.CentreColumnMean(Tap::A, 50.0));
    EXPECT_DOUBLE_EQ(page.tapB, m.CentreColumnMean(Tap::B, 50.0));
    // What a long measurement of the rendered frames reads.
    Measured measured = Measure(m, 50.0, 200);
    EXPECT_NEAR(page.tapA, measured.columnA, 0.1);
    EXPECT_NEAR(page.tapB, measured.columnB, 0.1);
    // A later change of registers or light does not alter the stored page.
    m.SetLight(true, 1000, 60.0);
    SetRegister(m, &Registers::gainA, 0x060);
    auto pages = m.Pages();
    ASSERT_EQ(pages.count(2), 1u);
    EXPECT_EQ(pages.size(), 1u);
    EXPECT_DOUBLE_EQ(pages[2].tapA, page.tapA);
    EXPECT_EQ(pages[2].registers.gainA, 0x045);
}

TEST(SensorModel, SameSeedSameFrames)
{
    ModelParams p;
    p.seed = 7;
    // Two separate models, each asked for its first frame: equal seeds must give equal noise
    // without the models sharing any state.
    SensorModel m1{p}, m2{p};
    std::vector<uint8_t> a, b;
    m1.Render(0.0, &a);
    m2.Render(0.0, &b);
    EXPECT_EQ(a, b);
    p.seed = 8;
    SensorModel m3{p};
    // Again a first frame, so only the seed differs from the frame in a.
    m3.Render(0.0, &b);
    EXPECT_NE(a, b);
}

} // namespace
