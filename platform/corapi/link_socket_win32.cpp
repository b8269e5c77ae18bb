// The frame link's socket (Winsock) and the environment, for corapi.dll.
#include "platform/corapi/link_socket.h"

#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <mutex>

namespace corapi {

namespace {
std::once_flag winsockOnce;
// Winsock must be started before the first socket call. call_once lets several threads connect at
// the same time, and LinkConnect is the one place that needs it, as the other functions work on a
// socket it returned.
void StartWinsock()
{
    std::call_once(winsockOnce, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
} // namespace

LinkSocket LinkConnect(const LinkEndpoint &endpoint, int timeoutMs, int receiveBytes)
{
    StartWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBytes),
               sizeof receiveBytes);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(endpoint.address);
    addr.sin_port = htons(endpoint.port);
    bool connected = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    // WSAEWOULDBLOCK means the connection is under way; other errors go straight to the close
    // below.
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Winsock reports a failed connection in the exception set, not the writable one, so
        // without this a refusal would last the whole timeout.
        FD_SET(s, &failed);
        // 1500 ms becomes 1 s and 500000 microseconds.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (::select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable))
            connected = true;
    }
    if (!connected) {
        ::closesocket(s);
        return kNoSocket;
    }
    // Back to blocking mode; LinkReceive limits its waiting with select.
    nonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return static_cast<LinkSocket>(s);
}

int LinkReceive(LinkSocket socket, uint8_t *data, size_t size, int timeoutMs)
{
    SOCKET s = static_cast<SOCKET>(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (ready == 0)
        return 0;
    if (ready < 0)
        return -1;
    int n = ::recv(s, reinterpret_cast<char *>(data), static_cast<int>(size), 0);
    // 0 from recv means the peer closed the connection, which is reported like an error, since 0
    // already stands for a timeout.
    return n > 0 ? n : -1;
}

void LinkClose(LinkSocket socket)
{
    if (socket != kNoSocket)
        ::closesocket(static_cast<SOCKET>(socket));
}

std::string ReadEnvironment(const char *name)
{
    char value[1024];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    // On success n excludes the terminating NUL, so at most 1023 characters fit. For a longer
    // value n is the size needed and the buffer holds nothing usable, so the variable counts as
    // not set.
    if (n == 0 || n >= sizeof value)
        return "";
    return std::string(value, n);
}

void Diagnostic(const std::string &line)
{
    std::fprintf(stderr, "corapi: %s\n", line.c_str());
}

} // namespace corapi
