#include <windows.h>

#include <conio.h>

#include "display/display_window.h"
#include "run/run_seam.h"

namespace {
// The display thread of the current pass.
HANDLE displayThread = nullptr;
DWORD displayThreadId = 0;
} // namespace

void CreateWindowReadyEvent()
{
    windowReadyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

void LoadDisplayResources()
{
    hDispResources = LoadLibraryA("DispResources");
}

void StartDisplayThread()
{
    ResetEvent(windowReadyEvent);
    displayThread = CreateThread(nullptr, 0, DisplayThread, nullptr, 0, &displayThreadId);
}

bool WaitForDisplayWindow(uint32_t milliseconds)
{
    return WaitForSingleObject(windowReadyEvent, milliseconds) == WAIT_OBJECT_0;
}

bool QuitDisplayThread(uint32_t milliseconds)
{
    // A thread that never started cannot end either: it counts as one that
    // did not end in time, and nothing is posted to it or waited on.
    if (displayThread == nullptr)
        return false;
    PostThreadMessageA(displayThreadId, WM_QUIT, 0, 0);
    return WaitForSingleObject(displayThread, milliseconds) == WAIT_OBJECT_0;
}

void TerminateDisplayThread()
{
    if (displayThread != nullptr)
        TerminateThread(displayThread, 0);
}

void CloseDisplayThread()
{
    if (displayThread != nullptr)
        CloseHandle(displayThread);
    displayThread = nullptr;
    displayThreadId = 0;
}

bool KeyWaiting()
{
    return _kbhit() != 0;
}

int ReadKey()
{
    return _getch();
}
