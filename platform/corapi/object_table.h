// The stand-in library's shared core: every object lives in one table of
// handles under one mutex, with the settings and buffers the object
// families share, and the failure injector that every operation consults
// first. One file per family implements its operations: manager.cpp,
// camera_vic.cpp, acquisition.cpp, host_buffer.cpp and transfer.cpp (with
// transfer_receiver.cpp, the thread that feeds a transfer).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/corapi/corapi.h"
#include "platform/corapi/status_codes.h"

namespace corapi::lib {

enum class Kind : uint32_t {
    HostServer = 1,
    BoardServer,
    Cam,
    Vic,
    Acq,
    Buffer,
    Xfer,
};

// What an acquisition, a camera object or a VIC object holds.
struct Settings {
    bool valid = false;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t outputFormat = 0; // 0: chosen from the depth
};

// The board's acquisition before anything is loaded: what the camera sends
// before any command.
inline const Settings kPowerOnSettings{true, 640, 480, 8, CORDATA_FORMAT_MONO8};

struct Cam {
    Settings settings;
};
struct Vic {
    Settings settings;
};
struct Acq {
    Settings settings = kPowerOnSettings;
};
struct Buffer {
    uint32_t width = 0, height = 0, format = 0;
    std::unique_ptr<uint8_t[]> memory;
    CORXFER owner = 0; // the transfer it belongs to
};

// The table's mutex, and the (recursive) lock under which callbacks run:
// never under the table's mutex, so that a callback may call back into the
// library. Neither is ever destroyed: a receiver thread of a transfer that
// was not freed may still run while the process ends.
extern std::mutex &table;
extern std::recursive_mutex &delivery;

// The rest is called with the table locked.
CORHANDLE NewHandle(Kind kind, std::shared_ptr<void> data);
std::shared_ptr<void> FindObject(CORHANDLE handle, Kind kind);
template <typename T> std::shared_ptr<T> Find(CORHANDLE handle, Kind kind)
{
    return std::static_pointer_cast<T>(FindObject(handle, kind));
}
bool IsKind(CORHANDLE handle, Kind kind);
void EraseObject(CORHANDLE handle);

// Takes the table lock: frees an object that owns nothing.
CORSTATUS FreeSimple(CORHANDLE handle, Kind kind, Module module);

// Reads TAPCAL_CORAPI_FAIL afresh; called with the table locked.
void LoadInjector();
// The injected failure of this call of operation, or 0. Takes the table lock.
CORSTATUS Injected(int operation);

#define INJECT(op)                                                                                 \
    do {                                                                                           \
        if (CORSTATUS injected = ::corapi::lib::Injected(op))                                      \
            return injected;                                                                       \
    } while (0)

} // namespace corapi::lib
