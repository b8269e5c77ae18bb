#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "calibration/tap_sampling.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_frame_semaphore.h"
#include "fakes/fake_pause.h"

namespace {

using PixelFn = std::function<uint32_t(int row, int column)>;

// Three host buffers of the scripted frame grabber, with the geometry and the
// ring set as the acquisition set-up would leave them.
class TapSamplingTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_corapi::Reset();
        fake_pause::Reset();
        fake_frame_semaphore::Reset();
        frameSemaphore = nullptr;
        for (auto &slot : frameRing)
            slot = 0;
        ringWriteIndex = 0;
        for (uint32_t i = 0; i < 3; ++i)
            bufferStatus[i].index = i;
    }
    void TearDown() override { fake_pause::Reset(); }

    // As the set-up chooses: MONO8 buffers for every depth up to 8, MONO16
    // above.
    void Geometry(int width, int height, uint32_t depth)
    {
        imageWidth = width;
        imageHeight = height;
        pixelDepth = depth;
        bytesPerPixel = depth <= 8 ? 1 : 2;
        uint32_t format = depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
        for (auto &buffer : hHostBufferMono)
            ASSERT_EQ(
                CorBufferNew(1, width, height, format, CORBUFFER_VAL_TYPE_CONTIGUOUS, &buffer), 0u);
    }

    void Fill(int buffer, const PixelFn &value)
    {
        void *pixels = fake_corapi::Pixels(hHostBufferMono[buffer]);
        ASSERT_NE(pixels, nullptr);
        for (int row = 0; row < imageHeight; ++row)
            for (int column = 0; column < imageWidth; ++column) {
                size_t i = size_t(row) * imageWidth + column;
                if (bytesPerPixel == 1)
                    static_cast<uint8_t *>(pixels)[i] = static_cast<uint8_t>(value(row, column));
                else
                    static_cast<uint16_t *>(pixels)[i] = static_cast<uint16_t>(value(row, column));
            }
    }
    void FillAll(const PixelFn &value)
    {
        for (int b = 0; b < 3; ++b)
            Fill(b, value);
    }

    static std::vector<uint32_t> Tens(size_t n) { return std::vector<uint32_t>(n, 10u); }
};

// Uniform frames: bytes read as they are, words put on the 8-bit scale.
struct UniformCase {
    uint32_t depth;
    uint32_t value;
    double expected;
};

class UniformFrames : public TapSamplingTest, public ::testing::WithParamInterface<UniformCase> {};

TEST_P(UniformFrames, EveryMeasurementReturnsTheScaledSampleValue)
{
    const UniformCase &c = GetParam();
    Geometry(640, 480, c.depth);
    FillAll([&](int, int) { return c.value; });

    EXPECT_EQ(MeasureATapWindow(), c.expected);
    EXPECT_EQ(fake_pause::Pauses(), Tens(10));
    EXPECT_EQ(MeasureATapColumn(), c.expected);
    TapIntensities taps = MeasureTapColumns();
    EXPECT_EQ(taps.tapA, c.expected);
    EXPECT_EQ(taps.tapB, c.expected);
    EXPECT_EQ(fake_pause::Pauses(), Tens(210));

    // One address query per frame, of the buffer the ring designates.
    EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), 210);
    auto query = fake_corapi::Nth("CorBufferGetPrm", 1);
    EXPECT_EQ(query.args, (std::vector<uint64_t>{hHostBufferMono[0], CORBUFFER_PRM_ADDRESS}));
}

INSTANTIATE_TEST_SUITE_P(Depths, UniformFrames,
                         ::testing::Values(UniformCase{8, 200, 200.0}, UniformCase{8, 255, 255.0},
                                           UniformCase{8, 0, 0.0}, UniformCase{10, 1023, 255.75},
                                           UniformCase{10, 0, 0.0}, UniformCase{10, 512, 128.0},
                                           UniformCase{12, 4095, 255.9375},
                                           UniformCase{16, 65535, 255.99609375},
                                           UniformCase{16, 0x8000, 128.0}, UniformCase{6, 40, 40.0},
                                           UniformCase{9, 511, 255.5}, UniformCase{1, 255, 255.0}));

// A 16-bit frame of 0x0102 read as bytes would give 1 or 2, never 64.5; a
// byte frame read as words would run past the end of the buffer, since the
// regions lie at the middle row.
TEST_F(TapSamplingTest, TheBuffersSampleSizeDecides)
{
    for (uint32_t depth : {8u, 7u, 1u}) {
        SCOPED_TRACE(depth);
        fake_corapi::Reset();
        Geometry(640, 480, depth);
        FillAll([](int, int) { return 0x81u; });
        EXPECT_EQ(MeasureATapWindow(), 129.0);
    }

    fake_corapi::Reset();
    Geometry(640, 480, 10);
    FillAll([](int, int) { return 0x0102u; });
    EXPECT_EQ(MeasureATapWindow(), 64.5);
}

// Every depth a camera file may declare, in the buffers the set-up makes for
// it. Tap A's column holds one sample in ten at full scale and the rest one
// below it, tap B's column is at full scale throughout: the values, and the
// share at full scale, show each sample read whole, and no read leaves the
// buffer (natively under AddressSanitizer, the fake's pixel memory is exactly
// the buffer's).
class EveryDepth : public TapSamplingTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EveryDepth, ReadsTheSamplesAsTheBuffersHoldThem)
{
    const uint32_t depth = GetParam();
    Geometry(64, 48, depth);
    const bool bytes = depth <= 8;
    const uint32_t top = bytes ? 0xFFu : (1u << depth) - 1u;
    FillAll([&](int row, int column) -> uint32_t {
        if (column < 32)
            return row == 24 ? top : top - 1;
        return top;
    });
    const double scale = bytes ? 1.0 : 1.0 / (1u << (depth - 8));

    TapIntensities taps = MeasureTapColumns();
    EXPECT_DOUBLE_EQ(taps.tapA, (top - 0.9) * scale);
    EXPECT_DOUBLE_EQ(taps.tapB, top * scale);
    EXPECT_DOUBLE_EQ(taps.fullScaleA, 10.0);
    EXPECT_DOUBLE_EQ(taps.fullScaleB, 100.0);
    EXPECT_DOUBLE_EQ(MeasureATapWindow(), (top - 0.9) * scale);
    EXPECT_DOUBLE_EQ(MeasureATapColumn(), (top - 0.9) * scale);
}

INSTANTIATE_TEST_SUITE_P(Depths1To16, EveryDepth, ::testing::Range(1u, 17u));

// A flat field of true level 240 on the 8-bit scale, as a camera of each
// word depth sends it (240 shifted up by the depth's extra bits, the low bits
// varying as a real sensor's would): every depth reads 240, and the share at
// full scale follows the depth's own top, not the word's.
class WordDepths : public TapSamplingTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WordDepths, AFlatFieldOfTrueLevel240Reads240)
{
    const uint32_t depth = GetParam();
    const uint32_t extraBits = depth - 8;
    Geometry(64, 48, depth);
    // Rows alternate a little above and below 240 << extraBits: the mean is
    // exactly 240 on the 8-bit scale.
    const uint32_t centre = 240u << extraBits;
    const uint32_t spread = extraBits > 1 ? 1u << (extraBits - 1) : 1u;
    FillAll([&](int row, int) { return row % 2 == 0 ? centre + spread : centre - spread; });

    EXPECT_DOUBLE_EQ(MeasureATapWindow(), 240.0);
    EXPECT_DOUBLE_EQ(MeasureATapColumn(), 240.0);
    TapIntensities taps = MeasureTapColumns();
    EXPECT_DOUBLE_EQ(taps.tapA, 240.0);
    EXPECT_DOUBLE_EQ(taps.tapB, 240.0);
    EXPECT_EQ(taps.fullScaleA, 0.0);

    // The depth's top is full scale: 255.9... on the 8-bit scale.
    FillAll([&](int, int column) { return column < 32 ? (1u << depth) - 1u : centre; });
    taps = MeasureTapColumns();
    EXPECT_DOUBLE_EQ(taps.tapA, ((1u << depth) - 1u) / double(1u << extraBits));
    EXPECT_DOUBLE_EQ(taps.fullScaleA, 100.0);
    EXPECT_DOUBLE_EQ(taps.fullScaleB, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Depths9To16, WordDepths, ::testing::Range(9u, 17u));

// The share at full scale is of the samples read: frames left out do not
// count, and no frame read gives no share.
TEST_F(TapSamplingTest, FullScaleShareIsOfTheSamplesRead)
{
    Geometry(640, 480, 10);
    FillAll(
        [](int row, int column) -> uint32_t { return column >= 320 && row < 242 ? 1023u : 1000u; });
    for (int occurrence = 1; occurrence <= 50; ++occurrence)
        fake_corapi::Fail("CorBufferGetPrm", 0xC0000001u, occurrence);
    TapIntensities taps = MeasureTapColumns();
    EXPECT_DOUBLE_EQ(taps.fullScaleA, 0.0);
    EXPECT_DOUBLE_EQ(taps.fullScaleB, 20.0);

    fake_corapi::Fail("CorBufferGetPrm", 0xC0000001u, 0);
    taps = MeasureTapColumns();
    EXPECT_EQ(taps.fullScaleB, 0.0);
    EXPECT_EQ(taps.tapB, 0.0);
}

// ---- The uncertainty of a reading ----

// A fixture of known variance: along the 10 rows, tap A's column alternates
// 3 counts (on the 8-bit scale) above and below 200, so that the 1000
// samples of a 100-read measurement have a variance of 9 * 1000 / 999
// counts^2, one frame's mean (10 samples) the standard error
// sqrt(900 / 999), and the mean of n distinct frames, each read once, that
// over sqrt(n). Tap B's column alternates by 3 around 210 either with tap A
// (their difference never varies) or against it (the difference alternates
// by 6).
const double ONE_FRAME_ERROR = std::sqrt(900.0 / 999.0);
struct ErrorCase {
    const char *name;
    uint32_t depth;
    bool withA; // tap B's rows go up and down with tap A's
};

// Frames completing during a measurement's pauses, in the ring's turn.
class FrameCompletions : public TapSamplingTest {
  protected:
    // The first pause and every nth after it complete `perPause` frames (0:
    // none).
    void CompleteFrames(int perPause, int everyNthPause = 1)
    {
        fake_pause::SetHook([this, perPause, everyNthPause](uint32_t) {
            if (pauses++ % everyNthPause != 0)
                return;
            for (int f = 0; f < perPause; ++f) {
                XferCallback(&bufferStatus[completed % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
                ++completed;
            }
        });
    }
    int pauses = 0;
    int completed = 0;
};

class KnownVariance : public FrameCompletions, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(KnownVariance, StandardErrorsFollowTheScatterAndTheDistinctFrames)
{
    const ErrorCase &c = GetParam();
    Geometry(64, 48, c.depth);
    const uint32_t shift = c.depth > 8 ? c.depth - 8 : 0;
    FillAll([&](int row, int column) -> uint32_t {
        const bool up = row % 2 == 0;
        if (column < 32)
            return (up ? 203u : 197u) << shift;
        return ((up == c.withA) ? 213u : 207u) << shift;
    });
    for (uint32_t i = 0; i < 3; ++i)
        frameRing[i] = i;

    // A new frame before every read: 100 distinct frames.
    CompleteFrames(1);
    TapIntensities taps = MeasureTapColumns();
    EXPECT_DOUBLE_EQ(taps.tapA, 200.0);
    EXPECT_DOUBLE_EQ(taps.tapB, 210.0);
    EXPECT_EQ(taps.frames, 100);
    EXPECT_NEAR(taps.errorA, ONE_FRAME_ERROR / 10.0, 1e-9);
    EXPECT_NEAR(taps.errorB, ONE_FRAME_ERROR / 10.0, 1e-9);
    // The same rows of the same frames: a shared swing cancels in B - A, an
    // opposite one doubles.
    EXPECT_NEAR(taps.errorDifference, c.withA ? 0.0 : 2.0 * ONE_FRAME_ERROR / 10.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    SampleFormats, KnownVariance,
    ::testing::Values(ErrorCase{"Bytes8", 8, true}, ErrorCase{"Bytes8Opposite", 8, false},
                      ErrorCase{"Bytes6", 6, false}, ErrorCase{"Words9", 9, false},
                      ErrorCase{"Words10", 10, true}, ErrorCase{"Words10Opposite", 10, false},
                      ErrorCase{"Words12", 12, false}, ErrorCase{"Words14", 14, true},
                      ErrorCase{"Words16", 16, false}),
    [](const auto &info) { return std::string(info.param.name); });

// How many distinct frames stand behind a reading of 100 reads, and the
// standard error that follows: a frame read again adds weight to the same
// frame, not a new one; a frame that completed between two reads and was
// never read counts for nothing.
struct DistinctCase {
    const char *name;
    int perPause;      // frames completed at a pause
    int everyNthPause; // ... at every nth pause
    int frames;        // distinct frames expected
    double errorA;     // tap A's standard error expected, in errors of one frame
};

class DistinctFrames : public FrameCompletions,
                       public ::testing::WithParamInterface<DistinctCase> {};

TEST_P(DistinctFrames, AFrameReadAgainIsNoNewFrame)
{
    const DistinctCase &c = GetParam();
    Geometry(64, 48, 10);
    FillAll([](int row, int column) -> uint32_t {
        return column < 32 ? (row % 2 == 0 ? 812u : 788u) : 840u;
    });
    for (uint32_t i = 0; i < 3; ++i)
        frameRing[i] = i;
    CompleteFrames(c.perPause, c.everyNthPause);
    TapIntensities taps = MeasureTapColumns();
    EXPECT_DOUBLE_EQ(taps.tapA, 200.0);
    EXPECT_EQ(taps.frames, c.frames);
    EXPECT_NEAR(taps.errorA, c.errorA * ONE_FRAME_ERROR, 1e-9);
    EXPECT_EQ(taps.errorB, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Reads, DistinctFrames,
                         ::testing::Values(
                             // Each frame read once: 1 / sqrt(100).
                             DistinctCase{"EachReadOnce", 1, 1, 100, 0.1},
                             // Each read twice: 50 frames, 1 / sqrt(50).
                             DistinctCase{"EachReadTwice", 1, 2, 50, 1.0 / std::sqrt(50.0)},
                             // Two frames between reads, one of them never read: still 100.
                             DistinctCase{"EverySecondNeverRead", 2, 1, 100, 0.1},
                             // No frame completes: the one frame the ring holds, read 100 times,
                             // has the error of one frame's mean.
                             DistinctCase{"NoNewFrame", 0, 1, 1, 1.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reading on adds to the same reading: the frames of both parts, and a frame
// that the first part's last read saw, read again first thing, counts once.
TEST_F(TapSamplingTest, ReadingOnAddsToTheSameReading)
{
    Geometry(64, 48, 8);
    for (uint32_t i = 0; i < 3; ++i)
        frameRing[i] = i;
    int pauses = 0;
    int completed = 0;
    // A frame at pauses 1, 3, ..., 99, then at 102, 104, ...: each frame is
    // read twice, the 50th three times (pauses 100 and 101 bring none), and
    // from pause 102 on the frames show 120 instead of 100.
    fake_pause::SetHook([&](uint32_t) {
        ++pauses;
        const bool completes = pauses < 100 ? pauses % 2 != 0 : pauses >= 102 && pauses % 2 == 0;
        if (!completes)
            return;
        if (pauses == 102)
            FillAll([](int, int) { return 120u; });
        XferCallback(&bufferStatus[completed % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
        ++completed;
    });
    FillAll([](int, int) { return 100u; });
    TapIntensities first = MeasureTapColumns();
    EXPECT_EQ(first.frames, 50);
    EXPECT_DOUBLE_EQ(first.tapA, 100.0);
    TapIntensities whole = MeasureMoreTapColumns();
    // The second part's first read sees the first part's last frame again.
    EXPECT_EQ(whole.frames, 100);
    // 101 reads of 100 and 99 of 120.
    EXPECT_DOUBLE_EQ(whole.tapA, 109.9);
    // A new reading starts afresh, with the frame it finds.
    TapIntensities fresh = MeasureTapColumns();
    EXPECT_EQ(fresh.frames, 51);
    EXPECT_DOUBLE_EQ(fresh.tapA, 120.0);
}

// Regions: only the pixels of the expected region are lit, so the result is
// exactly the lit value when the region is exactly right and less otherwise.
struct RegionCase {
    const char *name;
    int width, height;
    int firstColumnA, columnsA; // tap A's columns
    int columnB;                // -1: no tap B region
    int firstRow;
    const char *measurement;
};

class Regions : public TapSamplingTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(Regions, CoverExactlyTheirColumnsAndTenRows)
{
    const RegionCase &c = GetParam();
    for (uint32_t depth : {8u, 10u}) {
        SCOPED_TRACE(depth);
        fake_corapi::Reset();
        Geometry(c.width, c.height, depth);
        FillAll([&](int row, int column) -> uint32_t {
            bool inRows = row >= c.firstRow && row < c.firstRow + 10;
            if (inRows && column >= c.firstColumnA && column < c.firstColumnA + c.columnsA)
                return 100;
            if (inRows && column == c.columnB)
                return 120;
            return 0;
        });
        const double scale = depth == 8 ? 1.0 : 0.25;
        std::string m = c.measurement;
        if (m == "window") {
            EXPECT_EQ(MeasureATapWindow(), 100.0 * scale);
        } else if (m == "column") {
            EXPECT_EQ(MeasureATapColumn(), 100.0 * scale);
        } else {
            TapIntensities taps = MeasureTapColumns();
            EXPECT_EQ(taps.tapA, 100.0 * scale);
            EXPECT_EQ(taps.tapB, 120.0 * scale);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, Regions,
    ::testing::Values(RegionCase{"Window640", 640, 480, 310, 10, -1, 240, "window"},
                      RegionCase{"Column640", 640, 480, 319, 1, -1, 240, "column"},
                      RegionCase{"Columns640", 640, 480, 319, 1, 320, 240, "columns"},
                      // Odd width: centreColumn 320 all the same.
                      RegionCase{"Window641", 641, 481, 310, 10, -1, 240, "window"},
                      RegionCase{"Column641", 641, 481, 319, 1, -1, 240, "column"},
                      RegionCase{"Columns641", 641, 481, 319, 1, 320, 240, "columns"},
                      // The smallest image the regions fit: rows 9 to 18 of 19.
                      RegionCase{"WindowSmallest", 20, 19, 0, 10, -1, 9, "window"},
                      RegionCase{"ColumnsSmallest", 20, 19, 9, 1, 10, 9, "columns"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TapSamplingTest, SplitFrameGivesEachTapItsHalf)
{
    Geometry(640, 480, 8);
    FillAll([](int, int column) { return column < 320 ? 100u : 120u; });
    EXPECT_EQ(MeasureATapWindow(), 100.0);
    EXPECT_EQ(MeasureATapColumn(), 100.0);
    TapIntensities taps = MeasureTapColumns();
    EXPECT_EQ(taps.tapA, 100.0);
    EXPECT_EQ(taps.tapB, 120.0);
}

// The ring names the buffer: the slot before ringWriteIndex, the newest
// completion.
struct RingCase {
    uint32_t ring[3];
    uint32_t writeIndex;
    double expected;
};

class RingChoice : public TapSamplingTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingChoice, ReadsTheBufferBeforeTheWriteSlot)
{
    const RingCase &c = GetParam();
    Geometry(640, 480, 8);
    const uint32_t values[3] = {10, 20, 40};
    for (int b = 0; b < 3; ++b)
        Fill(b, [&](int, int) { return values[b]; });
    for (int i = 0; i < 3; ++i)
        frameRing[i] = c.ring[i];
    ringWriteIndex = c.writeIndex;
    EXPECT_EQ(MeasureATapWindow(), c.expected);
    EXPECT_EQ(MeasureTapColumns().tapB, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, RingChoice,
    ::testing::Values(RingCase{{0, 1, 2}, 0, 40.0}, RingCase{{0, 1, 2}, 1, 10.0},
                      RingCase{{0, 1, 2}, 2, 20.0}, RingCase{{2, 0, 1}, 1, 40.0},
                      RingCase{{2, 0, 1}, 0, 20.0}, RingCase{{1, 1, 1}, 2, 20.0}));

// Frames completing while a measurement runs: each frame reads the ring
// afresh, after its pause.
TEST_F(TapSamplingTest, EachFrameTakesTheRingAfterItsPause)
{
    Geometry(640, 480, 8);
    const uint32_t values[3] = {10, 20, 40};
    for (int b = 0; b < 3; ++b)
        Fill(b, [&](int, int) { return values[b]; });
    for (uint32_t i = 0; i < 3; ++i)
        frameRing[i] = i;
    int completed = 0;
    fake_pause::SetHook([&](uint32_t) {
        XferCallback(&bufferStatus[completed % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
        ++completed;
    });
    // Reads 10, 20, 40, 10, 20, 40, 10, 20, 40, 10; reading before the pause
    // would give 25.0, a single buffer 10, 20 or 40.
    EXPECT_EQ(MeasureATapWindow(), 22.0);
    EXPECT_EQ(completed, 10);
}

// A frame whose address is missing is not read and does not count; the
// result is the average over the frames that were read.
struct AddressCase {
    const char *name;
    std::vector<int> failedQueries; // 1-based occurrences of CorBufferGetPrm
    bool nullAddress;               // the designated buffer yields no address
    double expectedA, expectedB;
};

class MissingAddress : public TapSamplingTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(MissingAddress, FramesWithoutAnAddressAreLeftOut)
{
    const AddressCase &c = GetParam();
    Geometry(640, 480, 8);
    FillAll([](int, int column) { return column < 320 ? 100u : 120u; });
    for (int occurrence : c.failedQueries)
        fake_corapi::Fail("CorBufferGetPrm", 0xC0000001u, occurrence);
    if (c.nullAddress)
        fake_corapi::SetNullAddress(hHostBufferMono[0]);

    TapIntensities taps = MeasureTapColumns();
    EXPECT_EQ(taps.tapA, c.expectedA);
    EXPECT_EQ(taps.tapB, c.expectedB);
    EXPECT_EQ(fake_pause::Pauses(), Tens(100)); // the pacing is kept
    EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, MissingAddress,
    ::testing::Values(AddressCase{"SomeQueriesFail", {1, 7, 50, 100}, false, 100.0, 120.0},
                      AddressCase{"EveryQueryFails", {0}, false, 0.0, 0.0},
                      AddressCase{"NoAddress", {}, true, 0.0, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TapSamplingTest, NullAddressOfOneBufferLeavesTheOthersCounted)
{
    Geometry(640, 480, 8);
    const uint32_t values[3] = {10, 20, 40};
    for (int b = 0; b < 3; ++b)
        Fill(b, [&](int, int) { return values[b]; });
    fake_corapi::SetNullAddress(hHostBufferMono[2]);
    for (uint32_t i = 0; i < 3; ++i)
        frameRing[i] = i;
    int completed = 0;
    fake_pause::SetHook([&](uint32_t) {
        XferCallback(&bufferStatus[completed % 3], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
        ++completed;
    });
    // Of 10, 20, 40, 10, 20, 40, 10, 20, 40, 10 the 40s are missing:
    // (4 * 10 + 3 * 20) / 7 frames.
    EXPECT_DOUBLE_EQ(MeasureATapWindow(), 100.0 / 7.0);
}

// A ring entry that names no host buffer, and an image too small for the
// regions, are never read.
TEST_F(TapSamplingTest, NothingIsReadOutsideTheBuffers)
{
    Geometry(640, 480, 8);
    FillAll([](int, int) { return 100u; });
    for (uint32_t entry : {3u, 7u}) {
        frameRing[2] = entry; // the slot read while ringWriteIndex is 0
        EXPECT_EQ(MeasureATapWindow(), 0.0);
        EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), 0);
    }

    // Width 19 still holds the two centre columns (8 and 9), not the window.
    struct Small {
        int width, height;
        double window, columns;
    };
    for (Small c : {Small{19, 480, 0.0, 250.0}, Small{640, 18, 0.0, 0.0}, Small{0, 0, 0.0, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        fake_corapi::Reset();
        fake_pause::Reset();
        frameRing[2] = 0;
        Geometry(c.width, c.height, 10);
        if (c.width > 0)
            FillAll([](int, int) { return 1000u; });
        EXPECT_EQ(MeasureATapWindow(), c.window);
        TapIntensities taps = MeasureTapColumns();
        EXPECT_EQ(taps.tapA, c.columns);
        EXPECT_EQ(taps.tapB, c.columns);
        EXPECT_EQ(fake_pause::Pauses().size(), 110u);
    }
}

// The check made once per pass: every region of the three measurements
// inside the image. 20 columns hold the window (columns 0 to 9 left of the
// centre 10); 19 rows hold rows 9 to 18.
TEST(TapRegions, FitExactlyWhenEveryMeasurementCanReadThem)
{
    struct Size {
        int width, height;
        bool fits;
    };
    for (Size c :
         {Size{640, 480, true}, Size{20, 19, true}, Size{21, 20, true}, Size{19, 480, false},
          Size{640, 18, false}, Size{16, 16, false}, Size{0, 0, false}}) {
        imageWidth = c.width;
        imageHeight = c.height;
        EXPECT_EQ(TapRegionsFit(), c.fits) << c.width << " x " << c.height;
    }
}

} // namespace
