// The library's operations by name, for failure injection and for the texts
// of injected failures.
#pragma once

#include <cstddef>
#include <string>

namespace corapi {

enum Operation : int {
    kCorManOpen = 1,
    kCorManGetLocalServer,
    kCorManGetServerByName,
    kCorManReleaseServer,
    kCorManGetStatusText,
    kCorCamNew,
    kCorCamLoad,
    kCorCamFree,
    kCorVicNew,
    kCorVicLoad,
    kCorVicSetPrm,
    kCorVicFree,
    kCorAcqGetHandle,
    kCorAcqGetPrms,
    kCorAcqSetPrms,
    kCorAcqGetPrm,
    kCorAcqRelease,
    kCorBufferNew,
    kCorBufferGetPrm,
    kCorBufferFree,
    kCorXferNew,
    kCorXferAppend,
    kCorXferRegisterCallback,
    kCorXferUnregisterCallback,
    kCorXferConnect,
    kCorXferStart,
    kCorXferStop,
    kCorXferWait,
    kCorXferAbort,
    kCorXferDisconnect,
    kCorXferFree,
    kOperationCount // one past the last
};

// "CorXferWait" for kCorXferWait; nullptr outside the table.
const char *OperationName(int operation);
// 0 when the name is no operation (exact, case-sensitive match).
int OperationByName(const std::string &name);

} // namespace corapi
