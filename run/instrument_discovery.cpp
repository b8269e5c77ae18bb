#include "run/instrument_discovery.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "instrument/instrument_link.h"
#include "platform/canopen/TarvolenCANopen.h"
#include "run/cal_file.h"
#include "run/discovery_host.h"

namespace {

constexpr int BRIDGE_LIST_CAPACITY = 127;
// The host name is read into 50 bytes and gets ".1" appended, so at most 47
// characters of it fit.
constexpr int HOST_NAME_SIZE = 50;
constexpr size_t HOST_NAME_MAX_LENGTH = 47;
constexpr uint32_t INSTALL_DIRECTORY_SIZE = 100;
constexpr size_t CAL_FILE_PATH_SIZE = 100; // at most 99 characters

char installDirectory[INSTALL_DIRECTORY_SIZE];
char hostName[HOST_NAME_SIZE];
char calFilePath[CAL_FILE_PATH_SIZE];
uint8_t calMacAddress[6];
BridgeRecord bridgeList[BRIDGE_LIST_CAPACITY];
uint16_t checkValue;
uint32_t linkStatus;

constexpr char CANNOT_OPEN_CAL_FILE[] = "Cannot open CAL file\n";
constexpr char NO_MAC_LINE[] = "CAL file does not contain MACADDRESS token\n";
constexpr char MAC_INCOMPLETE[] = "CAL file's MAC address is incomplete\n";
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

// The registry value is read with no type check, so it need not end in a
// zero: one is added after the bytes read when there is room. 0 when the
// value fills the buffer without one, which leaves no room for the rest of
// the path anyway.
int TerminateInstallDirectory(uint32_t length)
{
    if (length > INSTALL_DIRECTORY_SIZE)
        return 0;
    if (std::memchr(installDirectory, '\0', length) != nullptr)
        return 1;
    if (length == INSTALL_DIRECTORY_SIZE)
        return 0;
    installDirectory[length] = '\0';
    return 1;
}

// Reads the host name and appends ".1". 0 when the query failed or the name
// with its suffix does not fit: then no CAL file can be named.
int ReadHostNameWithSuffix()
{
    std::memset(hostName, 0, sizeof hostName);
    if (!ReadHostName(hostName, HOST_NAME_SIZE))
        return 0;
    const void *end = std::memchr(hostName, '\0', sizeof hostName);
    if (end == nullptr)
        return 0;
    size_t length = static_cast<const char *>(end) - hostName;
    if (length > HOST_NAME_MAX_LENGTH)
        return 0;
    std::memcpy(hostName + length, ".1", 3);
    return 1;
}

// "<installation directory>\cfg\<host name>.1", the directory exactly as
// stored: a trailing backslash gives a doubled one, which the file system
// accepts. 0 when the path is longer than 99 characters.
int BuildCalFilePath()
{
    int length =
        std::snprintf(calFilePath, sizeof calFilePath, "%s\\cfg\\%s", installDirectory, hostName);
    return length >= 0 && static_cast<size_t>(length) < sizeof calFilePath;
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
    std::memset(installDirectory, 0, sizeof installDirectory);
    uint32_t length = 0;
    if (!ReadTargetDir(installDirectory, INSTALL_DIRECTORY_SIZE, &length))
        return FindOnlyBridge();

    StartWinsock();
    if (!ReadHostNameWithSuffix() || !TerminateInstallDirectory(length) || !BuildCalFilePath())
        return Fail(CANNOT_OPEN_CAL_FILE);

    FILE *calFile = std::fopen(calFilePath, "r");
    if (calFile == nullptr)
        return Fail(CANNOT_OPEN_CAL_FILE);
    CalMacResult found = ReadCalMacAddress(calFile, calMacAddress);
    std::fclose(calFile);
    if (found == CAL_NO_MAC_LINE)
        return Fail(NO_MAC_LINE);
    // Missing groups would read as zeros and name a bridge that is not
    // there: the fault is the file's, and is reported as such.
    if (found == CAL_MAC_INCOMPLETE)
        return Fail(MAC_INCOMPLETE);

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
