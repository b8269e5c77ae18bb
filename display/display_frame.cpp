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

namespace {

// One row through a local copy of the map: the stores into the section are
// byte stores that could otherwise alias displayLut and force a reload of
// the map at every pixel.
void MapRow(const uint8_t *in, uint8_t *out, size_t count, const uint8_t (&lut)[256])
{
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        uint8_t a = lut[in[i]], b = lut[in[i + 1]], c = lut[in[i + 2]], d = lut[in[i + 3]];
        out[i] = a;
        out[i + 1] = b;
        out[i + 2] = c;
        out[i + 3] = d;
    }
    for (; i < count; ++i)
        out[i] = lut[in[i]];
}

} // namespace

void MapToSection(const uint8_t *intensities, int32_t width, int32_t height, uint8_t *section,
                  int32_t stride)
{
    if (width <= 0 || height <= 0)
        return;
    uint8_t lut[256];
    std::memcpy(lut, displayLut, sizeof lut);
    if (stride == width) {
        MapRow(intensities, section, static_cast<size_t>(width) * static_cast<size_t>(height), lut);
        return;
    }
    for (int32_t row = 0; row < height; ++row)
        MapRow(intensities + static_cast<size_t>(row) * width,
               section + static_cast<size_t>(row) * stride, static_cast<size_t>(width), lut);
}
