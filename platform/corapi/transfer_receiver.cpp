// The receiver of a connected transfer: it reads the link, reassembles
// frames and, while the transfer runs, fits each frame into the next buffer
// in turn and calls the callbacks registered for that buffer. Callbacks run
// under the delivery lock and never under the table's mutex, so a callback
// may call back into the library; abort, disconnect and unregistering take
// the delivery lock, so no callback runs after they return.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/corapi/frame_fit.h"
#include "platform/corapi/link_decoder.h"
#include "platform/corapi/transfer.h"

namespace corapi::lib {

namespace {

constexpr int kReceivePollMs = 50;
constexpr int kReconnectPauseMs = 200;
// The reading after a start ends once the link has been quiet this long:
// bytes already on their way when it began (from the sender's buffer) come
// in a little after what was already there.
constexpr int kDrainQuietMs = 2;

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
    // The grabber digitises at the acquisition's depth whatever the buffer's
    // sample size: a byte buffer of a 7-bit acquisition holds 7-bit samples,
    // as a word buffer of a 9-bit one holds 9-bit samples.
    uint32_t depth = buffer->format == CORDATA_FORMAT_MONO8 ? std::min<uint32_t>(xfer->acqDepth, 8)
                                                            : xfer->acqDepth;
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

// The link went away: try again after a pause, so that frames come back
// when the camera does. kNoSocket when it is still away or the transfer
// shuts down meanwhile.
LinkSocket ReconnectAfterPause(Xfer &xfer)
{
    {
        std::unique_lock<std::mutex> lock(table);
        xfer.wake.wait_for(lock, std::chrono::milliseconds(kReconnectPauseMs),
                           [&] { return xfer.shutdown.load(); });
    }
    if (xfer.shutdown.load())
        return kNoSocket;
    return LinkConnect(xfer.endpoint, kReconnectPauseMs, xfer.receiveBytes);
}

// The reading after each start that drops what the link held before it.
// It ends once the link has been quiet for a moment, or once it has read
// what the socket can hold (the system may double the figure asked for)
// and a frame more, for what the camera had already handed to its own side:
// a link that is never quiet, because the reader is slower than the camera,
// must not keep every frame back.
class DrainAfterStart {
  public:
    explicit DrainAfterStart(const Xfer &xfer)
        : limit_(2 * static_cast<size_t>(xfer.receiveBytes) + xfer.frameBytes)
    {
    }
    // Whether the bytes read now are still drained, for the latest start.
    bool Active(uint64_t starts)
    {
        if (starts != startSeen_) {
            startSeen_ = starts;
            bytes_ = 0;
        }
        return starts != doneFor_;
    }
    // n: what the receive made of its read (0: nothing came in time).
    void Read(int n)
    {
        bytes_ += n > 0 ? static_cast<size_t>(n) : 0;
        if (n == 0 || bytes_ >= limit_)
            doneFor_ = startSeen_;
    }

  private:
    size_t limit_;
    uint64_t startSeen_ = 0; // the latest start seen
    uint64_t doneFor_ = 0;   // the start whose drain has ended (0: none yet)
    size_t bytes_ = 0;       // drained since the latest start
};

} // namespace

// A grabber never delivers a frame the camera sent before the transfer
// started. After each start the receiver first reads whatever the link
// already holds, without delivering it; and a frame counts from the start
// in force when its first bytes were read, so the frame under way at the
// start is dropped with the rest.
void Receive(std::shared_ptr<Xfer> xfer, LinkSocket socket)
{
    FrameDecoder decoder;
    std::vector<uint8_t> chunk(256 * 1024);
    DrainAfterStart drain(*xfer);
    uint64_t chunkStart = 0; // the start the bytes being fed belong to
    uint64_t frameStart = 0; // the start the frame under way belongs to
    auto onFrame = [&](const FrameHeader &header, const uint8_t *pixels) {
        DeliverFrame(xfer, header, pixels, frameStart);
        frameStart = chunkStart; // the next frame begins in this chunk at the earliest
    };
    while (!xfer->shutdown.load()) {
        if (socket == kNoSocket) {
            socket = ReconnectAfterPause(*xfer);
            decoder.Reset();
            continue;
        }
        // Read before the receive: bytes read during a start count as
        // before it.
        const uint64_t starts = StartsSoFar(*xfer);
        const bool draining = drain.Active(starts);
        chunkStart = draining ? 0 : starts;
        int n = LinkReceive(socket, chunk.data(), chunk.size(),
                            draining ? kDrainQuietMs : kReceivePollMs);
        if (draining)
            drain.Read(n);
        if (n == 0)
            continue;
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

} // namespace corapi::lib
