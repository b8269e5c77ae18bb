// The pause of the camera protocol and of the calibration: the seam between
// portable code and the operating system (Sleep on Windows; the portable
// tests link a fake that records every pause and lets the test's clock run).
#pragma once

#include <cstdint>

void PauseMilliseconds(uint32_t milliseconds);
