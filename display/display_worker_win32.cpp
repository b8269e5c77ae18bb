// The display worker's thread on Windows: WorkingThread runs the portable
// worker with a wait on frameSemaphore and PaintFrame, and the acquisition
// set-up starts and ends it through the worker-thread seam, which is
// defined here so that acquisition/ never reaches into the display.
#include <windows.h>

#include "acquisition/frame_ring.h"
#include "acquisition/worker_thread.h"
#include "display/display_window.h"
#include "display/display_worker.h"

namespace {

int WaitForFrame()
{
    HANDLE semaphore = frameSemaphore.load();
    return WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
}

} // namespace

DWORD WINAPI WorkingThread(LPVOID)
{
    RunDisplayWorker(WaitForFrame, PaintFrame);
    return 0;
}

WorkerThreadHandle StartWorkerThread()
{
    return CreateThread(nullptr, 0, WorkingThread, nullptr, 0, nullptr);
}

void AwaitWorkerThread(WorkerThreadHandle thread)
{
    WaitForSingleObject(thread, INFINITE);
}

void CloseWorkerThread(WorkerThreadHandle thread)
{
    CloseHandle(thread);
}
