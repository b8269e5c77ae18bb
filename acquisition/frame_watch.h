// What the calibration knows of the frames that come: only the frame counts
// of bufferStatus tell, since the measurements read whatever buffer the ring
// names, and a camera that has stopped sending goes on giving its last
// frame's values.
//
// The watch is started at every change that the procedure makes (a light
// write or a camera command, once its exchange is over). From then on the
// caller looks at the counts at least every 10 ms, through every pause that
// follows the change, every wait for a fresh frame and every measurement,
// and looks once more right before it judges whether frames still come.
// What the watch then guarantees:
//
// - FramesSinceStart counts the frames completed since the change. The first
//   of them may have been under way when the change came; from the second on
//   every frame was begun after it. This holds for a change that takes effect
//   before its exchange ends: the light's write is answered once it is made,
//   and the camera answers a command once it has taken it.
// - A frame is dated to the look that saw it: at most 10 ms after it
//   completed, never before, through the pauses too (the caller looks
//   during them).
// - Frames still come while the latest frame (or the start, when none came
//   since) is less than a second old, and for FRAME_JITTER_MS more: the
//   delivery of two frames made a second apart (the link, the grabber's
//   callback, the steps of the clock) may put them a few milliseconds
//   further apart. FramesStillCome waits that allowance out, looking every
//   5 ms, so that a pass ends no later than it must. A camera whose frames
//   are made at most a second apart (1 frame/s or faster, at any phase) and
//   delivered within that jitter is never called stopped; one that has
//   stopped is called so between a second and the allowance, and that and
//   one look, after its last frame, or after the latest change when that
//   came later. The dating never spans a command exchange (the watch starts
//   afresh after it): a slow answer cannot make a live camera look stopped,
//   and frames still in flight when the camera stopped cannot stretch to
//   cover a measurement that followed them by a second.
//
// The caller gives the time of each look (ClockMilliseconds); only
// FramesStillCome pauses and reads the clock itself. Main thread only.
#pragma once

#include <cstdint>

// Takes the counts as they are now as the last seen, at nowMs, and counts the
// latest frame from there.
void StartFrameWatch(uint64_t nowMs);

// Looks at the counts at nowMs: when any changed since the last look, nowMs
// is the latest frame's time.
void WatchFrames(uint64_t nowMs);

// The time of the latest frame seen, or of the start when none was.
uint64_t LatestFrameMilliseconds();

// The frames completed between the start and the last look.
uint32_t FramesSinceStart();

// A camera without a frame for a second and this allowance is stopped.
constexpr uint64_t FRAMES_STOPPED_MS = 1000;
constexpr uint64_t FRAME_JITTER_MS = 50;

// Whether frames still come, judged right after a look at nowMs: true at
// once while the latest frame (or the start) is less than a second old;
// after that it looks every 5 ms until a frame comes (true) or the jitter
// allowance has passed too (false).
bool FramesStillCome(uint64_t nowMs);
