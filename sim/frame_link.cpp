// One thread does everything: it accepts clients, paces the frames from a
// steady clock, encodes each frame once, holds it for the link's delay and
// then offers it to every client. A frame leaves for a client only when it
// can leave at once: every byte sent to that client before it has left the
// kernel's send queue, and the socket takes bytes now. Otherwise that client
// misses the frame, whole, as a camera drops a frame that nobody takes. A
// frame once started is sent whole. So what waits on this side for a slow
// reader is at most the one frame it is being sent, never a backlog of old
// frames, and a slow reader holds up neither the camera nor the other
// clients.
#include "sim/frame_link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/corapi/frame_wire.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Room for the largest frame (640 x 480 x 2 bytes and its header), so that
// a frame that may leave goes out in one send. It never holds a backlog: a
// frame starts only once the kernel has sent every byte before it.
constexpr int kSendBufferBytes = 1 << 20;
// Frames kept for reuse beyond those the delay holds.
constexpr size_t kSpareFrames = 8;
// The most the delay may hold; a frame made while it is full is lost on the
// way, with its sequence number, as on a link that cannot carry it.
constexpr size_t kMaxDelayedBytes = 256u << 20;

struct Encoded {
    std::vector<uint8_t> bytes;
    Clock::time_point leaves; // when it leaves the link
    bool counted = false;     // FramesSent already counts it
};

struct Client {
    int fd = -1;
    std::shared_ptr<Encoded> sending; // the frame being sent, or none
    size_t offset = 0;                // bytes of it already sent
};

Clock::duration Seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

} // namespace

struct FrameLink::Impl {
    uint16_t port;
    double framesPerSecond;
    FrameSource source;
    Clock::duration delay{};

    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> produced{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> left{0};
    std::atomic<uint64_t> dropped{0};

    std::vector<Client> clients;
    std::vector<pollfd> fds;                      // wake, listen, then one per client in order
    std::deque<std::shared_ptr<Encoded>> delayed; // made, not yet left
    size_t delayedBytes = 0;
    std::vector<std::shared_ptr<Encoded>> pool;
    Frame frame;
    Clock::time_point next; // the next frame's slot
    uint32_t sequence = 0;
    bool warnedBadFrame = false;
    bool warnedFullDelay = false;

    void Run();
    bool Wait(); // false: the thread must end
    void ServeClients();
    void AcceptClients();
    void MakeFrameWhenDue();
    void SendFramesThatLeave();
    std::shared_ptr<Encoded> Produce(uint32_t sequence);
    std::shared_ptr<Encoded> FreeBuffer();
    void Offer(const std::shared_ptr<Encoded> &e, Client &client);
    bool Flush(Client &client); // false: the client is gone
    void DropGone(const std::vector<bool> &gone);
};

FrameLink::FrameLink(uint16_t port, double framesPerSecond, FrameSource source, double delaySeconds)
    : impl_(std::make_unique<Impl>())
{
    impl_->port = port;
    impl_->framesPerSecond = framesPerSecond;
    impl_->source = std::move(source);
    if (delaySeconds > 0.0)
        impl_->delay = Seconds(delaySeconds);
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
    if (d.delay < Clock::duration::zero() || d.delay > Seconds(60.0))
        return fail("frame link delay must be 0 to 60 s");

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
    d.delayed.clear();
    d.delayedBytes = 0;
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

uint64_t FrameLink::FramesLeft() const
{
    return impl_->left.load();
}

uint64_t FrameLink::FramesDropped() const
{
    return impl_->dropped.load();
}

std::shared_ptr<Encoded> FrameLink::Impl::FreeBuffer()
{
    for (auto &e : pool)
        if (e.use_count() == 1)
            return e;
    auto out = std::make_shared<Encoded>();
    if (pool.size() < kSpareFrames + delayed.size())
        pool.push_back(out);
    return out;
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
    std::shared_ptr<Encoded> out = FreeBuffer();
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
    while (client.sending) {
        Encoded &e = *client.sending;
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
            client.sending.reset();
            client.offset = 0;
        }
    }
    return true;
}

void FrameLink::Impl::Offer(const std::shared_ptr<Encoded> &e, Client &client)
{
    // A frame leaves only behind a previous one that has left for good: wholly
    // handed to the kernel and sent by it, nothing of it waiting for the
    // reader to make room.
    int unsent = 0;
    if (client.sending || (::ioctl(client.fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0)) {
        ++dropped;
        return;
    }
    // The first bytes decide: a socket that takes none now misses the frame.
    ssize_t n = ::send(client.fd, e->bytes.data(), e->bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return; // gone: the next poll reports it
        ++dropped;
        return;
    }
    client.sending = e;
    client.offset = static_cast<size_t>(n);
}

void FrameLink::Impl::DropGone(const std::vector<bool> &gone)
{
    for (size_t i = clients.size(); i-- > 0;)
        if (gone[i]) {
            ::close(clients[i].fd);
            clients.erase(clients.begin() + static_cast<long>(i));
        }
    if (clients.empty()) {
        // Nobody is left to take what was on its way.
        delayed.clear();
        delayedBytes = 0;
    }
}

bool FrameLink::Impl::Wait()
{
    fds.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (const Client &c : clients)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.sending ? POLLOUT : 0)), 0});

    timespec timeout{};
    timespec *wait = nullptr; // no client: sleep until one comes
    if (!clients.empty()) {
        Clock::time_point until = next;
        if (!delayed.empty() && delayed.front()->leaves < until)
            until = delayed.front()->leaves;
        auto left = std::max(until - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        wait = &timeout;
    }
    if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR)
        return false;
    if (stop.load())
        return false;
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wakeFd, &v, sizeof v);
    }
    return true;
}

// Reads and ignores what the clients send, goes on with the frames they are
// being sent and lets go of those that left.
void FrameLink::Impl::ServeClients()
{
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
    DropGone(gone);
}

void FrameLink::Impl::AcceptClients()
{
    if (!(fds[1].revents & POLLIN))
        return;
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int size = kSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (clients.empty())
            next = Clock::now() + Seconds(1.0 / framesPerSecond); // the clock starts with a viewer
        clients.push_back(Client{fd, nullptr, 0});
    }
}

void FrameLink::Impl::MakeFrameWhenDue()
{
    const Clock::duration period = Seconds(1.0 / framesPerSecond);
    auto now = Clock::now();
    if (now < next)
        return;
    // Slots on a fixed grid, so the rate does not drift; after a long stall
    // the grid restarts rather than bursting frames to catch up.
    next += period;
    if (next + period < now)
        next = now + period;

    std::shared_ptr<Encoded> e = Produce(sequence);
    if (!e)
        return;
    ++produced;
    ++sequence;
    if (delayedBytes + e->bytes.size() > kMaxDelayedBytes) {
        if (!warnedFullDelay)
            std::fprintf(stderr,
                         "frame link: the delay holds %zu bytes; frames made beyond "
                         "that are lost on the way\n",
                         delayedBytes);
        warnedFullDelay = true;
        return;
    }
    e->leaves = now + delay;
    delayedBytes += e->bytes.size();
    delayed.push_back(std::move(e));
}

void FrameLink::Impl::SendFramesThatLeave()
{
    auto now = Clock::now();
    while (!delayed.empty() && delayed.front()->leaves <= now) {
        std::shared_ptr<Encoded> e = std::move(delayed.front());
        delayed.pop_front();
        delayedBytes -= e->bytes.size();
        for (Client &c : clients)
            Offer(e, c);
        ++left;
    }
    std::vector<bool> gone(clients.size(), false);
    for (size_t i = 0; i < clients.size(); ++i)
        gone[i] = !Flush(clients[i]);
    DropGone(gone);
}

void FrameLink::Impl::Run()
{
    next = Clock::now() + Seconds(1.0 / framesPerSecond);
    sequence = 0;
    while (!stop.load() && Wait()) {
        ServeClients();
        AcceptClients();
        if (clients.empty())
            continue;
        MakeFrameWhenDue();
        SendFramesThatLeave();
    }
}

} // namespace sim
