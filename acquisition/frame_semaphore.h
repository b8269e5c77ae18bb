// The worker's counting semaphore: the seam between the portable frame ring
// and the operating system. Windows: a real Win32 semaphore
// (frame_semaphore_win32.cpp); portable tests link a fake.
#pragma once

using FrameSemaphoreHandle = void *;

// Initial count 0, maximum count 3, no name. nullptr on failure.
FrameSemaphoreHandle CreateFrameSemaphore();
// Releases by 1; false when the count already stands at its maximum.
bool ReleaseFrameSemaphore(FrameSemaphoreHandle semaphore);
void CloseFrameSemaphore(FrameSemaphoreHandle semaphore);
