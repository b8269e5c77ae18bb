// Statuses of the stand-in library: module, code and extra information in
// the bit fields every caller decodes (module bits 22-27, information bits
// 8-19, code bits 0-7). Each kind of failure has its own module and code, so
// that a report names what went wrong without the text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/corapi/corapi.h"

namespace corapi {

enum Module : uint32_t {
    kModuleManager = 0x01, // servers, status texts
    kModuleCamera = 0x02,  // camera objects and their files
    kModuleVic = 0x03,     // VIC objects and their files
    kModuleAcq = 0x04,     // the board's acquisition
    kModuleBuffer = 0x05,  // host buffers
    kModuleXfer = 0x06,    // transfers
    kModuleLink = 0x07,    // the board's frame link
};

enum Code : uint32_t {
    kInvalidHandle = 0x01,
    kNullArgument = 0x02,
    kUnknownServer = 0x03,
    kFileNotFound = 0x04,
    kFileMalformed = 0x05,
    kWrongFileKind = 0x06,
    kInvalidParameter = 0x07,
    kInvalidValue = 0x08,
    kNoMemory = 0x09,
    kWrongState = 0x0A,
    kTimeout = 0x0B,
    kLinkUnreachable = 0x0C,
    kLinkEndpointInvalid = 0x0D,
    kInjected = 0x0E,
    kInUse = 0x0F,
    kNotLoaded = 0x10,
    kFilesDisagree = 0x11,
    kNotRegistered = 0x12,
    kTextTooSmall = 0x13,
};

// info is cut to its 12 bits.
CORSTATUS MakeStatus(Module module, Code code, uint32_t info = 0);
uint32_t StatusModule(CORSTATUS status);
uint32_t StatusCode(CORSTATUS status);
uint32_t StatusInfo(CORSTATUS status);

// The description of a status this library returns; false for 0 and for a
// status it never returns (unknown module or code).
bool DescribeStatus(CORSTATUS status, std::string *text);

} // namespace corapi
