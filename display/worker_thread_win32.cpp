/*
 * Wraps the Win32 thread calls for the worker: start it, await its end, and only then close the
 * handle.
 */
#include <windows.h>

#include "acquisition/worker_thread.h"
#include "display/display_window.h"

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
