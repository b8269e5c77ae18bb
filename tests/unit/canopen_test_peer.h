// Loopback UDP helpers for the CANopen tests: a plain socket on 127.0.0.1,
// byte strings from hex text, and a scripted bridge that answers the scan and
// the connect like a real one and hands every SDO request to the test.
// Builds natively (POSIX sockets) and for Windows (Winsock).
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/canopen/can_eth.h"

namespace canopen_test {

// Bytes from hex text; anything but hex digits is ignored.
inline std::vector<uint8_t> Hex(const std::string &text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string ToHex(const std::vector<uint8_t> &bytes)
{
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

class UdpPeer {
  public:
    UdpPeer(); // bound to a free port on 127.0.0.1
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    bool SendTo(uint16_t port, const std::vector<uint8_t> &bytes);
    // Waits at most timeoutMs; false when nothing came.
    bool Receive(std::vector<uint8_t> *bytes, uint16_t *fromPort, int timeoutMs);

  private:
    intptr_t socket_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
};

class ScriptedBridge {
  public:
    using SdoHandler =
        std::function<void(ScriptedBridge &bridge, uint8_t node, const tvcan::SdoMessage &request)>;
    ScriptedBridge(tvcan::Mac mac, SdoHandler handler);
    ~ScriptedBridge();

    bool ok() const { return socket_.ok(); }
    std::string Endpoint() const;
    uint16_t port() const { return socket_.port(); }
    // From the handler: an SDO response datagram to the session, from the
    // bridge's own port, or raw bytes.
    void Reply(uint8_t node, const tvcan::SdoMessage &response);
    void SendRaw(const std::vector<uint8_t> &bytes);
    uint16_t SessionPort() const { return session_.load(); }
    // A bridge that answers the scan but never the connect.
    void SetAnswerConnect(bool answer) { answerConnect_ = answer; }
    int SdoRequests() const { return requests_.load(); }

  private:
    void Run();

    UdpPeer socket_;
    tvcan::Mac mac_;
    SdoHandler handler_;
    std::atomic<uint16_t> session_{0};
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> answerConnect_{true};
    std::thread thread_;
};

} // namespace canopen_test
