// Stands in for the calibration's message box: records each text and runs an
// optional hook, as if the operator closed the box at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fake_message_box {

void Reset();
std::vector<std::string> Texts();
void SetHook(std::function<void(const std::string &)> hook);

} // namespace fake_message_box
