// Whole passes of the acquisition pipeline under Wine, with the stand-in
// frame-grabber library, the real camera channel on COM3, the live display's
// worker and the virtual instrument: every pass sets up, receives frames,
// wakes the worker, stops and tears down, and leaves no thread, handle or
// buffer behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "acquisition/frame_ring.h"
#include "acquisition/pipeline.h"
#include "acquisition/status_report.h"
#include "display/display_worker.h"

namespace {

int ThreadCount()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ++n;
    CloseHandle(snapshot);
    return n;
}

// The process's open handles. Wine answers GetProcessHandleCount with 0, so
// there the handle table is probed instead: handle values are multiples of 4
// and GetHandleInformation succeeds exactly on the open ones.
int HandleCount()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return static_cast<int>(count);
    int open = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++open;
    }
    return open;
}

uint32_t FramesSoFar()
{
    return bufferStatus[0].frameCount + bufferStatus[1].frameCount + bufferStatus[2].frameCount;
}

// The camera files lie beside the program, and are loaded from the working
// directory.
void EnterProgramFolder()
{
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::string folder(path, length);
    folder.resize(folder.find_last_of("\\/"));
    ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str())) << folder;
}

struct ModeGeometry {
    int32_t width, height;
    uint32_t depth;
    int32_t bytesPerPixel;
};

// What the virtual camera sends after each mode's preset.
constexpr ModeGeometry kModes[4] = {
    {640, 480, 8, 1}, {320, 240, 8, 1}, {640, 480, 10, 2}, {320, 240, 10, 2}};

bool ThreadExists(DWORD id)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return true;
    bool found = false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && !found;
         more = Thread32Next(snapshot, &entry))
        found = entry.th32ThreadID == id;
    CloseHandle(snapshot);
    return found;
}

// One whole pass of the given mode, checked as it goes. Returns the number of
// frames it received.
uint32_t RunPass(int mode)
{
    bufferIndex = -1;
    displayPixelCount = 0;

    EXPECT_EQ(SetupMode(mode), 1);
    if (workerThread == nullptr) {
        ADD_FAILURE() << "no worker";
        return 0;
    }
    EXPECT_EQ(imageWidth, kModes[mode].width);
    EXPECT_EQ(imageHeight, kModes[mode].height);
    EXPECT_EQ(pixelDepth, kModes[mode].depth);
    EXPECT_EQ(bytesPerPixel, kModes[mode].bytesPerPixel);
    EXPECT_TRUE(workerReady);
    DWORD workerId = GetThreadId(workerThread);
    HANDLE workerHandle = workerThread;
    HANDLE semaphoreHandle = frameSemaphore.load();
    EXPECT_TRUE(ThreadExists(workerId));

    // The worker's own variables are plain ones: this thread reads them
    // only once the worker has ended. While it runs, the worker's paints show
    // in lastStatus (atomic), which each address query sets to its status:
    // a value that no call of this pass gives is overwritten by the first
    // paint after it.
    constexpr CORSTATUS kNoPaintYet = 0x7E7E7E7Eu;
    uint32_t start = FramesSoFar();
    EXPECT_EQ(StartAcquisition(), 1);
    lastStatus = kNoPaintYet;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((FramesSoFar() - start < 45 || lastStatus.load() == kNoPaintYet) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(FramesSoFar() - start, 45u);
    EXPECT_EQ(lastStatus.load(), 0u) << "the worker painted no frame";

    EXPECT_EQ(StopAcquisition(), 1);
    // No completion after the stop.
    uint32_t stopped = FramesSoFar();
    EXPECT_EQ(TeardownMode(), 0u);
    // The pass's own handles are closed: nothing has been opened since that
    // could have taken their values.
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(workerHandle, &flags));
    EXPECT_FALSE(GetHandleInformation(semaphoreHandle, &flags));
    EXPECT_EQ(FramesSoFar(), stopped);

    EXPECT_FALSE(ThreadExists(workerId));
    EXPECT_EQ(workerThread, nullptr);
    EXPECT_EQ(frameSemaphore.load(), nullptr);
    EXPECT_EQ(displayBuffer, nullptr); // freed by the worker as it ended
    // What the ended worker left: the buffer of its last paint, named by the
    // ring, and the size of the pass's image.
    EXPECT_GE(bufferIndex, 0);
    EXPECT_LE(bufferIndex, 2);
    EXPECT_EQ(displayPixelCount, kModes[mode].width * kModes[mode].height);
    EXPECT_EQ(hXferAcqToHost, 0u);
    for (CORBUFFER b : hHostBufferMono)
        EXPECT_EQ(b, 0u);
    EXPECT_EQ(hAcq, 0u);
    EXPECT_EQ(hCam, 0u);
    EXPECT_EQ(hVic, 0u);
    return stopped - start;
}

TEST(PipelinePasses, FourPassesInARowLeaveNothingBehind)
{
    EnterProgramFolder();
    ASSERT_EQ(OpenServers(), 0u);

    // A first pass lets Wine, GoogleTest and the libraries make what they
    // keep for the life of the process (Winsock and I/O machinery, the
    // watcher thread GoogleTest starts for a thread's first trace); after it
    // the counts must stand still from pass to pass.
    {
        SCOPED_TRACE("first pass");
        RunPass(0);
    }
    const int handlesBefore = HandleCount();
    const int threadsBefore = ThreadCount();
    ASSERT_GT(handlesBefore, 0);
    ASSERT_GT(threadsBefore, 0);
    std::printf("before the passes: %d handles, %d threads\n", handlesBefore, threadsBefore);

    int handlesAfter = handlesBefore;
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE("pass " + std::to_string(mode));
        uint32_t frames = RunPass(mode);
        int handles = HandleCount();
        int threads = ThreadCount();
        std::printf("after pass %d: %u frames, %d handles, %d threads\n", mode, frames, handles,
                    threads);
        EXPECT_EQ(threads, threadsBefore);
        handlesAfter = handles;
    }
    // Wine makes some objects for the life of the process at moments of its
    // own (the mutex of the first OutputDebugString, the event of a critical
    // section's first contention), so the handle count may rise by one or
    // two once. Anything a pass left behind would be left by all four.
    EXPECT_LT(handlesAfter - handlesBefore, 4);

    EXPECT_EQ(ReleaseServers(), 0u);
    EXPECT_EQ(hX64Server, 0u);
    EXPECT_EQ(hHostServer, 0u);
}

} // namespace
