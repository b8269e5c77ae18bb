// What the run driver needs of the operating system: the display thread of a
// pass with its window-ready event, the display's resource library, and the
// console keyboard. Windows implementation in run_seam_win32.cpp.
#pragma once

#include <cstdint>

// Creates windowReadyEvent: manual reset, not signalled, no name.
void CreateWindowReadyEvent();
// Loads the resource library "DispResources" into hDispResources; the result
// is not examined (without it the display has no window).
void LoadDisplayResources();
// Clears windowReadyEvent, so that only this pass's window counts, and
// starts DisplayThread with the default stack size, running at once. The
// creation's result is not examined.
void StartDisplayThread();
// Waits up to milliseconds for windowReadyEvent; true when it was signalled.
bool WaitForDisplayWindow(uint32_t milliseconds);
// Posts WM_QUIT (both parameters 0) to the display thread and waits up to
// milliseconds for it to end; true when it ended. False at once when the
// thread could not be created.
bool QuitDisplayThread(uint32_t milliseconds);
// Terminates the display thread with exit code 0 (nothing when the thread
// could not be created).
void TerminateDisplayThread();
// Closes the display thread's handle.
void CloseDisplayThread();
// True when a key is waiting; never blocks.
bool KeyWaiting();
// Reads one key, without echo and without waiting for Enter.
int ReadKey();
