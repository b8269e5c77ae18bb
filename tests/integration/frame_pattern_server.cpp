// A native frame server for the frame-grabber library's tests: several frame
// links on free loopback ports, each sending a known test pattern, so that a
// test can check every sample it receives. The "fresh" link sends as a
// camera does, whatever its reader does: a frame that cannot start at once
// because the one before is still leaving is dropped, and its send buffer
// is small, so what a lagging reader gets late is what its own side kept.
// The "flood" link sends small frames as fast as its reader takes them.
//
//   frame_pattern_server --ready FILE
//
// Writes NAME=127.0.0.1:PORT lines to FILE once every link listens, then
// serves until SIGINT or SIGTERM. Sample (x, y) of frame number s is
// (x + 2*y + 7*s) modulo 2^depth.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/corapi/frame_wire.h"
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

// Links that drop a frame that cannot leave at once (FreshLink).
const LinkSpec kFreshLinks[] = {
    {"fresh", 640, 480, 8, 100, 0, 0},
    {"flood", 64, 64, 8, 0, 0, 0}, // as fast as the reader takes them: never quiet
};

// Frame n of the link's pattern.
void FillPattern(const LinkSpec &spec, uint32_t n, sim::Frame &frame)
{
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
}

sim::FrameSource Pattern(const LinkSpec &spec)
{
    auto frameNumber = std::make_shared<uint32_t>(0);
    auto slot = std::make_shared<uint32_t>(0);
    return [spec, frameNumber, slot](sim::Frame &frame) {
        uint32_t s = (*slot)++;
        if (spec.burstOn && s % (spec.burstOn + spec.burstOff) >= spec.burstOn)
            return false;
        FillPattern(spec, (*frameNumber)++, frame);
        return true;
    };
}

// The fresh link: frame s is due at s / rate seconds from the server's
// start, for every reader alike, so a reader that lagged sees the gap.
class FreshLink {
  public:
    explicit FreshLink(const LinkSpec &spec) : spec_(spec) {}
    // After stopRequested: every thread ends within a poll.
    ~FreshLink()
    {
        if (accept_.joinable())
            accept_.join();
        for (std::thread &t : clients_)
            t.join();
        if (listenFd_ >= 0)
            ::close(listenFd_);
    }

    bool Start(std::string *endpoint)
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), len) < 0 ||
            ::listen(listenFd_, 8) < 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
            return false;
        *endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        epoch_ = std::chrono::steady_clock::now();
        accept_ = std::thread([this] { Accept(); });
        return true;
    }

  private:
    void Accept()
    {
        while (!stopRequested) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0)
                clients_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Rate 0: a camera faster than any reader, whose next frame is due as
    // soon as the last has left.
    uint32_t Due(uint32_t last, bool sent) const
    {
        if (spec_.rate == 0)
            return sent ? last + 1 : last;
        std::chrono::duration<double> t = std::chrono::steady_clock::now() - epoch_;
        return static_cast<uint32_t>(t.count() * spec_.rate);
    }

    void Serve(int fd)
    {
        // Less than a frame, so that what the link holds is the reader's
        // side; a flood keeps a large one full, so that its reader never
        // finds the link empty.
        int size = spec_.rate == 0 ? 4 << 20 : 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        uint32_t last = Due(0, false);
        sim::Frame frame;
        while (!stopRequested) {
            uint32_t due = Due(last, offset == bytes.size());
            if (due != last && offset == bytes.size()) {
                last = due;
                Encode(due, &frame, &bytes);
                offset = 0;
            }
            last = due; // a frame due while one is still leaving is dropped
            pollfd p{fd, static_cast<short>(offset < bytes.size() ? POLLOUT : 0), 0};
            ::poll(&p, 1, 2);
            if (p.revents & (POLLERR | POLLHUP))
                break;
            if (offset == bytes.size())
                continue;
            ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
                offset += static_cast<size_t>(n);
        }
        ::close(fd);
    }

    void Encode(uint32_t sequence, sim::Frame *frame, std::vector<uint8_t> *bytes)
    {
        FillPattern(spec_, sequence, *frame);
        corapi::FrameHeader h;
        h.width = frame->width;
        h.height = frame->height;
        h.depth = frame->depth;
        h.sequence = sequence;
        h.payloadBytes = static_cast<uint32_t>(frame->pixels.size());
        bytes->resize(corapi::kFrameHeaderBytes + frame->pixels.size());
        corapi::EncodeFrameHeader(h, bytes->data());
        std::copy(frame->pixels.begin(), frame->pixels.end(),
                  bytes->begin() + corapi::kFrameHeaderBytes);
    }

    LinkSpec spec_;
    int listenFd_ = -1;
    std::chrono::steady_clock::time_point epoch_;
    std::thread accept_;
    std::vector<std::thread> clients_; // touched by accept_ alone until it ends
};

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
    std::vector<std::unique_ptr<FreshLink>> fresh;
    for (const LinkSpec &spec : kFreshLinks) {
        fresh.push_back(std::make_unique<FreshLink>(spec));
        std::string endpoint;
        if (!fresh.back()->Start(&endpoint)) {
            std::fprintf(stderr, "frame_pattern_server: %s: %s\n", spec.name, std::strerror(errno));
            return 1;
        }
        lines += std::string(spec.name) + "=" + endpoint + "\n";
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
    fresh.clear();
    return 0;
}
