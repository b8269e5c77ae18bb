/*
 * Turns the instrument's settings into CANopen SDO transfers. The four writes share WriteEntry,
 * which lays the value out as bytes; the read rebuilds its word from bytes by the same order. The
 * library's result and status go back to the caller uninterpreted.
 */
#include "instrument/instrument_link.h"

#include <bit>

namespace {

// The library takes the value as bytes, least significant first, whatever the
// host's byte order: the entry's size bytes of value are written.
int WriteEntry(uint8_t node, uint16_t index, uint8_t subIndex, uint32_t size, uint32_t value,
               uint32_t *status)
{
    uint8_t bytes[4];
    // All four bytes are filled, but the library is told size: a level of 0x1234 gives 34 12 00
    // 00, and size 2 covers 34 12.
    for (uint32_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return CAN_SDOWrite(node, index, subIndex, bytes, size, status);
}

} // namespace

int WriteLightSwitch(uint8_t on, uint32_t *status)
{
    return WriteEntry(LIGHT_NODE, LIGHT_SWITCH_INDEX, LIGHT_SWITCH_SUBINDEX, LIGHT_SWITCH_SIZE, on,
                      status);
}

int WriteLightLevel(uint16_t level, uint32_t *status)
{
    return WriteEntry(LIGHT_NODE, LIGHT_LEVEL_INDEX, LIGHT_LEVEL_SUBINDEX, LIGHT_LEVEL_SIZE, level,
                      status);
}

int WriteSecondNodeFloat(float value, uint32_t *status)
{
    // The float's bit pattern is sent, not its rounded value: 1.0 goes as 0x3F800000.
    return WriteEntry(SECOND_NODE, SECOND_NODE_FLOAT_INDEX, SECOND_NODE_FLOAT_SUBINDEX,
                      SECOND_NODE_FLOAT_SIZE, std::bit_cast<uint32_t>(value), status);
}

int WriteSecondNodeWord(uint16_t value, uint32_t *status)
{
    return WriteEntry(SECOND_NODE, SECOND_NODE_WORD_INDEX, SECOND_NODE_WORD_SUBINDEX,
                      SECOND_NODE_WORD_SIZE, value, status);
}

int ReadLinkCheck(uint16_t *value, uint32_t *status)
{
    uint8_t bytes[2] = {0, 0};
    int result = CAN_SDORead(SECOND_NODE, SECOND_NODE_WORD_INDEX, SECOND_NODE_WORD_SUBINDEX, bytes,
                             SECOND_NODE_WORD_SIZE, status);
    *value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    // The value is stored even when the read failed, so only a result of 1 makes it meaningful.
    return result;
}
