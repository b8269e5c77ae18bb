// The frame-conversion worker of the live display, as portable code: the
// counting of wake-ups, the stop flag, the reader rule, the address query
// and the reduction. The Windows thread procedure WorkingThread runs it with
// a wait on frameSemaphore and PaintFrame; tests run it with their own.
#pragma once

#include <cstdint>

// displayPixelCount bytes, one 8-bit intensity per pixel, rows from the top
// with no padding. Owned by the worker: allocated when it starts, freed when
// it ends (null outside a worker's life, or when the allocation failed).
extern int32_t displayPixelCount;
extern uint8_t *displayBuffer;
// Number of the host buffer last read for display.
extern int32_t bufferIndex;

// Waits for the next wake-up; 1 when woken, 0 when the wait itself failed.
using DisplayWaitFunction = int (*)();
// Paints displayBuffer; the result is not examined.
using DisplayPaintFunction = int (*)();

// Sets workerReady, allocates displayBuffer and then, until stopWorker is
// found set after a wake-up, counts wake-ups: every 21st reads the newest
// recorded completion, reduces it into displayBuffer and paints. A failed
// address query is reported and ends the worker; a null address prints
// "pbuf_addr is NULL!\n" and the previous image is painted again. When
// displayBuffer cannot be allocated the worker still answers its wake-ups and
// the stop flag, but paints nothing. A failing wait ends the worker rather
// than spinning. displayBuffer is freed on every way out.
void RunDisplayWorker(DisplayWaitFunction waitForWakeUp, DisplayPaintFunction paint);
