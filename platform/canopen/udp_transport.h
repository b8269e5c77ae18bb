// The one seam between the CANopen library's portable logic and the sockets
// of the operating system: a single UDP socket, owned by the library. Its
// Winsock side is udp_win32.cpp (TarvolenCANopen.dll); udp_posix.cpp serves
// the native build, whose tests run the same logic under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/canopen/can_eth.h"

namespace tvcan {

// Makes a fresh socket (closing any earlier one), bound to a free port on
// 127.0.0.1 when loopbackOnly, else on every interface. False when no socket
// can be made.
bool UdpOpen(bool loopbackOnly);
void UdpClose();
bool UdpIsOpen();
bool UdpSend(const Endpoint &to, const uint8_t *bytes, size_t size);

enum class UdpResult { Datagram, TimedOut, Error };
// Waits at most timeoutMs (0: takes only what is already there) for one
// datagram. A datagram longer than capacity is reported with *size 0, so that
// it decodes as nothing.
UdpResult UdpReceive(uint8_t *buffer, size_t capacity, size_t *size, Endpoint *from, int timeoutMs);

// The text of TAPCAL_CAN_SCAN as the process holds it now; empty when unset.
std::string ScanListVariable();

} // namespace tvcan
