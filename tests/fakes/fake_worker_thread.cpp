/*
 * Runs real threads in place of the pipeline's worker and records how each was awaited, closed and
 * ended. Starting one hands the hold setting to Run, which marks the worker ready, takes semaphore
 * counts and ends on a stop or when abandoned. One mutex guards the list and the records, and one
 * condition variable announces holds, their release and the end of a thread. Threads stay in the
 * list after closing, so handles and records last until Reset.
 */
#include "fakes/fake_worker_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "acquisition/frame_ring.h"
#include "fakes/fake_frame_semaphore.h"

namespace {

using namespace std::chrono_literals;

struct Thread {
    fake_worker_thread::Worker record;
    std::thread thread;
    std::atomic<bool> running{true};
    std::atomic<bool> abandon{false}; // set when a wait gives up, to end the thread anyway
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Thread>> threads;
    bool failStart = false;
    bool hold = false;
    bool holdReleased = false;
    bool held = false;
};

State &S()
{
    static State state;
    return state;
}

void Run(Thread *self, bool hold)
{
    {
        // The starter holds this mutex until the thread is in the list, so Run gets no further
        // before that.
        std::unique_lock lock(S().mutex);
        self->record.readyAtStart = workerReady.load();
        if (hold) {
            S().held = true;
            S().changed.notify_all();
            // Waiting frees the mutex, which lets WaitUntilHeld and ReleaseHold proceed.
            S().changed.wait(lock, [] { return S().holdReleased; });
        }
    }
    workerReady.store(true);

    int wakeups = 0;
    bool endedOnStop = false;
    while (!self->abandon.load()) {
        FrameSemaphoreHandle semaphore = frameSemaphore.load();
        if (semaphore == nullptr || !fake_frame_semaphore::TryWait(semaphore)) {
            // TryWait does not block, so the thread polls, and it loads frameSemaphore afresh each
            // time because it may be null or replaced.
            std::this_thread::yield();
            continue;
        }
        ++wakeups;
        // Looked at only after a count was taken: setting stopWorker without releasing the
        // semaphore does not end the thread, and the wait for it then times out.
        if (stopWorker.load()) {
            endedOnStop = true;
            break;
        }
    }
    std::lock_guard lock(S().mutex);
    // Written only here, so Workers shows 0 wake-ups for a thread that is still running.
    self->record.wakeups = wakeups;
    self->record.endedOnStop = endedOnStop;
    self->running = false;
    S().changed.notify_all();
}

// The caller must hold the mutex. The pointer stays good until Reset takes the list away.
Thread *Find(WorkerThreadHandle handle)
{
    for (auto &t : S().threads)
        if (t.get() == handle)
            return t.get();
    return nullptr;
}

} // namespace

namespace fake_worker_thread {

void Reset()
{
    std::vector<std::unique_ptr<Thread>> threads;
    {
        std::lock_guard lock(S().mutex);
        // Taken out under the mutex but joined without it, since Run needs the mutex to finish.
        threads.swap(S().threads);
        S().failStart = false;
        S().hold = false;
        S().holdReleased = true; // lets a held worker go so that it can be joined
        S().held = false;
        S().changed.notify_all();
    }
    for (auto &t : threads) {
        t->abandon = true;
        if (t->thread.joinable())
            t->thread.join();
    }
    std::lock_guard lock(S().mutex);
    // Cleared only after the joins; any earlier, a held worker could miss its release and the join
    // would never return.
    S().holdReleased = false;
}

void FailStart(bool fail)
{
    std::lock_guard lock(S().mutex);
    S().failStart = fail;
}

void Hold(bool hold)
{
    std::lock_guard lock(S().mutex);
    S().hold = hold;
    S().holdReleased = false;
    S().held = false;
}

void ReleaseHold()
{
    std::lock_guard lock(S().mutex);
    S().holdReleased = true;
    S().changed.notify_all();
}

bool WaitUntilHeld()
{
    std::unique_lock lock(S().mutex);
    return S().changed.wait_for(lock, 10s, [] { return S().held; });
}

int Starts()
{
    std::lock_guard lock(S().mutex);
    // Refused starts add nothing to the list and are not counted.
    return static_cast<int>(S().threads.size());
}

std::vector<Worker> Workers()
{
    std::lock_guard lock(S().mutex);
    std::vector<Worker> records;
    for (auto &t : S().threads)
        records.push_back(t->record);
    return records;
}

int Running()
{
    std::lock_guard lock(S().mutex);
    int n = 0;
    for (auto &t : S().threads)
        n += t->running ? 1 : 0;
    return n;
}

} // namespace fake_worker_thread

WorkerThreadHandle StartWorkerThread()
{
    std::lock_guard lock(S().mutex);
    if (S().failStart)
        return nullptr;
    auto t = std::make_unique<Thread>();
    Thread *self = t.get();
    // The hold setting is fixed at the start: a later Hold(false) does not free this worker, only
    // ReleaseHold or Reset does.
    t->thread = std::thread(Run, self, S().hold);
    S().threads.push_back(std::move(t));
    return self;
}

void AwaitWorkerThread(WorkerThreadHandle handle)
{
    std::unique_lock lock(S().mutex);
    Thread *t = Find(handle);
    if (t == nullptr)
        return;
    // Noted before waiting, so the record shows what the caller had done by then.
    t->record.awaited = true;
    t->record.stopSetAtAwait = stopWorker.load();
    FrameSemaphoreHandle semaphore = frameSemaphore.load();
    t->record.semaphoreOpenAtAwait =
        semaphore != nullptr && fake_frame_semaphore::IsOpen(semaphore);
    if (!S().changed.wait_for(lock, 5s, [t] { return !t->running.load(); })) {
        t->record.awaitTimedOut = true;
        t->abandon = true;
        S().changed.wait(lock, [t] { return !t->running.load(); });
    }
    lock.unlock();
    if (t->thread.joinable())
        t->thread.join();
}

void CloseWorkerThread(WorkerThreadHandle handle)
{
    std::lock_guard lock(S().mutex);
    Thread *t = Find(handle);
    if (t == nullptr)
        return;
    // Only recorded: the thread is neither ended nor joined here.
    t->record.closedBeforeAwait = !t->record.awaited;
    t->record.closed = true;
}
