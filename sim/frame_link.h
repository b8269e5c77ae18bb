// The virtual camera's frame link: a loopback TCP server that sends every
// connected client the camera's frames at its frame rate. The wire format is
// in sim/README.md, "Frame link" (platform/corapi/frame_wire.h encodes it).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
namespace sim {
struct Frame {
    uint32_t width = 0, height = 0;
    uint32_t depth = 8;          // bits per sample: 8 (1 byte) or 10 (2 bytes, little-endian)
    std::vector<uint8_t> pixels; // width*height samples, rows top to bottom, no gaps
};
// Fills the next frame (reuse its storage); returns false when the camera sends no frame now.
using FrameSource = std::function<bool(Frame &frame)>;
class FrameLink {
  public:
    // delaySeconds: how long after its making a frame leaves the link (a slow
    // link); 0 sends each frame as it is made.
    FrameLink(uint16_t port, double framesPerSecond, FrameSource source, double delaySeconds = 0.0);
    ~FrameLink();                   // stops
    bool Start(std::string *error); // listens on 127.0.0.1, starts its pacing thread
    void Stop();
    std::string Endpoint() const;    // "127.0.0.1:port"
    uint64_t FramesProduced() const; // frames the source delivered
    uint64_t FramesSent() const;     // frames fully handed to at least one client
    uint64_t FramesLeft() const;     // frames that came out of the delay and were offered
    uint64_t FramesDropped() const;  // offers a client missed: its socket could not take them

    FrameLink(const FrameLink &) = delete;
    FrameLink &operator=(const FrameLink &) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
} // namespace sim
