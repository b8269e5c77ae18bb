// Fits a frame from the link into a host buffer of another geometry or
// sample size: centred crop or zero padding on each axis (the two taps meet
// at the centre column, so centring keeps them where the readers look), and
// each sample rescaled from the frame's depth to the buffer's.
#pragma once

#include <cstdint>

namespace corapi {

struct FrameView {
    const uint8_t *pixels; // width*height samples, 1 byte when depth <= 8, else 2 (little-endian)
    uint32_t width, height, depth;
};

struct BufferView {
    uint8_t *pixels; // width*height samples of bytesPerSample
    uint32_t width, height;
    uint32_t bytesPerSample; // 1 (MONO8) or 2 (MONO16, native byte order)
    uint32_t depth;          // significant bits of a buffer sample: 8 for MONO8
};

inline uint32_t BytesPerSample(uint32_t depth)
{
    return depth <= 8 ? 1 : 2;
}

// Writes exactly buffer.width*buffer.height samples, never more; source
// samples above their depth's maximum are clamped to it.
void FitFrame(const FrameView &frame, const BufferView &buffer);

} // namespace corapi
