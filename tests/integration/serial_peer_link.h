// The Windows side of tests/integration/serial_peer.py: a loopback TCP link
// over which a test steers the far end of COM3 (see the script for the
// commands).
#pragma once

#include <string>

namespace serial_peer {

// Connects to TAPCAL_SERIAL_PEER; false when it is not set or not there.
bool Connect();
void Disconnect();
// Sends one command line and returns its answer line.
std::string Command(const std::string &line);
// The bytes of a "DATA <hex>" answer.
std::string Take(size_t count, int waitMs);
std::string Quiet(int quietMs);
std::string Hex(const std::string &bytes);

} // namespace serial_peer
