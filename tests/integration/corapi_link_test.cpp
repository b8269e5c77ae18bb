// The frame-grabber library against a real frame link serving a known
// pattern (tests/integration/with-frame-server): the whole life of a pass as
// the program drives it, the frames' contents, the transfer's ends, failure
// injection and the library's errors. Built for Windows against corapi.dll
// (run under Wine) and natively against the same library over POSIX sockets.
//
// Waits are ordered by what the link sent: a second reader of the same link
// (LinkWatch) sees the frames the camera sends, so a look for a callback
// that must not come is made once frames have demonstrably gone by.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/corapi/corapi.h"
#include "platform/corapi/link_decoder.h"
#include "platform/corapi/link_socket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void SetEnv(const char *name, const std::string &value)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::string Link(const char *name)
{
    std::string v = Env((std::string("TAPCAL_TEST_LINK_") + name).c_str());
    EXPECT_FALSE(v.empty()) << "run under tests/integration/with-frame-server";
    return v;
}

std::string CameraFile(const std::string &name, const std::string &dir = TAPCAL_CAMERA_FILES_DIR)
{
    return dir + "/" + name;
}

// A mode's two camera files copied into the working folder with another
// depth declared, as a workstation's edited or mismatched files would be;
// removed when the test is done.
class CameraFilesAtDepth {
  public:
    CameraFilesAtDepth(const std::string &mode, uint32_t depth)
    {
        for (const char *kind : {".CCA", ".CVI"}) {
            std::string name = "x64tm6740" + mode + "_x" + kind;
            std::ifstream in(CameraFile(name), std::ios::binary);
            std::string text, line;
            while (std::getline(in, line))
                text += line.rfind("depth = ", 0) == 0 ? "depth = " + std::to_string(depth) + "\n"
                                                       : line + "\n";
            std::ofstream(name, std::ios::binary) << text;
            written.push_back(name);
        }
    }
    ~CameraFilesAtDepth()
    {
        for (const std::string &name : written)
            std::remove(name.c_str());
    }
    CameraFilesAtDepth(const CameraFilesAtDepth &) = delete;
    CameraFilesAtDepth &operator=(const CameraFilesAtDepth &) = delete;

  private:
    std::vector<std::string> written;
};

std::string Text(CORSTATUS status)
{
    char text[256] = "untouched";
    if (CorManGetStatusText(status, text, sizeof text, nullptr, 0) != 0)
        return "<no text>";
    return text;
}

uint32_t ModuleOf(CORSTATUS s)
{
    return (s >> 22) & 0x3F;
}
uint32_t CodeOf(CORSTATUS s)
{
    return s & 0xFF;
}
uint32_t InfoOf(CORSTATUS s)
{
    return (s >> 8) & 0xFFF;
}

// What the program keeps per buffer; its address is the callback context.
struct Record {
    uint32_t index;
};

struct Seen {
    uint32_t index;
    uint32_t eventType;
    uint32_t sequence;
    bool pixelsMatch;
};

struct Expectation {
    uint32_t srcW, srcH, srcDepth; // what the link sends
};

// Shared with the callback, which runs on the library's thread.
std::mutex seenMutex;
std::vector<Seen> seen;
// A reader that lags: the callback that finds stallNext set holds the
// library's thread until stallRelease.
std::atomic<bool> stallNext{false}, stalled{false}, stallRelease{false};
// Set: the stalled callback, once released, aborts this transfer and starts
// it again (the status of that in restartStatus).
std::atomic<CORXFER> restartOnRelease{0};
std::atomic<CORSTATUS> restartStatus{0};
CORBUFFER callbackBuffers[3];
uint32_t bufW, bufH, bufBytes, bufDepth;
Expectation expect;

uint32_t Pattern(uint32_t x, uint32_t y, uint32_t n, uint32_t depth)
{
    return (x + 2 * y + 7 * n) & ((1u << depth) - 1);
}

// The sample a buffer holds at (x, y) for frame n: the frame centred in the
// buffer, rescaled to the buffer's depth, zero outside the frame.
uint32_t Expected(uint32_t x, uint32_t y, uint32_t n)
{
    int sx = static_cast<int>(x) + (static_cast<int>(expect.srcW) - static_cast<int>(bufW)) / 2;
    int sy = static_cast<int>(y) + (static_cast<int>(expect.srcH) - static_cast<int>(bufH)) / 2;
    if (sx < 0 || sy < 0 || sx >= static_cast<int>(expect.srcW) ||
        sy >= static_cast<int>(expect.srcH))
        return 0;
    uint32_t v = Pattern(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy), n, expect.srcDepth);
    int shift = static_cast<int>(bufDepth) - static_cast<int>(expect.srcDepth);
    return shift >= 0 ? v << shift : v >> -shift;
}

bool BufferHolds(CORBUFFER buffer, uint32_t n)
{
    void *address = nullptr;
    if (CorBufferGetPrm(buffer, CORBUFFER_PRM_ADDRESS, &address) != 0 || address == nullptr)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(address);
    for (uint32_t y = 0; y < bufH; ++y)
        for (uint32_t x = 0; x < bufW; ++x) {
            size_t i = (static_cast<size_t>(y) * bufW + x) * bufBytes;
            uint32_t got = bufBytes == 1 ? p[i] : static_cast<uint32_t>(p[i] | (p[i + 1] << 8));
            if (got != Expected(x, y, n))
                return false;
        }
    return true;
}

CORSTATUS CORAPI_CALL Callback(void *context, uint32_t eventType, uint32_t eventValue)
{
    const Record *r = static_cast<const Record *>(context);
    if (stallNext.exchange(false)) {
        stalled = true;
        auto end = Clock::now() + 20s;
        while (!stallRelease && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (CORXFER xfer = restartOnRelease.exchange(0)) {
            CORSTATUS s = CorXferAbort(xfer);
            restartStatus = s ? s : CorXferStart(xfer, CORXFER_CONTINUOUS);
        }
    }
    // Checked here, on the library's thread, before the buffer is filled
    // again: the context must name the buffer that holds this frame.
    bool match = r->index < 3 && BufferHolds(callbackBuffers[r->index], eventValue);
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back({r->index, eventType, eventValue, match});
    return 0;
}

size_t SeenCount()
{
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen.size();
}

bool WaitForCallbacks(size_t n, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (SeenCount() < n && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return SeenCount() >= n;
}

// A second reader of a frame link, beside the library: the sequence number
// of the newest frame the link has sent it.
class LinkWatch {
  public:
    explicit LinkWatch(const std::string &link)
    {
        corapi::LinkEndpoint endpoint;
        std::string error;
        if (!corapi::ParseLinkEndpoint(link, &endpoint, &error))
            return;
        socket_ = corapi::LinkConnect(endpoint, 1000, 1 << 20);
        if (socket_ != corapi::kNoSocket)
            thread_ = std::thread([this] { Read(); });
    }
    ~LinkWatch()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        corapi::LinkClose(socket_);
    }
    bool Connected() const { return socket_ != corapi::kNoSocket; }
    // Frames the link has sent this reader so far.
    uint32_t Frames() const { return frames_.load(); }
    uint32_t Latest() const { return latest_.load(); }
    // Until n more frames than now have come (10 s at most).
    bool WaitForFrames(uint32_t n) const
    {
        uint32_t want = Frames() + n;
        auto end = Clock::now() + 10s;
        while (Frames() < want && Clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return Frames() >= want;
    }

  private:
    void Read()
    {
        corapi::FrameDecoder decoder;
        std::vector<uint8_t> chunk(256 * 1024);
        auto onFrame = [&](const corapi::FrameHeader &header, const uint8_t *) {
            latest_ = header.sequence;
            ++frames_;
        };
        while (!stop_) {
            int n = corapi::LinkReceive(socket_, chunk.data(), chunk.size(), 20);
            if (n < 0 || (n > 0 && !decoder.Feed(chunk.data(), static_cast<size_t>(n), onFrame)))
                return;
        }
    }

    corapi::LinkSocket socket_ = corapi::kNoSocket;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> frames_{0};
    std::atomic<uint32_t> latest_{0};
};

// One pass, in the order the program makes its calls.
struct Pass {
    CORSERVER host = 0, board = 0;
    CORCAM cam = 0;
    CORVIC vic = 0;
    CORACQ acq = 0;
    CORBUFFER buffer[3] = {};
    CORXFER xfer = 0;
    Record record[3] = {{0}, {1}, {2}};
    uint32_t width = 0, height = 0, depth = 0, format = 0;

    // The first failing step's status, 0 when all went well; *failed names it.
    CORSTATUS Open(std::string *failed)
    {
        CorManOpen();
        host = CorManGetLocalServer();
        if (host == 0) {
            *failed = "CorManGetLocalServer";
            return 1;
        }
        return Step("CorManGetServerByName", CorManGetServerByName("X64-CL_Express_1", &board),
                    failed);
    }

    CORSTATUS Setup(const std::string &mode, std::string *failed,
                    const std::string &dir = TAPCAL_CAMERA_FILES_DIR)
    {
        CORSTATUS s;
        if ((s = Step("CorCamNew", CorCamNew(host, &cam), failed)) ||
            (s = Step("CorVicNew", CorVicNew(host, &vic), failed)) ||
            (s = Step("CorAcqGetHandle", CorAcqGetHandle(board, 0, &acq), failed)) ||
            (s = Step("CorAcqGetPrms", CorAcqGetPrms(acq, vic, cam, 1), failed)) ||
            (s = Step("CorCamLoad",
                      CorCamLoad(cam, CameraFile("x64tm6740" + mode + "_x.CCA", dir).c_str()),
                      failed)) ||
            (s = Step("CorVicLoad",
                      CorVicLoad(vic, CameraFile("x64tm6740" + mode + "_x.CVI", dir).c_str()),
                      failed)) ||
            (s = Step("CorAcqSetPrms", CorAcqSetPrms(acq, vic, cam, 1), failed)) ||
            (s = Step("CorAcqGetPrm", CorAcqGetPrm(acq, CORACQ_PRM_SCALE_HORZ, &width), failed)) ||
            (s = Step("CorAcqGetPrm", CorAcqGetPrm(acq, CORACQ_PRM_SCALE_VERT, &height), failed)) ||
            (s = Step("CorAcqGetPrm", CorAcqGetPrm(acq, CORACQ_PRM_PIXEL_DEPTH, &depth), failed)))
            return s;
        format = depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
        if ((s = Step("CorVicSetPrm", CorVicSetPrm(vic, CORVIC_PRM_OUTPUT_FORMAT, format),
                      failed)) ||
            (s = Step("CorAcqSetPrms", CorAcqSetPrms(acq, vic, cam, 1), failed)))
            return s;
        for (int i = 0; i < 3; ++i) {
            if ((s = Step("CorBufferNew",
                          CorBufferNew(host, width, height, format, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                                       &buffer[i]),
                          failed)))
                return s;
            if (i == 0)
                s = Step("CorXferNew", CorXferNew(board, acq, buffer[0], nullptr, &xfer), failed);
            else
                s = Step("CorXferAppend", CorXferAppend(xfer, acq, buffer[i], nullptr), failed);
            if (s || (s = Step("CorXferRegisterCallback",
                               CorXferRegisterCallback(xfer, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                                                       Callback, &record[i]),
                               failed)))
                return s;
            callbackBuffers[i] = buffer[i];
        }
        bufW = width;
        bufH = height;
        bufBytes = format == CORDATA_FORMAT_MONO8 ? 1 : 2;
        bufDepth = depth;
        return Step("CorXferConnect", CorXferConnect(xfer), failed);
    }

    // Every release, whatever the earlier ones returned; the first failure.
    CORSTATUS Teardown(std::string *failed)
    {
        CORSTATUS first = 0;
        auto release = [&](const char *name, CORHANDLE &h, CORSTATUS s) {
            if (s == 0)
                h = 0;
            else if (first == 0) {
                first = s;
                *failed = name;
            }
        };
        if (xfer) {
            CORSTATUS s = CorXferDisconnect(xfer);
            if (s && !first) {
                first = s;
                *failed = "CorXferDisconnect";
            }
            s = CorXferUnregisterCallback(xfer, Callback);
            if (s && !first) {
                first = s;
                *failed = "CorXferUnregisterCallback";
            }
            release("CorXferFree", xfer, CorXferFree(xfer));
        }
        for (CORBUFFER &b : buffer)
            if (b)
                release("CorBufferFree", b, CorBufferFree(b));
        if (acq)
            release("CorAcqRelease", acq, CorAcqRelease(acq));
        if (cam)
            release("CorCamFree", cam, CorCamFree(cam));
        if (vic)
            release("CorVicFree", vic, CorVicFree(vic));
        return first;
    }

    CORSTATUS Close(std::string *failed)
    {
        CORSTATUS first = 0;
        if (board) {
            CORSTATUS s = CorManReleaseServer(board);
            if (s == 0)
                board = 0;
            else {
                first = s;
                *failed = "CorManReleaseServer";
            }
        }
        if (host) {
            CORSTATUS s = CorManReleaseServer(host);
            if (s == 0)
                host = 0;
            else if (!first) {
                first = s;
                *failed = "CorManReleaseServer";
            }
        }
        return first;
    }

    static CORSTATUS Step(const char *name, CORSTATUS s, std::string *failed)
    {
        if (s != 0)
            *failed = name;
        return s;
    }
};

class CorapiLink : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SetEnv("TAPCAL_CORAPI_FAIL", "");
        SetEnv("TAPCAL_FRAME_LINK", Link("MAIN"));
        stallNext = false;
        stalled = false;
        stallRelease = false;
        restartOnRelease = 0;
        restartStatus = 0;
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    void TearDown() override
    {
        stallRelease = true;
        SetEnv("TAPCAL_CORAPI_FAIL", "");
        std::string failed;
        pass.Teardown(&failed);
        pass.Close(&failed);
        CorManOpen();
    }
    Pass pass;
};

// ---- frames ---------------------------------------------------------------------

struct FrameCase {
    const char *name;
    const char *mode;              // camera files
    const char *link;              // which pattern link
    Expectation expect;            // what that link sends
    uint32_t width, height, depth; // what the acquisition reports
    uint32_t declaredDepth = 0;    // camera files that declare this depth; 0: as they are
};

class Frames : public CorapiLink, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, FillTheBuffersInTurnAndEndAfterStopThenWait)
{
    const FrameCase &c = GetParam();
    SetEnv("TAPCAL_FRAME_LINK", Link(c.link));
    expect = c.expect;
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u) << failed;
    std::unique_ptr<CameraFilesAtDepth> declared;
    if (c.declaredDepth != 0)
        declared = std::make_unique<CameraFilesAtDepth>(c.mode, c.declaredDepth);
    CORSTATUS s = pass.Setup(c.mode, &failed, declared ? "." : TAPCAL_CAMERA_FILES_DIR);
    ASSERT_EQ(s, 0u) << failed << ": " << Text(s);
    EXPECT_EQ(pass.width, c.width);
    EXPECT_EQ(pass.height, c.height);
    EXPECT_EQ(pass.depth, c.depth);

    LinkWatch watch(Link(c.link));
    ASSERT_TRUE(watch.Connected());
    ASSERT_TRUE(watch.WaitForFrames(5)) << "the link sends no frames";
    EXPECT_EQ(SeenCount(), 0u) << "no callback before the start";
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    ASSERT_TRUE(WaitForCallbacks(30, 5000ms)) << SeenCount() << " callbacks";
    ASSERT_EQ(CorXferStop(pass.xfer), 0u);
    CORSTATUS waited = CorXferWait(pass.xfer, 2000);
    EXPECT_EQ(waited, 0u) << Text(waited);
    size_t afterWait = SeenCount();
    ASSERT_TRUE(watch.WaitForFrames(5)) << "the link stopped";
    EXPECT_EQ(SeenCount(), afterWait) << "a callback after the transfer ended";

    std::lock_guard<std::mutex> lock(seenMutex);
    // Each callback is a frame of its own: never more callbacks than the
    // link sent frames from the first delivered to the last.
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), size_t{seen.back().sequence - seen.front().sequence + 1});
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].index, i % 3) << "buffers are filled in turn";
        EXPECT_EQ(seen[i].eventType, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME);
        EXPECT_TRUE(seen[i].pixelsMatch)
            << "frame " << seen[i].sequence << " in buffer " << seen[i].index;
        if (i > 0) {
            EXPECT_GT(seen[i].sequence, seen[i - 1].sequence);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    ::testing::Values(
        FrameCase{"nd8", "Nd_8", "MAIN", {640, 480, 8}, 640, 480, 8},
        FrameCase{"nd10", "Nd_10", "DEEP", {640, 480, 10}, 640, 480, 10},
        FrameCase{"b2d8_crops_a_full_frame", "b2d_8", "MAIN", {640, 480, 8}, 320, 240, 8},
        FrameCase{"b2d10_crops_a_full_frame", "b2d_10", "DEEP", {640, 480, 10}, 320, 240, 10},
        FrameCase{"nd8_pads_a_binned_frame", "Nd_8", "SMALL", {320, 240, 8}, 640, 480, 8},
        // Frames as fast as the reader takes them: the reading after the
        // start must end although the link is never quiet.
        FrameCase{"nd8_from_a_link_never_quiet", "Nd_8", "FLOOD", {64, 64, 8}, 640, 480, 8},
        FrameCase{"nd8_reduces_10_bits", "Nd_8", "DEEP", {640, 480, 10}, 640, 480, 8},
        FrameCase{"nd10_widens_8_bits", "Nd_10", "MAIN", {640, 480, 8}, 640, 480, 10},
        // Camera files that declare a depth the camera does not send: the
        // samples are digitised at the declared depth, bytes up to 8 bits.
        FrameCase{"nd7_narrows_8_bits", "Nd_8", "MAIN", {640, 480, 8}, 640, 480, 7, 7},
        FrameCase{"nd9_widens_8_bits", "Nd_8", "MAIN", {640, 480, 8}, 640, 480, 9, 9}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CorapiLink, WaitTimesOutAndAbortEndsATransferWhoseFramesStopped)
{
    SetEnv("TAPCAL_FRAME_LINK", Link("STOPPING"));
    expect = {640, 480, 8};
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u) << failed;
    ASSERT_EQ(pass.Setup("Nd_8", &failed), 0u) << failed;
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    // Until the last frame of a burst of ten (sequence numbers count the
    // frames sent: 0 to 9, 10 to 19, ...); the next comes three seconds
    // later. A burst's last frame may be dropped: then the next burst's.
    auto burstOver = [] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return !seen.empty() && seen.back().sequence % 10 == 9;
    };
    auto limit = Clock::now() + 10s;
    while (!burstOver() && Clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(burstOver()) << "no burst ended";

    ASSERT_EQ(CorXferStop(pass.xfer), 0u);
    CORSTATUS s = CorXferWait(pass.xfer, 300);
    EXPECT_NE(s, 0u) << "no frame came to end the transfer";
    EXPECT_NE(Text(s).find("time-out"), std::string::npos) << Text(s);
    EXPECT_EQ(CorXferAbort(pass.xfer), 0u);
    EXPECT_EQ(CorXferWait(pass.xfer, 0), 0u) << "the abort ended it";
    // A new start works on the same transfer.
    EXPECT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    EXPECT_EQ(CorXferAbort(pass.xfer), 0u);
}

TEST_F(CorapiLink, EveryObjectIsFreedAndASecondSetupWorks)
{
    expect = {640, 480, 8};
    for (int round = 0; round < 2; ++round) {
        std::string failed;
        ASSERT_EQ(pass.Open(&failed), 0u) << failed;
        ASSERT_EQ(pass.Setup("Nd_8", &failed), 0u) << round << ": " << failed;
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.clear();
        }
        ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
        ASSERT_TRUE(WaitForCallbacks(5, 5000ms)) << round;
        ASSERT_EQ(CorXferStop(pass.xfer), 0u);
        ASSERT_EQ(CorXferWait(pass.xfer, 2000), 0u);
        Pass before = pass;
        CORSTATUS s = pass.Teardown(&failed);
        ASSERT_EQ(s, 0u) << failed << ": " << Text(s);
        ASSERT_EQ(pass.Close(&failed), 0u) << failed;
        // Each handle is gone: a second release says so.
        EXPECT_NE(CorXferFree(before.xfer), 0u);
        for (CORBUFFER b : before.buffer)
            EXPECT_NE(CorBufferFree(b), 0u);
        EXPECT_NE(CorAcqRelease(before.acq), 0u);
        EXPECT_NE(CorCamFree(before.cam), 0u);
        EXPECT_NE(CorVicFree(before.vic), 0u);
        EXPECT_NE(CorManReleaseServer(before.board), 0u);
        EXPECT_NE(CorManReleaseServer(before.host), 0u);
    }
}

TEST_F(CorapiLink, ABufferOfARunningTransferIsNotFreedUnderIt)
{
    expect = {640, 480, 8};
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u);
    ASSERT_EQ(pass.Setup("Nd_8", &failed), 0u) << failed;
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    CORSTATUS s = CorBufferFree(pass.buffer[1]);
    EXPECT_NE(s, 0u);
    EXPECT_NE(Text(s).find("in use"), std::string::npos) << Text(s);
    // Freeing the transfer while it runs ends it first.
    LinkWatch watch(Link("MAIN"));
    ASSERT_TRUE(watch.Connected());
    EXPECT_EQ(CorXferFree(pass.xfer), 0u);
    pass.xfer = 0;
    size_t n = SeenCount();
    ASSERT_TRUE(watch.WaitForFrames(5)) << "the link stopped";
    EXPECT_EQ(SeenCount(), n) << "a callback after the transfer was freed";
    EXPECT_EQ(CorBufferFree(pass.buffer[1]), 0u);
    pass.buffer[1] = 0;
}

// A reader that lags behind the camera gets the camera's newest frames once
// it reads again, not a backlog of the frames sent while it lagged: the
// library's side of the link holds about one frame beyond the one being
// read, and the "fresh" link drops a frame that cannot leave, as a camera
// does.
TEST_F(CorapiLink, AReaderThatLagsGetsFreshFramesNotABacklog)
{
    SetEnv("TAPCAL_FRAME_LINK", Link("FRESH"));
    expect = {640, 480, 8};
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u) << failed;
    ASSERT_EQ(pass.Setup("Nd_8", &failed), 0u) << failed;
    LinkWatch watch(Link("FRESH"));
    ASSERT_TRUE(watch.Connected());
    stallNext = true;
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    auto limit = Clock::now() + 10s;
    while (!stalled && Clock::now() < limit)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(stalled) << "no frame came";
    // The camera goes on while the reader holds its first frame.
    ASSERT_TRUE(watch.WaitForFrames(30)) << "the link stopped";
    const uint32_t sentWhileLagging = watch.Latest();
    stallRelease = true;
    ASSERT_TRUE(WaitForCallbacks(10, 5000ms)) << SeenCount() << " callbacks";
    ASSERT_EQ(CorXferStop(pass.xfer), 0u);
    EXPECT_EQ(CorXferWait(pass.xfer, 2000), 0u);

    std::lock_guard<std::mutex> lock(seenMutex);
    std::string sequences;
    size_t old = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        sequences += " " + std::to_string(seen[i].sequence);
        if (i > 0 && seen[i].sequence <= sentWhileLagging)
            ++old;
        EXPECT_TRUE(seen[i].pixelsMatch)
            << "frame " << seen[i].sequence << " in buffer " << seen[i].index;
    }
    std::printf("lagged at frame %u; sent while it lagged: up to %u; delivered:%s\n",
                seen.empty() ? 0u : seen[0].sequence, sentWhileLagging, sequences.c_str());
    EXPECT_LE(old, 2u) << "frames sent while the reader lagged, up to " << sentWhileLagging
                       << ", delivered after it; sequences:" << sequences;
}

// A grabber never delivers a frame the camera sent before the transfer
// started, even one the link still held: here the lagging callback itself
// starts the transfer afresh once it is released, while the frames sent
// during its lag are still in the link.
TEST_F(CorapiLink, AFrameSentBeforeTheStartIsNeverDelivered)
{
    SetEnv("TAPCAL_FRAME_LINK", Link("FRESH"));
    expect = {640, 480, 8};
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u) << failed;
    ASSERT_EQ(pass.Setup("Nd_8", &failed), 0u) << failed;
    LinkWatch watch(Link("FRESH"));
    ASSERT_TRUE(watch.Connected());
    stallNext = true;
    restartOnRelease = pass.xfer;
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    auto limit = Clock::now() + 10s;
    while (!stalled && Clock::now() < limit)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(stalled) << "no frame came";
    ASSERT_TRUE(watch.WaitForFrames(30)) << "the link stopped";
    const uint32_t sentBeforeTheStart = watch.Latest();
    stallRelease = true;
    ASSERT_TRUE(WaitForCallbacks(5, 5000ms)) << SeenCount() << " callbacks";
    ASSERT_EQ(CorXferStop(pass.xfer), 0u);
    EXPECT_EQ(CorXferWait(pass.xfer, 2000), 0u);

    EXPECT_EQ(restartStatus.load(), 0u) << Text(restartStatus.load());
    std::lock_guard<std::mutex> lock(seenMutex);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GT(seen[i].sequence, sentBeforeTheStart) << "callback " << i;
        EXPECT_TRUE(seen[i].pixelsMatch)
            << "frame " << seen[i].sequence << " in buffer " << seen[i].index;
    }
}

// ---- failure injection ---------------------------------------------------------

struct Injection {
    const char *list;      // TAPCAL_CORAPI_FAIL
    const char *operation; // the step expected to fail
};

class Injected : public CorapiLink, public ::testing::WithParamInterface<Injection> {};

// Runs a whole pass; returns the first failing step's status.
CORSTATUS RunPass(Pass &pass, std::string *failed)
{
    CORSTATUS s;
    if ((s = pass.Open(failed)) || (s = pass.Setup("Nd_8", failed)))
        return s;
    if ((s = Pass::Step("CorXferStart", CorXferStart(pass.xfer, CORXFER_CONTINUOUS), failed)))
        return s;
    WaitForCallbacks(3, 5000ms);
    void *address = nullptr;
    if ((s = Pass::Step("CorBufferGetPrm",
                        CorBufferGetPrm(pass.buffer[0], CORBUFFER_PRM_ADDRESS, &address),
                        failed)) ||
        (s = Pass::Step("CorXferStop", CorXferStop(pass.xfer), failed)) ||
        (s = Pass::Step("CorXferWait", CorXferWait(pass.xfer, 2000), failed)) ||
        (s = Pass::Step("CorXferAbort", CorXferAbort(pass.xfer), failed)) ||
        (s = pass.Teardown(failed)) || (s = pass.Close(failed)))
        return s;
    return 0;
}

TEST_P(Injected, ReturnsItsOwnStatusAndText)
{
    expect = {640, 480, 8};
    SetEnv("TAPCAL_CORAPI_FAIL", GetParam().list);
    std::string failed;
    CORSTATUS s = RunPass(pass, &failed);
    SetEnv("TAPCAL_CORAPI_FAIL", "");
    CorManOpen();
    ASSERT_EQ(failed, GetParam().operation);
    if (failed == "CorManGetLocalServer") {
        EXPECT_EQ(pass.host, 0u);
        return;
    }
    ASSERT_NE(s, 0u);
    EXPECT_EQ(CodeOf(s), 0x0Eu);
    EXPECT_NE(ModuleOf(s), 0u);
    EXPECT_EQ(Text(s),
              std::string(GetParam().operation) + ": failure injected by TAPCAL_CORAPI_FAIL");
    // Distinct per operation.
    static std::set<std::pair<std::string, CORSTATUS>> statuses;
    for (const auto &[op, status] : statuses) {
        if (op != GetParam().operation) {
            EXPECT_NE(status, s) << op;
        }
    }
    statuses.insert({GetParam().operation, s});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Injected,
    ::testing::Values(
        Injection{"CorManGetLocalServer", "CorManGetLocalServer"},
        Injection{"CorManGetServerByName", "CorManGetServerByName"},
        Injection{"CorCamNew", "CorCamNew"}, Injection{"CorVicNew", "CorVicNew"},
        Injection{"CorAcqGetHandle", "CorAcqGetHandle"},
        Injection{"CorAcqGetPrms", "CorAcqGetPrms"}, Injection{"CorCamLoad", "CorCamLoad"},
        Injection{"CorVicLoad", "CorVicLoad"}, Injection{"CorAcqSetPrms#2", "CorAcqSetPrms"},
        Injection{"CorAcqGetPrm#3", "CorAcqGetPrm"}, Injection{"CorVicSetPrm", "CorVicSetPrm"},
        Injection{"CorBufferNew#2", "CorBufferNew"}, Injection{"CorXferNew", "CorXferNew"},
        Injection{"CorXferAppend#2", "CorXferAppend"},
        Injection{"CorXferRegisterCallback#3", "CorXferRegisterCallback"},
        Injection{"CorXferConnect", "CorXferConnect"}, Injection{"CorXferStart", "CorXferStart"},
        Injection{"CorBufferGetPrm", "CorBufferGetPrm"}, Injection{"CorXferStop", "CorXferStop"},
        Injection{"CorXferWait", "CorXferWait"}, Injection{"CorXferAbort", "CorXferAbort"},
        Injection{"CorXferDisconnect", "CorXferDisconnect"},
        Injection{"CorXferUnregisterCallback", "CorXferUnregisterCallback"},
        Injection{"CorXferFree", "CorXferFree"}, Injection{"CorBufferFree#3", "CorBufferFree"},
        Injection{"CorAcqRelease", "CorAcqRelease"}, Injection{"CorCamFree", "CorCamFree"},
        Injection{"CorVicFree", "CorVicFree"},
        Injection{"CorManReleaseServer#2", "CorManReleaseServer"},
        Injection{" CorXferWait , Bogus#1", "CorXferWait"}),
    [](const auto &info) {
        std::string name = info.param.list;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(CorapiLink, AnInjectedStatusTextFailureWritesNothing)
{
    SetEnv("TAPCAL_CORAPI_FAIL", "CorManGetStatusText#2");
    CorManOpen();
    char text[256] = "untouched";
    EXPECT_EQ(CorManGetStatusText(0x01800101u, text, sizeof text, nullptr, 0), 0u);
    std::strcpy(text, "untouched");
    EXPECT_NE(CorManGetStatusText(0x01800101u, text, sizeof text, nullptr, 0), 0u);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(CorManGetStatusText(0x01800101u, text, sizeof text, nullptr, 0), 0u);
}

TEST_F(CorapiLink, NoInjectionWithoutTheVariable)
{
    std::string failed;
    expect = {640, 480, 8};
    EXPECT_EQ(RunPass(pass, &failed), 0u) << failed;
}

// ---- the library's own errors ---------------------------------------------------

TEST_F(CorapiLink, MissingMalformedAndWrongKindOfCameraFiles)
{
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u);
    ASSERT_EQ(CorCamNew(pass.host, &pass.cam), 0u);
    ASSERT_EQ(CorVicNew(pass.host, &pass.vic), 0u);

    CORSTATUS missing = CorCamLoad(pass.cam, ".\\no-such-file.CCA");
    EXPECT_NE(missing, 0u);
    EXPECT_NE(Text(missing).find("not found"), std::string::npos) << Text(missing);

    {
        std::ofstream out("corapi_link_test_bad.CVI", std::ios::binary);
        out << "tapcal-camera-file 1\nkind = vic\nwidth = 640\nheight = lots\ndepth = 8\n";
    }
    CORSTATUS malformed = CorVicLoad(pass.vic, "corapi_link_test_bad.CVI");
    std::remove("corapi_link_test_bad.CVI");
    EXPECT_NE(malformed, 0u);
    EXPECT_EQ(InfoOf(malformed), 4u) << "the line at fault";
    EXPECT_NE(Text(malformed).find("malformed"), std::string::npos) << Text(malformed);

    CORSTATUS kind = CorVicLoad(pass.vic, CameraFile("x64tm6740Nd_8_x.CCA").c_str());
    EXPECT_NE(kind, 0u);
    EXPECT_NE(Text(kind).find("wrong kind"), std::string::npos) << Text(kind);
    EXPECT_NE(CorCamLoad(pass.cam, nullptr), 0u);

    std::set<CORSTATUS> distinct{missing, malformed & ~0xFFF00u, kind};
    EXPECT_EQ(distinct.size(), 3u);

    // None of them changed the objects: with nothing loaded, the settings
    // cannot be applied.
    ASSERT_EQ(CorAcqGetHandle(pass.board, 0, &pass.acq), 0u);
    EXPECT_NE(CorAcqSetPrms(pass.acq, pass.vic, pass.cam, 1), 0u);
}

TEST_F(CorapiLink, OnlyTheBoardsServerNameIsKnown)
{
    for (const char *name : {"X64-CL_Express_2", "x64-cl_express_1", "", "X64-CL_Express_1 "}) {
        CORSERVER server = 0x1234;
        CORSTATUS s = CorManGetServerByName(name, &server);
        EXPECT_NE(s, 0u) << name;
        EXPECT_EQ(server, 0x1234u) << name;
        EXPECT_NE(Text(s).find("no server"), std::string::npos) << Text(s);
    }
    EXPECT_NE(CorManGetServerByName(nullptr, &pass.board), 0u);
    CORSERVER server = 0;
    ASSERT_EQ(CorManGetServerByName("X64-CL_Express_1", &server), 0u);
    EXPECT_NE(server, 0u);
    EXPECT_EQ(CorManReleaseServer(server), 0u);
}

TEST_F(CorapiLink, ALinkThatIsNotThereOrNotLoopbackGivesAClearStatus)
{
    expect = {640, 480, 8};
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u);
    struct Case {
        const char *endpoint;
        const char *text;
    };
    // Port 1 on loopback: nothing listens there.
    for (Case c : {Case{"127.0.0.1:1", "not reachable"}, Case{"10.1.2.3:11998", "loopback"},
                   Case{"nonsense", "loopback"}}) {
        SetEnv("TAPCAL_FRAME_LINK", c.endpoint);
        Pass p = pass;
        CORSTATUS s = p.Setup("Nd_8", &failed);
        EXPECT_EQ(failed, "CorXferConnect") << c.endpoint;
        EXPECT_NE(s, 0u);
        EXPECT_NE(Text(s).find(c.text), std::string::npos) << c.endpoint << ": " << Text(s);
        EXPECT_NE(CorXferStart(p.xfer, CORXFER_CONTINUOUS), 0u) << "not connected";
        EXPECT_EQ(p.Teardown(&failed), 0u) << failed;
    }
}

TEST_F(CorapiLink, WaitOnARunningTransferTimesOutAndStopNeedsAStart)
{
    expect = {640, 480, 8};
    std::string failed;
    ASSERT_EQ(pass.Open(&failed), 0u);
    ASSERT_EQ(pass.Setup("Nd_8", &failed), 0u) << failed;
    EXPECT_NE(CorXferStop(pass.xfer), 0u) << "nothing to stop";
    EXPECT_EQ(CorXferWait(pass.xfer, 0), 0u) << "nothing under way";
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);
    EXPECT_NE(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u) << "already running";
    CORSTATUS s = CorXferWait(pass.xfer, 200);
    EXPECT_NE(s, 0u) << "a continuous transfer does not end by itself";
    EXPECT_EQ(CorXferStop(pass.xfer), 0u);
    EXPECT_EQ(CorXferWait(pass.xfer, 2000), 0u);
    // A counted start ends by itself after its frames.
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.clear();
    }
    ASSERT_EQ(CorXferStart(pass.xfer, 4), 0u);
    EXPECT_EQ(CorXferWait(pass.xfer, 3000), 0u);
    EXPECT_EQ(SeenCount(), 4u);
}

} // namespace
