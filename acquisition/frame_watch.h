// When the end-of-frame callback last counted a frame, as seen by the
// calibration. The measurements read whatever buffer the ring names, so a
// camera that has stopped sending frames goes on giving its last frame's
// values; only the frame counts of bufferStatus tell.
//
// The sampling looks before every frame that it reads, and a frame is dated
// to the look before the one that saw it: the earliest that it can have
// completed. Frames still on their way when the camera stopped complete
// during the pause after the procedure's last command; dated to the look
// that saw them, at the start of the next measurement, they would make that
// measurement, a second of one stale buffer, pass for a live one. A live
// camera completes a frame every few looks, so the dating moves the latest
// frame back by at most the longest pause between two looks (500 ms).
//
// The caller gives the time of each look (ClockMilliseconds), so the watch
// itself needs no clock. Main thread only.
#pragma once

#include <cstdint>

// Takes the counts as they are now as the last seen, at nowMs.
void StartFrameWatch(uint64_t nowMs);

// Looks at the counts at nowMs: when any changed since the last look, the
// time of that look is the latest frame's.
void WatchFrames(uint64_t nowMs);

// The time of the latest frame seen, or of the start when none was.
uint64_t LatestFrameMilliseconds();
