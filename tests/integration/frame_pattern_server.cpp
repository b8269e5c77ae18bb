// A native frame server for the frame-grabber library's tests: several frame
// links on free loopback ports, each sending a known test pattern, so that a
// test can check every sample it receives.
//
//   frame_pattern_server --ready FILE
//
// Writes NAME=127.0.0.1:PORT lines to FILE once every link listens, then
// serves until SIGINT or SIGTERM. Sample (x, y) of frame number s is
// (x + 2*y + 7*s) modulo 2^depth.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/frame_link.h"

namespace {

std::atomic<bool> stopRequested{false};

struct LinkSpec {
    const char *name;
    uint32_t width, height, depth;
    double rate;
    uint32_t burstOn, burstOff; // frames sent, then frames skipped; 0: always on
};

const LinkSpec kLinks[] = {
    {"main", 640, 480, 8, 100, 0, 0},        // mode 0's camera
    {"deep", 640, 480, 10, 100, 0, 0},       // mode 2's camera
    {"small", 320, 240, 8, 100, 0, 0},       // a binned camera
    {"stopping", 640, 480, 8, 100, 10, 300}, // ten frames, then three seconds of nothing
    {"fast", 640, 480, 10, 200, 0, 0},       // the benchmark's camera
};

sim::FrameSource Pattern(const LinkSpec &spec)
{
    auto frameNumber = std::make_shared<uint32_t>(0);
    auto slot = std::make_shared<uint32_t>(0);
    return [spec, frameNumber, slot](sim::Frame &frame) {
        uint32_t s = (*slot)++;
        if (spec.burstOn && s % (spec.burstOn + spec.burstOff) >= spec.burstOn)
            return false;
        uint32_t n = (*frameNumber)++;
        frame.width = spec.width;
        frame.height = spec.height;
        frame.depth = spec.depth;
        const uint32_t mask = (1u << spec.depth) - 1;
        const size_t bytes = spec.depth <= 8 ? 1 : 2;
        frame.pixels.resize(static_cast<size_t>(spec.width) * spec.height * bytes);
        uint8_t *p = frame.pixels.data();
        for (uint32_t y = 0; y < spec.height; ++y)
            for (uint32_t x = 0; x < spec.width; ++x) {
                uint32_t v = (x + 2 * y + 7 * n) & mask;
                *p++ = static_cast<uint8_t>(v);
                if (bytes == 2)
                    *p++ = static_cast<uint8_t>(v >> 8);
            }
        return true;
    };
}

} // namespace

int main(int argc, char **argv)
{
    std::string ready;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ready") == 0 && i + 1 < argc)
            ready = argv[++i];
        else {
            std::fprintf(stderr, "usage: frame_pattern_server --ready FILE\n");
            return 2;
        }
    }
    if (ready.empty()) {
        std::fprintf(stderr, "usage: frame_pattern_server --ready FILE\n");
        return 2;
    }
    std::signal(SIGINT, [](int) { stopRequested = true; });
    std::signal(SIGTERM, [](int) { stopRequested = true; });

    std::vector<std::unique_ptr<sim::FrameLink>> links;
    std::string lines;
    for (const LinkSpec &spec : kLinks) {
        links.push_back(std::make_unique<sim::FrameLink>(0, spec.rate, Pattern(spec)));
        std::string error;
        if (!links.back()->Start(&error)) {
            std::fprintf(stderr, "frame_pattern_server: %s: %s\n", spec.name, error.c_str());
            return 1;
        }
        lines += std::string(spec.name) + "=" + links.back()->Endpoint() + "\n";
    }
    std::string temp = ready + ".tmp";
    {
        std::ofstream out(temp);
        out << lines;
    }
    std::rename(temp.c_str(), ready.c_str());
    while (!stopRequested)
        usleep(50 * 1000);
    for (auto &link : links)
        link->Stop();
    return 0;
}
