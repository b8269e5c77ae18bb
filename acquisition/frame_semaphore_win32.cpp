/*
 * Maps the semaphore calls straight onto Win32; with three releases pending, a fourth returns
 * false and the count stays 3.
 */
#include <windows.h>

#include "acquisition/frame_semaphore.h"

FrameSemaphoreHandle CreateFrameSemaphore()
{
    return CreateSemaphoreA(nullptr, 0, 3, nullptr);
}

bool ReleaseFrameSemaphore(FrameSemaphoreHandle semaphore)
{
    return ReleaseSemaphore(semaphore, 1, nullptr) != 0;
}

void CloseFrameSemaphore(FrameSemaphoreHandle semaphore)
{
    CloseHandle(semaphore);
}
