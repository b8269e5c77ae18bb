// What the calibration knows of the frames that come: only the frame counts
// of bufferStatus tell, since the measurements read whatever buffer the ring
// names, and a camera that has stopped sending goes on giving its last
// frame's values.
//
// The watch is started at every change that the procedure makes (a light
// write or a camera command, once its exchange is over), and the sampling
// looks at the counts before every frame that it reads. Two things follow:
//
// - FramesSinceStart counts the frames completed since the change. The first
//   of them may have been under way when the change came; from the second on
//   every frame was begun after it. This holds for a change that takes effect
//   before its exchange ends: the light's write is answered once it is made,
//   and the camera answers a command once it has taken it.
// - A frame is dated to the look before the one that saw it, the earliest
//   that it can have completed, so LatestFrameMilliseconds is never later
//   than the latest frame. Looks are at most 10 ms apart in a measurement
//   and while waiting for a fresh frame, and the watch starts afresh at each
//   change, so the dating is never more than one look early and never spans
//   a command exchange or a pause: a slow answer cannot make a live camera
//   look stopped, and frames still in flight when the camera stopped cannot
//   stretch to cover a measurement that followed them by a second.
//
// The caller gives the time of each look (ClockMilliseconds), so the watch
// itself needs no clock. Main thread only.
#pragma once

#include <cstdint>

// Takes the counts as they are now as the last seen, at nowMs, and counts the
// latest frame from there.
void StartFrameWatch(uint64_t nowMs);

// Looks at the counts at nowMs: when any changed since the last look, the
// time of that look is the latest frame's.
void WatchFrames(uint64_t nowMs);

// The time of the latest frame seen, or of the start when none was.
uint64_t LatestFrameMilliseconds();

// The frames completed between the start and the last look.
uint32_t FramesSinceStart();
