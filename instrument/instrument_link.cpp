/*
 * Turns typed values into the byte arrays that the CANopen library's SDO calls take, each with its
 * fixed node, index, subindex and size. The library's result and status go straight back to the
 * caller; nothing is retried here.
 */
#include "instrument/instrument_link.h"

#include <bit>
#include <cstddef>

namespace {

// The library takes the value as bytes, least significant first, whatever the
// host's byte order.
template <std::size_t N> void ToLittleEndian(uint32_t value, uint8_t (&bytes)[N])
{
    // With N = 2, 0x1234 becomes 0x34, 0x12.
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

int WriteLightSwitch(uint8_t on, uint32_t *status)
{
    return CAN_SDOWrite(LIGHT_NODE, LIGHT_SWITCH_INDEX, LIGHT_SWITCH_SUBINDEX, &on,
                        LIGHT_SWITCH_SIZE, status);
}

int WriteLightLevel(uint16_t level, uint32_t *status)
{
    uint8_t bytes[2];
    ToLittleEndian(level, bytes);
    return CAN_SDOWrite(LIGHT_NODE, LIGHT_LEVEL_INDEX, LIGHT_LEVEL_SUBINDEX, bytes,
                        LIGHT_LEVEL_SIZE, status);
}

int WriteSecondNodeFloat(float value, uint32_t *status)
{
    uint8_t bytes[4];
    // Sends the bit pattern, not a converted integer: 1.0f is 0x3F800000 and goes out as 00 00 80
    // 3F.
    ToLittleEndian(std::bit_cast<uint32_t>(value), bytes);
    return CAN_SDOWrite(SECOND_NODE, SECOND_NODE_FLOAT_INDEX, SECOND_NODE_FLOAT_SUBINDEX, bytes,
                        SECOND_NODE_FLOAT_SIZE, status);
}

int WriteSecondNodeWord(uint16_t value, uint32_t *status)
{
    uint8_t bytes[2];
    ToLittleEndian(value, bytes);
    return CAN_SDOWrite(SECOND_NODE, SECOND_NODE_WORD_INDEX, SECOND_NODE_WORD_SUBINDEX, bytes,
                        SECOND_NODE_WORD_SIZE, status);
}

int ReadLinkCheck(uint16_t *value, uint32_t *status)
{
    // Zeroed so that value is defined even if a failed read leaves the bytes untouched; only the
    // result tells that from a real 0.
    uint8_t bytes[2] = {0, 0};
    int result = CAN_SDORead(SECOND_NODE, SECOND_NODE_WORD_INDEX, SECOND_NODE_WORD_SUBINDEX, bytes,
                             SECOND_NODE_WORD_SIZE, status);
    *value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return result;
}
