// Scripted tap measurements in place of the sampling: each of the three
// measurements answers from its own queue of values, in order. When a queue
// runs dry the measurement repeats its last value (0.0 if it never had one)
// and counts an over-read, so a test sees a procedure that measured more
// than was scripted, and a camera that stopped answering is one value.
// MeasureMoreTapColumns answers from the columns' queue too: each value is
// the whole reading after the further frames. Every call is handed to an
// optional hook, by name: "window", "column", "columns", "more columns".
// A columns reading scripted with no frames (0) gets those that completed
// while it ran, at most 100 a second, added to the reading's before for
// "more columns".
//
// Each call also stands for the frames it would read: it lets the virtual
// clock of fake_pause run for the time it would take (100 ms for the window,
// 1000 ms for either column measurement), with a look of the frame watch
// every 10 ms as the sampling's. Frames come with the virtual clock,
// whoever makes it run: one completes in bufferStatus[0] at every multiple
// of the frame period (5 ms unless set), until StopFramesAfter's number of
// calls have been made; from then on the camera sends nothing and only the
// clock runs. With 5 ms frames, even the shortest pause of the procedure
// (15 ms) sees three frames, so no wait for a fresh frame shows in a trace.
//
// TapRegionsFit answers as SetRegionsFit said (true unless set).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "calibration/tap_sampling.h"

namespace fake_tap_measurements {

void Reset();
void ScriptWindow(std::vector<double> values);
void ScriptColumn(std::vector<double> values);
// Each reading: tap A, tap B, their shares at full scale, their standard
// errors and frames (0 unless given).
void ScriptColumns(std::vector<TapIntensities> values);

// Values still queued, and calls made beyond the script, over all three.
int Remaining();
int OverReads();
void SetHook(std::function<void(const std::string &)> hook);
// Calls after the first `calls` complete no frame; negative (the default):
// every call does.
void StopFramesAfter(int calls);
void SetFramePeriod(uint64_t milliseconds);
void SetRegionsFit(bool fit);

} // namespace fake_tap_measurements
