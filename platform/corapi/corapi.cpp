// The stand-in frame-grabber library: a host server, one board
// ("X64-CL_Express_1") with one acquisition, camera and VIC objects read from
// our camera files, host buffers, and transfers fed by the virtual camera's
// frame link.
//
// Every object lives in one table under one mutex. A connected transfer has
// a receiver thread of its own: it reads the link, reassembles frames and,
// while the transfer runs, fits each frame into the next buffer in turn and
// calls the callbacks registered for that buffer. Callbacks run under a
// separate (recursive) delivery lock and never under the table's mutex, so a
// callback may call back into the library; abort, disconnect and
// unregistering take the delivery lock, so no callback runs after they
// return.
#include "platform/corapi/corapi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/corapi/camera_file.h"
#include "platform/corapi/fail_injection.h"
#include "platform/corapi/frame_fit.h"
#include "platform/corapi/frame_wire.h"
#include "platform/corapi/link_decoder.h"
#include "platform/corapi/link_socket.h"
#include "platform/corapi/operations.h"
#include "platform/corapi/status_codes.h"

using namespace corapi;

namespace {

constexpr const char *kBoardName = "X64-CL_Express_1";
constexpr int kConnectTimeoutMs = 1000;
constexpr int kReceivePollMs = 50;
constexpr int kReconnectPauseMs = 200;
constexpr size_t kMinReceiveBytes = 64 * 1024;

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
const Settings kPowerOnSettings{true, 640, 480, 8, CORDATA_FORMAT_MONO8};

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
struct Registration {
    PCORCALLBACK callback;
    void *context;
    size_t bufferIndex;
};

struct Xfer {
    CORACQ acq = 0;
    std::vector<CORBUFFER> buffers;
    std::vector<Registration> registrations;

    // Guarded by the table mutex.
    bool connected = false;
    bool started = false; // CorXferStart was called since the connect
    bool active = false;  // running: frames go into the buffers
    bool stopRequested = false;
    uint32_t framesLeft = 0; // with a frame count; CORXFER_CONTINUOUS: no end
    size_t nextBuffer = 0;
    uint32_t acqDepth = 8;
    // Counts CorXferStart calls; only a frame that began after the latest
    // start is delivered (0: before any start).
    uint64_t starts = 0;
    LinkEndpoint endpoint;
    int receiveBytes = 0; // the link socket's receive buffer

    std::atomic<bool> shutdown{false};
    std::thread receiver;
    std::condition_variable ended; // signalled whenever active turns false
    std::condition_variable wake;  // wakes the receiver's reconnect pause
};

struct Object {
    Kind kind;
    std::shared_ptr<void> data;
};

// Never destroyed: a receiver thread of a transfer that was not freed may
// still run while the process ends.
std::mutex &table = *new std::mutex;
std::recursive_mutex &delivery = *new std::recursive_mutex;
std::map<CORHANDLE, Object> &objects = *new std::map<CORHANDLE, Object>;
uint32_t serial = 0;
FailInjector injector;
bool injectorLoaded = false;

// Called with the table locked.
CORHANDLE NewHandle(Kind kind, std::shared_ptr<void> data)
{
    CORHANDLE handle;
    do {
        serial = (serial + 1) & 0xFFFFF;
        handle = (static_cast<uint32_t>(kind) << 24) | serial;
    } while (serial == 0 || objects.count(handle));
    objects[handle] = Object{kind, std::move(data)};
    return handle;
}

template <typename T> std::shared_ptr<T> Find(CORHANDLE handle, Kind kind)
{
    auto it = objects.find(handle);
    if (it == objects.end() || it->second.kind != kind)
        return nullptr;
    return std::static_pointer_cast<T>(it->second.data);
}

bool IsKind(CORHANDLE handle, Kind kind)
{
    auto it = objects.find(handle);
    return it != objects.end() && it->second.kind == kind;
}

// Reads TAPCAL_CORAPI_FAIL; called with the table locked.
void LoadInjector()
{
    std::vector<std::string> errors;
    injector.SetRules(ParseFailList(ReadEnvironment("TAPCAL_CORAPI_FAIL"), &errors));
    for (const std::string &e : errors)
        Diagnostic("TAPCAL_CORAPI_FAIL: " + e + " (ignored)");
    injectorLoaded = true;
}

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

// The injected failure of this call of operation, or 0. Takes the table lock.
CORSTATUS Injected(int operation)
{
    std::lock_guard<std::mutex> lock(table);
    if (!injectorLoaded)
        LoadInjector();
    if (!injector.ShouldFail(operation))
        return 0;
    return MakeStatus(ModuleOf(operation), kInjected, static_cast<uint32_t>(operation));
}

uint32_t FormatFromSettings(const Settings &s)
{
    if (s.outputFormat != 0)
        return s.outputFormat;
    return s.depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
}

// ---- the transfer's receiver ----------------------------------------------

// began: the start in force when the frame's first bytes were read.
void DeliverFrame(const std::shared_ptr<Xfer> &xfer, const FrameHeader &header,
                  const uint8_t *pixels, uint64_t began)
{
    std::lock_guard<std::recursive_mutex> deliver(delivery);
    std::unique_lock<std::mutex> lock(table);
    if (!xfer->active || began != xfer->starts || xfer->buffers.empty())
        return;
    size_t index = xfer->nextBuffer;
    xfer->nextBuffer = (index + 1) % xfer->buffers.size();
    auto buffer = Find<Buffer>(xfer->buffers[index], Kind::Buffer);
    if (!buffer)
        return;
    std::vector<Registration> calls;
    for (const Registration &r : xfer->registrations)
        if (r.bufferIndex == index)
            calls.push_back(r);
    uint32_t depth = buffer->format == CORDATA_FORMAT_MONO8 ? 8 : xfer->acqDepth;
    lock.unlock();

    // The buffer cannot go away meanwhile: it belongs to this transfer, and
    // the transfer is not freed before its receiver has ended.
    FitFrame({pixels, header.width, header.height, header.depth},
             {buffer->memory.get(), buffer->width, buffer->height,
              buffer->format == CORDATA_FORMAT_MONO8 ? 1u : 2u, depth});

    for (const Registration &r : calls)
        r.callback(r.context, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, header.sequence);

    lock.lock();
    if (xfer->framesLeft != CORXFER_CONTINUOUS && xfer->framesLeft > 0)
        --xfer->framesLeft;
    if (xfer->stopRequested || xfer->framesLeft == 0) {
        xfer->active = false;
        xfer->ended.notify_all();
    }
}

uint64_t StartsSoFar(const Xfer &xfer)
{
    std::lock_guard<std::mutex> lock(table);
    return xfer.starts;
}

// A grabber never delivers a frame the camera sent before the transfer
// started. After each start the receiver first reads whatever the link
// already holds without delivering it, and a frame counts from the start in
// force when its first bytes were read; the frame under way at the start is
// dropped with the rest.
void Receive(std::shared_ptr<Xfer> xfer, LinkSocket socket)
{
    FrameDecoder decoder;
    std::vector<uint8_t> chunk(256 * 1024);
    uint64_t drainedFor = 0; // the start whose earlier bytes were dropped
    uint64_t chunkStart = 0; // the start the bytes being fed belong to
    uint64_t frameStart = 0; // the start the frame under way belongs to
    auto onFrame = [&](const FrameHeader &header, const uint8_t *pixels) {
        DeliverFrame(xfer, header, pixels, frameStart);
        frameStart = chunkStart; // the next frame begins in this chunk at the earliest
    };
    while (!xfer->shutdown.load()) {
        if (socket == kNoSocket) {
            // The link went away: try again now and then, so that frames come
            // back when the camera does.
            {
                std::unique_lock<std::mutex> lock(table);
                xfer->wake.wait_for(lock, std::chrono::milliseconds(kReconnectPauseMs),
                                    [&] { return xfer->shutdown.load(); });
            }
            if (xfer->shutdown.load())
                break;
            socket = LinkConnect(xfer->endpoint, kReconnectPauseMs, xfer->receiveBytes);
            decoder.Reset();
            continue;
        }
        // Read before the receive: bytes read during a start count as
        // before it.
        uint64_t starts = StartsSoFar(*xfer);
        bool draining = starts != drainedFor;
        chunkStart = draining ? 0 : starts;
        int n = LinkReceive(socket, chunk.data(), chunk.size(), draining ? 0 : kReceivePollMs);
        if (n == 0) {
            if (draining)
                drainedFor = starts;
            continue;
        }
        if (n > 0 && !decoder.InFrame())
            frameStart = chunkStart;
        if (n < 0 || !decoder.Feed(chunk.data(), static_cast<size_t>(n), onFrame)) {
            if (n > 0)
                Diagnostic("frame link: " + decoder.Error() + "; reconnecting");
            LinkClose(socket);
            socket = kNoSocket;
        }
    }
    LinkClose(socket);
}

// Ends a running transfer at once; call with the delivery lock and the table
// lock held.
void EndNow(Xfer &xfer)
{
    xfer.active = false;
    xfer.stopRequested = false;
    xfer.ended.notify_all();
}

// Stops the receiver and drops the link; the transfer's state stays. Takes
// both locks itself: the caller holds neither.
CORSTATUS DisconnectTransfer(CORXFER handle)
{
    std::shared_ptr<Xfer> xfer;
    std::thread receiver;
    {
        std::lock_guard<std::recursive_mutex> deliver(delivery);
        std::lock_guard<std::mutex> lock(table);
        xfer = Find<Xfer>(handle, Kind::Xfer);
        if (!xfer)
            return MakeStatus(kModuleXfer, kInvalidHandle);
        if (!xfer->connected) // nothing to undo: not an error
            return 0;
        // Disconnecting a running transfer aborts it rather than leaving
        // a thread writing into buffers that are about to be freed.
        EndNow(*xfer);
        xfer->connected = false;
        xfer->started = false;
        xfer->shutdown = true;
        xfer->wake.notify_all();
        receiver = std::move(xfer->receiver);
    }
    // The receiver may be waiting for the delivery lock: join without it.
    if (receiver.joinable())
        receiver.join();
    return 0;
}

CORSTATUS LoadFile(CORHANDLE handle, Kind kind, const char *path)
{
    if (path == nullptr)
        return MakeStatus(kind == Kind::Cam ? kModuleCamera : kModuleVic, kNullArgument);
    Module module = kind == Kind::Cam ? kModuleCamera : kModuleVic;
    {
        std::lock_guard<std::mutex> lock(table);
        if (!IsKind(handle, kind))
            return MakeStatus(module, kInvalidHandle);
    }
    CameraFile file;
    int line = 0;
    std::string error;
    LoadResult result = LoadCameraFile(path, &file, &line, &error);
    if (result == LoadResult::NotFound)
        return MakeStatus(module, kFileNotFound);
    if (result == LoadResult::Malformed) {
        Diagnostic(std::string(path) + (line ? ":" + std::to_string(line) : "") + ": " + error);
        return MakeStatus(module, kFileMalformed, static_cast<uint32_t>(line));
    }
    CameraFileKind wanted = kind == Kind::Cam ? CameraFileKind::Camera : CameraFileKind::Vic;
    if (file.kind != wanted)
        return MakeStatus(module, kWrongFileKind);

    Settings s{true, file.width, file.height, file.depth, file.outputFormat};
    std::lock_guard<std::mutex> lock(table);
    if (kind == Kind::Cam) {
        auto cam = Find<Cam>(handle, Kind::Cam);
        if (!cam)
            return MakeStatus(module, kInvalidHandle);
        cam->settings = s;
    } else {
        auto vic = Find<Vic>(handle, Kind::Vic);
        if (!vic)
            return MakeStatus(module, kInvalidHandle);
        vic->settings = s;
    }
    return 0;
}

CORSTATUS FreeSimple(CORHANDLE handle, Kind kind, Module module)
{
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(handle, kind))
        return MakeStatus(module, kInvalidHandle);
    objects.erase(handle);
    return 0;
}

// The link socket holds about one frame of the acquisition's geometry
// beyond the one being read: when the receiver lags, the camera drops
// frames rather than the link keeping old ones to deliver as new. Half a
// frame is asked for: Linux, and Wine over it, double the figure for their
// own bookkeeping, and most of the doubled space holds data.
int ReceiveBufferBytes(const std::shared_ptr<Xfer> &xfer)
{
    std::lock_guard<std::mutex> lock(table);
    auto acq = Find<Acq>(xfer->acq, Kind::Acq);
    const Settings &s = acq ? acq->settings : kPowerOnSettings;
    size_t frame = kFrameHeaderBytes + FramePayloadBytes(s.width, s.height, s.depth);
    return static_cast<int>(std::max(frame / 2, kMinReceiveBytes));
}

#define INJECT(op)                                                                                 \
    do {                                                                                           \
        if (CORSTATUS injected = Injected(op))                                                     \
            return injected;                                                                       \
    } while (0)

} // namespace

// ---- manager and servers ----------------------------------------------------

CORSTATUS CORAPI_CALL CorManOpen(void)
{
    {
        // Opening the library reads the failure list afresh, so that a test
        // can change it between set-ups in one process.
        std::lock_guard<std::mutex> lock(table);
        LoadInjector();
    }
    INJECT(kCorManOpen);
    return 0;
}

CORSERVER CORAPI_CALL CorManGetLocalServer(void)
{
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
    std::lock_guard<std::mutex> lock(table);
    *server = NewHandle(Kind::BoardServer, nullptr);
    return 0;
}

CORSTATUS CORAPI_CALL CorManReleaseServer(CORSERVER server)
{
    INJECT(kCorManReleaseServer);
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(server, Kind::HostServer) && !IsKind(server, Kind::BoardServer))
        return MakeStatus(kModuleManager, kInvalidHandle);
    objects.erase(server);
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
    size_t n = std::min<size_t>(description.size(), textSize - 1);
    std::memcpy(text, description.data(), n);
    text[n] = '\0';
    if (infoText != nullptr && infoSize > 0) {
        char info[64];
        std::snprintf(info, sizeof info, "module 0x%X, code 0x%X, info 0x%X", StatusModule(status),
                      StatusCode(status), StatusInfo(status));
        std::strncpy(infoText, info, infoSize - 1);
        infoText[infoSize - 1] = '\0';
    }
    return 0;
}

// ---- camera and VIC objects -------------------------------------------------

CORSTATUS CORAPI_CALL CorCamNew(CORSERVER server, CORCAM *cam)
{
    INJECT(kCorCamNew);
    if (cam == nullptr)
        return MakeStatus(kModuleCamera, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(server, Kind::HostServer))
        return MakeStatus(kModuleCamera, kInvalidHandle);
    *cam = NewHandle(Kind::Cam, std::make_shared<Cam>());
    return 0;
}

CORSTATUS CORAPI_CALL CorCamLoad(CORCAM cam, const char *path)
{
    INJECT(kCorCamLoad);
    return LoadFile(cam, Kind::Cam, path);
}

CORSTATUS CORAPI_CALL CorCamFree(CORCAM cam)
{
    INJECT(kCorCamFree);
    return FreeSimple(cam, Kind::Cam, kModuleCamera);
}

CORSTATUS CORAPI_CALL CorVicNew(CORSERVER server, CORVIC *vic)
{
    INJECT(kCorVicNew);
    if (vic == nullptr)
        return MakeStatus(kModuleVic, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(server, Kind::HostServer))
        return MakeStatus(kModuleVic, kInvalidHandle);
    *vic = NewHandle(Kind::Vic, std::make_shared<Vic>());
    return 0;
}

CORSTATUS CORAPI_CALL CorVicLoad(CORVIC vic, const char *path)
{
    INJECT(kCorVicLoad);
    return LoadFile(vic, Kind::Vic, path);
}

CORSTATUS CORAPI_CALL CorVicSetPrm(CORVIC vic, uint32_t prm, uint32_t value)
{
    INJECT(kCorVicSetPrm);
    std::lock_guard<std::mutex> lock(table);
    auto v = Find<Vic>(vic, Kind::Vic);
    if (!v)
        return MakeStatus(kModuleVic, kInvalidHandle);
    if (prm != CORVIC_PRM_OUTPUT_FORMAT)
        return MakeStatus(kModuleVic, kInvalidParameter);
    if (value != CORDATA_FORMAT_MONO8 && value != CORDATA_FORMAT_MONO16)
        return MakeStatus(kModuleVic, kInvalidValue);
    v->settings.outputFormat = value;
    return 0;
}

CORSTATUS CORAPI_CALL CorVicFree(CORVIC vic)
{
    INJECT(kCorVicFree);
    return FreeSimple(vic, Kind::Vic, kModuleVic);
}

// ---- acquisition ------------------------------------------------------------

CORSTATUS CORAPI_CALL CorAcqGetHandle(CORSERVER board, uint32_t index, CORACQ *acq)
{
    INJECT(kCorAcqGetHandle);
    if (acq == nullptr)
        return MakeStatus(kModuleAcq, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(board, Kind::BoardServer))
        return MakeStatus(kModuleAcq, kInvalidHandle);
    if (index != 0) // the board has one acquisition
        return MakeStatus(kModuleAcq, kInvalidValue);
    *acq = NewHandle(Kind::Acq, std::make_shared<Acq>());
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqGetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t)
{
    INJECT(kCorAcqGetPrms);
    std::lock_guard<std::mutex> lock(table);
    auto a = Find<Acq>(acq, Kind::Acq);
    auto v = Find<Vic>(vic, Kind::Vic);
    auto c = Find<Cam>(cam, Kind::Cam);
    if (!a || !v || !c)
        return MakeStatus(kModuleAcq, kInvalidHandle);
    c->settings = a->settings;
    c->settings.outputFormat = 0;
    v->settings = a->settings;
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqSetPrms(CORACQ acq, CORVIC vic, CORCAM cam, uint32_t)
{
    INJECT(kCorAcqSetPrms);
    std::lock_guard<std::mutex> lock(table);
    auto a = Find<Acq>(acq, Kind::Acq);
    auto v = Find<Vic>(vic, Kind::Vic);
    auto c = Find<Cam>(cam, Kind::Cam);
    if (!a || !v || !c)
        return MakeStatus(kModuleAcq, kInvalidHandle);
    if (!c->settings.valid || !v->settings.valid)
        return MakeStatus(kModuleAcq, kNotLoaded);
    // The board acquires a window of what the camera sends, at its depth.
    if (v->settings.depth != c->settings.depth || v->settings.width > c->settings.width ||
        v->settings.height > c->settings.height)
        return MakeStatus(kModuleAcq, kFilesDisagree);
    a->settings = v->settings;
    a->settings.outputFormat = FormatFromSettings(v->settings);
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqGetPrm(CORACQ acq, uint32_t prm, void *value)
{
    INJECT(kCorAcqGetPrm);
    if (value == nullptr)
        return MakeStatus(kModuleAcq, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    auto a = Find<Acq>(acq, Kind::Acq);
    if (!a)
        return MakeStatus(kModuleAcq, kInvalidHandle);
    uint32_t v;
    switch (prm) {
    case CORACQ_PRM_SCALE_HORZ:
        v = a->settings.width;
        break;
    case CORACQ_PRM_SCALE_VERT:
        v = a->settings.height;
        break;
    case CORACQ_PRM_PIXEL_DEPTH:
        v = a->settings.depth;
        break;
    default:
        return MakeStatus(kModuleAcq, kInvalidParameter);
    }
    std::memcpy(value, &v, sizeof v);
    return 0;
}

CORSTATUS CORAPI_CALL CorAcqRelease(CORACQ acq)
{
    INJECT(kCorAcqRelease);
    return FreeSimple(acq, Kind::Acq, kModuleAcq);
}

// ---- host buffers -----------------------------------------------------------

CORSTATUS CORAPI_CALL CorBufferNew(CORSERVER server, uint32_t width, uint32_t height,
                                   uint32_t format, uint32_t type, CORBUFFER *buffer)
{
    INJECT(kCorBufferNew);
    if (buffer == nullptr)
        return MakeStatus(kModuleBuffer, kNullArgument);
    {
        std::lock_guard<std::mutex> lock(table);
        if (!IsKind(server, Kind::HostServer))
            return MakeStatus(kModuleBuffer, kInvalidHandle);
    }
    if (format != CORDATA_FORMAT_MONO8 && format != CORDATA_FORMAT_MONO16)
        return MakeStatus(kModuleBuffer, kInvalidValue, 1);
    if (type != CORBUFFER_VAL_TYPE_CONTIGUOUS)
        return MakeStatus(kModuleBuffer, kInvalidValue, 2);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return MakeStatus(kModuleBuffer, kInvalidValue, 3);
    auto b = std::make_shared<Buffer>();
    b->width = width;
    b->height = height;
    b->format = format;
    size_t bytes = static_cast<size_t>(width) * height * (format == CORDATA_FORMAT_MONO8 ? 1 : 2);
    b->memory.reset(new (std::nothrow) uint8_t[bytes]());
    if (!b->memory)
        return MakeStatus(kModuleBuffer, kNoMemory);
    std::lock_guard<std::mutex> lock(table);
    *buffer = NewHandle(Kind::Buffer, std::move(b));
    return 0;
}

CORSTATUS CORAPI_CALL CorBufferGetPrm(CORBUFFER buffer, uint32_t prm, void *value)
{
    INJECT(kCorBufferGetPrm);
    if (value == nullptr)
        return MakeStatus(kModuleBuffer, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    auto b = Find<Buffer>(buffer, Kind::Buffer);
    if (!b)
        return MakeStatus(kModuleBuffer, kInvalidHandle);
    if (prm != CORBUFFER_PRM_ADDRESS)
        return MakeStatus(kModuleBuffer, kInvalidParameter);
    void *address = b->memory.get();
    std::memcpy(value, &address, sizeof address);
    return 0;
}

CORSTATUS CORAPI_CALL CorBufferFree(CORBUFFER buffer)
{
    INJECT(kCorBufferFree);
    std::lock_guard<std::mutex> lock(table);
    auto b = Find<Buffer>(buffer, Kind::Buffer);
    if (!b)
        return MakeStatus(kModuleBuffer, kInvalidHandle);
    // A transfer may still write into it: free the transfer first.
    if (b->owner != 0 && IsKind(b->owner, Kind::Xfer))
        return MakeStatus(kModuleBuffer, kInUse);
    objects.erase(buffer);
    return 0;
}

// ---- transfers --------------------------------------------------------------

CORSTATUS CORAPI_CALL CorXferNew(CORSERVER board, CORACQ acq, CORBUFFER buffer, void *,
                                 CORXFER *xfer)
{
    INJECT(kCorXferNew);
    if (xfer == nullptr)
        return MakeStatus(kModuleXfer, kNullArgument);
    std::lock_guard<std::mutex> lock(table);
    auto b = Find<Buffer>(buffer, Kind::Buffer);
    if (!IsKind(board, Kind::BoardServer) || !IsKind(acq, Kind::Acq) || !b)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    if (b->owner != 0 && IsKind(b->owner, Kind::Xfer))
        return MakeStatus(kModuleXfer, kInUse);
    auto x = std::make_shared<Xfer>();
    x->acq = acq;
    x->buffers.push_back(buffer);
    CORXFER handle = NewHandle(Kind::Xfer, x);
    b->owner = handle;
    *xfer = handle;
    return 0;
}

CORSTATUS CORAPI_CALL CorXferAppend(CORXFER xfer, CORACQ acq, CORBUFFER buffer, void *)
{
    INJECT(kCorXferAppend);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    auto b = Find<Buffer>(buffer, Kind::Buffer);
    if (!x || !b || !IsKind(acq, Kind::Acq))
        return MakeStatus(kModuleXfer, kInvalidHandle);
    if (acq != x->acq)
        return MakeStatus(kModuleXfer, kInvalidValue);
    if (x->connected)
        return MakeStatus(kModuleXfer, kWrongState);
    if (b->owner != 0 && IsKind(b->owner, Kind::Xfer))
        return MakeStatus(kModuleXfer, kInUse);
    b->owner = xfer;
    x->buffers.push_back(buffer);
    return 0;
}

CORSTATUS CORAPI_CALL CorXferRegisterCallback(CORXFER xfer, uint32_t eventType,
                                              PCORCALLBACK callback, void *context)
{
    INJECT(kCorXferRegisterCallback);
    if (callback == nullptr)
        return MakeStatus(kModuleXfer, kNullArgument);
    std::lock_guard<std::recursive_mutex> deliver(delivery);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    if (eventType != CORXFER_VAL_EVENT_TYPE_END_OF_FRAME)
        return MakeStatus(kModuleXfer, kInvalidValue);
    // The registration belongs to the buffer that joined the transfer last.
    x->registrations.push_back({callback, context, x->buffers.size() - 1});
    return 0;
}

CORSTATUS CORAPI_CALL CorXferUnregisterCallback(CORXFER xfer, PCORCALLBACK callback)
{
    INJECT(kCorXferUnregisterCallback);
    std::lock_guard<std::recursive_mutex> deliver(delivery);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    size_t before = x->registrations.size();
    std::erase_if(x->registrations, [&](const Registration &r) { return r.callback == callback; });
    return x->registrations.size() == before ? MakeStatus(kModuleXfer, kNotRegistered) : 0;
}

CORSTATUS CORAPI_CALL CorXferConnect(CORXFER xfer)
{
    INJECT(kCorXferConnect);
    std::shared_ptr<Xfer> x;
    {
        std::lock_guard<std::mutex> lock(table);
        x = Find<Xfer>(xfer, Kind::Xfer);
        if (!x)
            return MakeStatus(kModuleXfer, kInvalidHandle);
        if (x->connected)
            return MakeStatus(kModuleXfer, kWrongState);
    }
    std::string text = ReadEnvironment("TAPCAL_FRAME_LINK");
    if (text.empty())
        text = kDefaultFrameLink;
    LinkEndpoint endpoint;
    std::string error;
    if (!ParseLinkEndpoint(text, &endpoint, &error)) {
        Diagnostic("TAPCAL_FRAME_LINK " + error);
        return MakeStatus(kModuleLink, kLinkEndpointInvalid);
    }
    int receiveBytes = ReceiveBufferBytes(x);
    LinkSocket socket = LinkConnect(endpoint, kConnectTimeoutMs, receiveBytes);
    if (socket == kNoSocket) {
        Diagnostic("no frame link at " + text);
        return MakeStatus(kModuleLink, kLinkUnreachable);
    }
    std::lock_guard<std::mutex> lock(table);
    if (!IsKind(xfer, Kind::Xfer) || x->connected) { // freed or connected meanwhile
        LinkClose(socket);
        return MakeStatus(kModuleXfer, kWrongState);
    }
    auto a = Find<Acq>(x->acq, Kind::Acq);
    x->acqDepth = a ? a->settings.depth : 8;
    x->endpoint = endpoint;
    x->receiveBytes = receiveBytes;
    x->connected = true;
    x->started = false;
    x->active = false;
    x->nextBuffer = 0;
    x->shutdown = false;
    x->receiver = std::thread(Receive, x, socket);
    return 0;
}

CORSTATUS CORAPI_CALL CorXferStart(CORXFER xfer, uint32_t count)
{
    INJECT(kCorXferStart);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    if (!x->connected || x->active)
        return MakeStatus(kModuleXfer, kWrongState);
    if (count == 0)
        return MakeStatus(kModuleXfer, kInvalidValue);
    auto a = Find<Acq>(x->acq, Kind::Acq);
    if (a)
        x->acqDepth = a->settings.depth;
    x->framesLeft = count;
    ++x->starts;
    x->stopRequested = false;
    x->started = true;
    x->active = true;
    return 0;
}

CORSTATUS CORAPI_CALL CorXferStop(CORXFER xfer)
{
    INJECT(kCorXferStop);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    if (!x->started)
        return MakeStatus(kModuleXfer, kWrongState);
    // The transfer ends once the frame under way has completed into its
    // buffer, as the board's acquisition does.
    if (x->active)
        x->stopRequested = true;
    return 0;
}

CORSTATUS CORAPI_CALL CorXferWait(CORXFER xfer, uint32_t timeoutMs)
{
    INJECT(kCorXferWait);
    std::unique_lock<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    if (!x->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !x->active; }))
        return MakeStatus(kModuleXfer, kTimeout);
    return 0;
}

CORSTATUS CORAPI_CALL CorXferAbort(CORXFER xfer)
{
    INJECT(kCorXferAbort);
    std::lock_guard<std::recursive_mutex> deliver(delivery);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    EndNow(*x);
    return 0;
}

CORSTATUS CORAPI_CALL CorXferDisconnect(CORXFER xfer)
{
    INJECT(kCorXferDisconnect);
    return DisconnectTransfer(xfer);
}

CORSTATUS CORAPI_CALL CorXferFree(CORXFER xfer)
{
    INJECT(kCorXferFree);
    {
        std::lock_guard<std::mutex> lock(table);
        auto x = Find<Xfer>(xfer, Kind::Xfer);
        if (!x)
            return MakeStatus(kModuleXfer, kInvalidHandle);
        if (!x->connected) {
            for (CORBUFFER b : x->buffers)
                if (auto buffer = Find<Buffer>(b, Kind::Buffer))
                    buffer->owner = 0;
            objects.erase(xfer);
            return 0;
        }
    }
    // Still connected: disconnect first, so that no thread outlives it.
    DisconnectTransfer(xfer);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    for (CORBUFFER b : x->buffers)
        if (auto buffer = Find<Buffer>(b, Kind::Buffer))
            buffer->owner = 0;
    objects.erase(xfer);
    return 0;
}
