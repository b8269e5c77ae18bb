#include "platform/corapi/frame_fit.h"

#include <algorithm>
#include <bit>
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
    if (frame.pixels == nullptr || frame.width == 0 || frame.height == 0) {
        std::memset(buffer.pixels, 0, dstRow * buffer.height);
        return;
    }

    const uint32_t srcBytes = BytesPerSample(frame.depth);
    const size_t srcRow = static_cast<size_t>(frame.width) * srcBytes;
    const Axis x = Centre(frame.width, buffer.width);
    const Axis y = Centre(frame.height, buffer.height);
    const uint32_t srcMax = frame.depth >= 16 ? 0xFFFFu : (1u << frame.depth) - 1;
    const int shift = static_cast<int>(buffer.depth) - static_cast<int>(frame.depth);
    const size_t leftPad = static_cast<size_t>(x.dstStart) * dstBytes;
    const size_t rightPad = dstRow - leftPad - static_cast<size_t>(x.count) * dstBytes;

    // Each row is written once, padding and samples together: a buffer is
    // never cleared first and then filled, so a reader that looks at a
    // buffer while it is written (a reader late by two frame times) finds
    // rows of an old and a new image, never rows of zeros.
    for (uint32_t row = 0; row < buffer.height; ++row) {
        uint8_t *dst = buffer.pixels + row * dstRow;
        if (row < y.dstStart || row >= y.dstStart + y.count) {
            std::memset(dst, 0, dstRow);
            continue;
        }
        const uint8_t *src =
            frame.pixels + (y.srcStart + row - y.dstStart) * srcRow + x.srcStart * srcBytes;
        std::memset(dst, 0, leftPad);
        std::memset(dst + leftPad + static_cast<size_t>(x.count) * dstBytes, 0, rightPad);
        dst += leftPad;
        if (shift == 0 && srcBytes == dstBytes && srcBytes == 1) {
            std::memcpy(dst, src, x.count);
            continue;
        }
        if (std::endian::native == std::endian::little && shift == 0 && srcBytes == 2 &&
            dstBytes == 2) {
            // The common 10-bit case: samples as they came, clipped to the depth.
            for (uint32_t col = 0; col < x.count; ++col) {
                uint16_t w;
                std::memcpy(&w, src + col * 2, 2);
                w = static_cast<uint16_t>(std::min<uint32_t>(w, srcMax));
                std::memcpy(dst + col * 2, &w, 2);
            }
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
