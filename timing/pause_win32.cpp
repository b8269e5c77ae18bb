/*
 * Forwards both calls to Win32 and keeps no state.
 */
#include <windows.h>

#include "timing/pause.h"

void PauseMilliseconds(uint32_t milliseconds)
{
    // 0xFFFFFFFF is INFINITE: the call would never return.
    Sleep(milliseconds);
}

uint64_t ClockMilliseconds()
{
    // Resolution is typically 10 to 16 ms, so shorter differences may read 0.
    return GetTickCount64();
}
