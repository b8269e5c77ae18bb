// Reassembles frames from the bytes of the frame link as they arrive, in
// pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/corapi/frame_wire.h"

namespace corapi {

class FrameDecoder {
  public:
    // Called once per complete frame; pixels stay valid during the call.
    using OnFrame = std::function<void(const FrameHeader &header, const uint8_t *pixels)>;

    // Feeds bytes in order. False when the stream is malformed (Error() says
    // why): the stream cannot be trusted past that point, so the caller
    // drops the connection and calls Reset() before feeding a new one.
    bool Feed(const uint8_t *data, size_t size, const OnFrame &onFrame);
    void Reset();
    const std::string &Error() const { return error_; }
    // True while a frame has begun but not yet completed.
    bool InFrame() const { return headerFill_ > 0; }

  private:
    uint8_t header_[kFrameHeaderBytes] = {};
    size_t headerFill_ = 0;
    bool haveHeader_ = false;
    FrameHeader current_;
    std::vector<uint8_t> payload_;
    size_t payloadFill_ = 0;
    bool broken_ = false;
    std::string error_;
};

} // namespace corapi
