/*
 * Library calls pass through Record, which logs them and looks up their scripted status; apart
 * from CorManGetLocalServer, a call changes the simulated objects only when that status is 0.
 * Handles, buffers and transfers live in one State behind one mutex. A test scripts failures
 * first, runs its code, then reads the log or drives a callback with FireEndOfFrame. That callback
 * is found through the registrations that CorXferNew and CorXferAppend create and
 * CorXferRegisterCallback fills in.
 */
#include "fakes/fake_corapi.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace fake_corapi {
namespace {

// One buffer's place in a transfer. The callback stays null until CorXferRegisterCallback runs
// while this is the last entry.
struct Registration {
    CORBUFFER buffer;
    PCORCALLBACK callback = nullptr;
    void *context = nullptr;
};

// Stays in the map after CorBufferFree with info.freed set, so Buffers and Pixels still answer for
// a freed buffer until Reset.
struct Buffer {
    BufferInfo info;
    std::vector<uint8_t> pixels;
    bool nullAddress = false;
};

struct State {
    // Recursive because locked functions call each other: CorBufferFree locks, then FreeObject and
    // Record lock again on the same thread, which would deadlock a plain mutex.
    std::recursive_mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, int> counts;
    std::map<std::string, std::map<int, CORSTATUS>> failures; // occurrence 0 = every call
    std::map<uint32_t, uint32_t> acqPrms;
    std::string statusText = "scripted failure";
    bool statusTextFails = false;
    // Reset leaves this counter running, so a stale handle kept across a Reset does not match a
    // newly issued one.
    CORHANDLE nextHandle = 0x100;
    std::set<CORHANDLE> live;
    std::map<CORBUFFER, Buffer> buffers;
    std::map<CORXFER, std::vector<Registration>> transfers;
};

State &S()
{
    static State state;
    return state;
}

// Records the call and returns its scripted status.
CORSTATUS Record(const char *name, std::vector<uint64_t> args, std::string text = {})
{
    State &s = S();
    std::lock_guard lock(s.mutex);
    s.calls.push_back({name, std::move(args), std::move(text)});
    // Failed calls are counted too, so occurrences number the attempts: after a failed first call,
    // the retry is occurrence 2.
    int occurrence = ++s.counts[name];
    auto it = s.failures.find(name);
    if (it == s.failures.end())
        return 0;
    // An exact occurrence wins over the entry for 0. Scripting status 0 for occurrence 2 beside a
    // failure for 0 lets just the second call succeed.
    if (auto hit = it->second.find(occurrence); hit != it->second.end())
        return hit->second;
    if (auto every = it->second.find(0); every != it->second.end())
        return every->second;
    return 0;
}

// Takes no lock of its own; the caller must hold the mutex.
CORHANDLE NewHandle()
{
    State &s = S();
    CORHANDLE h = s.nextHandle++;
    s.live.insert(h);
    return h;
}

CORSTATUS NewObject(const char *name, std::vector<uint64_t> args, CORHANDLE *out)
{
    // Held over both steps so that no other thread's call comes between the record and its handle.
    // On failure *out is unchanged and no handle becomes live.
    std::lock_guard lock(S().mutex);
    CORSTATUS status = Record(name, std::move(args));
    if (status == 0 && out != nullptr)
        *out = NewHandle();
    return status;
}

CORSTATUS FreeObject(const char *name, CORHANDLE handle)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status = Record(name, {handle});
    // A failed free leaves the handle live, so LiveHandles still counts it. Erasing an unknown
    // handle does nothing, so a repeated free also returns 0 unless scripted otherwise.
    if (status == 0)
        S().live.erase(handle);
    return status;
}

// Answers for parameters without a SetAcqPrm value: a 640 by 480 image of 8 bits, and 0 for the
// rest.
uint32_t DefaultAcqPrm(uint32_t prm)
{
    switch (prm) {
    case CORACQ_PRM_SCALE_HORZ:
        return 640;
    case CORACQ_PRM_SCALE_VERT:
        return 480;
    case CORACQ_PRM_PIXEL_DEPTH:
        return 8;
    default:
        return 0;
    }
}

} // namespace

// Destroys the pixel memory as well, so addresses obtained from Pixels or CorBufferGetPrm must not
// be used afterwards.
void Reset()
{
    State &s = S();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.counts.clear();
    s.failures.clear();
    s.acqPrms.clear();
    s.statusText = "scripted failure";
    s.statusTextFails = false;
    s.live.clear();
    s.buffers.clear();
    s.transfers.clear();
}

void Fail(const std::string &operation, CORSTATUS status, int occurrence)
{
    std::lock_guard lock(S().mutex);
    // Scripting the same operation and occurrence again replaces the status; different occurrences
    // stand side by side.
    S().failures[operation][occurrence] = status;
}

void SetAcqPrm(uint32_t prm, uint32_t value)
{
    std::lock_guard lock(S().mutex);
    S().acqPrms[prm] = value;
}

void SetStatusText(const std::string &text, bool fails)
{
    std::lock_guard lock(S().mutex);
    S().statusText = text;
    S().statusTextFails = fails;
}

void SetNullAddress(CORBUFFER buffer, bool null)
{
    std::lock_guard lock(S().mutex);
    // An unknown handle is ignored, so the buffer must already have been created.
    auto it = S().buffers.find(buffer);
    if (it != S().buffers.end())
        it->second.nullAddress = null;
}

std::vector<Call> Calls()
{
    std::lock_guard lock(S().mutex);
    return S().calls;
}

std::vector<std::string> Names()
{
    std::lock_guard lock(S().mutex);
    std::vector<std::string> names;
    for (const Call &c : S().calls)
        names.push_back(c.name);
    return names;
}

int Count(const std::string &operation)
{
    std::lock_guard lock(S().mutex);
    auto it = S().counts.find(operation);
    return it == S().counts.end() ? 0 : it->second;
}

Call Nth(const std::string &operation, int occurrence)
{
    std::lock_guard lock(S().mutex);
    // The name is tested first so that only matching calls lower occurrence: starting from 2, the
    // first match leaves 1, the second reaches 0 and is returned. A start value of 0 finds
    // nothing.
    for (const Call &c : S().calls)
        if (c.name == operation && --occurrence == 0)
            return c;
    return {};
}

std::vector<BufferInfo> Buffers()
{
    std::lock_guard lock(S().mutex);
    std::vector<BufferInfo> out;
    // Map order is handle order, which is also creation order because handles are issued in rising
    // sequence.
    for (auto &[handle, b] : S().buffers)
        out.push_back(b.info);
    return out;
}

void *Pixels(CORBUFFER buffer)
{
    std::lock_guard lock(S().mutex);
    auto it = S().buffers.find(buffer);
    return it == S().buffers.end() ? nullptr : it->second.pixels.data();
}

int LiveHandles()
{
    std::lock_guard lock(S().mutex);
    return static_cast<int>(S().live.size());
}

bool FireEndOfFrame(int bufferIndex, uint32_t eventValue)
{
    PCORCALLBACK callback = nullptr;
    void *context = nullptr;
    {
        std::lock_guard lock(S().mutex);
        if (S().transfers.empty())
            return false;
        // The map's first entry has the lowest handle, so with several transfers the oldest one
        // not yet freed is fired.
        auto &regs = S().transfers.begin()->second;
        if (bufferIndex < 0 || bufferIndex >= static_cast<int>(regs.size()))
            return false;
        // Both values are copied while locked, so the call below needs nothing from the
        // registration, which may change or vanish meanwhile.
        callback = regs[bufferIndex].callback;
        context = regs[bufferIndex].context;
    }
    // Called outside the lock, as the real library calls from its own thread.
    if (callback == nullptr)
        return false;
    callback(context, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, eventValue);
    return true;
}

} // namespace fake_corapi

using namespace fake_corapi;

extern "C" {

CORSTATUS CORAPI_CALL CorManOpen(void)
{
    return Record("CorManOpen", {});
}

CORSERVER CORAPI_CALL CorManGetLocalServer(void)
{
    std::lock_guard lock(S().mutex);
    // The status is dropped because this function returns a handle: a failure scripted for this
    // name does not alter the result.
    Record("CorManGetLocalServer", {});
    return NewHandle();
}

CORSTATUS CORAPI_CALL CorManGetServerByName(const char *name, CORSERVER *server)
{
    std::lock_guard lock(S().mutex);
    // A null name is recorded as empty text; after a failure *server keeps its old value.
    CORSTATUS status = Record("CorManGetServerByName", {}, name ? name : "");
    if (status == 0)
        *server = NewHandle();
    return status;
}

CORSTATUS CORAPI_CALL CorManReleaseServer(CORSERVER server)
{
    return FreeObject("CorManReleaseServer", server);
}

CORSTATUS CORAPI_CALL CorManGetStatusText(CORSTATUS status, char *text, uint32_t textSize,
                                          char *infoText, uint32_t infoSize)
{
    std::lock_guard lock(S().mutex);
    // infoText is recorded as an address and not written to, so a test can see what was passed.
    CORSTATUS result = Record("CorManGetStatusText",
                              {status, textSize, reinterpret_cast<uintptr_t>(infoText), infoSize});
    // A status scripted with Fail takes precedence over the 1 that stands for SetStatusText's
    // fails flag.
    if (result != 0 || S().statusTextFails)
        return result != 0 ? result : 1;
    if (text != nullptr && textSize > 0) {
        // Truncates to fit: a textSize of 5 turns "scripted failure" into "scri" plus the
        // terminator.
        std::strncpy(text, S().statusText.c_str(), textSize - 1);
        text[textSize - 1] = '\0';
    }
    return 0;
}

CORSTATUS CORAPI_CALL CorCamNew(CORSERVER server, CORCAM *cam)
{
    return NewObject("CorCamNew", {server}, cam);
}

CORSTATUS CORAPI_CALL CorCamLoad(CORCAM cam, const char *path)
{
    return Record("CorCamLoad", {cam}, path ? path : "");
}

CORSTATUS CORAPI_CALL CorCamFree(CORCAM cam)
{
    return FreeObject("CorCamFree", cam);
}

CORSTATUS CORAPI_CALL CorVicNew(CORSERVER server, CORVIC *vic)
{
    return NewObject("CorVicNew", {server}, vic);
}

CORSTATUS CORAPI_CALL CorVicLoad(CORVIC vic, const char *path)
{
    return Record("CorVicLoad", {vic}, path ? path : "");
}

CORSTATUS CORAPI_CALL CorVicSetPrm(CORVIC vic, uint32_t prm, uint32_t value)
{
    return Record("CorVicSetPrm", {vic, prm, value});
}

CORSTATUS CORAPI_CALL CorVicFree(CORVIC vic)
{
    return FreeObject("CorVicFree", vic);
}

CORSTATUS CORAPI_CALL CorAcqGetHandle(CORSERVER board, uint32_t index, CORACQ *acq)
{
    // Although obtained by a Get call, this handle counts as live until CorAcqRelease.
    return NewObject("CorAcqGetHandle", {board, index}, acq);
}

CORSTATUS CORAPI_CALL CorAcqGetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t reset)
{
    return Record("CorAcqGetPrms", {acq, vic, cam, reset});
}

CORSTATUS CORAPI_CALL CorAcqSetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t reset)
{
    return Record("CorAcqSetPrms", {acq, vic, cam, reset});
}

CORSTATUS CORAPI_CALL CorAcqGetPrm(CORACQ acq, uint32_t prm, void *value)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status = Record("CorAcqGetPrm", {acq, prm});
    if (status == 0) {
        // A SetAcqPrm value wins even when it is 0. The caller's memory must hold a uint32_t, and
        // it is left alone on failure.
        auto it = S().acqPrms.find(prm);
        uint32_t v = it == S().acqPrms.end() ? DefaultAcqPrm(prm) : it->second;
        std::memcpy(value, &v, sizeof v);
    }
    return status;
}

CORSTATUS CORAPI_CALL CorAcqRelease(CORACQ acq)
{
    return FreeObject("CorAcqRelease", acq);
}

CORSTATUS CORAPI_CALL CorBufferNew(CORSERVER server, uint32_t width, uint32_t height,
                                   uint32_t format, uint32_t type, CORBUFFER *buffer)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status = Record("CorBufferNew", {server, width, height, format, type});
    if (status != 0)
        return status;
    CORBUFFER h = NewHandle();
    // CORDATA_FORMAT_MONO16 takes two bytes per sample and other formats take one, so 640 by 480
    // needs 614400 or 307200 bytes.
    size_t sampleSize = format == CORDATA_FORMAT_MONO16 ? 2 : 1;
    Buffer b;
    b.info = {h, width, height, format, false};
    b.pixels.assign(size_t{width} * height * sampleSize, 0);
    S().buffers[h] = std::move(b);
    *buffer = h;
    return 0;
}

CORSTATUS CORAPI_CALL CorBufferGetPrm(CORBUFFER buffer, uint32_t prm, void *value)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status = Record("CorBufferGetPrm", {buffer, prm});
    if (status != 0)
        return status;
    // For other parameters the call is only recorded and returns 0, with value untouched.
    if (prm == CORBUFFER_PRM_ADDRESS) {
        auto it = S().buffers.find(buffer);
        void *address = nullptr;
        // A freed, unknown or null-scripted buffer yields a null address with status 0, so the
        // status alone does not tell whether the address is usable.
        if (it != S().buffers.end() && !it->second.info.freed && !it->second.nullAddress)
            address = it->second.pixels.data();
        std::memcpy(value, &address, sizeof address);
    }
    return 0;
}

CORSTATUS CORAPI_CALL CorBufferFree(CORBUFFER buffer)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status = FreeObject("CorBufferFree", buffer);
    if (status == 0) {
        auto it = S().buffers.find(buffer);
        if (it != S().buffers.end())
            it->second.info.freed = true;
    }
    return status;
}

CORSTATUS CORAPI_CALL CorXferNew(CORSERVER board, CORACQ acq, CORBUFFER buffer, void *reserved,
                                 CORXFER *xfer)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status =
        Record("CorXferNew", {board, acq, buffer, reinterpret_cast<uintptr_t>(reserved)});
    if (status != 0)
        return status;
    *xfer = NewHandle();
    // The first buffer gets index 0 for FireEndOfFrame; each CorXferAppend adds the next index.
    S().transfers[*xfer] = {Registration{buffer}};
    return 0;
}

CORSTATUS CORAPI_CALL CorXferAppend(CORXFER xfer, CORACQ acq, CORBUFFER buffer, void *reserved)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status =
        Record("CorXferAppend", {xfer, acq, buffer, reinterpret_cast<uintptr_t>(reserved)});
    if (status == 0)
        S().transfers[xfer].push_back(Registration{buffer});
    return status;
}

CORSTATUS CORAPI_CALL CorXferRegisterCallback(CORXFER xfer, uint32_t eventType,
                                              PCORCALLBACK callback, void *context)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status =
        Record("CorXferRegisterCallback", {xfer, eventType, reinterpret_cast<uintptr_t>(callback),
                                           reinterpret_cast<uintptr_t>(context)});
    auto it = S().transfers.find(xfer);
    // Attaches to the buffer that joined last, so a registration has to follow the CorXferNew or
    // CorXferAppend of its own buffer. A second one before the next append replaces the first. The
    // event type is recorded but does not affect what FireEndOfFrame passes.
    if (status == 0 && it != S().transfers.end() && !it->second.empty()) {
        it->second.back().callback = callback;
        it->second.back().context = context;
    }
    return status;
}

CORSTATUS CORAPI_CALL CorXferUnregisterCallback(CORXFER xfer, PCORCALLBACK callback)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status =
        Record("CorXferUnregisterCallback", {xfer, reinterpret_cast<uintptr_t>(callback)});
    // Clears the whole transfer whichever callback is named. The entries stay, so indexes do not
    // shift, but FireEndOfFrame returns false for them.
    if (status == 0)
        for (Registration &r : S().transfers[xfer])
            r.callback = nullptr;
    return status;
}

CORSTATUS CORAPI_CALL CorXferConnect(CORXFER xfer)
{
    // Like start, stop, wait, abort and disconnect below, this keeps no transfer state: their
    // order shows only in the call log, and waiting returns at once.
    return Record("CorXferConnect", {xfer});
}

CORSTATUS CORAPI_CALL CorXferStart(CORXFER xfer, uint32_t count)
{
    return Record("CorXferStart", {xfer, count});
}

CORSTATUS CORAPI_CALL CorXferStop(CORXFER xfer)
{
    return Record("CorXferStop", {xfer});
}

CORSTATUS CORAPI_CALL CorXferWait(CORXFER xfer, uint32_t timeoutMs)
{
    return Record("CorXferWait", {xfer, timeoutMs});
}

CORSTATUS CORAPI_CALL CorXferAbort(CORXFER xfer)
{
    return Record("CorXferAbort", {xfer});
}

CORSTATUS CORAPI_CALL CorXferDisconnect(CORXFER xfer)
{
    return Record("CorXferDisconnect", {xfer});
}

CORSTATUS CORAPI_CALL CorXferFree(CORXFER xfer)
{
    std::lock_guard lock(S().mutex);
    CORSTATUS status = FreeObject("CorXferFree", xfer);
    // After a failed free the transfer remains, and its callbacks can still be fired.
    if (status == 0)
        S().transfers.erase(xfer);
    return status;
}

} // extern "C"
