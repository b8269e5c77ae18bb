/*
 * Keeps every live object in one map from handle to kind and shared data, and decides whether an
 * operation is to fail by injection. Handles are made, looked up and erased by functions that
 * expect the caller to hold the table mutex, while FreeSimple and Injected lock it themselves and
 * so must be called without it. The failure rules sit under the same mutex and are loaded on first
 * use if nothing has loaded them before.
 */
#include "platform/corapi/object_table.h"

#include <map>
#include <string>
#include <vector>

#include "platform/corapi/fail_injection.h"
#include "platform/corapi/link_socket.h"
#include "platform/corapi/operations.h"

namespace corapi::lib {

std::mutex &table = *new std::mutex;
std::recursive_mutex &delivery = *new std::recursive_mutex;

namespace {

struct Object {
    Kind kind;
    std::shared_ptr<void> data;
};

std::map<CORHANDLE, Object> &objects = *new std::map<CORHANDLE, Object>;
uint32_t serial = 0;
FailInjector injector;
bool injectorLoaded = false;

// Picks the module an injected failure is reported under; the server and status text operations
// fall to the default.
Module ModuleOf(int operation)
{
    switch (operation) {
    case kCorCamNew:
    case kCorCamLoad:
    case kCorCamFree:
        return kModuleCamera;
    case kCorVicNew:
    case kCorVicLoad:
    case kCorVicSetPrm:
    case kCorVicFree:
        return kModuleVic;
    case kCorAcqGetHandle:
    case kCorAcqGetPrms:
    case kCorAcqSetPrms:
    case kCorAcqGetPrm:
    case kCorAcqRelease:
        return kModuleAcq;
    case kCorBufferNew:
    case kCorBufferGetPrm:
    case kCorBufferFree:
        return kModuleBuffer;
    case kCorXferNew:
    case kCorXferAppend:
    case kCorXferRegisterCallback:
    case kCorXferUnregisterCallback:
    case kCorXferConnect:
    case kCorXferStart:
    case kCorXferStop:
    case kCorXferWait:
    case kCorXferAbort:
    case kCorXferDisconnect:
    case kCorXferFree:
        return kModuleXfer;
    default:
        return kModuleManager;
    }
}

} // namespace

CORHANDLE NewHandle(Kind kind, std::shared_ptr<void> data)
{
    CORHANDLE handle;
    do {
        // The kind sits above bit 24 and a 20-bit serial, shared by all kinds, below: serial 5 for
        // a Buffer (6) gives 0x06000005. After the serial wraps, the loop skips 0 and handles
        // still in use.
        serial = (serial + 1) & 0xFFFFF;
        handle = (static_cast<uint32_t>(kind) << 24) | serial;
    } while (serial == 0 || objects.count(handle));
    objects[handle] = Object{kind, std::move(data)};
    return handle;
}

std::shared_ptr<void> FindObject(CORHANDLE handle, Kind kind)
{
    // Null also comes back for a live object stored without data, as servers are, so those are
    // checked with IsKind instead.
    auto it = objects.find(handle);
    if (it == objects.end() || it->second.kind != kind)
        return nullptr;
    return it->second.data;
}

bool IsKind(CORHANDLE handle, Kind kind)
{
    auto it = objects.find(handle);
    return it != objects.end() && it->second.kind == kind;
}

void EraseObject(CORHANDLE handle)
{
    objects.erase(handle);
}

CORSTATUS FreeSimple(CORHANDLE handle, Kind kind, Module module)
{
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(handle, kind))
        return MakeStatus(module, kInvalidHandle);
    // Drops only the table's reference; the data lives on while another shared_ptr holds it.
    objects.erase(handle);
    return 0;
}

void LoadInjector()
{
    std::vector<std::string> errors;
    // Entries that cannot be parsed are reported below and do not stop the load.
    injector.SetRules(ParseFailList(ReadEnvironment("TAPCAL_CORAPI_FAIL"), &errors));
    for (const std::string &e : errors)
        Diagnostic("TAPCAL_CORAPI_FAIL: " + e + " (ignored)");
    injectorLoaded = true;
}

CORSTATUS Injected(int operation)
{
    std::lock_guard<std::mutex> lock(table);
    // Covers programs whose first call is not CorManOpen.
    if (!injectorLoaded)
        LoadInjector();
    if (!injector.ShouldFail(operation))
        return 0;
    // The operation number travels as the info, from which DescribeStatus finds the name:
    // kCorXferWait (28) gives 0x01801C0E.
    return MakeStatus(ModuleOf(operation), kInjected, static_cast<uint32_t>(operation));
}

} // namespace corapi::lib
