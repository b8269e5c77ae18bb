// Stands in for PauseMilliseconds and ClockMilliseconds in the portable tests:
// records every pause, advances a virtual clock instead of sleeping, and can
// run a hook per pause (a model of the camera that lets its own time pass, for
// instance). ClockMilliseconds reads the virtual clock, which starts at 0.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace fake_pause {

void Reset();
std::vector<uint32_t> Pauses();
uint64_t TotalMilliseconds();
// Lets virtual time pass without a pause being recorded: the time that a
// scripted stand-in for a slower call would have taken.
void AdvanceClock(uint64_t milliseconds);
// Called with each pause's length after the clock has advanced.
void SetHook(std::function<void(uint32_t)> hook);
// Called with the clock before and after every advance, by a pause or by
// AdvanceClock: a stand-in whose frames come with the time (the scripted
// measurements') follows the clock here. Reset leaves it in place.
void SetTimeListener(std::function<void(uint64_t from, uint64_t to)> listener);

} // namespace fake_pause
