/*
 * Converts between datagram bytes and the program's CAN, SDO and bridge messages, without doing
 * any network traffic itself. A request goes through an SDO builder, SdoFrame and EncodeCanEth;
 * the answer comes back through DecodeCanEth and MatchSdoReply. Bridge scan and connect messages
 * have their own encoder and decoder, and the last part parses the list of endpoints to scan. The
 * datagram encoders answer unusable input with an empty vector, and the decoders write the
 * caller's output only after all checks have passed. No state is kept between calls.
 */
#include "platform/canopen/can_eth.h"

#include <algorithm>
#include <cstring>

namespace tvcan {

namespace {

// Least significant byte first: 0x06070010 becomes 10 00 07 06.
void PutU32(uint8_t *out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t GetU32(const uint8_t *in)
{
    // Each byte is widened before its shift, because it would otherwise promote to int, where 0x80
    // or more shifted by 24 does not fit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Used by both the encoder and the decoder, so that they accept the same frames: up to 8 data
// bytes, and an identifier of 29 bits when extended or 11 bits when not.
bool FrameSendable(const CanFrame &frame)
{
    if (frame.length > 8) {
        return false;
    }
    return frame.extended ? frame.id <= 0x1FFFFFFF : frame.id <= 0x7FF;
}

} // namespace

const char *DecodeErrorName(DecodeError error)
{
    // Without a default label, compilers can warn when an enumerator is missing here.
    switch (error) {
    case DecodeError::None:
        return "none";
    case DecodeError::Short:
        return "short";
    case DecodeError::BadMagic:
        return "bad magic";
    case DecodeError::BadVersion:
        return "bad version";
    case DecodeError::BadCount:
        return "bad frame count";
    case DecodeError::BadLength:
        return "bad length";
    case DecodeError::BadFrame:
        return "bad frame";
    }
    return "?";
}

// ---- CAN-ETH ---------------------------------------------------------------

bool HasCanEthMagic(const uint8_t *bytes, size_t size)
{
    return size >= sizeof kCanEthMagic &&
           std::memcmp(bytes, kCanEthMagic, sizeof kCanEthMagic) == 0;
}

std::vector<uint8_t> EncodeCanEth(const std::vector<CanFrame> &frames)
{
    // One unsendable frame rejects the whole batch. The count travels in a single byte, so
    // kCanEthMaxFrames must not exceed 255.
    if (frames.empty() || frames.size() > kCanEthMaxFrames ||
        !std::all_of(frames.begin(), frames.end(), FrameSendable)) {
        return {};
    }
    std::vector<uint8_t> out(kCanEthHeaderSize + frames.size() * kCanEthFrameSize, 0);
    std::memcpy(out.data(), kCanEthMagic, sizeof kCanEthMagic);
    out[8] = kCanEthVersion;
    out[9] = static_cast<uint8_t>(frames.size());
    uint8_t *p = out.data() + kCanEthHeaderSize;
    // Within a record the identifier is at 0, the length at 4, the data at 5 to 12, the extended
    // flag at 13 and the remote flag at 14. DecodeCanEth reads the same offsets, so both must
    // change together.
    for (const CanFrame &frame : frames) {
        PutU32(p, frame.id);
        p[4] = frame.length;
        // Bytes past the data length go out as zeros, whatever the caller left there.
        std::copy_n(frame.data.begin(), frame.length, p + 5);
        p[13] = frame.extended ? 1 : 0;
        p[14] = frame.remote ? 1 : 0;
        p += kCanEthFrameSize;
    }
    return out;
}

DecodeError DecodeCanEth(const uint8_t *bytes, size_t size, std::vector<CanFrame> *frames)
{
    if (size < kCanEthHeaderSize) {
        // Once the whole magic is present it can be judged, so foreign data is told apart from a
        // message of ours that was cut off.
        return size >= sizeof kCanEthMagic && !HasCanEthMagic(bytes, size) ? DecodeError::BadMagic
                                                                           : DecodeError::Short;
    }
    if (!HasCanEthMagic(bytes, size)) {
        return DecodeError::BadMagic;
    }
    if (bytes[8] != kCanEthVersion) {
        return DecodeError::BadVersion;
    }
    const size_t count = bytes[9];
    if (count == 0 || count > kCanEthMaxFrames) {
        return DecodeError::BadCount;
    }
    // The size must match the count exactly; trailing bytes are refused as well as missing ones.
    const size_t needed = kCanEthHeaderSize + count * kCanEthFrameSize;
    if (size < needed) {
        return DecodeError::Short;
    }
    if (size > needed) {
        return DecodeError::BadLength;
    }
    // Decoded into a local vector, so that a bad frame late in the datagram leaves the caller's
    // frames unchanged.
    std::vector<CanFrame> decoded(count);
    const uint8_t *p = bytes + kCanEthHeaderSize;
    for (CanFrame &frame : decoded) {
        // The flags must be exactly 0 or 1; other values are refused rather than taken as true.
        if (p[4] > 8 || p[13] > 1 || p[14] > 1) {
            return DecodeError::BadFrame;
        }
        frame.id = GetU32(p);
        frame.length = p[4];
        std::copy_n(p + 5, 8, frame.data.begin());
        frame.extended = p[13] == 1;
        frame.remote = p[14] == 1;
        // The identifier's range depends on the extended flag, so this check has to follow the
        // assignments.
        if (!FrameSendable(frame)) {
            return DecodeError::BadFrame;
        }
        p += kCanEthFrameSize;
    }
    // With a null pointer the call only validates.
    if (frames) {
        *frames = std::move(decoded);
    }
    return DecodeError::None;
}

// ---- SDO -------------------------------------------------------------------

CanFrame SdoFrame(uint32_t cobId, const SdoMessage &message)
{
    CanFrame frame;
    frame.id = cobId;
    // The length is 8 however few data bytes count; for object 0x2010/2, bytes 1 to 3 are 10 20
    // 02.
    frame.length = 8;
    frame.data[0] = message.command;
    frame.data[1] = static_cast<uint8_t>(message.index);
    frame.data[2] = static_cast<uint8_t>(message.index >> 8);
    frame.data[3] = message.subIndex;
    std::copy(message.data.begin(), message.data.end(), frame.data.begin() + 4);
    return frame;
}

bool ParseSdo(const CanFrame &frame, SdoMessage *message)
{
    // Checks the shape of the frame only; whether the command makes sense is left to the caller.
    // On false, message is not written.
    if (frame.extended || frame.remote || frame.length != 8) {
        return false;
    }
    message->command = frame.data[0];
    message->index = static_cast<uint16_t>(frame.data[1] | frame.data[2] << 8);
    message->subIndex = frame.data[3];
    std::copy(frame.data.begin() + 4, frame.data.end(), message->data.begin());
    return true;
}

namespace {

SdoMessage Multiplexed(uint8_t command, uint16_t index, uint8_t subIndex)
{
    SdoMessage message;
    message.command = command;
    message.index = index;
    message.subIndex = subIndex;
    return message;
}

// Expedited initiate with size indicated: base | (4 - size) << 2 | e | s.
uint8_t ExpeditedCommand(uint8_t base, uint32_t size)
{
    // The size must be 1 to 4, which both callers check first. Base 0x20 with size 2 gives 0x20 |
    // 2 << 2 | 3 = 0x2B; size 4 gives 0x23.
    return static_cast<uint8_t>(base | (4 - size) << 2 | 0x03);
}

} // namespace

SdoMessage DownloadRequest(uint16_t index, uint8_t subIndex, const uint8_t *data, uint32_t size)
{
    // Bad arguments show only as command 0 in the returned message, so a caller has to look there;
    // ExpeditedSize gives -1 for it.
    if (size < 1 || size > 4 || !data) {
        return Multiplexed(0, index, subIndex);
    }
    SdoMessage message = Multiplexed(ExpeditedCommand(0x20, size), index, subIndex);
    std::copy_n(data, size, message.data.begin());
    return message;
}

SdoMessage UploadRequest(uint16_t index, uint8_t subIndex)
{
    return Multiplexed(kSdoUploadRequest, index, subIndex);
}

SdoMessage DownloadResponse(uint16_t index, uint8_t subIndex)
{
    return Multiplexed(kSdoDownloadResponse, index, subIndex);
}

SdoMessage UploadResponse(uint16_t index, uint8_t subIndex, const uint8_t *data, uint32_t size)
{
    // Same convention as DownloadRequest. A size of 3 gives the command 0x40 | 1 << 2 | 3 = 0x47.
    if (size < 1 || size > 4 || !data) {
        return Multiplexed(0, index, subIndex);
    }
    SdoMessage message = Multiplexed(ExpeditedCommand(0x40, size), index, subIndex);
    std::copy_n(data, size, message.data.begin());
    return message;
}

SdoMessage AbortMessage(uint16_t index, uint8_t subIndex, uint32_t code)
{
    SdoMessage message = Multiplexed(kSdoAbort, index, subIndex);
    PutU32(message.data.data(), code);
    return message;
}

// The inverse of AbortMessage. The command is not checked, so the result means something only for
// a message whose command is kSdoAbort.
uint32_t AbortCodeOf(const SdoMessage &message)
{
    return GetU32(message.data.data());
}

// Gives the number of data bytes that count, 0 when the sender stated no size, or -1 when the
// command is not a well-formed expedited initiate. For 0x4B the specifier is 0x40, both low bits
// are set and the n bits hold 2, so the size is 4 - 2 = 2.
int ExpeditedSize(uint8_t command)
{
    const uint8_t specifier = command & 0xE0;
    // Bit 0x02 marks a transfer as expedited, and bit 0x10 has to be clear in an initiate command.
    if ((specifier != 0x20 && specifier != 0x40) || (command & 0x10) != 0 ||
        (command & 0x02) == 0) {
        return -1;
    }
    if ((command & 0x01) == 0) {
        // Expedited without a size: the n bits carry no meaning then.
        return (command & 0x0C) == 0 ? 0 : -1;
    }
    return 4 - ((command >> 2) & 0x03);
}

// Returns at the first frame that settles the request. If none does, the reply comes back as it
// was constructed, and frames for other nodes or objects have no effect on it.
SdoReply MatchSdoReply(const std::vector<CanFrame> &frames, bool upload, uint8_t node,
                       uint16_t index, uint8_t subIndex)
{
    SdoReply reply;
    for (const CanFrame &frame : frames) {
        SdoMessage message;
        // The order matters: message is filled by ParseSdo, so its index and subindex may be
        // compared only after that call succeeded.
        if (frame.id != kSdoResponseBase + node || !ParseSdo(frame, &message) ||
            message.index != index || message.subIndex != subIndex) {
            continue;
        }
        // Tested before the split by direction, since a node can abort a read as well as a write.
        if (message.command == kSdoAbort) {
            reply.kind = SdoReplyKind::Aborted;
            reply.abortCode = AbortCodeOf(message);
            return reply;
        }
        if (!upload) {
            if (message.command == kSdoDownloadResponse) {
                reply.kind = SdoReplyKind::Done;
                return reply;
            }
            // Another answer for the same object, such as that of an earlier read, must not
            // confirm this write.
            continue;
        }
        if ((message.command & 0xE0) != 0x40) {
            continue; // not an upload response at all
        }
        const int size = ExpeditedSize(message.command);
        // Size 0 also counts as done: all four data bytes are handed over, and the caller has to
        // decide how many are valid.
        if (size >= 0) {
            reply.kind = SdoReplyKind::Done;
            reply.size = static_cast<uint32_t>(size);
            reply.data = message.data;
            return reply;
        }
        // 0x41 has both bits clear and ends the search as unsupported. 0x46 is marked expedited
        // but has n bits without a size, so it is passed over.
        if ((message.command & 0x12) == 0) {
            reply.kind = SdoReplyKind::Unsupported; // initiate of a segmented upload
            return reply;
        }
    }
    return reply;
}

// ---- Bridge messages ---------------------------------------------------------

namespace {

// The magic, the version at byte 8, the type at byte 9 and the nonce at bytes 10 to 13.
constexpr size_t kBridgeHeaderSize = 14;

// Doubles as the test for a known type: a value outside the cases gives 0, which both the encoder
// and the decoder treat as an error.
size_t BridgeMessageSize(BridgeMessageType type)
{
    switch (type) {
    case BridgeMessageType::ScanRequest:
        return kBridgeHeaderSize;
    case BridgeMessageType::ScanReply:
    case BridgeMessageType::ConnectRequest:
        return kBridgeHeaderSize + 6;
    case BridgeMessageType::ConnectReply:
        return kBridgeHeaderSize + 7;
    }
    return 0;
}

} // namespace

bool HasBridgeMagic(const uint8_t *bytes, size_t size)
{
    return size >= sizeof kBridgeMagic &&
           std::memcmp(bytes, kBridgeMagic, sizeof kBridgeMagic) == 0;
}

std::vector<uint8_t> EncodeBridgeMessage(const BridgeMessage &message)
{
    const size_t size = BridgeMessageSize(message.type);
    if (size == 0) {
        return {};
    }
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), kBridgeMagic, sizeof kBridgeMagic);
    out[8] = kBridgeVersion;
    out[9] = static_cast<uint8_t>(message.type);
    PutU32(out.data() + 10, message.nonce);
    // Types longer than the header carry the MAC address at bytes 14 to 19; a connect reply adds
    // its result at byte 20.
    if (size > kBridgeHeaderSize) {
        std::copy(message.mac.begin(), message.mac.end(), out.begin() + kBridgeHeaderSize);
    }
    if (message.type == BridgeMessageType::ConnectReply) {
        out[kBridgeHeaderSize + 6] = message.result;
    }
    return out;
}

DecodeError DecodeBridgeMessage(const uint8_t *bytes, size_t size, BridgeMessage *message)
{
    if (size < kBridgeHeaderSize) {
        return size >= sizeof kBridgeMagic && !HasBridgeMagic(bytes, size) ? DecodeError::BadMagic
                                                                           : DecodeError::Short;
    }
    if (!HasBridgeMagic(bytes, size)) {
        return DecodeError::BadMagic;
    }
    if (bytes[8] != kBridgeVersion) {
        return DecodeError::BadVersion;
    }
    // The byte comes from the network and may match no enumerator, so the size lookup has to vet
    // it before the type is used.
    const auto type = static_cast<BridgeMessageType>(bytes[9]);
    const size_t expected = BridgeMessageSize(type);
    if (expected == 0) {
        return DecodeError::BadFrame;
    }
    if (size < expected) {
        return DecodeError::Short;
    }
    if (size > expected) {
        return DecodeError::BadLength;
    }
    // Fields that this type does not carry keep the defaults of BridgeMessage.
    BridgeMessage decoded;
    decoded.type = type;
    decoded.nonce = GetU32(bytes + 10);
    if (expected > kBridgeHeaderSize) {
        std::copy_n(bytes + kBridgeHeaderSize, 6, decoded.mac.begin());
    }
    if (type == BridgeMessageType::ConnectReply) {
        decoded.result = bytes[kBridgeHeaderSize + 6];
    }
    if (message) {
        *message = decoded;
    }
    return DecodeError::None;
}

// ---- Scan list -------------------------------------------------------------

bool IsLoopback(const Endpoint &endpoint)
{
    // The first octet is the top byte, so the whole 127 block counts, not just 0x7F000001.
    return (endpoint.address >> 24) == 127;
}

std::string FormatEndpoint(const Endpoint &endpoint)
{
    return std::to_string(endpoint.address >> 24) + "." +
           std::to_string((endpoint.address >> 16) & 0xFF) + "." +
           std::to_string((endpoint.address >> 8) & 0xFF) + "." +
           std::to_string(endpoint.address & 0xFF) + ":" + std::to_string(endpoint.port);
}

namespace {

// A decimal number of at most maxDigits digits, nothing else.
bool ParseDecimal(const std::string &text, size_t maxDigits, unsigned long *value)
{
    // The digit limit also prevents overflow: callers allow at most 5 digits, so the largest
    // result is 99999. Signs and blanks fail below, and the range check is the caller's.
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    unsigned long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + static_cast<unsigned long>(c - '0');
    }
    *value = result;
    return true;
}

bool ParseIpv4(const std::string &text, uint32_t *address)
{
    if (text == "localhost") {
        *address = 0x7F000001;
        return true;
    }
    uint32_t result = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = text.find('.', start);
        const bool last = part == 3;
        // The first three parts need a dot after them and the fourth must have none: three parts
        // fail at the third, five at the fourth.
        if (last != (dot == std::string::npos)) {
            return false;
        }
        unsigned long octet = 0;
        if (!ParseDecimal(text.substr(start, last ? std::string::npos : dot - start), 3, &octet) ||
            octet > 255) {
            return false;
        }
        result = result << 8 | static_cast<uint32_t>(octet);
        // After the last part dot is npos and this wraps to 0, which is harmless because the loop
        // ends there.
        start = dot + 1;
    }
    *address = result;
    return true;
}

// Strips spaces and tabs only. Text made up of nothing else becomes empty, which ParseEndpointList
// skips without rejecting it.
std::string Trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

bool ParseEndpoint(const std::string &text, Endpoint *endpoint)
{
    // Splits at the last colon; an earlier one stays in the address part, where ParseIpv4 refuses
    // it.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    Endpoint parsed;
    unsigned long port = 0;
    // Five digits still allow 99999, so the upper limit must be checked before the port is
    // narrowed to 16 bits.
    if (!ParseIpv4(text.substr(0, colon), &parsed.address) ||
        !ParseDecimal(text.substr(colon + 1), 5, &port) || port < 1 || port > 65535) {
        return false;
    }
    parsed.port = static_cast<uint16_t>(port);
    *endpoint = parsed;
    return true;
}

// A malformed entry does not stop the parse: it goes to rejected, trimmed, if that is given, and
// the next one is read. The result can therefore be empty, and keeps the order of the text.
std::vector<Endpoint> ParseEndpointList(const std::string &text, std::vector<std::string> *rejected)
{
    std::vector<Endpoint> endpoints;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string entry = Trim(text.substr(start, comma - start));
        // After the last entry this is size + 1, which ends the loop; the bound above is inclusive
        // because start equals the size after a trailing comma.
        start = comma + 1;
        if (entry.empty()) {
            continue;
        }
        Endpoint endpoint;
        if (!ParseEndpoint(entry, &endpoint)) {
            if (rejected) {
                rejected->push_back(entry);
            }
            continue;
        }
        // Compared after parsing, so localhost and its numeric form with the same port count as
        // one endpoint, kept at its first position.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

} // namespace tvcan
