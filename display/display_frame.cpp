#include "display/display_frame.h"

#include <cstring>

#include "display/display_tables.h"

void ReduceFrame(const void *samples, int32_t count, int32_t bytesPerPixel, uint8_t *out)
{
    if (count <= 0)
        return;
    if (bytesPerPixel == 1) {
        std::memcpy(out, samples, static_cast<size_t>(count));
        return;
    }
    // The buffer is read through memcpy per sample so that an address that
    // is not 2-aligned is still read correctly; compilers fold it to a load.
    const auto *bytes = static_cast<const uint8_t *>(samples);
    for (int32_t i = 0; i < count; ++i) {
        int16_t sample;
        std::memcpy(&sample, bytes + 2 * static_cast<size_t>(i), sizeof sample);
        out[i] = static_cast<uint8_t>(sample >> 2);
    }
}

int32_t SectionStride(int32_t width)
{
    return (width + 3) & ~3;
}

void MapToSection(const uint8_t *intensities, int32_t width, int32_t height, uint8_t *section,
                  int32_t stride)
{
    if (width <= 0 || height <= 0)
        return;
    if (stride == width) {
        size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
        for (size_t i = 0; i < count; ++i)
            section[i] = displayLut[intensities[i]];
        return;
    }
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t *in = intensities + static_cast<size_t>(row) * width;
        uint8_t *outRow = section + static_cast<size_t>(row) * stride;
        for (int32_t x = 0; x < width; ++x)
            outRow[x] = displayLut[in[x]];
    }
}
