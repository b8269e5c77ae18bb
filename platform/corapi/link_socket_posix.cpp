// The frame link's socket and the environment on POSIX systems, so that the
// library's logic can be tested natively.
#include "platform/corapi/link_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corapi {

// Returns a blocking socket; it is non-blocking only during the connection, so that poll, not the
// system's own connect timeout, limits the wait.
LinkSocket LinkConnect(const LinkEndpoint &endpoint, int timeoutMs, int receiveBytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNoSocket;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(endpoint.address);
    addr.sin_port = htons(endpoint.port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // poll also reports a socket as writable when its connection was refused, so SO_ERROR
            // decides. On a timeout this is skipped, rc stays negative and the socket is closed.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    if (rc < 0) {
        ::close(fd);
        return kNoSocket;
    }
    fcntl(fd, F_SETFL, flags);
    return fd;
}

// size must not be 0: recv would then return 0, which is taken here for the peer closing the
// connection.
int LinkReceive(LinkSocket socket, uint8_t *data, size_t size, int timeoutMs)
{
    int fd = static_cast<int>(socket);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready == 0)
        return 0;
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return -1;
}

void LinkClose(LinkSocket socket)
{
    if (socket != kNoSocket)
        ::close(static_cast<int>(socket));
}

// A variable set to an empty text cannot be told from one that is not set; the null check is
// needed because a std::string must not be built from a null pointer.
std::string ReadEnvironment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void Diagnostic(const std::string &line)
{
    std::fprintf(stderr, "corapi: %s\n", line.c_str());
}

} // namespace corapi
