// The four calls of TarvolenCANopen over CAN-ETH on UDP: the bridge scan, the
// session with one bridge, and CiA 301 expedited SDO through it. Portable;
// the socket lies behind udp_transport.h. See README.md for the messages, the
// results and the statuses.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/canopen/TarvolenCANopen.h"
#include "platform/canopen/can_eth.h"
#include "platform/canopen/udp_transport.h"

namespace tvcan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScanWindowMs = 300;
constexpr int kConnectTimeoutMs = 500;
constexpr int kSdoTimeoutMs = 500;
constexpr Endpoint kDefaultScanEndpoint{0x7F000001, 11898};
// bridgeId = scan generation << 8 | position in that scan + 1: an id handed
// out by an earlier scan is unknown to CAN_Connect instead of naming whatever
// bridge now holds its position.
constexpr size_t kMaxBridges = 255;
constexpr size_t kMaxDrain = 1024;

struct Bridge {
    Endpoint endpoint;
    Mac mac;
};

std::vector<Bridge> bridges; // of the last scan
uint32_t scanGeneration = 0; // 24 bits, never 0 once a scan ran
bool connected = false;
Bridge session;

uint32_t nonceState = 0;

uint32_t NextNonce()
{
    if (nonceState == 0) {
        const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        nonceState =
            static_cast<uint32_t>(now ^ (now >> 32) ^ reinterpret_cast<uintptr_t>(&nonceState)) |
            1u;
    }
    // xorshift32: never 0 from a non-zero state.
    nonceState ^= nonceState << 13;
    nonceState ^= nonceState >> 17;
    nonceState ^= nonceState << 5;
    return nonceState;
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Drops what arrived before a request (a reply that came after its time-out,
// a stray datagram), so that it cannot be taken for the answer to the next.
void Drain()
{
    uint8_t buffer[kCanEthMaxSize];
    size_t size = 0;
    Endpoint from;
    for (size_t i = 0; i < kMaxDrain; ++i) {
        if (UdpReceive(buffer, sizeof buffer, &size, &from, 0) != UdpResult::Datagram) {
            return;
        }
    }
}

bool SendBridgeMessage(const Endpoint &to, const BridgeMessage &message)
{
    const std::vector<uint8_t> bytes = EncodeBridgeMessage(message);
    return UdpSend(to, bytes.data(), bytes.size());
}

bool SendSdo(uint8_t node, const SdoMessage &message)
{
    const std::vector<uint8_t> bytes = EncodeCanEth({SdoFrame(kSdoRequestBase + node, message)});
    return UdpSend(session.endpoint, bytes.data(), bytes.size());
}

// ---- The scan, as its steps ----

// A scan forgets the bridges of the last one and any session with them.
void BeginScan()
{
    connected = false;
    bridges.clear();
    scanGeneration = (scanGeneration + 1) & 0xFFFFFF;
    if (scanGeneration == 0) {
        scanGeneration = 1;
    }
}

// The endpoints to scan, from the scan list (the default bridge when it is
// empty), and the socket opened for them. False when nothing can be scanned.
bool OpenForScan(std::vector<Endpoint> *endpoints)
{
    const std::string text = ScanListVariable();
    if (text.find_first_not_of(" \t,") == std::string::npos) {
        endpoints->push_back(kDefaultScanEndpoint);
    } else {
        *endpoints = ParseEndpointList(text);
        if (endpoints->empty()) {
            UdpClose();
            return false; // nothing in the list can be scanned
        }
    }
    const bool loopbackOnly = std::all_of(endpoints->begin(), endpoints->end(), IsLoopback);
    return UdpOpen(loopbackOnly);
}

// What each endpoint of the scan answered.
struct ScanAnswers {
    std::vector<bool> waiting; // asked, no answer yet
    std::vector<bool> answered;
    std::vector<Mac> macs;
    size_t pending = 0;
};

ScanAnswers SendScanRequests(const std::vector<Endpoint> &endpoints, const BridgeMessage &request)
{
    ScanAnswers answers;
    answers.waiting.assign(endpoints.size(), false);
    answers.answered.assign(endpoints.size(), false);
    answers.macs.resize(endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (SendBridgeMessage(endpoints[i], request)) {
            answers.waiting[i] = true;
            ++answers.pending;
        }
    }
    return answers;
}

// The first answer of endpoint i counts; a repeated one is ignored.
void TakeAnswer(size_t i, const Mac &mac, ScanAnswers *answers)
{
    if (!answers->waiting[i]) {
        return;
    }
    answers->waiting[i] = false;
    answers->answered[i] = true;
    answers->macs[i] = mac;
    --answers->pending;
}

// Takes the answers to this scan's request until every endpoint asked has
// answered or the scan window has passed.
void CollectScanReplies(const std::vector<Endpoint> &endpoints, uint32_t nonce,
                        ScanAnswers *answers)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kScanWindowMs);
    uint8_t buffer[kCanEthMaxSize];
    while (answers->pending > 0) {
        size_t size = 0;
        Endpoint from;
        const UdpResult got =
            UdpReceive(buffer, sizeof buffer, &size, &from, MillisecondsLeft(deadline));
        if (got == UdpResult::Error) {
            break;
        }
        if (got == UdpResult::Datagram) {
            BridgeMessage reply;
            const auto it = std::find(endpoints.begin(), endpoints.end(), from);
            if (it != endpoints.end() &&
                DecodeBridgeMessage(buffer, size, &reply) == DecodeError::None &&
                reply.type == BridgeMessageType::ScanReply && reply.nonce == nonce) {
                TakeAnswer(static_cast<size_t>(it - endpoints.begin()), reply.mac, answers);
            }
        }
        if (MillisecondsLeft(deadline) == 0) {
            break;
        }
    }
}

// Records in the order of the scan list, whatever order the answers took.
int RecordBridges(const std::vector<Endpoint> &endpoints, const ScanAnswers &answers,
                  BridgeRecord *list, int capacity)
{
    const size_t limit = std::min(static_cast<size_t>(std::max(capacity, 0)), kMaxBridges);
    for (size_t i = 0; i < endpoints.size() && bridges.size() < limit; ++i) {
        if (answers.answered[i]) {
            bridges.push_back({endpoints[i], answers.macs[i]});
        }
    }
    for (size_t k = 0; k < bridges.size(); ++k) {
        list[k].bridgeId = scanGeneration << 8 | static_cast<uint32_t>(k + 1);
        std::copy(bridges[k].mac.begin(), bridges[k].mac.end(), list[k].macAddress);
    }
    return static_cast<int>(bridges.size());
}

int Scan(BridgeRecord *list, int capacity)
{
    if (!list && capacity > 0) {
        return -1;
    }
    BeginScan();
    std::vector<Endpoint> endpoints;
    if (!OpenForScan(&endpoints)) {
        return -1;
    }
    BridgeMessage request;
    request.type = BridgeMessageType::ScanRequest;
    request.nonce = NextNonce();
    ScanAnswers answers = SendScanRequests(endpoints, request);
    if (answers.pending == 0) {
        return -1;
    }
    CollectScanReplies(endpoints, request.nonce, &answers);
    return RecordBridges(endpoints, answers, list, capacity);
}

int Connect(uint32_t bridgeId)
{
    connected = false;
    const uint32_t position = bridgeId & 0xFF;
    if (!UdpIsOpen() || scanGeneration == 0 || (bridgeId >> 8) != scanGeneration || position == 0 ||
        position > bridges.size()) {
        return -1;
    }
    const Bridge &bridge = bridges[position - 1];
    Drain();
    BridgeMessage request;
    request.type = BridgeMessageType::ConnectRequest;
    request.nonce = NextNonce();
    request.mac = bridge.mac;
    if (!SendBridgeMessage(bridge.endpoint, request)) {
        return -1;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    uint8_t buffer[kCanEthMaxSize];
    for (;;) {
        size_t size = 0;
        Endpoint from;
        const UdpResult got =
            UdpReceive(buffer, sizeof buffer, &size, &from, MillisecondsLeft(deadline));
        if (got == UdpResult::Error) {
            return -1;
        }
        BridgeMessage reply;
        if (got == UdpResult::Datagram && from == bridge.endpoint &&
            DecodeBridgeMessage(buffer, size, &reply) == DecodeError::None &&
            reply.type == BridgeMessageType::ConnectReply && reply.nonce == request.nonce &&
            reply.mac == bridge.mac) {
            if (reply.result != kConnectAccepted) {
                return -1;
            }
            session = bridge;
            connected = true;
            return 0;
        }
        if (MillisecondsLeft(deadline) == 0) {
            return -1;
        }
    }
}

// ---- An expedited transfer, as its steps ----

struct SdoRequest {
    bool upload;
    uint8_t node;
    uint16_t index;
    uint8_t subIndex;
    uint8_t *data; // the value to download, or room for the uploaded one
    uint32_t size;
};

// A transfer that cannot be made gets its status here (false).
bool CanTransfer(const SdoRequest &request, uint32_t *status)
{
    if (!connected || !UdpIsOpen() || request.node < 1 || request.node > 127 || !request.data) {
        *status = kAbortGeneral;
        return false;
    }
    if (request.size < 1 || request.size > 4) {
        *status = kAbortLengthMismatch; // more than an expedited transfer carries
        return false;
    }
    return true;
}

// The result of a transfer whose answer has come (anything but NoMatch).
// For an upload, data receives the value only when the answer carried
// exactly size bytes.
int Conclude(const SdoRequest &request, const SdoReply &reply, uint32_t *status)
{
    switch (reply.kind) {
    case SdoReplyKind::Aborted:
        *status = reply.abortCode;
        return 0;
    case SdoReplyKind::Unsupported:
        SendSdo(request.node, AbortMessage(request.index, request.subIndex, kAbortBadCommand));
        *status = kAbortBadCommand;
        return 0;
    default:
        break;
    }
    if (request.upload && reply.size != request.size) {
        *status = kAbortLengthMismatch;
        return 0;
    }
    if (request.upload) {
        std::copy_n(reply.data.begin(), request.size, request.data);
    }
    *status = 0;
    return 1;
}

// Waits for the session's answer to the request until the SDO time-out.
int AwaitAnswer(const SdoRequest &request, uint32_t *status)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSdoTimeoutMs);
    uint8_t buffer[kCanEthMaxSize];
    std::vector<CanFrame> frames;
    for (;;) {
        size_t got = 0;
        Endpoint from;
        const UdpResult result =
            UdpReceive(buffer, sizeof buffer, &got, &from, MillisecondsLeft(deadline));
        if (result == UdpResult::Error) {
            *status = kAbortGeneral;
            return 0;
        }
        if (result == UdpResult::Datagram && from == session.endpoint &&
            DecodeCanEth(buffer, got, &frames) == DecodeError::None) {
            const SdoReply reply = MatchSdoReply(frames, request.upload, request.node,
                                                 request.index, request.subIndex);
            if (reply.kind != SdoReplyKind::NoMatch) {
                return Conclude(request, reply, status);
            }
        }
        if (MillisecondsLeft(deadline) == 0) {
            // The server may still be waiting on its side: tell it the transfer is over.
            SendSdo(request.node, AbortMessage(request.index, request.subIndex, kAbortTimedOut));
            *status = kAbortTimedOut;
            return 0;
        }
    }
}

// One expedited transfer.
int Transfer(const SdoRequest &request, uint32_t *status)
{
    uint32_t ignored = 0;
    if (!status) {
        status = &ignored;
    }
    if (!CanTransfer(request, status)) {
        return 0;
    }
    Drain();
    const SdoMessage message = request.upload ? UploadRequest(request.index, request.subIndex)
                                              : DownloadRequest(request.index, request.subIndex,
                                                                request.data, request.size);
    if (!SendSdo(request.node, message)) {
        *status = kAbortGeneral;
        return 0;
    }
    return AwaitAnswer(request, status);
}

} // namespace

} // namespace tvcan

extern "C" {

int TARVOLEN_CANOPEN_CALL CAN_EnumerateBridges(BridgeRecord *list, int capacity)
{
    return tvcan::Scan(list, capacity);
}

int TARVOLEN_CANOPEN_CALL CAN_Connect(uint32_t bridgeId)
{
    return tvcan::Connect(bridgeId);
}

int TARVOLEN_CANOPEN_CALL CAN_SDORead(uint8_t node, uint16_t index, uint8_t subIndex, void *data,
                                      uint32_t size, uint32_t *status)
{
    return tvcan::Transfer({true, node, index, subIndex, static_cast<uint8_t *>(data), size},
                           status);
}

int TARVOLEN_CANOPEN_CALL CAN_SDOWrite(uint8_t node, uint16_t index, uint8_t subIndex,
                                       const void *data, uint32_t size, uint32_t *status)
{
    // A download only reads data; the shared transfer takes a non-const pointer for uploads.
    return tvcan::Transfer({false, node, index, subIndex,
                            const_cast<uint8_t *>(static_cast<const uint8_t *>(data)), size},
                           status);
}

} // extern "C"
