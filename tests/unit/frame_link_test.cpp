// The virtual camera's frame link over real loopback TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/corapi/link_decoder.h"
#include "sim/frame_link.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t PortOf(const std::string &endpoint)
{
    EXPECT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));
}

int Connect(const std::string &endpoint, int receiveBuffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(PortOf(endpoint));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    return fd;
}

struct Received {
    std::vector<corapi::FrameHeader> headers;
    std::vector<std::vector<uint8_t>> pixels;
    bool malformed = false;
    bool closed = false;
};

// Reads and decodes for the given time (or until the link closes).
void ReadFor(int fd, std::chrono::milliseconds duration, Received *out, bool keepPixels = true)
{
    corapi::FrameDecoder decoder;
    std::vector<uint8_t> buffer(1 << 16);
    auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            out->closed = true;
            return;
        }
        if (!decoder.Feed(buffer.data(), static_cast<size_t>(n),
                          [&](const corapi::FrameHeader &h, const uint8_t *px) {
                              out->headers.push_back(h);
                              if (keepPixels)
                                  out->pixels.emplace_back(px, px + h.payloadBytes);
                          })) {
            out->malformed = true;
            return;
        }
    }
}

// A source of w x h frames whose samples encode their own number.
struct PatternSource {
    uint32_t width, height, depth;
    std::atomic<uint32_t> calls{0};
    std::atomic<bool> on{true};

    bool operator()(sim::Frame &frame)
    {
        uint32_t n = calls++;
        if (!on)
            return false;
        frame.width = width;
        frame.height = height;
        frame.depth = depth;
        uint32_t bytes = depth <= 8 ? 1 : 2;
        frame.pixels.resize(static_cast<size_t>(width) * height * bytes);
        for (size_t i = 0; i < frame.pixels.size(); ++i)
            frame.pixels[i] = static_cast<uint8_t>(i + n * 3);
        return true;
    }
};

} // namespace

TEST(FrameLink, SendsFramesOfTheSourcesGeometryAtItsPace)
{
    PatternSource source{64, 32, 10};
    sim::FrameLink link(0, 50.0, std::ref(source));
    std::string error;
    ASSERT_TRUE(link.Start(&error)) << error;
    int fd = Connect(link.Endpoint());
    Received got;
    auto start = Clock::now();
    ReadFor(fd, 1000ms, &got);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    link.Stop();

    ASSERT_FALSE(got.malformed);
    // Pacing from the clock: never more than the rate allows (a slow machine
    // may deliver fewer, but the grid must not burst).
    EXPECT_LE(got.headers.size(), static_cast<size_t>(50 * seconds) + 2);
    EXPECT_GE(got.headers.size(), 10u);
    for (size_t i = 0; i < got.headers.size(); ++i) {
        const corapi::FrameHeader &h = got.headers[i];
        EXPECT_EQ(h.width, 64u);
        EXPECT_EQ(h.height, 32u);
        EXPECT_EQ(h.depth, 10u);
        ASSERT_EQ(got.pixels[i].size(), 64u * 32u * 2u);
        EXPECT_EQ(got.pixels[i][0], static_cast<uint8_t>(h.sequence * 3)) << i;
        EXPECT_EQ(got.pixels[i][100], static_cast<uint8_t>(100 + h.sequence * 3)) << i;
        if (i > 0) {
            EXPECT_EQ(h.sequence, got.headers[i - 1].sequence + 1) << "no gap for a fast reader";
        }
    }
    EXPECT_GE(link.FramesProduced(), got.headers.size());
    EXPECT_GE(link.FramesSent(), got.headers.size());
}

TEST(FrameLink, CallsTheSourceOnlyWhileAClientIsConnected)
{
    PatternSource source{8, 8, 8};
    sim::FrameLink link(0, 200.0, std::ref(source));
    ASSERT_TRUE(link.Start(nullptr));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(source.calls.load(), 0u);
    EXPECT_EQ(link.FramesProduced(), 0u);

    int fd = Connect(link.Endpoint());
    Received got;
    ReadFor(fd, 300ms, &got);
    ::close(fd);
    EXPECT_GT(got.headers.size(), 0u);
    EXPECT_GT(source.calls.load(), 0u);
    // Once the link has noticed the close (whenever that is on a loaded
    // machine) the calls stop: 200 ms without one, looked for over 10 s.
    bool stopped = false;
    for (int i = 0; i < 50 && !stopped; ++i) {
        uint32_t calls = source.calls.load();
        std::this_thread::sleep_for(200ms);
        stopped = source.calls.load() == calls;
    }
    EXPECT_TRUE(stopped) << "the source is still called with no client";
}

TEST(FrameLink, ASlowReaderStallsNeitherThePaceNorTheOtherClient)
{
    // Frames of the largest mode, so that a reader that does not read fills
    // its socket within a few frames.
    PatternSource source{640, 480, 10};
    sim::FrameLink link(0, 100.0, std::ref(source));
    ASSERT_TRUE(link.Start(nullptr));
    int slow = Connect(link.Endpoint(), 64 * 1024);
    int fast = Connect(link.Endpoint());
    Received fastGot;
    auto start = Clock::now();
    ReadFor(fast, 1500ms, &fastGot, false);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_FALSE(fastGot.malformed);
    EXPECT_GE(fastGot.headers.size(), static_cast<size_t>(100 * seconds / 3))
        << "the fast client is held up by the slow one";
    for (size_t i = 1; i < fastGot.headers.size(); ++i)
        ASSERT_EQ(fastGot.headers[i].sequence, fastGot.headers[i - 1].sequence + 1);

    // The slow reader now reads: it finds whole frames only, with frames
    // missing where its queue was full.
    Received slowGot;
    ReadFor(slow, 500ms, &slowGot);
    ASSERT_FALSE(slowGot.malformed) << "a frame was cut short";
    ASSERT_GE(slowGot.headers.size(), 2u);
    bool gap = false;
    for (size_t i = 1; i < slowGot.headers.size(); ++i) {
        EXPECT_GT(slowGot.headers[i].sequence, slowGot.headers[i - 1].sequence);
        gap = gap || slowGot.headers[i].sequence != slowGot.headers[i - 1].sequence + 1;
    }
    EXPECT_TRUE(gap) << "frames that did not fit were dropped for the slow client";
    for (size_t i = 0; i < slowGot.headers.size(); ++i)
        EXPECT_EQ(slowGot.pixels[i][7], static_cast<uint8_t>(7 + slowGot.headers[i].sequence * 3));
    ::close(slow);
    ::close(fast);
    link.Stop();
}

// Waits until pred holds, looking every 5 ms for at most 20 s.
template <typename Pred> bool WaitUntil(Pred pred)
{
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(5ms))
        if (pred())
            return true;
    return pred();
}

// A reader that stops reading for a while, as the program does while it is
// busy elsewhere, must then get frames the camera made lately: what the link
// holds for it is at most the one frame on its way, never a backlog, with the
// link's delay or without it.
class LaggingReader : public ::testing::TestWithParam<double> {};

TEST_P(LaggingReader, GetsRecentFramesNotABacklog)
{
    const double delaySeconds = GetParam();
    PatternSource source{640, 480, 8};
    sim::FrameLink link(0, 100.0, std::ref(source), delaySeconds);
    ASSERT_TRUE(link.Start(nullptr));
    int fd = Connect(link.Endpoint(), 64 * 1024);
    // The reader lags while 60 frames leave the link.
    ASSERT_TRUE(WaitUntil([&] { return link.FramesLeft() >= 60; }));
    const uint64_t leftBefore = link.FramesLeft();

    corapi::FrameDecoder decoder;
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<uint32_t> sequences;
    size_t fresh = 0;
    bool whole = true;
    for (auto end = Clock::now() + 20s; fresh < 5 && whole && Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        whole = decoder.Feed(buffer.data(), static_cast<size_t>(n),
                             [&](const corapi::FrameHeader &h, const uint8_t *px) {
                                 sequences.push_back(h.sequence);
                                 fresh += h.sequence >= leftBefore;
                                 EXPECT_EQ(px[9], static_cast<uint8_t>(9 + h.sequence * 3));
                             });
    }
    ::close(fd);
    link.Stop();
    ASSERT_TRUE(whole) << "a frame was cut short";
    ASSERT_GE(fresh, 5u);
    size_t old = 0;
    std::string seen;
    for (uint32_t s : sequences) {
        old += s < leftBefore;
        seen += " " + std::to_string(s);
    }
    EXPECT_LE(old, 2u) << "frames that had left the link before the reader came back ("
                       << leftBefore << " of them):" << seen;
    EXPECT_GT(link.FramesDropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delay, LaggingReader, ::testing::Values(0.0, 0.3), [](const auto &info) {
    return info.param == 0.0 ? std::string("NoDelay") : std::string("Delay300ms");
});

TEST(FrameLink, EveryFrameLeavesItsDelayAfterItWasMade)
{
    std::mutex mutex;
    std::vector<Clock::time_point> made;
    PatternSource pattern{64, 32, 8};
    sim::FrameLink link(
        0, 50.0,
        [&](sim::Frame &f) {
            std::lock_guard lock(mutex);
            made.push_back(Clock::now());
            return pattern(f);
        },
        0.25);
    ASSERT_TRUE(link.Start(nullptr));
    int fd = Connect(link.Endpoint());
    const auto connected = Clock::now();
    corapi::FrameDecoder decoder;
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<std::pair<uint32_t, Clock::time_point>> arrived;
    while (arrived.size() < 20 && Clock::now() < connected + 20s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        auto now = Clock::now();
        ASSERT_TRUE(decoder.Feed(buffer.data(), static_cast<size_t>(n),
                                 [&](const corapi::FrameHeader &h, const uint8_t *) {
                                     arrived.emplace_back(h.sequence, now);
                                 }));
    }
    ::close(fd);
    link.Stop();
    ASSERT_EQ(arrived.size(), 20u);
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < arrived.size(); ++i) {
        auto [sequence, at] = arrived[i];
        ASSERT_LT(sequence, made.size());
        EXPECT_GE(at - made[sequence], 250ms) << "frame " << sequence << " left early";
        // In the order made. (After a stall of the link's thread several
        // frames are due at once; the reader then misses all but the first,
        // as after any burst, so a gap is no fault here.)
        if (i > 0) {
            EXPECT_GT(sequence, arrived[i - 1].first);
        }
    }
    EXPECT_GE(arrived.front().second - connected, 250ms);
}

TEST(FrameLink, SendsNothingWhenTheSourceHasNoFrameOrAnInconsistentOne)
{
    PatternSource source{16, 4, 8};
    source.on = false;
    bool bad = false;
    sim::FrameLink link(0, 200.0, [&](sim::Frame &f) {
        if (bad) {
            f.width = 16;
            f.height = 4;
            f.depth = 10;
            f.pixels.assign(16 * 4, 0); // 10-bit samples need twice as many bytes
            return true;
        }
        return source(f);
    });
    ASSERT_TRUE(link.Start(nullptr));
    int fd = Connect(link.Endpoint());
    Received got;
    ReadFor(fd, 200ms, &got);
    EXPECT_EQ(got.headers.size(), 0u);
    EXPECT_GT(source.calls.load(), 0u);
    EXPECT_EQ(link.FramesProduced(), 0u);
    ::close(fd);
    link.Stop();

    bad = true;
    ASSERT_TRUE(link.Start(nullptr));
    fd = Connect(link.Endpoint());
    Received got2;
    ReadFor(fd, 200ms, &got2);
    EXPECT_EQ(got2.headers.size(), 0u);
    EXPECT_FALSE(got2.malformed);
    EXPECT_EQ(link.FramesSent(), 0u);
    ::close(fd);
}

TEST(FrameLink, StopClosesTheClientsAndRefusesABusyPortOrABadRate)
{
    PatternSource source{8, 8, 8};
    sim::FrameLink link(0, 100.0, std::ref(source));
    ASSERT_TRUE(link.Start(nullptr));
    std::string error;
    EXPECT_FALSE(link.Start(&error)) << "started twice";

    sim::FrameLink rival(PortOf(link.Endpoint()), 100.0, std::ref(source));
    EXPECT_FALSE(rival.Start(&error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;

    sim::FrameLink zero(0, 0.0, std::ref(source));
    EXPECT_FALSE(zero.Start(&error));
    sim::FrameLink nan(0, std::nan(""), std::ref(source));
    EXPECT_FALSE(nan.Start(&error));

    int fd = Connect(link.Endpoint());
    Received before;
    ReadFor(fd, 100ms, &before);
    link.Stop();
    Received after;
    ReadFor(fd, 1000ms, &after);
    EXPECT_TRUE(after.closed);
    ::close(fd);
    link.Stop(); // a second stop is harmless
}
