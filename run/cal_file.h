// The workstation's CAL file: the reader of its MAC line. The file is text,
// read from its start in pieces of at most 199 characters, and no further
// than its first megabyte; the MAC line is the first piece that begins with
// "MACADDRESS" in any case, and the six groups after those ten letters give
// the bridge's MAC address.
#pragma once

#include <cstdint>
#include <cstdio>

// Room for one piece of a line: 199 characters and the terminating zero.
inline constexpr int CAL_LINE_SIZE = 200;

// The most characters read of the file. A CAL file is a few lines; the bound
// is there for a path that names something endless (a link to a device), on
// which the search would otherwise never end.
inline constexpr long CAL_READ_LIMIT = 1024L * 1024L;

// What the search for the MAC line found.
enum CalMacResult {
    CAL_NO_MAC_LINE = 0,    // the file, or its first megabyte, ended first
    CAL_MAC_FOUND = 1,      // a MAC line with its six groups
    CAL_MAC_INCOMPLETE = 2, // a MAC line with fewer than six groups
};

// 1 when line begins, at its first character, with the ten letters
// "MACADDRESS" in any mix of upper and lower case.
int IsMacLine(const char *line);

// Reads the six groups that follow the ten letters of a MAC line into mac,
// first group first: each gives the low eight bits of the hexadecimal number
// it starts with (0x prefix allowed); a group that does not start with a
// hexadecimal digit gives 0. Reading stops at the line's terminating zero,
// and a group that is missing gives 0. Returns the number of groups found,
// 0 to 6.
int ReadMacGroups(const char *line, uint8_t mac[6]);

// Reads file from its current position up to its MAC line, or up to
// CAL_READ_LIMIT characters, and fills mac from that line. A group that the
// limit cuts counts as missing (it might go on past the limit). With
// CAL_NO_MAC_LINE mac is left as it was; with CAL_MAC_INCOMPLETE it holds
// the groups there were, and 0 for the missing ones.
CalMacResult ReadCalMacAddress(FILE *file, uint8_t mac[6]);
