// Stands in for the worker-thread seam in the portable tests. Each started
// "worker" is a real thread that behaves like WorkingThread towards the
// pipeline: it sets workerReady first, then takes the counts of
// frameSemaphore one by one (its wake-ups) and ends on the first wake-up that
// finds stopWorker set.
//
// The fake can refuse to start a worker, can hold a worker before it sets
// workerReady, and records every start, wait and close. A wait that would
// never end (a worker nobody woke) gives up after a few seconds and is
// recorded as such, so that a faulty teardown fails its test instead of
// hanging it.
#pragma once

#include <vector>

#include "acquisition/worker_thread.h"

namespace fake_worker_thread {

// Ends and joins every worker still running, then forgets all records.
void Reset();
// Makes StartWorkerThread fail (nullptr, no thread).
void FailStart(bool fail = true);
// Workers started from now on wait at their start, before they set
// workerReady, until ReleaseHold().
void Hold(bool hold = true);
void ReleaseHold();
// Waits (bounded) until a held worker has reached its hold; false if none did.
bool WaitUntilHeld();

struct Worker {
    bool readyAtStart = false;         // workerReady as the worker found it when it began
    int wakeups = 0;                   // counts taken from frameSemaphore
    bool endedOnStop = false;          // ended on a wake-up that found stopWorker set
    bool stopSetAtAwait = false;       // stopWorker when the pipeline began to wait for it
    bool semaphoreOpenAtAwait = false; // frameSemaphore still open at that wait
    bool awaited = false;
    bool awaitTimedOut = false; // the wait had to give up: nobody woke the worker
    bool closed = false;
    bool closedBeforeAwait = false;
};

int Starts();
// Records of the workers, in the order they were started.
std::vector<Worker> Workers();
// Workers whose threads are still running.
int Running();

} // namespace fake_worker_thread
