// Transfers: a transfer joins host buffers to the board's acquisition, and
// once connected its receiver thread (transfer_receiver.cpp) feeds them
// with the frame link's frames between a start and the end.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/corapi/frame_wire.h"
#include "platform/corapi/operations.h"
#include "platform/corapi/transfer.h"

using namespace corapi;
using namespace corapi::lib;

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr size_t kMinReceiveBytes = 64 * 1024;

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

// The link socket holds about one frame of the acquisition's geometry
// beyond the one being read: when the receiver lags, the camera drops
// frames rather than the link keeping old ones to deliver as new. A quarter
// of a frame is asked for: Linux, and Wine over it, double the figure for
// their own bookkeeping, and while the reader lags they compact what they
// hold until nearly all of the doubled space is data.
int ReceiveBufferBytes(size_t frameBytes)
{
    return static_cast<int>(std::max(frameBytes / 4, kMinReceiveBytes));
}

// The bytes of one frame of the acquisition's geometry on the link.
size_t FrameBytes(const std::shared_ptr<Xfer> &xfer)
{
    std::lock_guard<std::mutex> lock(table);
    auto acq = Find<Acq>(xfer->acq, Kind::Acq);
    const Settings &s = acq ? acq->settings : kPowerOnSettings;
    return kFrameHeaderBytes + FramePayloadBytes(s.width, s.height, s.depth);
}

// The frame link named by TAPCAL_FRAME_LINK, or a status when it is no
// loopback endpoint.
CORSTATUS FrameLinkEndpoint(LinkEndpoint *endpoint, std::string *text)
{
    *text = ReadEnvironment("TAPCAL_FRAME_LINK");
    if (text->empty())
        *text = kDefaultFrameLink;
    std::string error;
    if (!ParseLinkEndpoint(*text, endpoint, &error)) {
        Diagnostic("TAPCAL_FRAME_LINK " + error);
        return MakeStatus(kModuleLink, kLinkEndpointInvalid);
    }
    return 0;
}

// Gives the transfer's buffers back to the table and frees it; call with
// the table locked, the transfer disconnected.
void EraseTransfer(CORXFER handle, const Xfer &xfer)
{
    for (CORBUFFER b : xfer.buffers)
        if (auto buffer = Find<Buffer>(b, Kind::Buffer))
            buffer->owner = 0;
    EraseObject(handle);
}

} // namespace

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
    LinkEndpoint endpoint;
    std::string text;
    if (CORSTATUS status = FrameLinkEndpoint(&endpoint, &text))
        return status;
    size_t frameBytes = FrameBytes(x);
    int receiveBytes = ReceiveBufferBytes(frameBytes);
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
    x->frameBytes = frameBytes;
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
            EraseTransfer(xfer, *x);
            return 0;
        }
    }
    // Still connected: disconnect first, so that no thread outlives it.
    DisconnectTransfer(xfer);
    std::lock_guard<std::mutex> lock(table);
    auto x = Find<Xfer>(xfer, Kind::Xfer);
    if (!x)
        return MakeStatus(kModuleXfer, kInvalidHandle);
    EraseTransfer(xfer, *x);
    return 0;
}
