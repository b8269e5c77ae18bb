// The calibration run: start-up, one pass per camera mode, the operator's
// light keys in the first pass, and the end of the run. main() runs it.
#pragma once

#include <cstdint>

extern int calibrationMode;
extern bool calibrationFailed;
extern uint16_t operatorLightLevel;

// The whole run. Returns 0 on every path: the program's exit value is 0
// whether the run completed, a calibration failed or the start-up failed.
int RunCalibration();

// The light adjustment of the first pass: reads keys until ESC and writes
// every new level to the light (status: the caller's status variable). An
// extended key (0 or 0xE0, then its scan code) changes nothing.
void AdjustLight(uint32_t *status);
