/*
 * Replaces real waiting with a number that grows: a pause adds its length to a virtual clock and
 * returns without sleeping. Pauses and AdvanceClock both move that clock and then tell the time
 * listener which interval went by. One mutex guards the shared State, and listener and hook are
 * called only once it is released, so either may read the clock or pause again.
 */
#include "fakes/fake_pause.h"

#include <mutex>

#include "timing/pause.h"

namespace {
struct State {
    std::mutex mutex;
    std::vector<uint32_t> pauses;
    uint64_t total = 0;
    uint64_t clock = 0;
    std::function<void(uint32_t)> hook;
    std::function<void(uint64_t, uint64_t)> listener;
};
State &S()
{
    static State state;
    return state;
}

// Runs the listener, outside the lock, for an advance from `from`.
void Advanced(uint64_t from, uint64_t to)
{
    std::function<void(uint64_t, uint64_t)> listener;
    {
        std::lock_guard lock(S().mutex);
        listener = S().listener;
    }
    if (listener)
        listener(from, to);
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

// Leaves Pauses() and TotalMilliseconds() as they are, so those two count real calls of
// PauseMilliseconds only.
void AdvanceClock(uint64_t milliseconds)
{
    uint64_t from = 0;
    {
        std::lock_guard lock(S().mutex);
        from = S().clock;
        S().clock += milliseconds;
    }
    Advanced(from, from + milliseconds);
}

void SetTimeListener(std::function<void(uint64_t from, uint64_t to)> listener)
{
    std::lock_guard lock(S().mutex);
    S().listener = std::move(listener);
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
    uint64_t from = 0;
    {
        std::lock_guard lock(S().mutex);
        S().pauses.push_back(milliseconds);
        S().total += milliseconds;
        // Taken before the clock moves, so that the listener gets the whole interval: at clock 40
        // a pause of 15 reports 40 and 55.
        from = S().clock;
        S().clock += milliseconds;
        hook = S().hook;
    }
    // The listener goes before the hook, so whatever comes with the time has already happened when
    // the hook looks.
    Advanced(from, from + milliseconds);
    if (hook)
        hook(milliseconds);
}

uint64_t ClockMilliseconds()
{
    std::lock_guard lock(S().mutex);
    return S().clock;
}
