// The instrument's object entries on its CANopen network, and the writes and
// the read that the program makes through the CANopen library. Results are
// the library's: 1 when the value was written or read. The calibration ends
// its pass on a write that was not; the run driver's writes (the light at a
// pass's start, the operator's keys) are not followed up.
#pragma once

#include <cstdint>

#include "platform/canopen/TarvolenCANopen.h"

// Node 61: the light source.
inline constexpr uint8_t LIGHT_NODE = 61;
inline constexpr uint16_t LIGHT_SWITCH_INDEX = 0x2000; // 1 byte: 1 on, 0 off
inline constexpr uint8_t LIGHT_SWITCH_SUBINDEX = 0;
inline constexpr uint32_t LIGHT_SWITCH_SIZE = 1;
inline constexpr uint16_t LIGHT_LEVEL_INDEX = 0x2001; // 2 bytes, unsigned, 0..65535
inline constexpr uint8_t LIGHT_LEVEL_SUBINDEX = 0;
inline constexpr uint32_t LIGHT_LEVEL_SIZE = 2;

// Node 127: two settings made at the start of every calibration; its entry
// 0x2010/2 also serves as the link check.
inline constexpr uint8_t SECOND_NODE = 127;
inline constexpr uint16_t SECOND_NODE_FLOAT_INDEX = 0x2030; // 4 bytes, IEEE 754 single
inline constexpr uint8_t SECOND_NODE_FLOAT_SUBINDEX = 0;
inline constexpr uint32_t SECOND_NODE_FLOAT_SIZE = 4;
inline constexpr uint16_t SECOND_NODE_WORD_INDEX = 0x2010; // 2 bytes
inline constexpr uint8_t SECOND_NODE_WORD_SUBINDEX = 2;
inline constexpr uint32_t SECOND_NODE_WORD_SIZE = 2;

// Each write sends the value's bytes, least significant first, and passes
// status (the caller's one status variable) to the library.
int WriteLightSwitch(uint8_t on, uint32_t *status);
int WriteLightLevel(uint16_t level, uint32_t *status);
int WriteSecondNodeFloat(float value, uint32_t *status);
int WriteSecondNodeWord(uint16_t value, uint32_t *status);

// The link check: reads node 127's 0x2010/2 into value. 1 when it was read.
int ReadLinkCheck(uint16_t *value, uint32_t *status);
