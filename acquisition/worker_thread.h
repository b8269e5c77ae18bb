// The pass's frame-conversion worker as a thread: the seam between the
// portable pipeline and the operating system. Windows starts the live
// display's WorkingThread (display/display_worker_win32.cpp, beside it, so
// that acquisition/ never reaches into the display); portable tests link a
// fake whose worker behaves like the real one towards the pipeline.
#pragma once

using WorkerThreadHandle = void *;

// Starts WorkingThread on a new thread (default security and stack size, no
// argument, running at once). nullptr when the thread could not be created.
WorkerThreadHandle StartWorkerThread();
// Waits, with no time limit, until the thread has ended.
void AwaitWorkerThread(WorkerThreadHandle thread);
void CloseWorkerThread(WorkerThreadHandle thread);
