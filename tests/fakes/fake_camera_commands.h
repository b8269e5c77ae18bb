// Stands in for SendCameraCommand (only): records the characters sent (exactly
// length of them) and the length, and hands each command to an optional hook
// (a test's camera model) whose result is the command's result. Without a
// hook every command is acknowledged (1). CameraAnsweredMoreThanOnce is
// always false: the model answers every command once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fake_camera_commands {

struct Command {
    std::string sent; // the length characters passed
    int length;
};

void Reset();
std::vector<Command> Commands();
void SetHook(std::function<int(const Command &)> hook);

} // namespace fake_camera_commands
