// One thread does everything: it accepts clients, paces the frames from a
// steady clock, encodes each frame once and queues it for every client, and
// writes to the clients with non-blocking sends as their sockets take the
// bytes. A client whose queue is full misses that frame (whole, never a
// part), so a slow reader never holds up the camera or the other clients.
#include "sim/frame_link.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/corapi/frame_wire.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Frames queued per client, the one being sent included.
constexpr size_t kMaxQueued = 2;
constexpr int kSendBufferBytes = 4 << 20;

struct Encoded {
    std::vector<uint8_t> bytes;
    bool counted = false; // FramesSent already counts it
};

struct Client {
    int fd = -1;
    std::deque<std::shared_ptr<Encoded>> queue;
    size_t offset = 0; // bytes of queue.front() already sent
};

} // namespace

struct FrameLink::Impl {
    uint16_t port;
    double framesPerSecond;
    FrameSource source;

    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> sent{0};

    std::vector<Client> clients;
    std::vector<std::shared_ptr<Encoded>> pool;
    Frame frame;
    bool warnedBadFrame = false;

    void Run();
    std::shared_ptr<Encoded> Produce(uint32_t sequence);
    bool Flush(Client &client); // false: the client is gone
};

FrameLink::FrameLink(uint16_t port, double framesPerSecond, FrameSource source)
    : impl_(std::make_unique<Impl>())
{
    impl_->port = port;
    impl_->framesPerSecond = framesPerSecond;
    impl_->source = std::move(source);
}

FrameLink::~FrameLink()
{
    Stop();
}

bool FrameLink::Start(std::string *error)
{
    Impl &d = *impl_;
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        if (d.listenFd >= 0)
            ::close(d.listenFd);
        if (d.wakeFd >= 0)
            ::close(d.wakeFd);
        d.listenFd = d.wakeFd = -1;
        return false;
    };
    if (d.thread.joinable()) {
        if (error)
            *error = "frame link already started";
        return false;
    }
    if (!(d.framesPerSecond > 0.0 && d.framesPerSecond <= 10000.0))
        return fail("frame rate must be above 0 and at most 10000 frames per second");
    if (!d.source)
        return fail("no frame source");

    d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (d.listenFd < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(d.port);
    if (::bind(d.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        return fail("bind 127.0.0.1:" + std::to_string(d.port) + ": " + std::strerror(errno));
    if (::listen(d.listenFd, 8) < 0)
        return fail(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    getsockname(d.listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    d.port = ntohs(addr.sin_port);
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wakeFd < 0)
        return fail(std::string("eventfd: ") + std::strerror(errno));
    d.stop = false;
    d.thread = std::thread([&d] { d.Run(); });
    return true;
}

void FrameLink::Stop()
{
    Impl &d = *impl_;
    if (!d.thread.joinable())
        return;
    d.stop = true;
    uint64_t one = 1;
    (void)!::write(d.wakeFd, &one, sizeof one);
    d.thread.join();
    for (Client &c : d.clients)
        ::close(c.fd);
    d.clients.clear();
    ::close(d.listenFd);
    ::close(d.wakeFd);
    d.listenFd = d.wakeFd = -1;
}

std::string FrameLink::Endpoint() const
{
    return "127.0.0.1:" + std::to_string(impl_->port);
}

uint64_t FrameLink::FramesProduced() const
{
    return impl_->produced.load();
}

uint64_t FrameLink::FramesSent() const
{
    return impl_->sent.load();
}

std::shared_ptr<Encoded> FrameLink::Impl::Produce(uint32_t sequence)
{
    if (!source(frame))
        return nullptr;
    uint32_t payload = corapi::FramePayloadBytes(frame.width, frame.height, frame.depth);
    if (payload == 0 || frame.pixels.size() != payload) {
        if (!warnedBadFrame)
            std::fprintf(stderr,
                         "frame link: dropping a frame whose samples do not match its "
                         "geometry (%ux%u, depth %u, %zu bytes)\n",
                         frame.width, frame.height, frame.depth, frame.pixels.size());
        warnedBadFrame = true;
        return nullptr;
    }
    std::shared_ptr<Encoded> out;
    for (auto &e : pool)
        if (e.use_count() == 1) {
            out = e;
            break;
        }
    if (!out) {
        out = std::make_shared<Encoded>();
        if (pool.size() < 8)
            pool.push_back(out);
    }
    out->counted = false;
    out->bytes.resize(corapi::kFrameHeaderBytes + payload);
    corapi::FrameHeader h;
    h.width = frame.width;
    h.height = frame.height;
    h.depth = frame.depth;
    h.sequence = sequence;
    h.payloadBytes = payload;
    corapi::EncodeFrameHeader(h, out->bytes.data());
    std::memcpy(out->bytes.data() + corapi::kFrameHeaderBytes, frame.pixels.data(), payload);
    return out;
}

bool FrameLink::Impl::Flush(Client &client)
{
    while (!client.queue.empty()) {
        Encoded &e = *client.queue.front();
        ssize_t n = ::send(client.fd, e.bytes.data() + client.offset,
                           e.bytes.size() - client.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EINTR)
                continue;
            return false;
        }
        client.offset += static_cast<size_t>(n);
        if (client.offset == e.bytes.size()) {
            if (!e.counted) {
                e.counted = true;
                ++sent;
            }
            client.queue.pop_front();
            client.offset = 0;
        }
    }
    return true;
}

void FrameLink::Impl::Run()
{
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / framesPerSecond));
    Clock::time_point next = Clock::now() + period;
    uint32_t sequence = 0;
    std::vector<pollfd> fds;

    while (!stop.load()) {
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const Client &c : clients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.queue.empty() ? 0 : POLLOUT)), 0});

        timespec timeout{};
        timespec *wait = nullptr; // no client: sleep until one comes
        if (!clients.empty()) {
            auto left = next - Clock::now();
            if (left < Clock::duration::zero())
                left = Clock::duration::zero();
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR)
            break;
        if (stop.load())
            break;

        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wakeFd, &v, sizeof v);
        }

        // Existing clients first (the indices of fds follow clients).
        std::vector<bool> gone(clients.size(), false);
        for (size_t i = 0; i < clients.size(); ++i) {
            short ev = fds[i + 2].revents;
            if (ev & (POLLERR | POLLNVAL)) {
                gone[i] = true;
                continue;
            }
            if (ev & (POLLIN | POLLHUP)) {
                char sink[512];
                ssize_t n = ::recv(clients[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    gone[i] = true;
                    continue;
                }
            }
            if ((ev & POLLOUT) && !Flush(clients[i]))
                gone[i] = true;
        }
        for (size_t i = clients.size(); i-- > 0;)
            if (gone[i]) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }

        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                int size = kSendBufferBytes;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                if (clients.empty())
                    next = Clock::now() + period; // the camera's clock starts with a viewer
                clients.push_back(Client{fd, {}, 0});
            }
        }

        if (clients.empty())
            continue;
        auto now = Clock::now();
        if (now < next)
            continue;
        // Slots on a fixed grid, so the rate does not drift; after a long
        // stall the grid restarts rather than bursting frames to catch up.
        next += period;
        if (next + period < now)
            next = now + period;

        std::shared_ptr<Encoded> e = Produce(sequence);
        if (!e)
            continue;
        ++produced;
        ++sequence;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            if (c.queue.size() < kMaxQueued)
                c.queue.push_back(e);
        }
        for (size_t i = clients.size(); i-- > 0;)
            if (!Flush(clients[i])) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
    }
}

} // namespace sim
