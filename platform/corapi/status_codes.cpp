/*
 * Packs a module, a code and extra information into one status word, takes them apart again and
 * turns a status into readable text. DescribeStatus splits the word with the same accessors
 * callers use, then looks up the module and code texts; if either is unknown, there is no
 * description. What the information field means depends on the code: an operation number for
 * injected failures, a line number for malformed files.
 */
#include "platform/corapi/status_codes.h"

#include "platform/corapi/operations.h"

namespace corapi {

// Each field is masked before it is combined, so an oversized info cannot spill into the module
// bits: 0x1234 is stored as 0x234. kModuleManager with kUnknownServer and no info gives
// 0x00400003.
CORSTATUS MakeStatus(Module module, Code code, uint32_t info)
{
    return ((static_cast<uint32_t>(module) & 0x3F) << 22) | ((info & 0xFFF) << 8) |
           (static_cast<uint32_t>(code) & 0xFF);
}

uint32_t StatusModule(CORSTATUS status)
{
    return (status >> 22) & 0x3F;
}
uint32_t StatusCode(CORSTATUS status)
{
    return status & 0xFF;
}
uint32_t StatusInfo(CORSTATUS status)
{
    return (status >> 8) & 0xFFF;
}

namespace {

// Null for a number outside the enum makes DescribeStatus refuse the status.
const char *ModuleName(uint32_t module)
{
    switch (module) {
    case kModuleManager:
        return "Manager";
    case kModuleCamera:
        return "Camera";
    case kModuleVic:
        return "VIC";
    case kModuleAcq:
        return "Acquisition";
    case kModuleBuffer:
        return "Buffer";
    case kModuleXfer:
        return "Transfer";
    case kModuleLink:
        return "Frame link";
    default:
        return nullptr;
    }
}

// kInjected has no case here because DescribeStatus builds its text from the operation name before
// asking for a code text. A new code needs a case, or its statuses cannot be described.
const char *CodeText(uint32_t code)
{
    switch (code) {
    case kInvalidHandle:
        return "invalid handle";
    case kNullArgument:
        return "null argument";
    case kUnknownServer:
        return "no server of that name";
    case kFileNotFound:
        return "camera file not found or unreadable";
    case kFileMalformed:
        return "malformed camera file";
    case kWrongFileKind:
        return "wrong kind of camera file";
    case kInvalidParameter:
        return "unknown parameter";
    case kInvalidValue:
        return "invalid value";
    case kNoMemory:
        return "out of memory";
    case kWrongState:
        return "operation not allowed in the present state";
    case kTimeout:
        return "time-out: the transfer has not ended";
    case kLinkUnreachable:
        return "frame link not reachable";
    case kLinkEndpointInvalid:
        return "frame link endpoint invalid (TAPCAL_FRAME_LINK must be a loopback host:port)";
    case kInUse:
        return "object in use";
    case kNotLoaded:
        return "camera or VIC object holds no settings";
    case kFilesDisagree:
        return "camera and VIC settings disagree";
    case kNotRegistered:
        return "callback not registered";
    case kTextTooSmall:
        return "text buffer too small";
    default:
        return nullptr;
    }
}

} // namespace

// Writes *text only when it returns true, so a caller's string keeps its content for an unknown
// status.
bool DescribeStatus(CORSTATUS status, std::string *text)
{
    if (status == 0)
        return false;
    const char *module = ModuleName(StatusModule(status));
    uint32_t code = StatusCode(status);
    uint32_t info = StatusInfo(status);
    if (module == nullptr)
        return false;
    // The operation name replaces the module name here, as it already tells the family.
    if (code == kInjected) {
        const char *operation = OperationName(static_cast<int>(info));
        if (operation == nullptr)
            return false;
        *text = std::string(operation) + ": failure injected by TAPCAL_CORAPI_FAIL";
        return true;
    }
    const char *what = CodeText(code);
    if (what == nullptr)
        return false;
    *text = std::string(module) + ": " + what;
    if (code == kFileMalformed && info != 0)
        *text += " (line " + std::to_string(info) + ")";
    return true;
}

} // namespace corapi
