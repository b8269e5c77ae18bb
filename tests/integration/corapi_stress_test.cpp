// The frame-grabber stand-in's transfer at the camera's full rate (640 x 480
// 10-bit at 200 frames per second, the "fast" pattern link; the binned 8-bit
// camera at 100 with TAPCAL_STRESS_SMALL) with both of the
// program's readers at work at once: the display worker, woken by every
// frame and reducing every 21st, and the tap sampling, measuring without a
// pause between frames. Several whole passes, each set up and torn down in
// the program's order while frames keep coming, so that a late callback meets
// the teardown. Natively it runs under AddressSanitizer (and ThreadSanitizer
// in its own build); under Wine against corapi.dll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "acquisition/frame_ring.h"
#include "calibration/tap_sampling.h"
#include "display/display_worker.h"
#include "platform/corapi/corapi.h"
#include "timing/pause.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace std::chrono_literals;

// The sampling's pause: none at all, so that it reads the ring and the
// buffers as fast as it can.
void PauseMilliseconds(uint32_t)
{
    std::this_thread::yield();
}

uint64_t ClockMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

#ifndef _WIN32
// Natively, a counting semaphore with the Win32 semaphore's rule: at most 3
// pending, a release beyond that fails.
namespace {
struct Semaphore {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};
} // namespace

FrameSemaphoreHandle CreateFrameSemaphore()
{
    return new Semaphore;
}
bool ReleaseFrameSemaphore(FrameSemaphoreHandle h)
{
    auto *s = static_cast<Semaphore *>(h);
    std::lock_guard<std::mutex> lock(s->m);
    if (s->count == 3)
        return false;
    ++s->count;
    s->cv.notify_one();
    return true;
}
void CloseFrameSemaphore(FrameSemaphoreHandle h)
{
    delete static_cast<Semaphore *>(h);
}
#endif

namespace {

std::atomic<int> paints{0};

int WaitForFrame()
{
    FrameSemaphoreHandle h = frameSemaphore.load();
    if (h == nullptr)
        return 0;
#ifdef _WIN32
    return WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
#else
    auto *s = static_cast<Semaphore *>(h);
    std::unique_lock<std::mutex> lock(s->m);
    s->cv.wait(lock, [&] { return s->count > 0; });
    --s->count;
    return 1;
#endif
}

int CountPaint()
{
    paints.fetch_add(1);
    return 1;
}

std::string CameraFile(const std::string &name)
{
    return std::string(TAPCAL_CAMERA_FILES_DIR) + "/" + name;
}

void SetEnv(const char *name, const char *value)
{
#ifdef _WIN32
    SetEnvironmentVariableA(name, value);
#else
    setenv(name, value, 1);
#endif
}

uint32_t FramesSoFar()
{
    uint32_t n = 0;
    for (const BufferStatus &s : bufferStatus)
        n += s.frameCount.load();
    return n;
}

CORSERVER host = 0, board = 0;
CORCAM cam = 0;
CORVIC vic = 0;
CORACQ acq = 0;
CORXFER xfer = 0;

// One pass: set up as SetupMode does, run for the given number of frames
// with both readers, stop and tear down as StopAcquisition and TeardownMode do.
void Pass(const std::string &mode, uint32_t frames)
{
    ASSERT_EQ(CorCamNew(host, &cam), 0u);
    ASSERT_EQ(CorVicNew(host, &vic), 0u);
    ASSERT_EQ(CorAcqGetHandle(board, 0, &acq), 0u);
    ASSERT_EQ(CorAcqGetPrms(acq, vic, cam, 1), 0u);
    ASSERT_EQ(CorCamLoad(cam, CameraFile("x64tm6740" + mode + "_x.CCA").c_str()), 0u);
    ASSERT_EQ(CorVicLoad(vic, CameraFile("x64tm6740" + mode + "_x.CVI").c_str()), 0u);
    ASSERT_EQ(CorAcqSetPrms(acq, vic, cam, 1), 0u);
    uint32_t width = 0, height = 0, depth = 0;
    ASSERT_EQ(CorAcqGetPrm(acq, CORACQ_PRM_SCALE_HORZ, &width), 0u);
    ASSERT_EQ(CorAcqGetPrm(acq, CORACQ_PRM_SCALE_VERT, &height), 0u);
    ASSERT_EQ(CorAcqGetPrm(acq, CORACQ_PRM_PIXEL_DEPTH, &depth), 0u);
    imageWidth = static_cast<int32_t>(width);
    imageHeight = static_cast<int32_t>(height);
    pixelDepth = depth;
    bytesPerPixel = depth <= 8 ? 1 : 2;
    dataFormat = depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
    ASSERT_EQ(CorVicSetPrm(vic, CORVIC_PRM_OUTPUT_FORMAT, dataFormat), 0u);
    ASSERT_EQ(CorAcqSetPrms(acq, vic, cam, 1), 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(CorBufferNew(host, width, height, dataFormat, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                               &hHostBufferMono[i]),
                  0u);
        if (i == 0)
            ASSERT_EQ(CorXferNew(board, acq, hHostBufferMono[0], nullptr, &xfer), 0u);
        else
            ASSERT_EQ(CorXferAppend(xfer, acq, hHostBufferMono[i], nullptr), 0u);
        bufferStatus[i].index = i;
        bufferStatus[i].eventValue = 0;
        ASSERT_EQ(CorXferRegisterCallback(xfer, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, XferCallback,
                                          &bufferStatus[i]),
                  0u);
    }
    ASSERT_EQ(CorXferConnect(xfer), 0u);
    stopWorker = false;
    frameSemaphore = CreateFrameSemaphore();
    workerReady = false;
    std::thread worker([] { RunDisplayWorker(WaitForFrame, CountPaint); });
    while (!workerReady.load())
        std::this_thread::yield();

    const uint32_t framesBefore = FramesSoFar();
    const int paintsBefore = paints.load();
    ASSERT_EQ(CorXferStart(xfer, CORXFER_CONTINUOUS), 0u);
    // Until enough frames have come (about a second at the link's rate; a
    // sanitizer may slow it), bounded so that a transfer that stops cannot
    // hang the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int measurements = 0;
    while (FramesSoFar() - framesBefore < frames && std::chrono::steady_clock::now() < limit) {
        // The pattern's samples are 0 to 1023: every reading lies on the
        // 8-bit scale, whichever frames (or parts of frames) it met.
        TapIntensities taps = MeasureTapColumns();
        double window = MeasureATapWindow();
        ASSERT_TRUE(taps.tapA >= 0.0 && taps.tapA <= 255.75) << taps.tapA;
        ASSERT_TRUE(taps.tapB >= 0.0 && taps.tapB <= 255.75) << taps.tapB;
        ASSERT_TRUE(window >= 0.0 && window <= 255.75) << window;
        ++measurements;
    }

    ASSERT_EQ(CorXferStop(xfer), 0u);
    if (CorXferWait(xfer, 2000) != 0)
        CorXferAbort(xfer);
    stopWorker = true;
    ReleaseFrameSemaphore(frameSemaphore.load());
    worker.join();
    RetireFrameSemaphore();

    // Every frame went through the ring and woke the worker, which paints
    // one in 21 of its wake-ups.
    EXPECT_GE(FramesSoFar() - framesBefore, frames) << measurements << " measurements";
    EXPECT_GE(paints.load() - paintsBefore, 1);
    EXPECT_GT(measurements, 0);

    EXPECT_EQ(CorXferDisconnect(xfer), 0u);
    EXPECT_EQ(CorXferUnregisterCallback(xfer, XferCallback), 0u);
    EXPECT_EQ(CorXferFree(xfer), 0u);
    for (CORBUFFER &b : hHostBufferMono) {
        EXPECT_EQ(CorBufferFree(b), 0u);
        b = 0;
    }
    EXPECT_EQ(CorAcqRelease(acq), 0u);
    EXPECT_EQ(CorCamFree(cam), 0u);
    EXPECT_EQ(CorVicFree(vic), 0u);
    xfer = acq = cam = vic = 0;
}

TEST(CorapiStress, FullRateTransferWithBothReadersOverSeveralPasses)
{
    // TAPCAL_STRESS_SMALL: the binned 8-bit camera at 100 frames per second,
    // for ThreadSanitizer, under which the full rate cannot be kept up.
    const bool small = std::getenv("TAPCAL_STRESS_SMALL") != nullptr;
    const std::string mode = small ? "b2d_8" : "Nd_10";
    const char *link = std::getenv(small ? "TAPCAL_TEST_LINK_SMALL" : "TAPCAL_TEST_LINK_FAST");
    ASSERT_NE(link, nullptr) << "run through with-frame-server";
    SetEnv("TAPCAL_FRAME_LINK", link);
    CorManOpen();
    host = CorManGetLocalServer();
    ASSERT_NE(host, 0u);
    ASSERT_EQ(CorManGetServerByName("X64-CL_Express_1", &board), 0u);
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        Pass(mode, 200);
        if (HasFatalFailure())
            break;
    }
    EXPECT_EQ(CorManReleaseServer(board), 0u);
    EXPECT_EQ(CorManReleaseServer(host), 0u);
}

} // namespace
