#include <gtest/gtest.h>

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
