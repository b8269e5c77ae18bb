// Stands in for PauseMilliseconds in the portable tests: records every pause,
// advances a virtual clock instead of sleeping, and can run a hook per pause
// (a model of the camera that lets its own time pass, for instance).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace fake_pause {

void Reset();
std::vector<uint32_t> Pauses();
uint64_t TotalMilliseconds();
// Called with each pause's length after the clock has advanced.
void SetHook(std::function<void(uint32_t)> hook);

} // namespace fake_pause
