// A counting semaphore (maximum 3) standing in for the Win32 one in the
// portable tests, with its count and its history observable.
#pragma once

#include <functional>

#include "acquisition/frame_semaphore.h"

namespace fake_frame_semaphore {

void Reset();
// Makes the next CreateFrameSemaphore fail.
void FailCreate(bool fail = true);
int Count(FrameSemaphoreHandle semaphore);
int Releases();       // calls of ReleaseFrameSemaphore, successful or not
int FailedReleases(); // releases refused at the maximum, or on a closed handle
int Closes();
int ReleasesOnClosed(); // releases that reached a closed or unknown handle
bool IsOpen(FrameSemaphoreHandle semaphore);
// Takes one count if there is one (a test's stand-in for a wait).
bool TryWait(FrameSemaphoreHandle semaphore);
// Calls observer at the start of every release, before the count changes,
// so that a test sees what the releasing code had done by then (an empty
// function: none). Reset() removes it.
void OnRelease(std::function<void(FrameSemaphoreHandle)> observer);

} // namespace fake_frame_semaphore
