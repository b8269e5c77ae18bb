/*
 * Plays a set of UDP bridges and the CANopen nodes behind them, with one thread doing all the
 * socket work. Start opens the wake pipe and one loopback socket per bridge, then runs Run, which
 * polls them and hands readable sockets to Serve. Serve splits datagrams by their magic: bridge
 * messages answer scans and set up the session, and CAN-ETH datagrams go through ServeCan, which
 * asks Answer for each SDO frame. Answer checks the request against the entry table and reads or
 * writes the shared values under the mutex, so Values can be called from other threads. A client
 * has to connect before its CAN traffic is taken.
 */
#include "sim/can_bus.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/canopen/can_eth.h"

namespace sim {

namespace {

using tvcan::CanFrame;
using tvcan::SdoMessage;

// The instrument's object entries. Every one is readable and writable.
struct Entry {
    uint8_t node;
    uint16_t index;
    uint8_t subIndex;
    uint32_t size;
};
// A new entry also needs a case in Load and Store, which send unlisted indexes to setting2010, and
// a new node has to be added to IsNode. The size may not exceed 4, the most that the uint32_t
// value and the upload buffer hold.
constexpr Entry kEntries[] = {
    {61, 0x2000, 0, 1},  // light switch
    {61, 0x2001, 0, 2},  // light level
    {127, 0x2030, 0, 4}, // IEEE 754 single
    {127, 0x2010, 2, 2},
};

bool IsNode(uint8_t node)
{
    return node == 61 || node == 127;
}

void PutLittle(uint32_t value, uint32_t size, uint8_t *out)
{
    // Lowest byte first whatever the host's byte order: 0x1234 with size 2 gives 0x34, 0x12.
    for (uint32_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t GetLittle(const uint8_t *in, uint32_t size)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

uint32_t Load(const NodeValues &values, const Entry &entry)
{
    // The index alone picks the value because no two entries in the table share one, and Find has
    // already checked node and subindex.
    switch (entry.index) {
    case 0x2000:
        return values.lightSwitch;
    case 0x2001:
        return values.lightLevel;
    case 0x2030: {
        uint32_t bits;
        // Copies the float's bit pattern instead of converting its number: 1.0f is 0x3F800000 and
        // goes out as 00 00 80 3F.
        std::memcpy(&bits, &values.setting2030, sizeof bits);
        return bits;
    }
    default:
        return values.setting2010;
    }
}

void Store(NodeValues *values, const Entry &entry, uint32_t value)
{
    switch (entry.index) {
    case 0x2000:
        values->lightSwitch = static_cast<uint8_t>(value);
        break;
    case 0x2001:
        values->lightLevel = static_cast<uint16_t>(value);
        break;
    case 0x2030:
        std::memcpy(&values->setting2030, &value, sizeof value);
        break;
    default:
        values->setting2010 = static_cast<uint16_t>(value);
        break;
    }
}

// The entry addressed, or the abort code that answers an address with none.
const Entry *Find(uint8_t node, uint16_t index, uint8_t subIndex, uint32_t *abortCode)
{
    // Tells a wrong subindex from a wrong object: node 127 with 0x2010/0 gets the no-subindex
    // code, while node 61 with 0x2010/2 gets the no-object code, since the index belongs to
    // another node.
    bool indexExists = false;
    for (const Entry &entry : kEntries) {
        if (entry.node == node && entry.index == index) {
            indexExists = true;
            if (entry.subIndex == subIndex) {
                return &entry;
            }
        }
    }
    *abortCode = indexExists ? tvcan::kAbortNoSubIndex : tvcan::kAbortNoObject;
    return nullptr;
}

struct Bridge {
    BridgeOptions options;
    int socket = -1;
    // The port the system really assigned, which differs from options.port when that is 0. It
    // stays set after the socket is closed.
    uint16_t boundPort = 0;
    bool hasSession = false;
    sockaddr_in session{};
};

bool SameAddress(const sockaddr_in &a, const sockaddr_in &b)
{
    // Both sides are in network byte order, which does not matter for a test of equality. The port
    // counts too, so two programs on the same host are different clients.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace

struct CanBus::Impl {
    std::vector<Bridge> bridges;
    CanFaults faults;
    std::function<void()> onChange;

    // Guards values only. The bus thread writes them while other threads may be taking a snapshot.
    mutable std::mutex mutex;
    NodeValues values;

    std::thread thread;
    // A pipe: Stop writes to wake[1], and Run polls wake[0] along with the sockets.
    int wake[2] = {-1, -1};
    bool running = false;

    void Run();
    void Serve(Bridge &bridge);
    void ServeBridgeMessage(Bridge &bridge, const uint8_t *bytes, size_t size,
                            const sockaddr_in &from);
    void ServeCan(Bridge &bridge, const uint8_t *bytes, size_t size, const sockaddr_in &from);
    // The answer of the addressed node; false when the request has none (an
    // abort from the client).
    bool Answer(uint8_t node, const SdoMessage &request, SdoMessage *response, bool *changed);
    void CloseAll();
};

CanBus::CanBus(std::vector<BridgeOptions> bridges, CanFaults faults, std::function<void()> onChange)
    : impl_(std::make_unique<Impl>())
{
    for (const BridgeOptions &options : bridges) {
        Bridge bridge;
        bridge.options = options;
        impl_->bridges.push_back(bridge);
    }
    impl_->faults = faults;
    impl_->onChange = std::move(onChange);
}

CanBus::~CanBus()
{
    Stop();
}

void CanBus::Impl::CloseAll()
{
    // Descriptors go back to -1 once closed, so a repeated call closes nothing twice, and bridges
    // that Start never reached are skipped.
    for (Bridge &bridge : bridges) {
        if (bridge.socket >= 0) {
            close(bridge.socket);
            bridge.socket = -1;
        }
        bridge.hasSession = false;
    }
    for (int &fd : wake) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

bool CanBus::Start(std::string *error)
{
    auto fail = [&](const std::string &text) {
        if (error) {
            *error = text;
        }
        // When the second bridge cannot bind, the first one's socket and the pipe are released as
        // well, so a failed start leaves no bridge half open.
        impl_->CloseAll();
        return false;
    };
    if (impl_->running) {
        return fail("the CAN bus is already running");
    }
    if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    for (size_t k = 0; k < impl_->bridges.size(); ++k) {
        Bridge &bridge = impl_->bridges[k];
        const std::string where = "bridge " + std::to_string(k + 1) +
                                  " (127.0.0.1:" + std::to_string(bridge.options.port) + ")";
        // Non-blocking, because Serve reads until the socket is empty and relies on the failing
        // read to get back to poll.
        bridge.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (bridge.socket < 0) {
            return fail(where + ": cannot make a socket: " + std::strerror(errno));
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(bridge.options.port);
        if (bind(bridge.socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            return fail(where + ": cannot bind: " + std::strerror(errno));
        }
        socklen_t size = sizeof local;
        // Asks for the port after the bind, since port 0 lets the system choose one.
        getsockname(bridge.socket, reinterpret_cast<sockaddr *>(&local), &size);
        bridge.boundPort = ntohs(local.sin_port);
        bridge.hasSession = false;
    }
    impl_->running = true;
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    return true;
}

void CanBus::Stop()
{
    if (!impl_->running) {
        return;
    }
    const char stop = 1;
    // One byte is enough to make the pipe readable; a write interrupted by a signal is tried
    // again.
    while (write(impl_->wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // The thread has to end before CloseAll, as it polls and reads the descriptors that are closed
    // there.
    impl_->thread.join();
    impl_->running = false;
    impl_->CloseAll();
}

std::vector<std::string> CanBus::Endpoints() const
{
    std::vector<std::string> endpoints;
    for (const Bridge &bridge : impl_->bridges) {
        // Before the first Start there is no bound port, so a bridge set to port 0 is listed with
        // port 0.
        const uint16_t port = bridge.boundPort ? bridge.boundPort : bridge.options.port;
        endpoints.push_back("127.0.0.1:" + std::to_string(port));
    }
    return endpoints;
}

NodeValues CanBus::Values() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->values;
}

void CanBus::Impl::Run()
{
    std::vector<pollfd> waits;
    // Slot 0 is the wake pipe and slot k + 1 is bridge k. The list is built once, which holds
    // because the sockets do not change while the thread runs.
    waits.push_back({wake[0], POLLIN, 0});
    for (const Bridge &bridge : bridges) {
        waits.push_back({bridge.socket, POLLIN, 0});
    }
    for (;;) {
        if (poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the sockets, so a stop request wins over waiting datagrams. The byte is
        // left unread because the thread ends here.
        if (waits[0].revents != 0) {
            return;
        }
        for (size_t k = 0; k < bridges.size(); ++k) {
            if (waits[k + 1].revents & POLLIN) {
                Serve(bridges[k]);
            }
        }
    }
}

void CanBus::Impl::Serve(Bridge &bridge)
{
    uint8_t buffer[2048];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        // MSG_TRUNC makes the result the datagram's full length even when it did not fit, so one
        // of 3000 bytes returns 3000 and is dropped below instead of being decoded cut short.
        const ssize_t got = recvfrom(bridge.socket, buffer, sizeof buffer, MSG_TRUNC,
                                     reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (got < 0) {
            return; // EAGAIN: all read
        }
        // Tested after the read, so datagrams that arrive during the silence are consumed and
        // lost, not answered later.
        const bool silenced = faults.silencedBy && faults.silencedBy->load();
        if (faults.silentBridges || silenced || static_cast<size_t>(got) > sizeof buffer ||
            from.sin_family != AF_INET) {
            continue;
        }
        const auto size = static_cast<size_t>(got);
        if (tvcan::HasBridgeMagic(buffer, size)) {
            ServeBridgeMessage(bridge, buffer, size, from);
        } else if (tvcan::HasCanEthMagic(buffer, size)) {
            ServeCan(bridge, buffer, size, from);
        }
        // Anything else is not for a bridge: dropped.
    }
}

void CanBus::Impl::ServeBridgeMessage(Bridge &bridge, const uint8_t *bytes, size_t size,
                                      const sockaddr_in &from)
{
    tvcan::BridgeMessage request;
    if (tvcan::DecodeBridgeMessage(bytes, size, &request) != tvcan::DecodeError::None) {
        return;
    }
    tvcan::BridgeMessage reply;
    // The nonce goes back unchanged, so the client can match the reply to its request.
    reply.nonce = request.nonce;
    reply.mac = bridge.options.mac;
    switch (request.type) {
    case tvcan::BridgeMessageType::ScanRequest:
        reply.type = tvcan::BridgeMessageType::ScanReply;
        break;
    case tvcan::BridgeMessageType::ConnectRequest:
        reply.type = tvcan::BridgeMessageType::ConnectReply;
        // A client that means another bridge (its scan is out of date) is refused
        // and the session stays as it was.
        if (request.mac == bridge.options.mac) {
            reply.result = tvcan::kConnectAccepted;
            // The latest accepted connect takes the session over: from then on ServeCan drops
            // datagrams from the previous client's address.
            bridge.session = from;
            bridge.hasSession = true;
        } else {
            reply.result = tvcan::kConnectRefused;
        }
        break;
    default:
        return; // replies are not for a bridge
    }
    const std::vector<uint8_t> out = tvcan::EncodeBridgeMessage(reply);
    sendto(bridge.socket, out.data(), out.size(), 0, reinterpret_cast<const sockaddr *>(&from),
           sizeof from);
}

void CanBus::Impl::ServeCan(Bridge &bridge, const uint8_t *bytes, size_t size,
                            const sockaddr_in &from)
{
    // The bridge carries the traffic of its connected client only.
    if (!bridge.hasSession || !SameAddress(from, bridge.session)) {
        return;
    }
    std::vector<CanFrame> frames;
    if (tvcan::DecodeCanEth(bytes, size, &frames) != tvcan::DecodeError::None) {
        return;
    }
    std::vector<CanFrame> responses;
    bool changed = false;
    for (const CanFrame &frame : frames) {
        SdoMessage request;
        // Node numbers run from 1 to 127, so the base identifier itself, which would be node 0, is
        // left out.
        if (frame.id <= tvcan::kSdoRequestBase || frame.id > tvcan::kSdoRequestBase + 127 ||
            !tvcan::ParseSdo(frame, &request)) {
            continue; // not an SDO request: no node of ours takes it
        }
        const auto node = static_cast<uint8_t>(frame.id - tvcan::kSdoRequestBase);
        if (!IsNode(node)) {
            continue; // no such node on this bus: nobody answers
        }
        SdoMessage response;
        if (Answer(node, request, &response, &changed)) {
            // Answers to all frames of one datagram are gathered and go back together in one
            // datagram, in the order of the requests.
            responses.push_back(tvcan::SdoFrame(tvcan::kSdoResponseBase + node, response));
        }
    }
    // The change is announced before the acknowledgement goes out, so that
    // whoever watches the instrument (its state file) has it once the client
    // hears that the write is done.
    if (changed && onChange) {
        // Runs once per datagram however many writes it carried, also when a write stored the
        // value already held. The mutex is not held here, so the callback can call Values without
        // a deadlock, but calling Stop from it would make the thread join itself.
        onChange();
    }
    if (!responses.empty()) {
        const std::vector<uint8_t> out = tvcan::EncodeCanEth(responses);
        sendto(bridge.socket, out.data(), out.size(), 0,
               reinterpret_cast<const sockaddr *>(&bridge.session), sizeof bridge.session);
    }
}

bool CanBus::Impl::Answer(uint8_t node, const SdoMessage &request, SdoMessage *response,
                          bool *changed)
{
    // The top three bits of the command byte say what kind of transfer it is; the lower bits carry
    // details such as the size.
    const uint8_t specifier = request.command & 0xE0;
    if (specifier == tvcan::kSdoAbort) {
        return false; // the client ends a transfer: nothing is answered
    }
    auto abort = [&](uint32_t code) {
        *response = tvcan::AbortMessage(request.index, request.subIndex, code);
        // An abort is an answer too: true makes ServeCan send it.
        return true;
    };
    // Comes after the test for a client's abort, which therefore stays unanswered even with this
    // fault set.
    if (faults.abortAll) {
        return abort(tvcan::kAbortGeneral);
    }
    if (specifier == 0x20) {
        const int size = tvcan::ExpeditedSize(request.command);
        if (size < 0) {
            return abort(tvcan::kAbortBadCommand); // only expedited transfers here
        }
        uint32_t code = 0;
        const Entry *entry = Find(node, request.index, request.subIndex, &code);
        if (!entry) {
            return abort(code);
        }
        // A download without its size indicated carries the whole entry.
        if (size != 0 && static_cast<uint32_t>(size) != entry->size) {
            // A two-byte write to 0x2000/0, which holds one byte, ends here with the stored value
            // untouched.
            return abort(tvcan::kAbortLengthMismatch);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Takes as many bytes as the entry holds, not as many as the request states, because
            // the stated size may be 0.
            Store(&values, *entry, GetLittle(request.data.data(), entry->size));
        }
        *changed = true;
        *response = tvcan::DownloadResponse(request.index, request.subIndex);
        return true;
    }
    if (request.command == tvcan::kSdoUploadRequest) {
        uint32_t code = 0;
        const Entry *entry = Find(node, request.index, request.subIndex, &code);
        if (!entry) {
            return abort(code);
        }
        uint32_t value;
        {
            // Held just for the copy; the response is built from the local value.
            std::lock_guard<std::mutex> lock(mutex);
            value = Load(values, *entry);
        }
        uint8_t bytes[4];
        PutLittle(value, entry->size, bytes);
        *response = tvcan::UploadResponse(request.index, request.subIndex, bytes, entry->size);
        return true;
    }
    return abort(tvcan::kAbortBadCommand);
}

} // namespace sim
