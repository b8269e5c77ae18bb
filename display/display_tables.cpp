/*
 * Builds the intensity map first and then the bitmap header and grey palette, so the map is usable
 * even when the block's allocation failed.
 */
#include "display/display_tables.h"

#include <new>

DisplayBitmapInfo *displayBitmapInfo = nullptr;
DisplayPaletteEntry *displayPalette = nullptr;
uint8_t displayLut[256] = {};

void InitDisplayTables()
{
    // A repeated call keeps the block, and with it any size fields already set.
    if (displayBitmapInfo == nullptr)
        displayBitmapInfo = new (std::nothrow) DisplayBitmapInfo{};

    // Multiplying first keeps the top exact: 255 gives 60435 / 255 + 3 = 240, while 254 gives
    // 239.07, cut to 239.
    for (int v = 0; v < 256; ++v)
        displayLut[v] = static_cast<uint8_t>(v * 237.0 / 255.0 + 3.0);

    if (displayBitmapInfo == nullptr) {
        displayPalette = nullptr;
        return;
    }

    DisplayBitmapHeader &header = displayBitmapInfo->bmiHeader;
    header.biSize = sizeof(DisplayBitmapHeader);
    header.biPlanes = 1;
    header.biBitCount = 8;
    header.biCompression = 0; // BI_RGB
    header.biXPelsPerMeter = 0;
    header.biYPelsPerMeter = 0;
    header.biClrUsed = 256;
    header.biClrImportant = 0;

    displayPalette = displayBitmapInfo->bmiColors;
    for (int v = 0; v < 256; ++v) {
        auto level = static_cast<uint8_t>(v);
        displayPalette[v] = {level, level, level, 0};
    }
    // Red keeps its ramp level of 240.
    displayPalette[SATURATION_ENTRY].rgbBlue = 0;
    displayPalette[SATURATION_ENTRY].rgbGreen = 0;
}
