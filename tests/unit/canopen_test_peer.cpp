/*
 * Implements a UDP socket on loopback and, on top of it, a bridge that runs on its own thread. The
 * thread receives datagrams and answers scan and connect requests itself. A connect makes the
 * sender's port the session, and SDO requests from that port go to the test's handler, which
 * answers through the bridge. The session port, the request count and the two switches are atomic
 * because the test's thread uses them while the bridge runs.
 */
#include "canopen_test_peer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace canopen_test {

namespace {

// The handle is kept as intptr_t, which holds a Winsock SOCKET as well as a POSIX descriptor.
void CloseSocket(intptr_t s)
{
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(s));
#else
    close(static_cast<int>(s));
#endif
}

} // namespace

UdpPeer::UdpPeer()
{
#ifdef _WIN32
    WSADATA data;
    // Winsock must be started before the first socket call. It counts repeated starts, so several
    // peers can exist at once.
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return;
    }
#else
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        return;
    }
#endif
    // Stored before the bind, so the destructor closes the socket even when a later step fails.
    socket_ = static_cast<intptr_t>(s);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system choose a free one; getsockname then tells
    // which.
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        return;
    }
    socklen_t size = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr *>(&local), &size);
    port_ = ntohs(local.sin_port);
    ok_ = true;
}

UdpPeer::~UdpPeer()
{
    if (socket_ != -1) {
        CloseSocket(socket_);
    }
}

bool UdpPeer::SendTo(uint16_t port, const std::vector<uint8_t> &bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const long sent =
        sendto(socket_, reinterpret_cast<const char *>(bytes.data()),
               static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // An error gives -1, which matches no size, so it returns false as well.
    return sent == static_cast<long>(bytes.size());
}

bool UdpPeer::Receive(std::vector<uint8_t> *bytes, uint16_t *fromPort, int timeoutMs)
{
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(socket_), &readable);
    // timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) {
        return false;
    }
#else
    pollfd waitFor{static_cast<int>(socket_), POLLIN, 0};
    if (poll(&waitFor, 1, timeoutMs) <= 0) {
        return false;
    }
#endif
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const auto got =
        recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
    // A length of 0 is an empty datagram and counts as received.
    if (got < 0) {
        return false;
    }
    bytes->assign(buffer, buffer + got);
    if (fromPort) {
        *fromPort = ntohs(from.sin_port);
    }
    return true;
}

ScriptedBridge::ScriptedBridge(tvcan::Mac mac, SdoHandler handler)
    : mac_(mac), handler_(std::move(handler))
{
    // Started in the body, when all members are initialised, since Run uses them at once.
    thread_ = std::thread([this] { Run(); });
}

ScriptedBridge::~ScriptedBridge()
{
    // The thread must end before the members it uses are destroyed. It sees the flag after at most
    // one 20 ms wait plus any handler still running.
    stop_ = true;
    thread_.join();
}

std::string ScriptedBridge::Endpoint() const
{
    return "127.0.0.1:" + std::to_string(socket_.port());
}

void ScriptedBridge::Reply(uint8_t node, const tvcan::SdoMessage &response)
{
    SendRaw(tvcan::EncodeCanEth({tvcan::SdoFrame(tvcan::kSdoResponseBase + node, response)}));
}

void ScriptedBridge::SendRaw(const std::vector<uint8_t> &bytes)
{
    socket_.SendTo(session_.load(), bytes);
}

void ScriptedBridge::Run()
{
    while (!stop_) {
        std::vector<uint8_t> bytes;
        uint16_t from = 0;
        if (!socket_.Receive(&bytes, &from, 20)) {
            continue;
        }
        tvcan::BridgeMessage message;
        // Bridge messages are tried first; what does not decode as one may be SDO traffic.
        if (tvcan::DecodeBridgeMessage(bytes.data(), bytes.size(), &message) ==
            tvcan::DecodeError::None) {
            tvcan::BridgeMessage reply;
            // The client matches replies by nonce, so it is echoed.
            reply.nonce = message.nonce;
            reply.mac = mac_;
            if (message.type == tvcan::BridgeMessageType::ScanRequest) {
                reply.type = tvcan::BridgeMessageType::ScanReply;
            } else if (message.type == tvcan::BridgeMessageType::ConnectRequest) {
                if (!answerConnect_) {
                    continue;
                }
                reply.type = tvcan::BridgeMessageType::ConnectReply;
                // Set before the reply is sent, so the client's first request after it already
                // passes the port check below.
                session_ = from;
            } else {
                continue;
            }
            socket_.SendTo(from, tvcan::EncodeBridgeMessage(reply));
            continue;
        }
        std::vector<tvcan::CanFrame> frames;
        if (from != session_.load() ||
            tvcan::DecodeCanEth(bytes.data(), bytes.size(), &frames) != tvcan::DecodeError::None) {
            continue;
        }
        for (const tvcan::CanFrame &frame : frames) {
            tvcan::SdoMessage request;
            // Accepts the ids for nodes 1 to 127. The top three command bits give the kind of
            // message, and aborts are dropped since they want no answer.
            if (frame.id > tvcan::kSdoRequestBase && frame.id <= tvcan::kSdoRequestBase + 127 &&
                tvcan::ParseSdo(frame, &request) && (request.command & 0xE0) != tvcan::kSdoAbort) {
                // Counted before the handler replies, so a caller that has its answer finds the
                // request counted.
                ++requests_;
                handler_(*this, static_cast<uint8_t>(frame.id - tvcan::kSdoRequestBase), request);
            }
        }
    }
}

} // namespace canopen_test
