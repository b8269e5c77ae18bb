/*
 * Setters store scripted results in one mutex-guarded state, the CAN_ entry points log their calls
 * there and answer from it, and the getters return copies of the logs. One list of names keeps the
 * order across operations, while arguments go to a separate list per operation. Reset restores the
 * defaults, so it has to run before the scripting, not after it.
 */
#include "fakes/fake_canopen.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <optional>

namespace fake_canopen {
namespace {
struct State {
    std::mutex mutex;
    std::vector<BridgeRecord> bridges;
    // Empty means that the scan answers from bridges; any value, 0 included, overrides them.
    std::optional<int> scanResult;
    int connectResult = 0;
    int readResult = 1;
    uint16_t readValue = 0;
    int failWritesFrom = -1;
    std::vector<std::string> calls;
    int scanCapacity = -1;
    std::vector<uint32_t> connects;
    std::vector<Read> reads;
    std::vector<Write> writes;
};
State &S()
{
    static State state;
    return state;
}
} // namespace

void Reset()
{
    std::lock_guard lock(S().mutex);
    S().bridges.clear();
    S().scanResult.reset();
    S().connectResult = 0;
    S().readResult = 1;
    S().readValue = 0;
    S().failWritesFrom = -1;
    S().calls.clear();
    S().scanCapacity = -1;
    S().connects.clear();
    S().reads.clear();
    S().writes.clear();
}

void SetBridges(const std::vector<BridgeRecord> &records)
{
    std::lock_guard lock(S().mutex);
    S().bridges = records;
}

void SetScanResult(int result)
{
    std::lock_guard lock(S().mutex);
    S().scanResult = result;
}

void FailWritesFrom(int write)
{
    std::lock_guard lock(S().mutex);
    S().failWritesFrom = write;
}

void SetConnectResult(int result)
{
    std::lock_guard lock(S().mutex);
    S().connectResult = result;
}

void SetReadResult(int result, uint16_t value)
{
    std::lock_guard lock(S().mutex);
    S().readResult = result;
    S().readValue = value;
}

std::vector<std::string> Calls()
{
    std::lock_guard lock(S().mutex);
    return S().calls;
}

int ScanCapacity()
{
    std::lock_guard lock(S().mutex);
    return S().scanCapacity;
}

std::vector<uint32_t> Connects()
{
    std::lock_guard lock(S().mutex);
    return S().connects;
}

std::vector<Read> Reads()
{
    std::lock_guard lock(S().mutex);
    return S().reads;
}

std::vector<Write> Writes()
{
    std::lock_guard lock(S().mutex);
    return S().writes;
}

uint32_t AsUnsigned(const Write &write)
{
    uint32_t v = 0;
    // With bytes {0x34, 0x12} the result is 0x1234: absent high bytes stay 0, and bytes past the
    // fourth are ignored.
    for (size_t i = 0; i < write.bytes.size() && i < 4; ++i)
        v |= uint32_t{write.bytes[i]} << (8 * i);
    return v;
}

float AsFloat(const Write &write)
{
    // Reinterprets the bits rather than converting the number: bytes 00 00 80 3F form 0x3F800000,
    // which is 1.0.
    return std::bit_cast<float>(AsUnsigned(write));
}

BridgeRecord Record(uint32_t id, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
{
    BridgeRecord r{};
    r.bridgeId = id;
    uint8_t mac[6] = {a, b, c, d, e, f};
    std::memcpy(r.macAddress, mac, 6);
    return r;
}

} // namespace fake_canopen

using namespace fake_canopen;

extern "C" {

int TARVOLEN_CANOPEN_CALL CAN_EnumerateBridges(BridgeRecord *list, int capacity)
{
    std::lock_guard lock(S().mutex);
    S().calls.push_back("CAN_EnumerateBridges");
    S().scanCapacity = capacity;
    // The override returns before list is touched, but the call and its capacity are already
    // recorded.
    if (S().scanResult)
        return *S().scanResult;
    int n = 0;
    // With three bridges and a capacity of 2, two records are copied and 2 is returned.
    for (const BridgeRecord &r : S().bridges) {
        if (n >= capacity)
            break;
        list[n++] = r;
    }
    return n;
}

int TARVOLEN_CANOPEN_CALL CAN_Connect(uint32_t bridgeId)
{
    std::lock_guard lock(S().mutex);
    S().calls.push_back("CAN_Connect");
    S().connects.push_back(bridgeId);
    return S().connectResult;
}

int TARVOLEN_CANOPEN_CALL CAN_SDORead(uint8_t node, uint16_t index, uint8_t subIndex, void *data,
                                      uint32_t size, uint32_t *status)
{
    std::lock_guard lock(S().mutex);
    S().calls.push_back("CAN_SDORead");
    S().reads.push_back({node, index, subIndex, size, status});
    // Data is written only for result 1, low byte first. A size of 1 receives just the low byte;
    // above 2, the bytes after the second keep their old content.
    if (S().readResult == 1 && data != nullptr) {
        uint8_t bytes[2] = {static_cast<uint8_t>(S().readValue),
                            static_cast<uint8_t>(S().readValue >> 8)};
        std::memcpy(data, bytes, size < 2 ? size : 2);
    }
    return S().readResult;
}

int TARVOLEN_CANOPEN_CALL CAN_SDOWrite(uint8_t node, uint16_t index, uint8_t subIndex,
                                       const void *data, uint32_t size, uint32_t *status)
{
    std::lock_guard lock(S().mutex);
    S().calls.push_back("CAN_SDOWrite");
    const auto *p = static_cast<const uint8_t *>(data);
    // Reads size bytes from data, so that many must be readable. The copy outlives the caller's
    // buffer; status is kept as an address and not written through.
    S().writes.push_back({node, index, subIndex, size, std::vector<uint8_t>(p, p + size), status});
    // This write is already in the list, so with failWritesFrom at 2 the first two writes return 1
    // and the third, seen at size 3, returns 0.
    const bool failed =
        S().failWritesFrom >= 0 && S().writes.size() > static_cast<size_t>(S().failWritesFrom);
    return failed ? 0 : 1;
}

} // extern "C"
