#include "run/instrument_identity.h"

#include <cstdio>
#include <cstring>

#include "run/cal_file.h"
#include "run/discovery_host.h"

namespace {

// The host name is read into 50 bytes and gets ".1" appended, so at most 47
// characters of it fit.
constexpr int HOST_NAME_SIZE = 50;
constexpr size_t HOST_NAME_MAX_LENGTH = 47;

constexpr char CANNOT_OPEN_CAL_FILE[] = "Cannot open CAL file\n";
constexpr char NO_MAC_LINE[] = "CAL file does not contain MACADDRESS token\n";
constexpr char MAC_INCOMPLETE[] = "CAL file's MAC address is incomplete\n";

// The registry value is read with no type check, so it need not end in a
// zero: one is added after the bytes read when there is room. 0 when the
// value fills the buffer without one, which leaves no room for the rest of
// the path anyway.
int TerminateTargetDir(char targetDir[TARGET_DIR_SIZE], uint32_t length)
{
    if (length > TARGET_DIR_SIZE)
        return 0;
    if (std::memchr(targetDir, '\0', length) != nullptr)
        return 1;
    if (length == TARGET_DIR_SIZE)
        return 0;
    targetDir[length] = '\0';
    return 1;
}

// Reads the host name and appends ".1". 0 when the query failed or the name
// with its suffix does not fit: then no CAL file can be named.
int ReadHostNameWithSuffix(char hostName[HOST_NAME_SIZE])
{
    std::memset(hostName, 0, HOST_NAME_SIZE);
    if (!ReadHostName(hostName, HOST_NAME_SIZE))
        return 0;
    const void *end = std::memchr(hostName, '\0', HOST_NAME_SIZE);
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
// accepts. 0, and no path, when it is longer than 99 characters.
int BuildCalFilePath(InstrumentIdentity *identity, const char *hostName)
{
    int length = std::snprintf(identity->calFilePath, CAL_FILE_PATH_SIZE, "%s\\cfg\\%s",
                               identity->targetDir, hostName);
    if (length >= 0 && length < CAL_FILE_PATH_SIZE)
        return 1;
    identity->calFilePath[0] = '\0';
    return 0;
}

} // namespace

InstrumentIdentityResult ReadInstrumentIdentity(InstrumentIdentity *identity)
{
    std::memset(identity, 0, sizeof *identity);
    uint32_t length = 0;
    if (!ReadTargetDir(identity->targetDir, TARGET_DIR_SIZE, &length)) {
        identity->targetDir[0] = '\0';
        return IDENTITY_NO_TARGET_DIR;
    }

    StartWinsock();
    char hostName[HOST_NAME_SIZE];
    const int named = ReadHostNameWithSuffix(hostName);
    if (!TerminateTargetDir(identity->targetDir, length)) {
        identity->targetDir[0] = '\0';
        return IDENTITY_CAL_FILE_UNNAMED;
    }
    if (!named || !BuildCalFilePath(identity, hostName))
        return IDENTITY_CAL_FILE_UNNAMED;

    FILE *calFile = std::fopen(identity->calFilePath, "r");
    if (calFile == nullptr)
        return IDENTITY_CANNOT_OPEN_CAL_FILE;
    uint8_t mac[6] = {};
    CalMacResult found = ReadCalMacAddress(calFile, mac);
    std::fclose(calFile);
    if (found == CAL_NO_MAC_LINE)
        return IDENTITY_NO_MAC_LINE;
    // Missing groups would read as zeros and name a bridge that is not
    // there: the fault is the file's, and is reported as such.
    if (found == CAL_MAC_INCOMPLETE)
        return IDENTITY_MAC_INCOMPLETE;
    std::memcpy(identity->calMacAddress, mac, sizeof mac);
    return IDENTITY_MAC_FOUND;
}

const char *InstrumentIdentityFailure(InstrumentIdentityResult result)
{
    switch (result) {
    case IDENTITY_CAL_FILE_UNNAMED:
    case IDENTITY_CANNOT_OPEN_CAL_FILE:
        return CANNOT_OPEN_CAL_FILE;
    case IDENTITY_NO_MAC_LINE:
        return NO_MAC_LINE;
    case IDENTITY_MAC_INCOMPLETE:
        return MAC_INCOMPLETE;
    case IDENTITY_NO_TARGET_DIR:
    case IDENTITY_MAC_FOUND:
        break;
    }
    return nullptr;
}
