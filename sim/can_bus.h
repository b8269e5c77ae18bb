// The virtual instrument's CANopen side: Ethernet-to-CAN bridges on loopback
// UDP that answer the bridge scan, hold a session with one client each and
// carry CAN-ETH datagrams to the instrument's CANopen nodes 61 (light source)
// and 127, which serve CiA 301 expedited SDO. The wire formats are those of
// platform/canopen/can_eth.h, described in platform/canopen/README.md.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
namespace sim {
struct BridgeOptions {
    std::array<uint8_t, 6> mac{};
    uint16_t port = 0; // 0: a free port
};
struct CanFaults {
    bool silentBridges = false; // no bridge answers anything (scan, connect, SDO)
    bool abortAll = false;      // every SDO request answered with an abort
    // Set by another part of the instrument: from then on no bridge answers
    // anything (null: never). Read for every datagram, so it takes effect at once.
    const std::atomic<bool> *silencedBy = nullptr;
};
struct NodeValues {           // what the instrument's nodes hold now
    uint8_t lightSwitch = 0;  // node 61, 0x2000/0
    uint16_t lightLevel = 0;  // node 61, 0x2001/0
    float setting2030 = 0.0f; // node 127, 0x2030/0
    uint16_t setting2010 = 0; // node 127, 0x2010/2
};
class CanBus {
  public:
    // onChange runs on the bus's own thread after every write that changed
    // or set a value (not after reads or aborts).
    CanBus(std::vector<BridgeOptions> bridges, CanFaults faults, std::function<void()> onChange);
    ~CanBus();                      // stops
    bool Start(std::string *error); // binds every bridge on 127.0.0.1, starts its thread
    void Stop();
    std::vector<std::string> Endpoints() const; // "127.0.0.1:port", one per bridge, in order
    NodeValues Values() const;                  // thread-safe snapshot

    CanBus(const CanBus &) = delete;
    CanBus &operator=(const CanBus &) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
} // namespace sim
