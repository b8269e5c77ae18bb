// The instrument as this workstation names it: the instrument software's
// installation directory ("TargetDir" in the registry), the CAL file's path
// made from it and the host name, and the MAC address of the bridge that the
// CAL file holds. Instrument discovery reads it before it scans for the
// bridge; the run keeper (keeper/) reads it for a run's record with the same
// code, so that the record names the instrument the program looks for.
#pragma once

#include <cstdint>

// "TargetDir" is read into 100 bytes; the CAL file's path has at most 99
// characters.
inline constexpr uint32_t TARGET_DIR_SIZE = 100;
inline constexpr int CAL_FILE_PATH_SIZE = 100;

// How far the reading got.
enum InstrumentIdentityResult {
    IDENTITY_NO_TARGET_DIR = 0,        // no registry value: no CAL file is read
    IDENTITY_CAL_FILE_UNNAMED = 1,     // host name or path does not fit
    IDENTITY_CANNOT_OPEN_CAL_FILE = 2, // the path names no readable file
    IDENTITY_NO_MAC_LINE = 3,          // the file has no MAC line
    IDENTITY_MAC_INCOMPLETE = 4,       // its MAC line has fewer than six groups
    IDENTITY_MAC_FOUND = 5,            // calMacAddress holds the bridge's MAC
};

// Each text zero-terminated, and empty where the reading did not get so far.
struct InstrumentIdentity {
    char targetDir[TARGET_DIR_SIZE];
    char calFilePath[CAL_FILE_PATH_SIZE];
    uint8_t calMacAddress[6]; // all zero unless IDENTITY_MAC_FOUND
};

// Reads the registry value, starts Winsock, reads the host name and the CAL
// file, in that order, and prints nothing.
InstrumentIdentityResult ReadInstrumentIdentity(InstrumentIdentity *identity);

// The program's line for a result that ends discovery ("Cannot open CAL
// file\n" and the like); nullptr for IDENTITY_NO_TARGET_DIR, which only
// selects the search without a CAL file, and for IDENTITY_MAC_FOUND.
const char *InstrumentIdentityFailure(InstrumentIdentityResult result);
