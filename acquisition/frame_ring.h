// The shared frame state of a pass: the geometry, the host buffers, the
// per-buffer records of the end-of-frame callback, the three-slot ring of
// completed buffers, the worker's semaphore and its two flags.
//
// XferCallback, on the frame grabber's own thread, is the only writer of the
// ring; the live display and the tap sampling read it with ReaderBufferNumber.
// Nothing is locked: the ring words and the flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "acquisition/frame_semaphore.h"
#include "platform/corapi/corapi.h"

// Geometry, written by SetupMode before the transfer and the worker start.
extern int32_t imageWidth;
extern int32_t imageHeight;
extern uint32_t pixelDepth;
extern int32_t bytesPerPixel;
extern uint32_t dataFormat;

extern CORBUFFER hHostBufferMono[3];

// The callback context of host buffer i is &bufferStatus[i].
struct BufferStatus {
    std::atomic<uint32_t> index;
    std::atomic<uint32_t> eventValue; // the library's value of the latest end of frame
    std::atomic<uint32_t> frameCount; // end-of-frame calls over the whole run
    std::atomic<uint32_t> spare;
};
extern BufferStatus bufferStatus[3];

// Buffer numbers of the latest three completions, and the slot written next.
// Neither is reset between passes.
extern std::atomic<uint32_t> frameRing[3];
extern std::atomic<uint32_t> ringWriteIndex;

// The pass's semaphore: one release per completed frame, at most 3 pending.
extern std::atomic<FrameSemaphoreHandle> frameSemaphore;

extern std::atomic<bool> stopWorker;
extern std::atomic<bool> workerReady;

// End-of-frame callback, registered once per host buffer with that buffer's
// record as context. Returns 0.
CORSTATUS CORAPI_CALL XferCallback(void *context, uint32_t eventType, uint32_t eventValue);

// The reader rule, for every reader: the buffer number held in the slot before
// ringWriteIndex, (ringWriteIndex + 2) % 3, which is the newest of the three
// recorded completions. Buffer 0 before the first completion of the run.
uint32_t ReaderBufferNumber();

// Takes frameSemaphore out of use and closes it. A callback already past its
// check of the handle finishes its release first, so no late callback ever
// releases a closed (or reused) handle. Does nothing when no semaphore is set.
void RetireFrameSemaphore();
