// A scripted frame-grabber library: implements platform/corapi/corapi.h for
// the unit tests.
//
// - Every call is recorded with its name and arguments (Calls(), Names()).
// - Results are scripted by operation name and occurrence: Fail("CorBufferNew",
//   status, 2) fails the second CorBufferNew only; occurrence 0 fails every
//   call of that operation.
// - Handles are distinct non-zero values.
// - Buffers have real pixel memory of their geometry (Pixels()); a test fills
//   it and fires the end-of-frame callback of a buffer with FireEndOfFrame().
// - CorAcqGetPrm answers from SetAcqPrm(); CorManGetStatusText from
//   SetStatusText().
//
// Reset() before each test. Thread-safe: callbacks may be fired from any
// thread while the code under test calls in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/corapi/corapi.h"

namespace fake_corapi {

struct Call {
    std::string name;
    std::vector<uint64_t> args; // integer arguments and handles, in order
    std::string text;           // the string argument, if any (server name, file path)
};

void Reset();

// Scripting.
void Fail(const std::string &operation, CORSTATUS status, int occurrence = 0);
void SetAcqPrm(uint32_t prm, uint32_t value);
// The text CorManGetStatusText writes; with fails = true it returns non-zero
// and writes nothing.
void SetStatusText(const std::string &text, bool fails = false);
// Makes CorBufferGetPrm(ADDRESS) of a buffer yield a null address (status 0).
void SetNullAddress(CORBUFFER buffer, bool null = true);

// Inspection.
std::vector<Call> Calls();
std::vector<std::string> Names();
int Count(const std::string &operation);
// The occurrence-th (1-based) call of an operation; empty Call if none.
Call Nth(const std::string &operation, int occurrence = 1);

struct BufferInfo {
    CORBUFFER handle;
    uint32_t width, height, format;
    bool freed;
};
std::vector<BufferInfo> Buffers();
// Pixel memory of a buffer: width * height samples of 1 or 2 bytes.
void *Pixels(CORBUFFER buffer);
// Live handles not yet freed or released, of every kind.
int LiveHandles();

// Calls the callback registered after the index-th buffer of the transfer
// (0-based) joined it, with its context, the end-of-frame event type and
// eventValue. Returns false when there is no such registration.
bool FireEndOfFrame(int bufferIndex, uint32_t eventValue = 0);

} // namespace fake_corapi
