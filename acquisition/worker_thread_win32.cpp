/*
 * Runs WorkingThread on a Win32 thread; closing the handle neither stops the thread nor waits for
 * it, so await it first.
 */
#include <windows.h>

#include "acquisition/worker_thread.h"

// The live display's frame-conversion worker (display/).
DWORD WINAPI WorkingThread(LPVOID parameter);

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
