// The live display's tables, built once at start-up and kept to the end of
// the process: the bitmap description handed to the drawing calls (a header
// followed by the 256-entry palette, 1064 bytes in one block) and the map
// from 8-bit intensity to palette entry.
//
// The layout is that of the Windows BITMAPINFO with an 8-bit colour table,
// spelled out here with fixed-width fields so that the tables stay portable;
// the painting code hands the block to the drawing calls as it is.
#pragma once

#include <cstdint>

struct DisplayBitmapHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight; // negative: the rows run from the top of the image down
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct DisplayPaletteEntry {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

struct DisplayBitmapInfo {
    DisplayBitmapHeader bmiHeader;
    DisplayPaletteEntry bmiColors[256];
};

static_assert(sizeof(DisplayBitmapHeader) == 40);
static_assert(sizeof(DisplayPaletteEntry) == 4);
static_assert(sizeof(DisplayBitmapInfo) == 1064);

// Palette entry of a saturated pixel: pure red.
constexpr int SATURATION_ENTRY = 240;

// The 1064-byte block; null before InitDisplayTables (or if its allocation
// failed, in which case nothing is ever painted).
extern DisplayBitmapInfo *displayBitmapInfo;
// The block's 256 palette entries: a grey ramp, entry 240 pure red.
extern DisplayPaletteEntry *displayPalette;
// displayLut[v] = v * 237 / 255 + 3, truncated: 3 to 240, only 255 gives 240.
extern uint8_t displayLut[256];

// Allocates the block (once; later calls rebuild the tables in place) and
// fills the fixed header fields, the palette and the map. The size fields
// (biWidth, biHeight, biSizeImage) are left to the painting.
void InitDisplayTables();
