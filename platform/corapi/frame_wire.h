// The frame link's wire format (described in sim/README.md, "Frame link"):
// the server sends frames one after the other, each a 32-byte header
// followed by its samples. All numbers are little-endian.
//
//   offset size
//   0      4   magic "TCFL"
//   4      2   version, 1
//   6      2   header size, 32
//   8      4   width (pixels per line)
//   12     4   height (lines)
//   16     4   depth (bits per sample, 1 to 16)
//   20     4   sequence number of the frame (counts every frame the
//              camera produced, so a gap shows frames dropped for this client)
//   24     4   payload size in bytes: width * height * (1 if depth <= 8, else 2)
//   28     4   reserved, 0
//
// Samples: rows top to bottom without gaps; one byte per sample when depth
// is at most 8, else two bytes, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corapi {

constexpr uint8_t kFrameMagic[4] = {'T', 'C', 'F', 'L'};
constexpr uint16_t kFrameVersion = 1;
constexpr size_t kFrameHeaderBytes = 32;
constexpr uint32_t kFrameMaxSide = 16384;
constexpr uint32_t kFrameMaxPayload = 64u << 20;

struct FrameHeader {
    uint32_t width = 0, height = 0, depth = 8;
    uint32_t sequence = 0;
    uint32_t payloadBytes = 0;
};

// Payload size of a geometry (0 when out of range).
uint32_t FramePayloadBytes(uint32_t width, uint32_t height, uint32_t depth);

void EncodeFrameHeader(const FrameHeader &header, uint8_t out[kFrameHeaderBytes]);
// False, with a reason, when the bytes are no valid header.
bool DecodeFrameHeader(const uint8_t in[kFrameHeaderBytes], FrameHeader *header,
                       std::string *error);

} // namespace corapi
