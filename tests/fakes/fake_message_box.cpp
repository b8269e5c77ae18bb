/*
 * Records each message text in call order and then runs the test's hook with it, both from one
 * mutex-guarded state.
 */
#include "fakes/fake_message_box.h"

#include <mutex>

#include "calibration/message_box.h"

namespace {
struct State {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::function<void(const std::string &)> hook;
};
State &S()
{
    static State state;
    return state;
}
} // namespace

namespace fake_message_box {

void Reset()
{
    std::lock_guard lock(S().mutex);
    S().texts.clear();
    S().hook = nullptr;
}

std::vector<std::string> Texts()
{
    std::lock_guard lock(S().mutex);
    return S().texts;
}

void SetHook(std::function<void(const std::string &)> hook)
{
    std::lock_guard lock(S().mutex);
    S().hook = std::move(hook);
}

} // namespace fake_message_box

void ShowMessageBox(const char *text)
{
    std::string copy = text != nullptr ? text : "";
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard lock(S().mutex);
        S().texts.push_back(copy);
        // The hook is copied here and run after the mutex is freed, so it may call Texts or
        // SetHook itself; the text is already recorded by then.
        hook = S().hook;
    }
    if (hook)
        hook(copy);
}
