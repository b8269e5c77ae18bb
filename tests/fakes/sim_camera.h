// The virtual instrument's own camera (sim::SensorModel and its command
// interpreter) played through the fakes, for closed-loop runs of the tap
// balance over the real sampling: the same physics as the end-to-end runs,
// on the virtual clock of fake_pause.
//
// - SendCameraCommand (fake_camera_commands) goes to the camera's command
//   interpreter: 1 when it accepted the command. The exchange takes its
//   time on the virtual clock, frames going on meanwhile, and the camera
//   takes the command at its end, just before it answers.
// - Light writes (fake_canopen's log) reach the model's light.
// - Every pause lets virtual time pass; a frame completes every frame period
//   into the scripted frame grabber's three host buffers, in turn, through
//   XferCallback, so the sampling reads what the model renders.
// - A frame shows the sensor as it was when the frame began: the one that
//   completes within a frame period after a change of the light or the
//   camera still shows the sensor before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/sensor_model.h"

namespace sim_camera {

struct Options {
    sim::ModelParams model;
    int mode = 0;             // the mode preset sent to the camera before the run
    double frameMs = 10.0;    // between two frames: 100 frames/s
    double exchangeMs = 30.0; // one command and its answer on the 9600-baud line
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
