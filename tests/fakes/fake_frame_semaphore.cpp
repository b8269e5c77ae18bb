/*
 * Keeps counting semaphores in a map keyed by made-up handles and implements create, release and
 * close on top of it, so tests need no operating-system object. All state sits in one
 * function-local static behind one mutex, which the test's queries take as well as the functions
 * under test. Closing only marks an entry, so later releases on it can still be recognised and
 * counted. A release runs the test's observer first, with the mutex free, and then changes the
 * count.
 */
#include "fakes/fake_frame_semaphore.h"

#include <map>
#include <mutex>

namespace {

struct Sem {
    int count = 0;
    bool open = true;
};

struct State {
    std::mutex mutex;
    std::map<FrameSemaphoreHandle, Sem> sems;
    int next = 1;
    bool failCreate = false;
    int releases = 0;
    int failedReleases = 0;
    int closes = 0;
    int releasesOnClosed = 0;
    std::function<void(FrameSemaphoreHandle)> onRelease;
};

State &S()
{
    static State state;
    return state;
}

} // namespace

namespace fake_frame_semaphore {

// The handle counter runs on, so a handle from before the reset is unknown afterwards and a late
// release on it counts as one on a closed handle.
void Reset()
{
    std::lock_guard lock(S().mutex);
    S().sems.clear();
    S().failCreate = false;
    S().releases = S().failedReleases = S().closes = S().releasesOnClosed = 0;
    S().onRelease = nullptr;
}

void OnRelease(std::function<void(FrameSemaphoreHandle)> observer)
{
    std::lock_guard lock(S().mutex);
    S().onRelease = std::move(observer);
}

void FailCreate(bool fail)
{
    std::lock_guard lock(S().mutex);
    // A create does not use the flag up: it holds until FailCreate(false) or Reset.
    S().failCreate = fail;
}

int Count(FrameSemaphoreHandle semaphore)
{
    std::lock_guard lock(S().mutex);
    auto it = S().sems.find(semaphore);
    return it == S().sems.end() ? -1 : it->second.count;
}

int Releases()
{
    std::lock_guard lock(S().mutex);
    return S().releases;
}

int FailedReleases()
{
    std::lock_guard lock(S().mutex);
    return S().failedReleases;
}

int ReleasesOnClosed()
{
    std::lock_guard lock(S().mutex);
    return S().releasesOnClosed;
}

int Closes()
{
    std::lock_guard lock(S().mutex);
    return S().closes;
}

bool IsOpen(FrameSemaphoreHandle semaphore)
{
    std::lock_guard lock(S().mutex);
    auto it = S().sems.find(semaphore);
    return it != S().sems.end() && it->second.open;
}

bool TryWait(FrameSemaphoreHandle semaphore)
{
    std::lock_guard lock(S().mutex);
    auto it = S().sems.find(semaphore);
    if (it == S().sems.end() || !it->second.open || it->second.count == 0)
        return false;
    --it->second.count;
    return true;
}

} // namespace fake_frame_semaphore

FrameSemaphoreHandle CreateFrameSemaphore()
{
    std::lock_guard lock(S().mutex);
    if (S().failCreate)
        return nullptr;
    // Handles are never reused, so a release on a closed one is detectable.
    auto handle = reinterpret_cast<FrameSemaphoreHandle>(static_cast<uintptr_t>(S().next++ * 16));
    S().sems[handle] = Sem{};
    return handle;
}

bool ReleaseFrameSemaphore(FrameSemaphoreHandle semaphore)
{
    std::function<void(FrameSemaphoreHandle)> observer;
    {
        // Copied under the mutex but called after it is freed: the mutex is not recursive, so an
        // observer asking for Count would otherwise deadlock.
        std::lock_guard lock(S().mutex);
        observer = S().onRelease;
    }
    if (observer)
        observer(semaphore);
    std::lock_guard lock(S().mutex);
    ++S().releases;
    auto it = S().sems.find(semaphore);
    if (it == S().sems.end() || !it->second.open)
        ++S().releasesOnClosed;
    // Three releases without a wait succeed; a fourth finds count 3 and is refused, leaving the
    // count as it was.
    if (it == S().sems.end() || !it->second.open || it->second.count >= 3) {
        ++S().failedReleases;
        return false;
    }
    ++it->second.count;
    return true;
}

void CloseFrameSemaphore(FrameSemaphoreHandle semaphore)
{
    std::lock_guard lock(S().mutex);
    ++S().closes;
    auto it = S().sems.find(semaphore);
    if (it != S().sems.end())
        it->second.open = false;
}
