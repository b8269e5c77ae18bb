// The manager and its servers: the host server and one board,
// "X64-CL_Express_1", and the status texts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/corapi/object_table.h"
#include "platform/corapi/operations.h"

using namespace corapi;
using namespace corapi::lib;

namespace {
constexpr const char *kBoardName = "X64-CL_Express_1";
} // namespace

CORSTATUS CORAPI_CALL CorManOpen(void)
{
    {
        // Opening the library reads the failure list afresh, so that a test
        // can change it between set-ups in one process.
        std::lock_guard<std::mutex> lock(table);
        // Called under the lock because it replaces the rules and the loaded flag that Injected
        // reads.
        LoadInjector();
    }
    // Comes after the block above has let go of the table: Injected locks the same non-recursive
    // mutex. Coming after the reload, it already applies the fresh list to this very call.
    INJECT(kCorManOpen);
    return 0;
}

CORSERVER CORAPI_CALL CorManGetLocalServer(void)
{
    // INJECT would return a status where the caller expects a handle, so an injected failure
    // becomes 0, a value NewHandle never gives out.
    if (Injected(kCorManGetLocalServer))
        return 0;
    std::lock_guard<std::mutex> lock(table);
    return NewHandle(Kind::HostServer, nullptr);
}

CORSTATUS CORAPI_CALL CorManGetServerByName(const char *name, CORSERVER *server)
{
    INJECT(kCorManGetServerByName);
    if (name == nullptr || server == nullptr)
        return MakeStatus(kModuleManager, kNullArgument);
    if (std::strcmp(name, kBoardName) != 0)
        return MakeStatus(kModuleManager, kUnknownServer);
    // Every successful call makes a new handle, so two lookups of the board give two handles, each
    // released on its own.
    std::lock_guard<std::mutex> lock(table);
    *server = NewHandle(Kind::BoardServer, nullptr);
    return 0;
}

CORSTATUS CORAPI_CALL CorManReleaseServer(CORSERVER server)
{
    INJECT(kCorManReleaseServer);
    std::lock_guard<std::mutex> lock(table);
    // A handle of another family, or one already released, is refused here, so EraseObject only
    // ever sees a live server.
    if (!IsKind(server, Kind::HostServer) && !IsKind(server, Kind::BoardServer))
        return MakeStatus(kModuleManager, kInvalidHandle);
    EraseObject(server);
    return 0;
}

CORSTATUS CORAPI_CALL CorManGetStatusText(CORSTATUS status, char *text, uint32_t textSize,
                                          char *infoText, uint32_t infoSize)
{
    INJECT(kCorManGetStatusText);
    if (text == nullptr || textSize == 0)
        return MakeStatus(kModuleManager, kNullArgument);
    std::string description;
    if (status == 0)
        description = "No error";
    else if (!DescribeStatus(status, &description))
        return MakeStatus(kModuleManager, kInvalidValue);
    // The zero size refused above keeps textSize - 1 from wrapping. With textSize 6, "No error" is
    // cut to "No er" and its terminator.
    size_t n = std::min<size_t>(description.size(), textSize - 1);
    std::memcpy(text, description.data(), n);
    text[n] = '\0';
    if (infoText != nullptr && infoSize > 0) {
        char info[64];
        std::snprintf(info, sizeof info, "module 0x%X, code 0x%X, info 0x%X", StatusModule(status),
                      StatusCode(status), StatusInfo(status));
        // strncpy writes no terminator when it cuts, hence the next line; an infoSize of 1 gives
        // an empty string.
        std::strncpy(infoText, info, infoSize - 1);
        infoText[infoSize - 1] = '\0';
    }
    return 0;
}
