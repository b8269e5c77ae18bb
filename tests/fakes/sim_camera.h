// The virtual instrument's own camera (sim::SensorModel and its command
// interpreter) played through the fakes, for closed-loop runs of the tap
// balance over the real sampling: the same physics as the end-to-end runs,
// on the virtual clock of fake_pause.
//
// - SendCameraCommand (fake_camera_commands) goes to the camera's command
//   interpreter: 1 when it accepted the command.
// - Light writes (fake_canopen's log) reach the model's light.
// - Every pause lets virtual time pass; a frame completes every 10 ms into
//   the scripted frame grabber's three host buffers, in turn, through
//   XferCallback, so the sampling reads what the model renders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/sensor_model.h"

namespace sim_camera {

struct Options {
    sim::ModelParams model;
    int mode = 0;             // the mode preset sent to the camera before the run
    int64_t framesUntil = -1; // frames completed in all before they stop; -1: never
    // The camera stops sending frames once it has received this command
    // (empty: never); the frames already on their way still complete, that
    // many, each showing a buffer drawn before the command.
    std::string framesStopAfterCommand;
    int framesInFlight = 0;
};

// Resets the fakes it uses, makes the model, sends the mode's preset
// commands, sets the geometry from the camera's registers, makes the three
// buffers and sets the ring and the hooks. Stop() removes the hooks.
void Start(const Options &options);
void Stop();

sim::SensorModel &Model();
// Virtual seconds as the model sees them.
double Now();
uint64_t FramesCompleted();
// Host seconds spent inside the hooks (the camera's work, not the program's).
double HookSeconds();

} // namespace sim_camera
