#include "run/instrument_discovery.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "instrument/instrument_link.h"
#include "platform/canopen/TarvolenCANopen.h"
#include "run/instrument_identity.h"

namespace {

constexpr int BRIDGE_LIST_CAPACITY = 127;

uint8_t calMacAddress[6];
BridgeRecord bridgeList[BRIDGE_LIST_CAPACITY];
uint16_t checkValue;
uint32_t linkStatus;

constexpr char SCAN_FAILED[] = "Error scanning for bridges\n";
constexpr char NO_BRIDGES[] = "No bridges found on the local network\n";
constexpr char MULTIPLE_BRIDGES[] = "Multiple bridges found on network. Exiting.\n";
constexpr char LINK_FAILED[] =
    "Error communicating to instrument. Check network connection. Exiting.\n";

bool Fail(const char *message)
{
    std::fputs(message, stdout);
    return false;
}

// The scan, on either path. Its count, or -1 after its failure message.
int ScanBridges()
{
    // Records the library does not fill read as zero, never as an earlier
    // scan's.
    std::memset(bridgeList, 0, sizeof bridgeList);
    int count = CAN_EnumerateBridges(bridgeList, BRIDGE_LIST_CAPACITY);
    if (count < 0) {
        Fail(SCAN_FAILED);
        return -1;
    }
    if (count == 0) {
        Fail(NO_BRIDGES);
        return -1;
    }
    // A library that claims more records than the list holds is not
    // believed past the list's end.
    return count < BRIDGE_LIST_CAPACITY ? count : BRIDGE_LIST_CAPACITY;
}

bool ConnectAndCheck(int chosen)
{
    if (CAN_Connect(bridgeList[chosen].bridgeId) == -1)
        return Fail(LINK_FAILED);
    if (ReadLinkCheck(&checkValue, &linkStatus) != 1)
        return Fail(LINK_FAILED);
    return true;
}

// Without the installation directory there is no CAL file: the single
// bridge on the network is taken, whatever its MAC address.
bool FindOnlyBridge()
{
    int count = ScanBridges();
    if (count < 0)
        return false;
    if (count > 1)
        return Fail(MULTIPLE_BRIDGES);
    return ConnectAndCheck(0);
}

} // namespace

bool FindInstrumentBridge()
{
    InstrumentIdentity identity;
    InstrumentIdentityResult found = ReadInstrumentIdentity(&identity);
    if (found == IDENTITY_NO_TARGET_DIR)
        return FindOnlyBridge();
    if (found != IDENTITY_MAC_FOUND)
        return Fail(InstrumentIdentityFailure(found));
    std::memcpy(calMacAddress, identity.calMacAddress, sizeof calMacAddress);

    int count = ScanBridges();
    if (count < 0)
        return false;
    int chosen = -1;
    for (int i = 0; i < count; ++i)
        if (std::memcmp(bridgeList[i].macAddress, calMacAddress, 6) == 0)
            chosen = i; // the last match wins
    if (chosen < 0) {
        std::printf("Bridge with MAC: %2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X not found",
                    calMacAddress[0], calMacAddress[1], calMacAddress[2], calMacAddress[3],
                    calMacAddress[4], calMacAddress[5]);
        return false;
    }
    return ConnectAndCheck(chosen);
}
