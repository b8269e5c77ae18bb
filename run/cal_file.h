// The workstation's CAL file: the reader of its MAC line. The file is text,
// read from its start in pieces of at most 199 characters; the MAC line is
// the first piece that begins with "MACADDRESS" in any case, and the six
// groups after those ten letters give the bridge's MAC address.
#pragma once

#include <cstdint>
#include <cstdio>

// Room for one piece of a line: 199 characters and the terminating zero.
inline constexpr int CAL_LINE_SIZE = 200;

// 1 when line begins, at its first character, with the ten letters
// "MACADDRESS" in any mix of upper and lower case.
int IsMacLine(const char *line);

// Reads the six groups that follow the ten letters of a MAC line into mac,
// first group first: each gives the low eight bits of the hexadecimal number
// it starts with (0x prefix allowed). Reading stops at the line's
// terminating zero: a group that is missing gives 0, and so does a group
// that does not start with a hexadecimal digit.
void ReadMacGroups(const char *line, uint8_t mac[6]);

// Reads file from its current position up to its MAC line and fills mac from
// it. 1 when a MAC line was found, 0 when the file ended first (mac is then
// left as it was).
int ReadCalMacAddress(FILE *file, uint8_t mac[6]);
