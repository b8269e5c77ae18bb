// A scripted CANopen library: implements platform/canopen/TarvolenCANopen.h
// for the unit tests. Scan results, connect and read results are scripted;
// every call is recorded, and every write with its node, index, subindex,
// size and bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/canopen/TarvolenCANopen.h"

namespace fake_canopen {

struct Write {
    uint8_t node;
    uint16_t index;
    uint8_t subIndex;
    uint32_t size;
    std::vector<uint8_t> bytes;
    const uint32_t *status; // the status variable passed
};

struct Read {
    uint8_t node;
    uint16_t index;
    uint8_t subIndex;
    uint32_t size;
    const uint32_t *status; // the status variable passed
};

void Reset();

// The scan fills these records and returns their number (or, with
// SetScanResult, a chosen result such as -1 with no records filled).
void SetBridges(const std::vector<BridgeRecord> &records);
void SetScanResult(int result);
void SetConnectResult(int result);              // default 0 (connected)
void SetReadResult(int result, uint16_t value); // default 1 and 0
// Writes from the given one on (0: the first) return 0, as the library's do
// after its time-out once the bridge has stopped answering; negative (the
// default): every write returns 1. The failed writes are recorded too.
void FailWritesFrom(int write);

std::vector<std::string> Calls(); // "CAN_EnumerateBridges", "CAN_Connect", ...
int ScanCapacity();               // capacity of the last scan, -1 if none
std::vector<uint32_t> Connects(); // bridgeId of each connect
std::vector<Read> Reads();
std::vector<Write> Writes();

// Helpers for assertions on writes.
uint32_t AsUnsigned(const Write &write); // bytes taken least significant first
float AsFloat(const Write &write);       // 4 bytes as IEEE 754 single

BridgeRecord Record(uint32_t id, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);

} // namespace fake_canopen
