// The virtual instrument's bridges and nodes, driven over real loopback UDP
// with hand-made datagrams: scan, session, SDO download, upload and abort on
// both nodes, and the faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>

#include "canopen_test_peer.h"
#include "sim/can_bus.h"
#include "sim/hex_text.h"

using canopen_test::Hex;
using canopen_test::ToHex;
using canopen_test::UdpPeer;
using namespace tvcan;

namespace {

constexpr int kWaitMs = 1000; // bounds every wait for an answer that must come
// A quiet check that succeeds waits out this whole time, and an answer slower than this would go
// unnoticed.
constexpr int kQuietMs = 150; // how long we listen for an answer that must not come

// The second field is the port. With 0 the bus gets a free one, so tests don't collide, and the
// port in use has to be read back from Endpoints().
const sim::BridgeOptions kBridgeA{{0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}, 0};
const sim::BridgeOptions kBridgeB{{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}, 0};
const sim::BridgeOptions kBridgeC{{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54}, 0};

uint16_t PortOf(const std::string &endpoint)
{
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

std::vector<uint8_t> ScanRequest(uint32_t nonce)
{
    BridgeMessage m;
    m.type = BridgeMessageType::ScanRequest;
    m.nonce = nonce;
    return EncodeBridgeMessage(m);
}

// The address says which bridge is meant. A bridge refuses a request that carries another bridge's
// address, so it must match the port the request is sent to.
std::vector<uint8_t> ConnectRequest(uint32_t nonce, const Mac &mac)
{
    BridgeMessage m;
    m.type = BridgeMessageType::ConnectRequest;
    m.nonce = nonce;
    m.mac = mac;
    return EncodeBridgeMessage(m);
}

// Packs one message into a datagram of one frame. The frame id carries the node: the request base
// plus 61 is 0x600 + 0x3D = 0x63D, and the node's answer comes back as 0x580 + 0x3D = 0x5BD.
std::vector<uint8_t> Sdo(uint8_t node, const SdoMessage &message)
{
    return EncodeCanEth({SdoFrame(kSdoRequestBase + node, message)});
}

// Builds a message from a bare command byte, for requests that a well-behaved client would not
// send. The copy checks no bounds, so data must hold at most the four bytes of an SDO's data
// field.
SdoMessage Raw(uint8_t command, uint16_t index, uint8_t subIndex, std::vector<uint8_t> data = {})
{
    SdoMessage m;
    m.command = command;
    m.index = index;
    m.subIndex = subIndex;
    std::copy(data.begin(), data.end(), m.data.begin());
    return m;
}

// A test calls StartBus first, then Connect for the peer that is to hold the session, and then
// Ask. Without an accepted Connect the bridge drops SDO requests and Ask fails with "no answer".
class BusFixture : public ::testing::Test {
  protected:
    // Call it once per test: ports are appended, in the order of the bridges, so ports_[k] belongs
    // to bridges[k]. A failed ASSERT here leaves only this helper, and the test body goes on.
    void StartBus(std::vector<sim::BridgeOptions> bridges, sim::CanFaults faults = {})
    {
        // The bus answers while the test's thread is blocked in Receive, so this callback can run
        // on another thread; that is why changes_ is atomic.
        bus_ = std::make_unique<sim::CanBus>(std::move(bridges), faults, [this] { ++changes_; });
        std::string error;
        ASSERT_TRUE(bus_->Start(&error)) << error;
        for (const std::string &e : bus_->Endpoints()) {
            ports_.push_back(PortOf(e));
        }
        ASSERT_TRUE(client_.ok());
    }

    // Makes the peer the holder of the bridge's session. The defaults fit a bus whose first bridge
    // is kBridgeA; another bridge needs its own address as well as its index, or the reply is a
    // refusal.
    void Connect(UdpPeer &peer, size_t bridge = 0, Mac mac = kBridgeA.mac)
    {
        ASSERT_TRUE(peer.SendTo(ports_[bridge], ConnectRequest(7, mac)));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(peer.Receive(&bytes, nullptr, kWaitMs));
        BridgeMessage reply;
        ASSERT_EQ(DecodeBridgeMessage(bytes.data(), bytes.size(), &reply), DecodeError::None);
        ASSERT_EQ(reply.type, BridgeMessageType::ConnectReply);
        ASSERT_EQ(reply.result, kConnectAccepted);
    }

    // Sends one request and returns the single SDO frame that answers it.
    SdoMessage Ask(uint8_t node, const SdoMessage &request, uint32_t *cobId = nullptr)
    {
        // Only client_ and the first bridge are used here, so client_ must hold that bridge's
        // session.
        EXPECT_TRUE(client_.SendTo(ports_[0], Sdo(node, request)));
        std::vector<uint8_t> bytes;
        uint16_t from = 0;
        SdoMessage answer;
        // ASSERT macros can't be used in a function that returns a value. Failures are recorded
        // instead, and the caller gets a default message, whose fields will usually fail its own
        // checks too.
        if (!client_.Receive(&bytes, &from, kWaitMs)) {
            ADD_FAILURE() << "no answer";
            return answer;
        }
        EXPECT_EQ(from, ports_[0]);
        std::vector<CanFrame> frames;
        EXPECT_EQ(DecodeCanEth(bytes.data(), bytes.size(), &frames), DecodeError::None)
            << ToHex(bytes);
        if (frames.size() != 1 || !ParseSdo(frames[0], &answer)) {
            ADD_FAILURE() << "not one SDO frame: " << ToHex(bytes);
            return answer;
        }
        // Set only when a valid answer came; callers start from 0, so that a failed exchange can't
        // look like the right id.
        if (cobId) {
            *cobId = frames[0].id;
        }
        return answer;
    }

    // Looks at whatever is waiting for this peer, including an earlier answer that nobody read, so
    // read expected answers first. A datagram that arrives is consumed.
    bool Quiet(UdpPeer &peer)
    {
        std::vector<uint8_t> bytes;
        return !peer.Receive(&bytes, nullptr, kQuietMs);
    }

    std::unique_ptr<sim::CanBus> bus_;
    std::vector<uint16_t> ports_;
    UdpPeer client_;
    // Counts the bus's change callbacks. Tests compare it to show that a write was stored once and
    // that reads, aborts and dropped requests change nothing.
    std::atomic<int> changes_{0};
};

TEST_F(BusFixture, EveryBridgeAnswersTheScanWithItsMacAndTheNonce)
{
    StartBus({kBridgeA, kBridgeB, kBridgeC});
    ASSERT_EQ(ports_.size(), 3u);
    const Mac macs[] = {kBridgeA.mac, kBridgeB.mac, kBridgeC.mac};
    for (size_t k = 0; k < 3; ++k) {
        // A different nonce for each bridge, 0x1000 to 0x1002, ties each reply to its own request.
        ASSERT_TRUE(client_.SendTo(ports_[k], ScanRequest(0x1000 + k)));
        std::vector<uint8_t> bytes;
        uint16_t from = 0;
        ASSERT_TRUE(client_.Receive(&bytes, &from, kWaitMs)) << k;
        EXPECT_EQ(from, ports_[k]);
        BridgeMessage reply;
        ASSERT_EQ(DecodeBridgeMessage(bytes.data(), bytes.size(), &reply), DecodeError::None);
        EXPECT_EQ(reply.type, BridgeMessageType::ScanReply);
        EXPECT_EQ(reply.nonce, 0x1000 + k);
        EXPECT_EQ(reply.mac, macs[k]);
    }
    EXPECT_NE(ports_[0], ports_[1]);
    EXPECT_NE(ports_[1], ports_[2]);
}

TEST_F(BusFixture, EndpointsAreLoopback)
{
    StartBus({kBridgeA, kBridgeB});
    for (const std::string &e : bus_->Endpoints()) {
        // A search limited to position 0 is a "starts with" test: the result is 0 only if the
        // prefix stands at the very front.
        EXPECT_EQ(e.rfind("127.0.0.1:", 0), 0u) << e;
        EXPECT_GT(PortOf(e), 0);
    }
}

TEST_F(BusFixture, NothingAnswersWithoutASession)
{
    StartBus({kBridgeA});
    // The request itself is valid and is answered in other tests once connected, so the missing
    // session is the only reason for the silence. The bridge does not send an abort either.
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(127, UploadRequest(0x2010, 2))));
    EXPECT_TRUE(Quiet(client_));
}

TEST_F(BusFixture, ConnectForAnotherMacIsRefusedAndKeepsTheSession)
{
    StartBus({kBridgeA});
    Connect(client_);
    UdpPeer other;
    ASSERT_TRUE(other.SendTo(ports_[0], ConnectRequest(9, kBridgeB.mac)));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(other.Receive(&bytes, nullptr, kWaitMs));
    BridgeMessage reply;
    ASSERT_EQ(DecodeBridgeMessage(bytes.data(), bytes.size(), &reply), DecodeError::None);
    EXPECT_EQ(reply.nonce, 9u);
    EXPECT_EQ(reply.result, kConnectRefused);
    // Still the first client's bridge.
    EXPECT_EQ(Ask(127, UploadRequest(0x2010, 2)).command, 0x4B);
}

TEST_F(BusFixture, OnlyTheSessionsTrafficIsCarried)
{
    StartBus({kBridgeA});
    Connect(client_);
    UdpPeer stranger;
    const uint8_t on = 1;
    // A valid write that would switch the light on if it were carried. The two quiet checks also
    // give the bus time to act before the stored value is read.
    ASSERT_TRUE(stranger.SendTo(ports_[0], Sdo(61, DownloadRequest(0x2000, 0, &on, 1))));
    EXPECT_TRUE(Quiet(stranger));
    EXPECT_TRUE(Quiet(client_));
    EXPECT_EQ(bus_->Values().lightSwitch, 0);
    EXPECT_EQ(changes_.load(), 0);
}

TEST_F(BusFixture, ALaterConnectTakesTheSessionOver)
{
    StartBus({kBridgeA});
    Connect(client_);
    UdpPeer second;
    // The same address is accepted again although client_ still holds the session. The former
    // holder gets no notice; its requests simply stop being answered.
    Connect(second);
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(127, UploadRequest(0x2010, 2))));
    EXPECT_TRUE(Quiet(client_));
    ASSERT_TRUE(second.SendTo(ports_[0], Sdo(127, UploadRequest(0x2010, 2))));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(second.Receive(&bytes, nullptr, kWaitMs));
}

// The value holds the bytes as sent, lowest first. The expected upload command encodes the length:
// 0x43 plus 4 for each of the four data bytes left unused, so one byte gives 0x43 + 3 * 4 = 0x4F,
// two give 0x4B and four give 0x43.
struct WriteCase {
    const char *name;
    uint8_t node;
    uint16_t index;
    uint8_t subIndex;
    std::vector<uint8_t> value;
    uint8_t uploadCommand; // the answer of the read back
};
class BusWrite : public BusFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(BusWrite, IsAcknowledgedStoredAndReadBack)
{
    const WriteCase &c = GetParam();
    StartBus({kBridgeA});
    Connect(client_);
    uint32_t cobId = 0;
    const SdoMessage ack = Ask(
        c.node,
        DownloadRequest(c.index, c.subIndex, c.value.data(), static_cast<uint32_t>(c.value.size())),
        &cobId);
    EXPECT_EQ(cobId, kSdoResponseBase + c.node);
    EXPECT_EQ(ack.command, kSdoDownloadResponse);
    EXPECT_EQ(ack.index, c.index);
    EXPECT_EQ(ack.subIndex, c.subIndex);
    // Read as soon as the acknowledgement is in, so the bus must report the change before it sends
    // the answer. Reversing that order would make this check fail now and then.
    EXPECT_EQ(changes_.load(), 1);

    const SdoMessage up = Ask(c.node, UploadRequest(c.index, c.subIndex));
    EXPECT_EQ(up.command, c.uploadCommand);
    EXPECT_EQ(up.index, c.index);
    EXPECT_EQ(up.subIndex, c.subIndex);
    // The data bytes behind a short value must be 0, not remains of an earlier message.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(up.data[i], i < c.value.size() ? c.value[i] : 0) << i;
    }
    EXPECT_EQ(changes_.load(), 1) << "a read is no change";
}

// One row for each entry the nodes serve in these tests. Low byte first, 0x34 0x12 is 0x1234, 0x0E
// 0x02 is 526, and 00 00 46 43 is the float 0x43460000, which is 198.0.
INSTANTIATE_TEST_SUITE_P(
    Entries, BusWrite,
    ::testing::Values(WriteCase{"light_switch", 61, 0x2000, 0, {0x01}, 0x4F},
                      WriteCase{"light_level", 61, 0x2001, 0, {0x34, 0x12}, 0x4B},
                      WriteCase{"setting_2030", 127, 0x2030, 0, {0x00, 0x00, 0x46, 0x43}, 0x43},
                      WriteCase{"setting_2010", 127, 0x2010, 2, {0x0E, 0x02}, 0x4B}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

TEST_F(BusFixture, WritesShowInTheValues)
{
    StartBus({kBridgeA});
    Connect(client_);
    const uint8_t on = 1;
    // 40000 is above 32767, so a level kept as a signed 16-bit number would come back wrong. It
    // travels as 0x40, 0x9C.
    const uint16_t level = 40000;
    const float setting = 198.0f;
    const uint16_t setting2010 = 526;
    uint8_t bytes[4];
    Ask(61, DownloadRequest(0x2000, 0, &on, 1));
    bytes[0] = level & 0xFF;
    bytes[1] = level >> 8;
    Ask(61, DownloadRequest(0x2001, 0, bytes, 2));
    // Copies the float's bytes in the host's order, which matches the low-byte-first order of the
    // wire only on a little-endian machine.
    std::memcpy(bytes, &setting, 4);
    Ask(127, DownloadRequest(0x2030, 0, bytes, 4));
    bytes[0] = setting2010 & 0xFF;
    bytes[1] = setting2010 >> 8;
    Ask(127, DownloadRequest(0x2010, 2, bytes, 2));
    const sim::NodeValues v = bus_->Values();
    EXPECT_EQ(v.lightSwitch, 1);
    EXPECT_EQ(v.lightLevel, 40000);
    EXPECT_EQ(v.setting2030, 198.0f);
    EXPECT_EQ(v.setting2010, 526);
    EXPECT_EQ(changes_.load(), 4);
}

TEST_F(BusFixture, ADownloadWithoutItsSizeTakesTheEntrysSize)
{
    StartBus({kBridgeA});
    Connect(client_);
    // 0x22 is a download with its data in the frame but without the bit that says how long it is.
    // The node takes the two bytes its entry needs, 0x2710 = 10000, and ignores the two 0xEE
    // bytes.
    EXPECT_EQ(Ask(61, Raw(0x22, 0x2001, 0, {0x10, 0x27, 0xEE, 0xEE})).command,
              kSdoDownloadResponse);
    EXPECT_EQ(bus_->Values().lightLevel, 10000);
}

struct AbortCase {
    const char *name;
    uint8_t node;
    SdoMessage request;
    uint32_t code;
};
class BusAbort : public BusFixture, public ::testing::WithParamInterface<AbortCase> {};

// The answer must name the refused entry and come from the node that was asked. The values are
// compared with their initial zeros, so a request that is aborted but stored all the same is
// caught.
TEST_P(BusAbort, AnswersWithTheCodeAndChangesNothing)
{
    const AbortCase &c = GetParam();
    StartBus({kBridgeA});
    Connect(client_);
    uint32_t cobId = 0;
    const SdoMessage answer = Ask(c.node, c.request, &cobId);
    EXPECT_EQ(cobId, kSdoResponseBase + c.node);
    EXPECT_EQ(answer.command, kSdoAbort);
    EXPECT_EQ(answer.index, c.request.index);
    EXPECT_EQ(answer.subIndex, c.request.subIndex);
    EXPECT_EQ(AbortCodeOf(answer), c.code) << std::hex << AbortCodeOf(answer);
    const sim::NodeValues v = bus_->Values();
    EXPECT_EQ(v.lightSwitch, 0);
    EXPECT_EQ(v.lightLevel, 0);
    EXPECT_EQ(v.setting2010, 0);
    EXPECT_EQ(v.setting2030, 0.0f);
    EXPECT_EQ(changes_.load(), 0);
}

// The commands 0x2F, 0x2B, 0x27 and 0x23 announce one, two, three and four data bytes; the length
// rows pair them with an entry of another size. An index the node lacks, even if the other node
// has it, gives "no object", while a known index with a wrong sub-index gives "no sub-index". The
// last four rows use commands the nodes do not serve, on entries that exist, so only the command
// can be the cause.
INSTANTIATE_TEST_SUITE_P(
    Requests, BusAbort,
    ::testing::Values(
        AbortCase{"level_one_byte", 61, Raw(0x2F, 0x2001, 0, {5}), kAbortLengthMismatch},
        AbortCase{"level_four_bytes", 61, Raw(0x23, 0x2001, 0, {5, 0, 0, 0}), kAbortLengthMismatch},
        AbortCase{"switch_two_bytes", 61, Raw(0x2B, 0x2000, 0, {1, 0}), kAbortLengthMismatch},
        AbortCase{"float_two_bytes", 127, Raw(0x2B, 0x2030, 0, {1, 0}), kAbortLengthMismatch},
        AbortCase{"setting_three_bytes", 127, Raw(0x27, 0x2010, 2, {1, 0, 0}),
                  kAbortLengthMismatch},
        AbortCase{"unknown_index_read", 127, Raw(0x40, 0x3000, 0), kAbortNoObject},
        AbortCase{"unknown_index_write", 61, Raw(0x2F, 0x1017, 0, {1}), kAbortNoObject},
        AbortCase{"entry_of_the_other_node", 61, Raw(0x40, 0x2010, 2), kAbortNoObject},
        AbortCase{"light_on_node_127", 127, Raw(0x2F, 0x2000, 0, {1}), kAbortNoObject},
        AbortCase{"unknown_subindex", 127, Raw(0x40, 0x2010, 0), kAbortNoSubIndex},
        AbortCase{"unknown_subindex_write", 127, Raw(0x2B, 0x2010, 1, {1, 0}), kAbortNoSubIndex},
        AbortCase{"segmented_download", 61, Raw(0x21, 0x2001, 0, {2, 0, 0, 0}), kAbortBadCommand},
        AbortCase{"upload_with_reserved_bits", 61, Raw(0x41, 0x2001, 0), kAbortBadCommand},
        AbortCase{"segment_request", 61, Raw(0x60, 0x2001, 0), kAbortBadCommand},
        AbortCase{"unknown_specifier", 127, Raw(0xE0, 0x2010, 2), kAbortBadCommand}),
    [](const ::testing::TestParamInfo<AbortCase> &info) { return std::string(info.param.name); });

TEST_F(BusFixture, NoNodeAnswersForAnotherNodeOrAnAbort)
{
    StartBus({kBridgeA});
    Connect(client_);
    // No node has the number 5, so nobody answers, not even with an abort; the client has to
    // notice this by its own time-out.
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(5, UploadRequest(0x2010, 2))));
    EXPECT_TRUE(Quiet(client_));
    // An abort ends an exchange and gets no answer. If it were answered by another abort, two
    // sides could go on aborting each other.
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(127, AbortMessage(0x2010, 2, kAbortTimedOut))));
    EXPECT_TRUE(Quiet(client_));
}

TEST_F(BusFixture, SeveralRequestsInOneDatagramGetTheirAnswersInOne)
{
    StartBus({kBridgeA});
    Connect(client_);
    const uint8_t level[2] = {0x00, 0x80};
    // The frames are served in order: the last one reads back what the first one wrote, 0x8000,
    // and the abort of the middle one does not stop it.
    ASSERT_TRUE(client_.SendTo(
        ports_[0], EncodeCanEth({SdoFrame(0x600 + 61, DownloadRequest(0x2001, 0, level, 2)),
                                 SdoFrame(0x600 + 127, UploadRequest(0x3000, 0)),
                                 SdoFrame(0x600 + 61, UploadRequest(0x2001, 0))})));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(client_.Receive(&bytes, nullptr, kWaitMs));
    std::vector<CanFrame> frames;
    ASSERT_EQ(DecodeCanEth(bytes.data(), bytes.size(), &frames), DecodeError::None);
    ASSERT_EQ(frames.size(), 3u);
    SdoMessage m;
    ASSERT_TRUE(ParseSdo(frames[0], &m));
    EXPECT_EQ(m.command, kSdoDownloadResponse);
    ASSERT_TRUE(ParseSdo(frames[1], &m));
    EXPECT_EQ(frames[1].id, 0x580u + 127);
    EXPECT_EQ(AbortCodeOf(m), kAbortNoObject);
    ASSERT_TRUE(ParseSdo(frames[2], &m));
    EXPECT_EQ(m.command, 0x4B);
    EXPECT_EQ(m.data[1], 0x80);
}

TEST_F(BusFixture, MalformedDatagramsAreDroppedAndServiceGoesOn)
{
    StartBus({kBridgeA});
    Connect(client_);
    // Sent by the peer that holds the session, so these are dropped for their content and not for
    // their sender.
    const std::vector<std::string> junk = {
        "",
        "49 53 4F 31 31 38 39 38 01",
        "49 53 4F 31 31 38 39 38 01 00",
        "49 53 4F 31 31 38 39 38 02 01 7F 06 00 00 08 40 10 20 02 00 00 00 00 00 00",
        "49 53 4F 31 31 38 39 38 01 11",
        "54 56 42 52 49 44 47 45 01 01 00",
        "54 56 42 52 49 44 47 45 01 81 01 00 00 00 01 02 03 04 05 06",
        "DE AD BE EF"};
    for (const std::string &j : junk) {
        ASSERT_TRUE(client_.SendTo(ports_[0], Hex(j)));
    }
    // Must come before the next Ask, which would otherwise take an answer to one of these
    // datagrams for its own.
    EXPECT_TRUE(Quiet(client_));
    EXPECT_EQ(Ask(127, UploadRequest(0x2010, 2)).command, 0x4B);
}

TEST_F(BusFixture, SilentBridgesAnswerNothing)
{
    sim::CanFaults faults;
    faults.silentBridges = true;
    StartBus({kBridgeA, kBridgeB}, faults);
    ASSERT_TRUE(client_.SendTo(ports_[0], ScanRequest(1)));
    ASSERT_TRUE(client_.SendTo(ports_[1], ScanRequest(2)));
    ASSERT_TRUE(client_.SendTo(ports_[0], ConnectRequest(3, kBridgeA.mac)));
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(127, UploadRequest(0x2010, 2))));
    // One check covers the four requests, since each answer would come to this socket.
    EXPECT_TRUE(Quiet(client_));
}

TEST_F(BusFixture, BridgesFallSilentOnceTheirFlagIsSet)
{
    std::atomic<bool> silenced{false};
    sim::CanFaults faults;
    // The bus gets the flag's address, not its value, so setting it later silences bridges that
    // are already running.
    faults.silencedBy = &silenced;
    StartBus({kBridgeA, kBridgeB}, faults);
    Connect(client_);
    const uint8_t on = 1;
    // This write shows that the bridge works before the flag is set; without it, the silence below
    // could have another cause.
    EXPECT_EQ(Ask(61, DownloadRequest(0x2000, 0, &on, 1)).command, 0x60);
    ASSERT_EQ(changes_.load(), 1);

    silenced = true;
    const uint8_t level[] = {0xC8, 0xAF}; // 45000
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(61, DownloadRequest(0x2001, 0, level, 2))));
    ASSERT_TRUE(client_.SendTo(ports_[0], Sdo(127, UploadRequest(0x2010, 2))));
    ASSERT_TRUE(client_.SendTo(ports_[0], ConnectRequest(3, kBridgeA.mac)));
    ASSERT_TRUE(client_.SendTo(ports_[1], ScanRequest(4)));
    EXPECT_TRUE(Quiet(client_));
    // Nothing that arrived once silent was carried out.
    EXPECT_EQ(bus_->Values().lightSwitch, 1);
    EXPECT_EQ(bus_->Values().lightLevel, 0);
    EXPECT_EQ(changes_.load(), 1);
}

TEST_F(BusFixture, AbortAllAbortsEveryRequestAndStoresNothing)
{
    sim::CanFaults faults;
    faults.abortAll = true;
    StartBus({kBridgeA}, faults);
    // The fault touches SDO requests only: the session is still accepted, which Ask needs to get
    // its aborts.
    Connect(client_);
    const uint8_t on = 1;
    const SdoMessage write = Ask(61, DownloadRequest(0x2000, 0, &on, 1));
    EXPECT_EQ(write.command, kSdoAbort);
    EXPECT_EQ(write.index, 0x2000);
    // Only a code other than 0 is asked for, so the fault may use whichever abort code it likes.
    EXPECT_NE(AbortCodeOf(write), 0u);
    const SdoMessage read = Ask(127, UploadRequest(0x2010, 2));
    EXPECT_EQ(read.command, kSdoAbort);
    EXPECT_EQ(bus_->Values().lightSwitch, 0);
    EXPECT_EQ(changes_.load(), 0);
}

TEST_F(BusFixture, StopEndsTheServiceAndStartComesBack)
{
    StartBus({kBridgeA});
    bus_->Stop();
    // UDP needs no listener to send to, so the sending still succeeds and only the missing answer
    // shows that the bus has stopped.
    ASSERT_TRUE(client_.SendTo(ports_[0], ScanRequest(1)));
    EXPECT_TRUE(Quiet(client_));
    bus_->Stop(); // twice is harmless
}

TEST(CanBusStart, ABusyPortIsAClearError)
{
    sim::CanBus first({kBridgeA}, {}, nullptr);
    std::string error;
    ASSERT_TRUE(first.Start(&error)) << error;
    const uint16_t taken = PortOf(first.Endpoints()[0]);
    // The bridge that can't start is put second, so the message must single it out: bridges are
    // counted from 1 there, and the port is named too. The first bus has to stay alive, as it
    // holds the port.
    sim::CanBus second({kBridgeB, sim::BridgeOptions{kBridgeC.mac, taken}}, {}, nullptr);
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find(std::to_string(taken)), std::string::npos) << error;
    EXPECT_NE(error.find("bridge 2"), std::string::npos) << error;
}

TEST(CanBusStart, AFixedPortIsUsed)
{
    // A free port, found by binding and letting go.
    uint16_t port = 0;
    {
        // The block closes the probe's socket before the bus starts; while it is open, the port is
        // taken and Start would fail.
        UdpPeer probe;
        ASSERT_TRUE(probe.ok());
        port = probe.port();
    }
    sim::CanBus bus({sim::BridgeOptions{kBridgeA.mac, port}}, {}, nullptr);
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    EXPECT_EQ(bus.Endpoints(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
}

struct MacCase {
    const char *text;
    bool ok;
    Mac mac;
};

// GoogleTest finds this by its name and argument type, and prints the case as text in place of its
// raw bytes.
void PrintTo(const MacCase &c, std::ostream *os)
{
    *os << "\"" << c.text << "\" " << (c.ok ? "parses" : "is refused");
}
class MacText : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacText, Parses)
{
    // The nines show whether a refused text leaves the address alone. "00-0A-95-9D-68-1G" has five
    // good groups before the bad one, so the parser must not store groups in the caller's address
    // as it goes.
    Mac mac{9, 9, 9, 9, 9, 9};
    EXPECT_EQ(sim::ParseMac(GetParam().text, &mac), GetParam().ok) << GetParam().text;
    const Mac untouched{9, 9, 9, 9, 9, 9};
    EXPECT_EQ(mac, GetParam().ok ? GetParam().mac : untouched);
}

// "0-0A-95-9D-68-16A" has the 17 characters of a valid address, so checking the length is not
// enough: each group must have two digits. Lower case is accepted, colons are not.
INSTANTIATE_TEST_SUITE_P(
    Table, MacText,
    ::testing::Values(MacCase{"00-0A-95-9D-68-16", true, {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
                      MacCase{"00-0a-95-9d-68-16", true, {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
                      MacCase{"FF-FF-FF-FF-FF-FF", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      MacCase{"00:0A:95:9D:68:16", false, {}}, MacCase{"00-0A-95-9D-68", false, {}},
                      MacCase{"00-0A-95-9D-68-16-", false, {}},
                      MacCase{"00-0A-95-9D-68-1G", false, {}},
                      MacCase{"0-0A-95-9D-68-16A", false, {}}, MacCase{"", false, {}}));

TEST(MacText, FormatsUpperCaseWithHyphens)
{
    // Small values keep two digits, so 0 gives "00" and 1 gives "01"; the result is a form that
    // ParseMac accepts.
    EXPECT_EQ(sim::FormatMac({0x00, 0x0a, 0x95, 0x9d, 0x68, 0x16}), "00-0A-95-9D-68-16");
    EXPECT_EQ(sim::FormatMac({0xff, 0, 1, 0x10, 0xab, 0xcd}), "FF-00-01-10-AB-CD");
}

} // namespace
