/*
 * Translates between operation numbers and their names through one table indexed by the number.
 * Number 0 stands for no operation in both directions.
 */
#include "platform/corapi/operations.h"

namespace corapi {

namespace {
// The order must follow the Operation enum, since the number is the index; a name out of place
// would make failures hit, and texts name, the wrong operation.
const char *const kNames[kOperationCount] = {
    nullptr,
    "CorManOpen",
    "CorManGetLocalServer",
    "CorManGetServerByName",
    "CorManReleaseServer",
    "CorManGetStatusText",
    "CorCamNew",
    "CorCamLoad",
    "CorCamFree",
    "CorVicNew",
    "CorVicLoad",
    "CorVicSetPrm",
    "CorVicFree",
    "CorAcqGetHandle",
    "CorAcqGetPrms",
    "CorAcqSetPrms",
    "CorAcqGetPrm",
    "CorAcqRelease",
    "CorBufferNew",
    "CorBufferGetPrm",
    "CorBufferFree",
    "CorXferNew",
    "CorXferAppend",
    "CorXferRegisterCallback",
    "CorXferUnregisterCallback",
    "CorXferConnect",
    "CorXferStart",
    "CorXferStop",
    "CorXferWait",
    "CorXferAbort",
    "CorXferDisconnect",
    "CorXferFree",
};
} // namespace

const char *OperationName(int operation)
{
    if (operation <= 0 || operation >= kOperationCount)
        return nullptr;
    return kNames[operation];
}

int OperationByName(const std::string &name)
{
    // Starts at 1 because slot 0 is null and cannot be compared with a string.
    for (int i = 1; i < kOperationCount; ++i)
        if (name == kNames[i])
            return i;
    return 0;
}

} // namespace corapi
