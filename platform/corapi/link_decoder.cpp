/*
 * Turns a byte stream into frames with two alternating states: filling the 32-byte header, then
 * filling a payload of the size that header announced. Both fill counts persist between calls, so
 * a piece may end anywhere, and one call may deliver several frames.
 */
#include "platform/corapi/link_decoder.h"

#include <algorithm>
#include <cstring>

namespace corapi {

bool FrameDecoder::Feed(const uint8_t *data, size_t size, const OnFrame &onFrame)
{
    if (broken_)
        return false;
    while (size > 0) {
        if (!haveHeader_) {
            size_t take = std::min(size, kFrameHeaderBytes - headerFill_);
            std::memcpy(header_ + headerFill_, data, take);
            headerFill_ += take;
            data += take;
            size -= take;
            if (headerFill_ < kFrameHeaderBytes)
                break;
            if (!DecodeFrameHeader(header_, &current_, &error_)) {
                broken_ = true;
                return false;
            }
            haveHeader_ = true;
            payload_.resize(current_.payloadBytes);
            payloadFill_ = 0;
        }
        size_t take = std::min(size, payload_.size() - payloadFill_);
        std::memcpy(payload_.data() + payloadFill_, data, take);
        payloadFill_ += take;
        data += take;
        size -= take;
        // Cannot hold right after a header, since DecodeFrameHeader refuses empty payloads.
        if (payloadFill_ == payload_.size()) {
            // The state is cleared before the callback, so InFrame() is already false while it
            // runs.
            haveHeader_ = false;
            headerFill_ = 0;
            onFrame(current_, payload_.data());
        }
    }
    return true;
}

// payload_ and current_ may stay as they are, because the next header overwrites them before use.
void FrameDecoder::Reset()
{
    headerFill_ = 0;
    haveHeader_ = false;
    payloadFill_ = 0;
    broken_ = false;
    error_.clear();
}

} // namespace corapi
