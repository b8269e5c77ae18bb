/*
 * Converts the header of a link frame between a FrameHeader and its 32 wire bytes, one byte at a
 * time, so the host's byte order and struct padding play no part. Both the decoder and the size
 * rule rest on FramePayloadBytes, whose 0 stands for a refused geometry.
 */
#include "platform/corapi/frame_wire.h"

#include <cstring>

namespace corapi {

namespace {

void Put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t *p)
{
    // Each byte is widened before its shift: p[3] would otherwise be promoted to int, and shifting
    // it by 24 could reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

uint32_t FramePayloadBytes(uint32_t width, uint32_t height, uint32_t depth)
{
    if (width == 0 || height == 0 || width > kFrameMaxSide || height > kFrameMaxSide ||
        depth == 0 || depth > 16)
        return 0;
    uint64_t bytes = static_cast<uint64_t>(width) * height * (depth <= 8 ? 1 : 2);
    // 16384 x 4096 at depth 8 gives exactly 67108864 bytes and is accepted; at depth 9 the size
    // doubles and the result is 0.
    return bytes > kFrameMaxPayload ? 0 : static_cast<uint32_t>(bytes);
}

// Nothing is checked here: a payloadBytes that differs from FramePayloadBytes is written as given,
// and DecodeFrameHeader then refuses the header.
void EncodeFrameHeader(const FrameHeader &header, uint8_t out[kFrameHeaderBytes])
{
    std::memcpy(out, kFrameMagic, 4);
    Put16(out + 4, kFrameVersion);
    Put16(out + 6, static_cast<uint16_t>(kFrameHeaderBytes));
    Put32(out + 8, header.width);
    Put32(out + 12, header.height);
    Put32(out + 16, header.depth);
    Put32(out + 20, header.sequence);
    Put32(out + 24, header.payloadBytes);
    Put32(out + 28, 0);
}

bool DecodeFrameHeader(const uint8_t in[kFrameHeaderBytes], FrameHeader *header, std::string *error)
{
    auto fail = [&](const char *why) {
        if (error)
            *error = why;
        return false;
    };
    if (std::memcmp(in, kFrameMagic, 4) != 0)
        return fail("bad magic: not a frame header");
    if (Get16(in + 4) != kFrameVersion)
        return fail("unsupported frame link version");
    if (Get16(in + 6) != kFrameHeaderBytes)
        return fail("unexpected header size");
    // Decoded into a local, so *header keeps its old value when a later check fails.
    FrameHeader h;
    h.width = Get32(in + 8);
    h.height = Get32(in + 12);
    h.depth = Get32(in + 16);
    h.sequence = Get32(in + 20);
    h.payloadBytes = Get32(in + 24);
    uint32_t expected = FramePayloadBytes(h.width, h.height, h.depth);
    if (expected == 0)
        return fail("geometry or depth out of range");
    if (h.payloadBytes != expected)
        return fail("payload size does not match the geometry");
    *header = h;
    return true;
}

} // namespace corapi
