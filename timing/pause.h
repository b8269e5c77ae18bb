// The pause of the run driver, the camera protocol and the calibration, and
// the clock beside it: the seam between portable code and the operating
// system (Sleep and GetTickCount64 on Windows; the portable tests link a fake
// that records every pause and lets a virtual clock run by the pauses).
#pragma once

#include <cstdint>

void PauseMilliseconds(uint32_t milliseconds);

// A monotonic count of milliseconds from an arbitrary start; only the
// difference of two readings means anything.
uint64_t ClockMilliseconds();
