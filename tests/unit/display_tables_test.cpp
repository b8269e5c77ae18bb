// The display tables and the two pixel loops: reduction and mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <vector>

#include "display/display_frame.h"
#include "display/display_tables.h"

namespace {

// Checks the bitmap header, palette and lookup table that InitDisplayTables builds, then the two
// loops that carry pixels to the screen format. ReduceFrame turns samples into bytes, and
// MapToSection sends bytes through displayLut into padded rows. The tables are globals, so the
// fixtures rebuild them before each test, which also undoes earlier changes. A sample of 1023
// shows the whole path: it reduces to 255, maps to 240 and lands on the red palette entry.
class DisplayTables : public ::testing::Test {
  protected:
    void SetUp() override { InitDisplayTables(); }
};

TEST_F(DisplayTables, BlockIsHeaderFollowedByPalette)
{
    ASSERT_NE(displayBitmapInfo, nullptr);
    const auto *block = reinterpret_cast<const uint8_t *>(displayBitmapInfo);
    // The palette must lie in the same block, directly behind the 40 header bytes.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(displayPalette), block + 40);

    // Fields are copied out by byte offset, so the check holds for the layout itself, whatever the
    // struct declares. Width, height and image size, at bytes 4, 8 and 20, are not in the list.
    uint32_t u32;
    uint16_t u16;
    struct Field {
        size_t offset;
        int width;
        uint32_t value;
    };
    // biSize, biPlanes, biBitCount, biCompression, the resolutions, biClrUsed, biClrImportant.
    for (Field f : {Field{0, 4, 40}, Field{12, 2, 1}, Field{14, 2, 8}, Field{16, 4, 0},
                    Field{24, 4, 0}, Field{28, 4, 0}, Field{32, 4, 256}, Field{36, 4, 0}}) {
        uint32_t value;
        if (f.width == 2) {
            std::memcpy(&u16, block + f.offset, 2);
            value = u16;
        } else {
            std::memcpy(&u32, block + f.offset, 4);
            value = u32;
        }
        EXPECT_EQ(value, f.value) << "header field at byte " << f.offset;
    }
}

TEST_F(DisplayTables, LutTruncatesTheFormula)
{
    struct Case {
        int in, out;
    };
    // A straight line from 3 at input 0 to 240 at input 255 fits these rows. Input 1 gives about
    // 3.93 and is stored as 3, input 128 about 121.96 and is stored as 121, so rounding to nearest
    // would fail.
    for (Case c : {Case{0, 3}, Case{1, 3}, Case{2, 4}, Case{128, 121}, Case{253, 238},
                   Case{254, 239}, Case{255, 240}})
        EXPECT_EQ(displayLut[c.in], c.out) << "input " << c.in;
}

TEST_F(DisplayTables, LutTakes238ValuesAndOnly255IsRed)
{
    std::set<int> values(displayLut, displayLut + 256);
    // 3 to 240 is 238 integers, so no output in that range is skipped, and some of the 256 inputs
    // must share one.
    EXPECT_EQ(values.size(), 238u);
    EXPECT_EQ(*values.begin(), 3);
    EXPECT_EQ(*values.rbegin(), 240);
    for (int v = 1; v < 256; ++v)
        EXPECT_LE(displayLut[v - 1], displayLut[v]) << "input " << v;
    for (int v = 0; v < 255; ++v)
        EXPECT_NE(displayLut[v], SATURATION_ENTRY) << "input " << v;
}

TEST_F(DisplayTables, PaletteIsGreyRampWithPureRedAt240)
{
    for (int i = 0; i < 256; ++i) {
        const DisplayPaletteEntry &e = displayPalette[i];
        EXPECT_EQ(e.rgbReserved, 0) << i;
        EXPECT_EQ(e.rgbRed, i) << i;
        // Red stays at the index here too, as checked above, so the entry is 240, 0, 0 and not a
        // full 255.
        if (i == 240) {
            EXPECT_EQ(e.rgbBlue, 0);
            EXPECT_EQ(e.rgbGreen, 0);
        } else {
            EXPECT_EQ(e.rgbBlue, i) << i;
            EXPECT_EQ(e.rgbGreen, i) << i;
        }
    }
}

TEST_F(DisplayTables, RebuildKeepsTheBlockAndRestoresThePalette)
{
    // Code that kept the pointer from the first call relies on a rebuild filling the same block
    // again.
    DisplayBitmapInfo *block = displayBitmapInfo;
    displayPalette[240].rgbGreen = 99;
    displayLut[255] = 0;
    InitDisplayTables();
    EXPECT_EQ(displayBitmapInfo, block);
    EXPECT_EQ(displayPalette[240].rgbGreen, 0);
    EXPECT_EQ(displayLut[255], 240);
}

// A 16-bit sample, its reduced byte and the palette entry it is shown with.
struct SampleCase {
    uint16_t sample;
    // The low 8 bits of the sample shifted right by 2 as a signed number.
    uint8_t reduced;
    // displayLut[reduced], the index into the palette.
    uint8_t entry;
};

// Found by GoogleTest through the argument's namespace; int{} makes the bytes print as numbers,
// not characters.
void PrintTo(const SampleCase &c, std::ostream *os)
{
    *os << "sample " << c.sample << " -> " << int{c.reduced} << ", entry " << int{c.entry};
}

class SixteenBitReduction : public ::testing::TestWithParam<SampleCase> {
  protected:
    void SetUp() override { InitDisplayTables(); }
};

TEST_P(SixteenBitReduction, ShiftsKeepingSignAndKeepsLowByte)
{
    SampleCase c = GetParam();
    // Three copies, the middle one at an odd address: the reduction must not
    // depend on the alignment of the host buffer.
    std::vector<uint8_t> raw(7, 0xEE);
    // The copies sit at offsets 1, 3 and 5 and fill the 7 bytes exactly.
    for (int i = 0; i < 3; ++i)
        std::memcpy(raw.data() + 1 + 2 * i, &c.sample, 2);
    uint8_t out[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    ReduceFrame(raw.data() + 1, 3, 2, out);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out[i], c.reduced) << "sample " << c.sample << " copy " << i;
    EXPECT_EQ(out[3], 0x5A) << "wrote past the count";
    EXPECT_EQ(displayLut[out[0]], c.entry);
}

// 1020 is the first sample shown red: 1020 >> 2 = 255, while 1019 >> 2 = 254. 1024 >> 2 = 256
// leaves a low byte of 0, the darkest entry.
INSTANTIATE_TEST_SUITE_P(
    Samples, SixteenBitReduction,
    ::testing::Values(
        // 10-bit range: divided by 4, rounded down.
        SampleCase{0, 0, 3}, SampleCase{3, 0, 3}, SampleCase{4, 1, 3}, SampleCase{8, 2, 4},
        SampleCase{512, 128, 121}, SampleCase{1015, 253, 238}, SampleCase{1016, 254, 239},
        SampleCase{1017, 254, 239}, SampleCase{1018, 254, 239}, SampleCase{1019, 254, 239},
        SampleCase{1020, 255, 240}, SampleCase{1021, 255, 240}, SampleCase{1022, 255, 240},
        SampleCase{1023, 255, 240},
        // Beyond 10 bits the low 8 bits of the shifted value remain.
        SampleCase{1024, 0, 3}, SampleCase{4095, 0xFF, 240}, SampleCase{0x7FFF, 0xFF, 240},
        // Negative as signed 16-bit numbers: the shift keeps the sign.
        SampleCase{0xFFFF, 0xFF, 240}, // -1 >> 2 = -1
        SampleCase{0xFFFC, 0xFF, 240}, // -4 >> 2 = -1
        SampleCase{0xFFFB, 0xFE, 239}, // -5 >> 2 = -2
        SampleCase{0xFC00, 0x00, 3},   // -1024 >> 2 = -256
        SampleCase{0x8000, 0x00, 3},   // -32768 >> 2 = -8192
        SampleCase{0x8004, 0x01, 3})); // -32764 >> 2 = -8191

TEST(EightBitReduction, CopiesEveryByteUnchanged)
{
    // 769 bytes, an odd length. Because 7 is odd, i * 7 + 1 runs through all 256 byte values in
    // every 256 positions.
    std::vector<uint8_t> in(256 * 3 + 1);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> out(in.size() + 1, 0xA5);
    ReduceFrame(in.data(), static_cast<int32_t>(in.size()), 1, out.data());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out.back(), 0xA5);
}

TEST(EightBitReduction, NothingForAnEmptyCount)
{
    uint8_t in[2] = {1, 2};
    uint8_t out[2] = {9, 9};
    ReduceFrame(in, 0, 1, out);
    // The count is signed, so a negative one must also do nothing instead of turning into a huge
    // length.
    ReduceFrame(in, -3, 2, out);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 9);
}

// The stride is the width rounded up to a multiple of 4: 641 gives 644, 640 stays 640.
struct StrideCase {
    int32_t width, stride;
};

void PrintTo(const StrideCase &c, std::ostream *os)
{
    *os << "width " << c.width << ", stride " << c.stride;
}

class SectionMapping : public ::testing::TestWithParam<StrideCase> {
  protected:
    void SetUp() override { InitDisplayTables(); }
};

TEST_P(SectionMapping, EachRowLandsAtItsPaddedStartAndPaddingIsLeft)
{
    const int32_t width = GetParam().width;
    const int32_t height = 3;
    ASSERT_EQ(SectionStride(width), GetParam().stride);
    const int32_t stride = GetParam().stride;

    // Each row starts with 255 (red) and ends with 0, the rest a ramp: a
    // sheared copy would move the red pixel off the first column.
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    // At width 1 the first test wins, so the single pixel is 255. In wide rows the ramp wraps at
    // 256.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image[y * width + x] = x == 0           ? 255
                                   : x == width - 1 ? 0
                                                    : static_cast<uint8_t>(10 * y + x);

    // Four bytes beyond the last row catch an overrun; 0xCC marks whatever must stay untouched.
    std::vector<uint8_t> section(static_cast<size_t>(stride) * height + 4, 0xCC);
    MapToSection(image.data(), width, height, section.data(), stride);

    // With width 5 and stride 8, row 1 starts at byte 8, and bytes 5 to 7 keep their filler.
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            EXPECT_EQ(section[y * stride + x], displayLut[image[y * width + x]])
                << "x " << x << " y " << y;
        for (int32_t x = width; x < stride; ++x)
            EXPECT_EQ(section[y * stride + x], 0xCC) << "padding x " << x << " y " << y;
    }
    for (size_t i = static_cast<size_t>(stride) * height; i < section.size(); ++i)
        EXPECT_EQ(section[i], 0xCC) << "wrote past the section at " << i;
}

// Widths 1 to 4 cover paddings of 3, 2, 1 and 0 bytes.
INSTANTIATE_TEST_SUITE_P(Widths, SectionMapping,
                         ::testing::Values(StrideCase{1, 4}, StrideCase{2, 4}, StrideCase{3, 4},
                                           StrideCase{4, 4}, StrideCase{5, 8}, StrideCase{7, 8},
                                           StrideCase{8, 8}, StrideCase{641, 644},
                                           StrideCase{640, 640}));

} // namespace
