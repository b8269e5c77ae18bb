// The camera's command protocol and the four mode presets.
#pragma once

// Sends length characters of text and evaluates the answer: 1 when an 'o'
// answered any of its sendings (at most four), else 0.
int SendCameraCommand(const char *text, int length);

// Loads the mode's camera files into hCam and hVic and sends its eight preset
// commands. False when a camera file failed to load; true otherwise, whether
// or not the commands were acknowledged. Any mode outside 0..3: true, nothing done.
bool ApplyModePreset(int calibrationMode);
