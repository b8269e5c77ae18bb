/*
 * Logs each camera command in a mutex-guarded State and lets a test's hook decide the result.
 * SendCameraCommand fills the log that Commands() copies out, and Reset() drops log and hook
 * together.
 */
#include "fakes/fake_camera_commands.h"

#include <mutex>

#include "camera/camera_protocol.h"

namespace {
struct State {
    std::mutex mutex;
    std::vector<fake_camera_commands::Command> commands;
    std::function<int(const fake_camera_commands::Command &)> hook;
};
State &S()
{
    static State state;
    return state;
}
} // namespace

namespace fake_camera_commands {

void Reset()
{
    std::lock_guard lock(S().mutex);
    S().commands.clear();
    S().hook = nullptr;
}

std::vector<Command> Commands()
{
    std::lock_guard lock(S().mutex);
    return S().commands;
}

void SetHook(std::function<int(const Command &)> hook)
{
    std::lock_guard lock(S().mutex);
    S().hook = std::move(hook);
}

} // namespace fake_camera_commands

int SendCameraCommand(const char *text, int length)
{
    // The length is kept as passed even when no text is taken: null with length 5 is recorded as
    // an empty sent with length 5.
    fake_camera_commands::Command command{
        text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length)) : "",
        length};
    // Copied under the lock but run after it, since a hook that calls Commands() would otherwise
    // lock the same mutex twice.
    std::function<int(const fake_camera_commands::Command &)> hook;
    {
        std::lock_guard lock(S().mutex);
        S().commands.push_back(command);
        hook = S().hook;
    }
    return hook ? hook(command) : 1;
}

// The hook decides only whether a command was acknowledged; none of its
// refusals is a second answer.
bool CameraAnsweredMoreThanOnce()
{
    return false;
}
