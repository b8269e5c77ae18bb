// The board's connection to the virtual camera's frame link, and the few
// operating-system services the library needs. link_endpoint.cpp is
// portable; link_socket_win32.cpp (the DLL) and link_socket_posix.cpp (the
// native tests) implement the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corapi {

constexpr const char *kDefaultFrameLink = "127.0.0.1:11998";

struct LinkEndpoint {
    uint32_t address = 0; // IPv4, host byte order; always in 127.0.0.0/8
    uint16_t port = 0;
};

// "a.b.c.d:port" or "localhost:port". Only loopback addresses are accepted:
// the stand-in never connects anywhere else.
bool ParseLinkEndpoint(const std::string &text, LinkEndpoint *endpoint, std::string *error);

using LinkSocket = intptr_t;
constexpr LinkSocket kNoSocket = -1;

// Connects within timeoutMs, with a receive buffer of receiveBytes (set
// before the connection, so that the window is never offered larger);
// kNoSocket when the link is not there.
LinkSocket LinkConnect(const LinkEndpoint &endpoint, int timeoutMs, int receiveBytes);
// Waits up to timeoutMs for bytes: the count read (> 0), 0 when none came in
// time, -1 when the connection ended or failed.
int LinkReceive(LinkSocket socket, uint8_t *data, size_t size, int timeoutMs);
void LinkClose(LinkSocket socket);

// The value of an environment variable; empty when it is not set.
std::string ReadEnvironment(const char *name);
// Prints one diagnostic line on the standard error stream.
void Diagnostic(const std::string &line);

} // namespace corapi
