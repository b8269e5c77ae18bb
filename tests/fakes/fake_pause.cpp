#include "fakes/fake_pause.h"

#include <mutex>

#include "camera/pause.h"

namespace {
struct State {
    std::mutex mutex;
    std::vector<uint32_t> pauses;
    uint64_t total = 0;
    uint64_t clock = 0;
    std::function<void(uint32_t)> hook;
};
State &S()
{
    static State state;
    return state;
}
} // namespace

namespace fake_pause {

void Reset()
{
    std::lock_guard lock(S().mutex);
    S().pauses.clear();
    S().total = 0;
    S().clock = 0;
    S().hook = nullptr;
}

std::vector<uint32_t> Pauses()
{
    std::lock_guard lock(S().mutex);
    return S().pauses;
}

uint64_t TotalMilliseconds()
{
    std::lock_guard lock(S().mutex);
    return S().total;
}

void AdvanceClock(uint64_t milliseconds)
{
    std::lock_guard lock(S().mutex);
    S().clock += milliseconds;
}

void SetHook(std::function<void(uint32_t)> hook)
{
    std::lock_guard lock(S().mutex);
    S().hook = std::move(hook);
}

} // namespace fake_pause

void PauseMilliseconds(uint32_t milliseconds)
{
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard lock(S().mutex);
        S().pauses.push_back(milliseconds);
        S().total += milliseconds;
        S().clock += milliseconds;
        hook = S().hook;
    }
    if (hook)
        hook(milliseconds);
}

uint64_t ClockMilliseconds()
{
    std::lock_guard lock(S().mutex);
    return S().clock;
}
