/*
 * Sends text requests to the peer over one TCP connection and blocks until each is answered.
 * Connect must succeed first, because Command uses the socket it leaves behind. Take and Quiet go
 * through Command and decode the hexadecimal answer with Bytes. A broken link or an answer of
 * another kind is thrown as std::runtime_error.
 */
#include "serial_peer_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>

namespace serial_peer {
namespace {

SOCKET link = INVALID_SOCKET;
// Received bytes not yet returned as an answer; they carry over to the next Command.
std::string pending;

std::string Bytes(const std::string &answer)
{
    if (answer.rfind("DATA", 0) != 0)
        throw std::runtime_error("peer answered: " + answer);
    // A bare "DATA" means no bytes, and substr(5) would throw on its four characters. "DATA 6f0d"
    // leaves "6f0d", which gives 0x6F and 0x0D.
    std::string hex = answer.size() > 5 ? answer.substr(5) : "";
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

bool Connect()
{
    const char *where = std::getenv("TAPCAL_SERIAL_PEER");
    if (where == nullptr)
        return false;
    std::string address(where);
    size_t colon = address.find(':');
    if (colon == std::string::npos)
        return false;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(std::atoi(address.c_str() + colon + 1)));
    // Loopback only, whatever the variable says.
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    link = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (link == INVALID_SOCKET)
        return false;
    if (connect(link, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        closesocket(link);
        // Keeps Disconnect from closing the same socket twice.
        link = INVALID_SOCKET;
        return false;
    }
    return true;
}

void Disconnect()
{
    if (link != INVALID_SOCKET)
        closesocket(link);
    link = INVALID_SOCKET;
    WSACleanup();
}

std::string Command(const std::string &line)
{
    std::string out = line + "\n";
    if (send(link, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size()))
        throw std::runtime_error("peer link: send failed");
    // TCP keeps no line boundaries: one recv may bring part of an answer or more than one, so the
    // buffer is searched before each receive.
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string answer = pending.substr(0, end);
            pending.erase(0, end + 1);
            return answer;
        }
        char chunk[4096];
        int got = recv(link, chunk, sizeof chunk, 0);
        if (got <= 0)
            throw std::runtime_error("peer link: closed");
        pending.append(chunk, static_cast<size_t>(got));
    }
}

std::string Take(size_t count, int waitMs)
{
    return Bytes(Command("TAKE " + std::to_string(count) + " " + std::to_string(waitMs)));
}

std::string Quiet(int quietMs)
{
    return Bytes(Command("QUIET " + std::to_string(quietMs)));
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that 0xE9 gives the indexes 14 and 9, not a negative one.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

} // namespace serial_peer
