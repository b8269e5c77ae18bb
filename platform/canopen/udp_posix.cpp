/*
 * Carries datagrams over one process-wide IPv4 UDP socket through POSIX calls. UdpOpen has to
 * succeed first: without a socket, sending returns false and receiving returns Error at once. The
 * socket is never connected, so each send names its destination and each received datagram reports
 * its sender for the caller to compare.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/canopen/udp_transport.h"

namespace tvcan {

namespace {
// -1 means no socket; 0 is a valid descriptor, hence the >= 0 tests.
int udpSocket = -1;
}

bool UdpOpen(bool loopbackOnly)
{
    // Closing first also discards datagrams still queued on the old socket, and a failed open
    // leaves none behind.
    UdpClose();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    local.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        close(s);
        return false;
    }
    udpSocket = s;
    return true;
}

void UdpClose()
{
    if (udpSocket >= 0) {
        close(udpSocket);
        udpSocket = -1;
    }
}

bool UdpIsOpen()
{
    return udpSocket >= 0;
}

bool UdpSend(const Endpoint &to, const uint8_t *bytes, size_t size)
{
    if (udpSocket < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.address);
    address.sin_port = htons(to.port);
    const ssize_t sent =
        sendto(udpSocket, bytes, size, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    return sent == static_cast<ssize_t>(size);
}

UdpResult UdpReceive(uint8_t *buffer, size_t capacity, size_t *size, Endpoint *from, int timeoutMs)
{
    if (udpSocket < 0) {
        return UdpResult::Error;
    }
    pollfd waitFor{udpSocket, POLLIN, 0};
    int ready;
    do {
        ready = poll(&waitFor, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return UdpResult::Error;
    }
    if (ready == 0) {
        return UdpResult::TimedOut;
    }
    sockaddr_in sender{};
    socklen_t senderSize = sizeof sender;
    // MSG_TRUNC makes Linux return the datagram's full length: 300 bytes arriving for a 250-byte
    // buffer give 300, which exposes the cut. MSG_DONTWAIT prevents blocking if the datagram poll
    // announced is gone.
    const ssize_t got = recvfrom(udpSocket, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&sender), &senderSize);
    if (got < 0) {
        // These count as nothing received, so a caller waiting for a reply keeps going until its
        // deadline; Error would end its wait.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED
                   ? UdpResult::TimedOut
                   : UdpResult::Error;
    }
    *size = static_cast<size_t>(got) > capacity ? 0 : static_cast<size_t>(got);
    from->address = ntohl(sender.sin_addr.s_addr);
    from->port = ntohs(sender.sin_port);
    return UdpResult::Datagram;
}

std::string ScanListVariable()
{
    const char *text = std::getenv("TAPCAL_CAN_SCAN");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return text ? text : "";
}

} // namespace tvcan
