// The camera's command protocol and the four mode presets.
#pragma once

// Sends length characters of text and evaluates the answer: 1 when an 'o'
// answered any of its sendings (at most four), else 0. Whatever the camera
// sent before a sending is discarded unread. A sending's answer is the three
// bytes read after it; when another answer letter has arrived behind them
// by the time they are read (a second answer in the pause before the
// answer, or a flood), the command counts as not acknowledged: 0 at once.
int SendCameraCommand(const char *text, int length);

// Whether the latest SendCameraCommand returned 0 because a sending got more
// than one answer, rather than none or only refusals.
bool CameraAnsweredMoreThanOnce();

// Loads the mode's camera files into hCam and hVic and sends its eight preset
// commands, stopping at the first one that is not acknowledged. False when a
// camera file failed to load or a command was not acknowledged (one line names
// it); true otherwise. Any mode outside 0..3: true, nothing done.
bool ApplyModePreset(int calibrationMode);
