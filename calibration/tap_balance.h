// The tap balance procedure: for one camera mode, set tap A's reference
// voltage from the dark level, find a light level near the top of the 8-bit
// range, let the sensor settle, raise the darker tap's gain one code at a time
// until the taps meet, and have the camera store the mode in page
// calibrationMode + 1.
#pragma once

// 1 after the page write. 0, with nothing written to the camera after the
// failure, once its message box has been shown and closed:
// - "Calibration failed: excess Vref" when no reference-voltage code lifted
//   tap A's dark level above 3.0;
// - "Calibration failed: no frames from the camera" when no frame completed
//   for a second, as seen after any measurement;
// - "Calibration failed: taps not balanced" when the gain balancing ended at a
//   bound, or the light reached 0 before a clipped tap came down (no page is
//   written: the camera keeps the calibration it had);
// - "Calibration failed: page write not acknowledged" when the camera did not
//   answer the page command with an 'o', so the page may not hold this
//   calibration (the line "Camera did not acknowledge :WRPGn" comes first).
// Prints its progress on standard output.
int CalibrateTaps(int calibrationMode);

// The gain balancing never sends a code above the three hexadecimal digits of
// the gain commands, and gives up after balanceIterationLimit iterations (each
// one gain command and one measurement), so that a camera whose intensities
// stop answering to the gain cannot keep the run waiting. One code moves a tap
// by about 0.5 %, so a 10 % mismatch needs some 20 codes; 64 iterations leave
// a wide margin and cost about a minute and a half at most.
inline constexpr int HIGHEST_GAIN_CODE = 0xFFF;
inline constexpr int DEFAULT_BALANCE_ITERATION_LIMIT = 64;
extern int balanceIterationLimit;
