/*
 * Paints one image by filling a fresh bitmap section from displayBuffer and stretching it over the
 * client area. The device contexts and the section belong to a single call and are released in it,
 * including when a later step fails.
 */
#include <cstddef>

#include "acquisition/frame_ring.h"
#include "display/display_frame.h"
#include "display/display_tables.h"
#include "display/display_window.h"
#include "display/display_worker.h"

// The portable block is handed to the drawing calls as a BITMAPINFO.
static_assert(sizeof(BITMAPINFOHEADER) == sizeof(DisplayBitmapHeader));
static_assert(offsetof(BITMAPINFO, bmiColors) == offsetof(DisplayBitmapInfo, bmiColors));
static_assert(sizeof(RGBQUAD) == sizeof(DisplayPaletteEntry));

int PaintFrame()
{
    // Loaded once, so that the whole call works on one handle even if DisplayThread clears
    // displayWindow meanwhile.
    HWND window = displayWindow.load();
    if (window == nullptr || displayBitmapInfo == nullptr || displayBuffer == nullptr)
        return 1;
    // The image must be the one displayBuffer was sized for.
    if (imageWidth <= 0 || imageHeight <= 0 ||
        int64_t{imageWidth} * imageHeight != int64_t{displayPixelCount})
        return 1;

    RECT client{};
    if (!GetClientRect(window, &client))
        return 1;
    HDC windowDc = GetDC(window);
    if (windowDc == nullptr)
        return 1;
    HDC memoryDc = CreateCompatibleDC(windowDc);
    if (memoryDc == nullptr) {
        ReleaseDC(window, windowDc);
        return 1;
    }

    DisplayBitmapHeader &header = displayBitmapInfo->bmiHeader;
    header.biWidth = imageWidth;
    header.biHeight = -imageHeight;
    header.biSizeImage = static_cast<uint32_t>(imageWidth) * static_cast<uint32_t>(imageHeight);

    void *pixels = nullptr;
    HBITMAP section =
        CreateDIBSection(windowDc, reinterpret_cast<const BITMAPINFO *>(displayBitmapInfo),
                         DIB_RGB_COLORS, &pixels, nullptr, 0);
    if (section != nullptr && pixels != nullptr) {
        HGDIOBJ replaced = SelectObject(memoryDc, section);
        // Writes straight into the section's memory, whose rows are padded: a width of 10 has a
        // stride of 12.
        MapToSection(displayBuffer, imageWidth, imageHeight, static_cast<uint8_t *>(pixels),
                     SectionStride(imageWidth));
        // When shrinking, the default mode combines the colours of dropped pixels with those kept,
        // which would alter the greys; this mode just drops them.
        SetStretchBltMode(windowDc, COLORONCOLOR);
        StretchBlt(windowDc, 0, 0, client.right, client.bottom, memoryDc, 0, 0, imageWidth,
                   imageHeight, SRCCOPY);
        // The context gets its original bitmap back before it is deleted, so that the section is
        // no longer selected anywhere when DeleteObject runs.
        SelectObject(memoryDc, replaced);
    }
    DeleteDC(memoryDc);
    if (section != nullptr)
        DeleteObject(section);
    ReleaseDC(window, windowDc);
    return 1;
}
