// Wire formats of the CANopen library stand-in and of the virtual instrument's
// bridges: CAN-ETH datagrams, CiA 301 expedited SDO frames, the bridge scan and
// session messages, and the scan list. Portable: built in both presets, used
// by TarvolenCANopen.dll (client side) and by tapcal-sim (bridge side).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvcan {

// ---- CAN-ETH ---------------------------------------------------------------
// "ISO11898", version 1, frame count 1..16, then 15 bytes per frame:
// identifier (4, little-endian), data length (1), data (8, zero-padded),
// extended-identifier flag (1), remote-request flag (1).
constexpr char kCanEthMagic[8] = {'I', 'S', 'O', '1', '1', '8', '9', '8'};
constexpr uint8_t kCanEthVersion = 1;
constexpr size_t kCanEthHeaderSize = 10;
constexpr size_t kCanEthFrameSize = 15;
constexpr size_t kCanEthMaxFrames = 16;
constexpr size_t kCanEthMaxSize = kCanEthHeaderSize + kCanEthMaxFrames * kCanEthFrameSize;

struct CanFrame {
    uint32_t id = 0;
    uint8_t length = 0;
    std::array<uint8_t, 8> data{};
    bool extended = false;
    bool remote = false;
};

enum class DecodeError {
    None,
    Short,      // fewer bytes than the header, or than the frames it announces
    BadMagic,   // not a datagram of this kind
    BadVersion, // a version we do not speak
    BadCount,   // frame count 0 or above 16
    BadLength,  // more bytes than the frames it announces, or a wrong message length
    BadFrame,   // a frame with data length above 8, a flag other than 0/1, an identifier
                // out of range for its kind, or an unknown message type
};

const char *DecodeErrorName(DecodeError error);

// Empty when frames is empty, holds more than 16 frames, or has a frame that
// cannot be sent (data length above 8, identifier out of range).
std::vector<uint8_t> EncodeCanEth(const std::vector<CanFrame> &frames);
// frames receives the frames only when the result is DecodeError::None.
DecodeError DecodeCanEth(const uint8_t *bytes, size_t size, std::vector<CanFrame> *frames);
bool HasCanEthMagic(const uint8_t *bytes, size_t size);

// ---- CiA 301 expedited SDO -------------------------------------------------
constexpr uint32_t kSdoRequestBase = 0x600;  // client to server: 0x600 + node
constexpr uint32_t kSdoResponseBase = 0x580; // server to client: 0x580 + node

constexpr uint8_t kSdoDownloadResponse = 0x60;
constexpr uint8_t kSdoUploadRequest = 0x40;
constexpr uint8_t kSdoAbort = 0x80;

// Abort codes (CiA 301) used here.
constexpr uint32_t kAbortTimedOut = 0x05040000;       // SDO protocol timed out
constexpr uint32_t kAbortBadCommand = 0x05040001;     // command specifier not valid
constexpr uint32_t kAbortNoObject = 0x06020000;       // object does not exist
constexpr uint32_t kAbortLengthMismatch = 0x06070010; // data type length mismatch
constexpr uint32_t kAbortNoSubIndex = 0x06090011;     // sub-index does not exist
constexpr uint32_t kAbortGeneral = 0x08000000;        // general error
constexpr uint32_t kAbortCannotTransfer = 0x08000020; // cannot be transferred or stored

struct SdoMessage {
    uint8_t command = 0;
    uint16_t index = 0;
    uint8_t subIndex = 0;
    std::array<uint8_t, 4> data{};
};

// Always a standard-identifier data frame with 8 data bytes.
CanFrame SdoFrame(uint32_t cobId, const SdoMessage &message);
// False unless the frame is a standard data frame of exactly 8 bytes.
bool ParseSdo(const CanFrame &frame, SdoMessage *message);

// size 1..4; other sizes give a message with command 0 (never valid).
SdoMessage DownloadRequest(uint16_t index, uint8_t subIndex, const uint8_t *data, uint32_t size);
SdoMessage UploadRequest(uint16_t index, uint8_t subIndex);
SdoMessage DownloadResponse(uint16_t index, uint8_t subIndex);
SdoMessage UploadResponse(uint16_t index, uint8_t subIndex, const uint8_t *data, uint32_t size);
SdoMessage AbortMessage(uint16_t index, uint8_t subIndex, uint32_t code);
uint32_t AbortCodeOf(const SdoMessage &message);

// The data size of an expedited initiate command with its size indicated
// (download 0x2F/0x2B/0x27/0x23, upload response 0x4F/0x4B/0x47/0x43, the
// reserved bit 4 clear); 0 when the size is not indicated (0x22/0x42); -1 when
// the command is not an expedited initiate.
int ExpeditedSize(uint8_t command);

// What the client makes of the frames of one datagram while it waits for the
// reply to a request to node/index/subIndex.
enum class SdoReplyKind {
    NoMatch,     // nothing in it answers this request: keep waiting
    Done,        // download acknowledged, or upload data (size bytes in data)
    Aborted,     // the server aborted: abortCode
    Unsupported, // an answer this client cannot take (a segmented upload)
};
struct SdoReply {
    SdoReplyKind kind = SdoReplyKind::NoMatch;
    uint32_t abortCode = 0;
    std::array<uint8_t, 4> data{};
    uint32_t size = 0; // upload: bytes delivered; 0 when the server did not indicate them
};
SdoReply MatchSdoReply(const std::vector<CanFrame> &frames, bool upload, uint8_t node,
                       uint16_t index, uint8_t subIndex);

// ---- Bridge scan and session messages --------------------------------------
// "TVBRIDGE", version 1, type, nonce (4, little-endian), then by type:
//   0x01 scan request      (nothing)            14 bytes
//   0x81 scan reply        MAC (6)               20 bytes
//   0x02 connect request   MAC (6)               20 bytes
//   0x82 connect reply     MAC (6), result (1)   21 bytes, result 0 accepted, 1 refused
// A reply echoes the nonce of its request.
constexpr char kBridgeMagic[8] = {'T', 'V', 'B', 'R', 'I', 'D', 'G', 'E'};
constexpr uint8_t kBridgeVersion = 1;

enum class BridgeMessageType : uint8_t {
    ScanRequest = 0x01,
    ScanReply = 0x81,
    ConnectRequest = 0x02,
    ConnectReply = 0x82,
};
constexpr uint8_t kConnectAccepted = 0;
constexpr uint8_t kConnectRefused = 1;

using Mac = std::array<uint8_t, 6>;

struct BridgeMessage {
    BridgeMessageType type = BridgeMessageType::ScanRequest;
    uint32_t nonce = 0;
    Mac mac{};          // all but the scan request
    uint8_t result = 0; // connect reply
};

std::vector<uint8_t> EncodeBridgeMessage(const BridgeMessage &message);
DecodeError DecodeBridgeMessage(const uint8_t *bytes, size_t size, BridgeMessage *message);
bool HasBridgeMagic(const uint8_t *bytes, size_t size);

// ---- Scan list -------------------------------------------------------------
struct Endpoint {
    uint32_t address = 0; // IPv4, host order (127.0.0.1 is 0x7F000001)
    uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
};
bool IsLoopback(const Endpoint &endpoint);
std::string FormatEndpoint(const Endpoint &endpoint);

// Parses "host:port[,host:port...]": host a dotted IPv4 address or
// "localhost", port 1..65535; blanks around entries are allowed, empty entries
// skipped, repeated endpoints kept once. Entries that do not parse are left
// out and named in *rejected (when given).
std::vector<Endpoint> ParseEndpointList(const std::string &text,
                                        std::vector<std::string> *rejected = nullptr);
bool ParseEndpoint(const std::string &text, Endpoint *endpoint);

} // namespace tvcan
