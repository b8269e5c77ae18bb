// The camera's command protocol and the four mode presets.
#pragma once

// Sends length characters of text and evaluates the answer: 1 when an 'o'
// answered any of its sendings (at most four), else 0. Whatever the camera
// sent before a sending is discarded unread.
int SendCameraCommand(const char *text, int length);

// Loads the mode's camera files into hCam and hVic and sends its eight preset
// commands, stopping at the first one that is not acknowledged. False when a
// camera file failed to load or a command was not acknowledged (one line names
// it); true otherwise. Any mode outside 0..3: true, nothing done.
bool ApplyModePreset(int calibrationMode);
