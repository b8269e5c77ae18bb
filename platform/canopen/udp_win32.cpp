// Winsock must come before the rest of the Windows headers.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <mswsock.h>

#include "platform/canopen/udp_transport.h"

namespace tvcan {

namespace {

SOCKET udpSocket = INVALID_SOCKET;
bool winsockStarted = false;

bool StartWinsock()
{
    if (!winsockStarted) {
        WSADATA data;
        winsockStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    return winsockStarted;
}

} // namespace

bool UdpOpen(bool loopbackOnly)
{
    UdpClose();
    if (!StartWinsock()) {
        return false;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    // Without this, an ICMP "port unreachable" from a bridge that went away
    // makes the next recvfrom fail with WSAECONNRESET.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned, nullptr,
             nullptr);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    local.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        closesocket(s);
        return false;
    }
    udpSocket = s;
    return true;
}

void UdpClose()
{
    if (udpSocket != INVALID_SOCKET) {
        closesocket(udpSocket);
        udpSocket = INVALID_SOCKET;
    }
}

bool UdpIsOpen()
{
    return udpSocket != INVALID_SOCKET;
}

bool UdpSend(const Endpoint &to, const uint8_t *bytes, size_t size)
{
    if (udpSocket == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.address);
    address.sin_port = htons(to.port);
    const int sent =
        sendto(udpSocket, reinterpret_cast<const char *>(bytes), static_cast<int>(size), 0,
               reinterpret_cast<sockaddr *>(&address), sizeof address);
    return sent == static_cast<int>(size);
}

UdpResult UdpReceive(uint8_t *buffer, size_t capacity, size_t *size, Endpoint *from, int timeoutMs)
{
    if (udpSocket == INVALID_SOCKET) {
        return UdpResult::Error;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(udpSocket, &readable);
    timeval wait{};
    if (timeoutMs > 0) {
        wait.tv_sec = timeoutMs / 1000;
        wait.tv_usec = (timeoutMs % 1000) * 1000;
    }
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
        return UdpResult::Error;
    }
    if (ready == 0) {
        return UdpResult::TimedOut;
    }
    sockaddr_in sender{};
    int senderSize = sizeof sender;
    const int got =
        recvfrom(udpSocket, reinterpret_cast<char *>(buffer), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr *>(&sender), &senderSize);
    if (got == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error == WSAEMSGSIZE) {
            *size = 0; // too long for any message of ours
        } else if (error == WSAECONNRESET || error == WSAEWOULDBLOCK) {
            return UdpResult::TimedOut; // the caller waits on for what time is left
        } else {
            return UdpResult::Error;
        }
    } else {
        *size = static_cast<size_t>(got);
    }
    from->address = ntohl(sender.sin_addr.s_addr);
    from->port = ntohs(sender.sin_port);
    return UdpResult::Datagram;
}

std::string ScanListVariable()
{
    // The process environment itself, not the C runtime's copy, so that a
    // change made with SetEnvironmentVariable after this library was loaded
    // still counts.
    std::string text(256, '\0');
    for (;;) {
        const DWORD length = GetEnvironmentVariableA("TAPCAL_CAN_SCAN", text.data(),
                                                     static_cast<DWORD>(text.size()));
        if (length < text.size()) {
            text.resize(length); // 0 when unset
            return text;
        }
        text.resize(length + 1); // length is the size needed then, with the terminator
    }
}

} // namespace tvcan
