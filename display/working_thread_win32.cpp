/*
 * Runs the portable display worker on a Windows thread, with a semaphore wait and PaintFrame
 * plugged in.
 */
#include "acquisition/frame_ring.h"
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
