// A transfer of the stand-in library: its buffers, callbacks and state, and
// the receiver thread that feeds it (transfer_receiver.cpp). The operations
// are in transfer.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/corapi/link_socket.h"
#include "platform/corapi/object_table.h"

namespace corapi::lib {

struct Registration {
    PCORCALLBACK callback;
    void *context;
    size_t bufferIndex;
};

struct Xfer {
    CORACQ acq = 0;
    std::vector<CORBUFFER> buffers;
    std::vector<Registration> registrations;

    // Guarded by the table mutex.
    bool connected = false;
    bool started = false; // CorXferStart was called since the connect
    bool active = false;  // running: frames go into the buffers
    bool stopRequested = false;
    uint32_t framesLeft = 0; // with a frame count; CORXFER_CONTINUOUS: no end
    size_t nextBuffer = 0;
    uint32_t acqDepth = 8;
    // Counts CorXferStart calls; only a frame that began after the latest
    // start is delivered (0: before any start).
    uint64_t starts = 0;
    LinkEndpoint endpoint;
    int receiveBytes = 0;  // the link socket's receive buffer
    size_t frameBytes = 0; // a frame of the acquisition's geometry, on the link

    std::atomic<bool> shutdown{false};
    std::thread receiver;
    std::condition_variable ended; // signalled whenever active turns false
    std::condition_variable wake;  // wakes the receiver's reconnect pause
};

// The receiver thread's body: reads the link until the transfer shuts down,
// and delivers each frame while the transfer runs. Takes the locks itself.
void Receive(std::shared_ptr<Xfer> xfer, LinkSocket socket);

} // namespace corapi::lib
