#include "platform/corapi/frame_fit.h"

#include <algorithm>
#include <cstring>

namespace corapi {

namespace {

struct Axis {
    uint32_t srcStart, dstStart, count;
};

Axis Centre(uint32_t src, uint32_t dst)
{
    if (src >= dst)
        return {(src - dst) / 2, 0, dst};
    return {0, (dst - src) / 2, src};
}

inline uint32_t ReadSample(const uint8_t *p, uint32_t bytes)
{
    return bytes == 1 ? p[0] : static_cast<uint32_t>(p[0] | (p[1] << 8));
}

} // namespace

void FitFrame(const FrameView &frame, const BufferView &buffer)
{
    const uint32_t dstBytes = buffer.bytesPerSample;
    const size_t dstRow = static_cast<size_t>(buffer.width) * dstBytes;
    std::memset(buffer.pixels, 0, dstRow * buffer.height);
    if (frame.pixels == nullptr || frame.width == 0 || frame.height == 0)
        return;

    const uint32_t srcBytes = BytesPerSample(frame.depth);
    const size_t srcRow = static_cast<size_t>(frame.width) * srcBytes;
    const Axis x = Centre(frame.width, buffer.width);
    const Axis y = Centre(frame.height, buffer.height);
    const uint32_t srcMax = frame.depth >= 16 ? 0xFFFFu : (1u << frame.depth) - 1;
    const int shift = static_cast<int>(buffer.depth) - static_cast<int>(frame.depth);

    for (uint32_t row = 0; row < y.count; ++row) {
        const uint8_t *src = frame.pixels + (y.srcStart + row) * srcRow + x.srcStart * srcBytes;
        uint8_t *dst = buffer.pixels + (y.dstStart + row) * dstRow + x.dstStart * dstBytes;
        if (shift == 0 && srcBytes == dstBytes && srcBytes == 1) {
            std::memcpy(dst, src, x.count);
            continue;
        }
        for (uint32_t col = 0; col < x.count; ++col) {
            uint32_t v = std::min(ReadSample(src + col * srcBytes, srcBytes), srcMax);
            v = shift >= 0 ? v << shift : v >> -shift;
            if (dstBytes == 1) {
                dst[col] = static_cast<uint8_t>(std::min(v, 0xFFu));
            } else {
                uint16_t w = static_cast<uint16_t>(std::min(v, 0xFFFFu));
                std::memcpy(dst + col * 2, &w, 2);
            }
        }
    }
}

} // namespace corapi
