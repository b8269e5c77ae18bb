// The tap balance procedure: for one camera mode, set tap A's reference
// voltage from the dark level, find a light level near the top of the 8-bit
// range, let the sensor settle, raise the darker tap's gain one code at a time
// until the taps meet, and have the camera store the mode in page
// calibrationMode + 1.
#pragma once

// 1 after the page write; 0 when no reference-voltage code lifted tap A's
// dark level above 3.0 (the message box "Calibration failed: excess Vref" has
// then been shown and closed). Prints its progress on standard output.
int CalibrateTaps(int calibrationMode);

// The gain balancing never sends a code above the three hexadecimal digits of
// the gain commands, and gives up after balanceIterationLimit iterations (each
// one gain command and one measurement), so that a camera whose intensities
// stop answering to the gain cannot keep the run waiting. A real balancing
// needs a few dozen codes at most; 500 iterations are about 12 minutes. When a
// bound ends the balancing, one line says so and the page is written with the
// last code sent.
inline constexpr int HIGHEST_GAIN_CODE = 0xFFF;
inline constexpr int DEFAULT_BALANCE_ITERATION_LIMIT = 500;
extern int balanceIterationLimit;
