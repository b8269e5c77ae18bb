// A small model of the camera and the light for closed-loop tests: it answers
// the procedure's camera commands (fake_camera_commands), follows the light
// writes (fake_canopen's log) and, as the virtual clock of fake_pause runs,
// completes a frame every 10 ms into the scripted frame grabber's three host
// buffers through XferCallback, so the real sampling reads them.
//
// Tap A is the left half of each line, tap B the right half. A tap's value on
// the 8-bit scale is irradiance x sensitivity x gain + dark level, with
// Gaussian noise per pixel, clipped at 0 and at 255 (8-bit) or 1023 (10-bit,
// four times the 8-bit scale). After a change of light most of the change is
// immediate and the rest drifts in over about a second.
#pragma once

#include <cstdint>
#include <vector>

namespace sensor_model {

struct Options {
    int width = 64;
    int height = 40;
    uint32_t depth = 8;               // 8, or 10 for 16-bit samples
    double fullLight = 300.0;         // tap A signal at light 65535, gain 66
    double tapBSensitivity = 1.0;     // tap B relative to tap A: the mismatch
    double gainPerCode = 0.004;       // relative gain per code above 66
    double darkA = -2.0;              // tap A dark level at VRA code 0
    double vrefStep = 0.8;            // dark level per VRA code
    double darkB = 4.0;               // tap B dark level
    double noise = 0.6;               // per pixel, 8-bit scale
    double driftFraction = 0.03;      // part of a light change that drifts in
    double driftMilliseconds = 300.0; // its time constant
    uint32_t seed = 1;
};

struct State {
    int vrefA = 0;
    int gainA = 66;
    int gainB = 66;
    bool lightOn = false;
    uint16_t lightLevel = 0;
    std::vector<int> pagesWritten;
    int commands = 0;
    uint64_t frames = 0;         // frames completed
    uint64_t framesRendered = 0; // frames whose pixels were drawn
    double hookSeconds = 0.0;    // host time spent inside the model
};

// Resets the fakes it uses, makes the three buffers and sets the geometry,
// the ring and the hooks. Stop() removes the hooks.
void Start(const Options &options);
void Stop();
State Current();

// The steady, noiseless value of a tap (8-bit scale, before clipping) at the
// current settings, and the (fractional) gain code at which the tap would
// read exactly like the other at the current light.
double TapValue(char tap);
double BalancedGainCode(char tap);

} // namespace sensor_model
