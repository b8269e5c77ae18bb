// The tap balance procedure: for one camera mode, set tap A's reference
// voltage from the dark level, find a light level near the top of the 8-bit
// range, let the sensor settle, raise the darker tap's gain one code at a time
// until the taps meet, and have the camera store the mode in page
// calibrationMode + 1.
#pragma once

// 1 after the page write. 0, with nothing written to the camera or the light
// after the failure, once its message box has been shown and closed:
// - "Calibration failed: light source not answering" when the CANopen link
//   reported a write of the light or of node 127 failed (a line names it);
// - "Calibration failed: camera not answering" when the camera did not
//   acknowledge a reference-voltage code, a gain step or its undo (the line
//   "Camera did not acknowledge :MGA=043", say, comes first);
// - "Calibration failed: image too small" when the image cannot hold the
//   regions that the measurements read (checked before the sweep);
// - "Calibration failed: excess Vref" when no reference-voltage code lifted
//   tap A's dark level above 3.0;
// - "Calibration failed: no frames from the camera" when no frame completed
//   for a second, counted from the last change or the latest frame, whichever
//   is later;
// - "Calibration failed: taps not balanced" when the gain balancing ended at a
//   bound, the light reached 0 before a tap near the top came down, a tap
//   still clipped once the light had taken both taps below 225.0 (the camera
//   is too noisy), or the reading at the kept code has a tap clipped (more
//   than 0.5 % of its samples at full scale), a tap outside 225.0 to 250.0,
//   or the taps not proven within 1 %: their difference plus two standard
//   errors of it must be within 1 % of their mean (no page is written: the
//   camera keeps the calibration it had). A kept reading that proves neither
//   that nor its opposite, or the reading before an undo that was decided
//   within the noise, is followed by a new reading at the kept code ("Kept
//   code measured again: ..."), read on for up to about 10 s of frames,
//   which must prove it ("Taps not proven balanced at the kept code: ..."
//   when it does not);
// - "Calibration failed: page write not acknowledged" when the camera did not
//   answer the page command with an 'o', so the page may not hold this
//   calibration (the line "Camera did not acknowledge :WRPGn" comes first).
// Every measurement starts once two frames have completed after the latest
// change (the first may have been under way when it came). A balancing
// reading whose decision (which tap is darker, whether the taps met, whether
// the step made things worse) is within its noise reads on into the same
// reading, up to about 10 s of frames; its one "Iteration" line shows the
// whole reading, and the plain comparison of those means decides. Prints its
// progress on standard output.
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
