// The CANopen library (TarvolenCANopen) against scripted bridges on loopback:
// the scan, the connect, expedited SDO, and every answer that must not be
// taken for the one awaited. Runs natively and, in the Windows build, against
// the real TarvolenCANopen.dll under Wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "canopen_test_peer.h"
#include "platform/canopen/TarvolenCANopen.h"

using canopen_test::ScriptedBridge;
using canopen_test::UdpPeer;
using namespace tvcan;

namespace {

// The library takes its bridges from this variable, as host:port entries separated by commas. The
// setting outlives the test that made it, so a test sets its own list before it scans.
void SetScanList(const std::string &text)
{
#ifdef _WIN32
    // This changes the process's own environment block, which a DLL in the same process shares.
    // The C runtime's getenv copy does not follow it.
    SetEnvironmentVariableA("TAPCAL_CAN_SCAN", text.c_str());
#else
    // The last argument allows overwriting. With 0, the first list set in the process would stay
    // in force for the later tests.
    setenv("TAPCAL_CAN_SCAN", text.c_str(), 1);
#endif
}

// The three addresses differ in every byte position, so a record mixed from two replies matches
// none of them.
const Mac kMac1{0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16};
const Mac kMac2{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kMac3{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54};

// Copies the raw bytes into a Mac, which compares by content. Comparing the record's array
// directly would compare pointers.
Mac MacOf(const BridgeRecord &record)
{
    Mac mac;
    std::memcpy(mac.data(), record.macAddress, 6);
    return mac;
}

// Answers every upload with value (2 bytes) and acknowledges every download.
void Obliging(ScriptedBridge &bridge, uint8_t node, const SdoMessage &request)
{
    // The bridge drops aborts before calling the handler, so whatever is not an upload request is
    // treated as a write here.
    if (request.command == kSdoUploadRequest) {
        // Low byte first: EF BE reads back as 0xBEEF.
        const uint8_t value[2] = {0xEF, 0xBE};
        bridge.Reply(node, UploadResponse(request.index, request.subIndex, value, 2));
    } else {
        bridge.Reply(node, DownloadResponse(request.index, request.subIndex));
    }
}

// Scans the one bridge and connects to it.
void ScanAndConnect(ScriptedBridge &bridge)
{
    // The ASSERT macros return from the function they stand in, so a helper that uses them has to
    // return void.
    ASSERT_TRUE(bridge.ok());
    SetScanList(bridge.Endpoint());
    BridgeRecord list[4];
    ASSERT_EQ(CAN_EnumerateBridges(list, 4), 1);
    // The braces make a temporary copy of the id, so the macro's reference parameters do not bind
    // to the field inside the record. Any result other than -1 counts as a connection.
    ASSERT_NE(CAN_Connect(uint32_t{list[0].bridgeId}), -1);
}

// The list order 2, 3, 1 is neither the order of construction nor that of the addresses. Records
// sorted by address, or stored by creation, would therefore fail here.
TEST(CanScan, FillsRecordsInTheOrderOfTheScanList)
{
    ScriptedBridge b1(kMac1, Obliging), b2(kMac2, Obliging), b3(kMac3, Obliging);
    SetScanList(b2.Endpoint() + "," + b3.Endpoint() + "," + b1.Endpoint());
    BridgeRecord list[127];
    ASSERT_EQ(CAN_EnumerateBridges(list, 127), 3);
    EXPECT_EQ(MacOf(list[0]), kMac2);
    EXPECT_EQ(MacOf(list[1]), kMac3);
    EXPECT_EQ(MacOf(list[2]), kMac1);
    EXPECT_NE(uint32_t{list[0].bridgeId}, uint32_t{list[1].bridgeId});
    EXPECT_NE(uint32_t{list[1].bridgeId}, uint32_t{list[2].bridgeId});
    EXPECT_NE(uint32_t{list[0].bridgeId}, uint32_t{list[2].bridgeId});
}

// Silent endpoints stand before and after the bridge. The count must leave them out, and the one
// answer must still land in list[0] without a gap for the silent first entry.
TEST(CanScan, LeavesOutEndpointsThatDoNotAnswer)
{
    UdpPeer mute;
    ScriptedBridge bridge(kMac1, Obliging);
    // A silent socket, a port where nothing listens (the mute one's, once
    // closed, would be racy: a second mute one instead), and one bridge.
    UdpPeer mute2;
    SetScanList("127.0.0.1:" + std::to_string(mute.port()) + "," + bridge.Endpoint() +
                ",127.0.0.1:" + std::to_string(mute2.port()));
    BridgeRecord list[8];
    ASSERT_EQ(CAN_EnumerateBridges(list, 8), 1);
    EXPECT_EQ(MacOf(list[0]), kMac1);
}

// Three bridges answer but the capacity passed is 2, one less than the array holds. The third
// record is thus valid memory in which an overrun can be seen.
TEST(CanScan, FillsNoMoreThanTheCapacity)
{
    ScriptedBridge b1(kMac1, Obliging), b2(kMac2, Obliging), b3(kMac3, Obliging);
    SetScanList(b1.Endpoint() + "," + b2.Endpoint() + "," + b3.Endpoint());
    BridgeRecord list[3];
    // Fills the records with a known pattern. An untouched 32-bit id then reads 0xA5A5A5A5, and
    // the last address byte 0xA5.
    std::memset(list, 0xA5, sizeof list);
    ASSERT_EQ(CAN_EnumerateBridges(list, 2), 2);
    EXPECT_EQ(MacOf(list[0]), kMac1);
    EXPECT_EQ(MacOf(list[1]), kMac2);
    EXPECT_EQ(uint32_t{list[2].bridgeId}, 0xA5A5A5A5u);
    EXPECT_EQ(list[2].macAddress[5], 0xA5);
}

// One entry has a host that is no address, the other has port 0. With no usable entry the scan
// returns -1, unlike the 0 it returns when usable endpoints stay silent.
TEST(CanScan, AnUnusableScanListFails)
{
    SetScanList("nowhere:12,127.0.0.1:0");
    BridgeRecord list[4];
    EXPECT_EQ(CAN_EnumerateBridges(list, 4), -1);
}

// The capacity is positive and a bridge is ready to answer, so the null array is the sole reason
// for the -1.
TEST(CanScan, NoRecordArrayFails)
{
    ScriptedBridge bridge(kMac1, Obliging);
    SetScanList(bridge.Endpoint());
    EXPECT_EQ(CAN_EnumerateBridges(nullptr, 4), -1);
}

TEST(CanScan, IgnoresAnswersWithAnotherNonceOrFromElsewhere)
{
    // A peer that answers each scan twice: with a wrong nonce from its own port,
    // and with the right nonce from a second socket. Neither is an answer.
    UdpPeer liar;
    UdpPeer accomplice;
    std::atomic<bool> stop{false};
    // The thread uses the test's locals by reference, so it must be joined before they go. Nothing
    // between here and the join may return early, because destroying a joinable std::thread ends
    // the process.
    std::thread answer([&] {
        while (!stop) {
            std::vector<uint8_t> bytes;
            uint16_t from = 0;
            BridgeMessage m;
            // The 20 ms limit lets the loop look at stop regularly, which keeps the join below
            // short.
            if (!liar.Receive(&bytes, &from, 20) ||
                DecodeBridgeMessage(bytes.data(), bytes.size(), &m) != DecodeError::None) {
                continue;
            }
            BridgeMessage reply;
            reply.type = BridgeMessageType::ScanReply;
            reply.mac = kMac3;
            // The first reply comes from the right port with a nonce one too high. The second has
            // the right nonce but the accomplice's port, so a client that checks just one of the
            // two would report a bridge.
            reply.nonce = m.nonce + 1;
            liar.SendTo(from, EncodeBridgeMessage(reply));
            reply.nonce = m.nonce;
            accomplice.SendTo(from, EncodeBridgeMessage(reply));
        }
    });
    SetScanList("127.0.0.1:" + std::to_string(liar.port()));
    BridgeRecord list[4];
    // The result is kept and judged after the join, when the thread no longer runs.
    const int found = CAN_EnumerateBridges(list, 4);
    stop = true;
    answer.join();
    // The endpoint was usable and merely gave no valid answer, so the result is 0 and not -1.
    EXPECT_EQ(found, 0);
}

// A new scan makes the ids of the one before it invalid, even for the same bridge at the same
// endpoint. The ids of two scans must therefore differ, or the first check would connect.
TEST(CanConnect, UnknownAndOutdatedIdsFail)
{
    ScriptedBridge bridge(kMac1, Obliging);
    SetScanList(bridge.Endpoint());
    BridgeRecord first[2];
    ASSERT_EQ(CAN_EnumerateBridges(first, 2), 1);
    BridgeRecord second[2];
    ASSERT_EQ(CAN_EnumerateBridges(second, 2), 1);
    EXPECT_EQ(CAN_Connect(uint32_t{first[0].bridgeId}), -1) << "an id of an earlier scan";
    EXPECT_EQ(CAN_Connect(uint32_t{second[0].bridgeId} + 1), -1);
    EXPECT_EQ(CAN_Connect(0), -1);
    EXPECT_EQ(CAN_Connect(0xFFFFFFFF), -1);
    // The current id still works after four refused ones, so a failed connect does not use up the
    // scan's results.
    EXPECT_NE(CAN_Connect(uint32_t{second[0].bridgeId}), -1);
}

TEST(CanConnect, ABridgeThatDoesNotAnswerFails)
{
    ScriptedBridge bridge(kMac1, Obliging);
    // The bridge still answers the scan, so the id is valid and the connect fails for want of a
    // reply.
    bridge.SetAnswerConnect(false);
    SetScanList(bridge.Endpoint());
    BridgeRecord list[2];
    ASSERT_EQ(CAN_EnumerateBridges(list, 2), 1);
    EXPECT_EQ(CAN_Connect(uint32_t{list[0].bridgeId}), -1);
    uint16_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortGeneral) << "no session after a failed connect";
    EXPECT_EQ(bridge.SdoRequests(), 0);
}

// A session may be left over from an earlier test in the same process, which is why this test
// scans and does not connect. Both calls then return 0 with the general abort code and leave the
// caller's value as it was.
TEST(CanSdo, CallsWithoutASessionFailCleanly)
{
    ScriptedBridge bridge(kMac1, Obliging);
    SetScanList(bridge.Endpoint());
    BridgeRecord list[2];
    ASSERT_EQ(CAN_EnumerateBridges(list, 2), 1); // a scan ends any session
    uint16_t value = 0x5555;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortGeneral);
    EXPECT_EQ(value, 0x5555);
    status = 0;
    EXPECT_EQ(CAN_SDOWrite(61, 0x2000, 0, &value, 1, &status), 0);
    EXPECT_EQ(status, kAbortGeneral);
    // A null status pointer is allowed. The return value alone then reports the failure.
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, nullptr), 0);
    EXPECT_EQ(bridge.SdoRequests(), 0);
}

TEST(CanSdo, WriteAndReadThroughTheSession)
{
    std::vector<SdoMessage> seen;
    std::mutex seenMutex;
    // The handler runs on the bridge's thread while the test reads the list on its own, hence the
    // mutex. The lock is released before the reply goes out.
    ScriptedBridge bridge(kMac1, [&](ScriptedBridge &b, uint8_t node, const SdoMessage &request) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(request);
        }
        EXPECT_EQ(node, 127);
        Obliging(b, node, request);
    });
    ScanAndConnect(bridge);
    const uint16_t setting = 526;
    // 99 is no expected status, so the check for 0 proves that the call wrote one.
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDOWrite(127, 0x2010, 2, &setting, 2, &status), 1);
    EXPECT_EQ(status, 0u);
    uint16_t value = 0;
    status = 99;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(value, 0xBEEF);
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), 2u);
    // 0x2B is an expedited download of two bytes: 0x20 for the request, 2 unused bytes shifted
    // left by two (0x08), and the expedited and size bits (0x03).
    EXPECT_EQ(seen[0].command, 0x2B);
    EXPECT_EQ(seen[0].index, 0x2010);
    EXPECT_EQ(seen[0].subIndex, 2);
    // 526 is 0x020E, sent low byte first as 0E 02.
    EXPECT_EQ(seen[0].data[0], 0x0E);
    EXPECT_EQ(seen[0].data[1], 0x02);
    EXPECT_EQ(seen[1].command, kSdoUploadRequest);
}

// Each wrong answer differs from the awaited one in one respect, and the right one comes last. A
// client that took a forged one would return 0x6666, which is 26214, in place of 526.
TEST(CanSdo, StrayAndMismatchedAnswersAreIgnoredWhileAReadWaits)
{
    UdpPeer stray;
    ScriptedBridge bridge(kMac1, [&](ScriptedBridge &b, uint8_t node, const SdoMessage &request) {
        const uint8_t forged[2] = {0x66, 0x66};
        const std::vector<uint8_t> forgedDatagram = EncodeCanEth({SdoFrame(
            kSdoResponseBase + node, UploadResponse(request.index, request.subIndex, forged, 2))});
        stray.SendTo(b.SessionPort(), forgedDatagram); // another port
        b.Reply(node, UploadResponse(request.index + 1, request.subIndex, forged, 2));
        b.Reply(node, UploadResponse(request.index, request.subIndex + 1, forged, 2));
        b.Reply(61, UploadResponse(request.index, request.subIndex, forged, 2)); // another node
        b.Reply(node, DownloadResponse(request.index, request.subIndex));        // a write's answer
        b.Reply(node, AbortMessage(request.index, 7, kAbortNoObject));           // another entry
        b.SendRaw(canopen_test::Hex("49 53 4F 31 31 38 39 38 01 01"));           // malformed
        const uint8_t real[2] = {0x0E, 0x02};
        b.Reply(node, UploadResponse(request.index, request.subIndex, real, 2));
    });
    ScanAndConnect(bridge);
    uint16_t value = 0;
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(value, 526);
}

// The forged answer is right in node, entry and size and wrong in its source port alone. Both
// calls must run into their time-out, and the read must leave 0x1111 in place.
TEST(CanSdo, OnlyStraysMeansATimeOut)
{
    UdpPeer stray;
    ScriptedBridge bridge(kMac1, [&](ScriptedBridge &b, uint8_t node, const SdoMessage &request) {
        const uint8_t forged[2] = {0x66, 0x66};
        stray.SendTo(
            b.SessionPort(),
            EncodeCanEth({SdoFrame(kSdoResponseBase + node,
                                   UploadResponse(request.index, request.subIndex, forged, 2))}));
    });
    ScanAndConnect(bridge);
    uint16_t value = 0x1111;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortTimedOut);
    EXPECT_EQ(value, 0x1111);
    // Cleared so that the time-out checked next has to come from the write and not from the read
    // before it.
    status = 0;
    EXPECT_EQ(CAN_SDOWrite(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortTimedOut);
}

TEST(CanSdo, ALateAnswerIsNotTakenForTheNextRequest)
{
    std::atomic<int> calls{0};
    ScriptedBridge bridge(kMac1, [&](ScriptedBridge &b, uint8_t node, const SdoMessage &request) {
        // The increment returns the new count, so the second request is answered with the value 2
        // and cannot be confused with the late answer's 1.
        const int call = ++calls;
        if (call == 1) {
            return; // answered late, below, once the caller has given up
        }
        const uint8_t value[2] = {static_cast<uint8_t>(call), 0};
        b.Reply(node, UploadResponse(request.index, request.subIndex, value, 2));
    });
    ScanAndConnect(bridge);
    uint16_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortTimedOut);
    // The late answer to the first request, sent after the caller gave up:
    // a datagram on loopback is in the receiver's queue once sent, so it is
    // there before the next request goes out.
    const uint8_t late[2] = {1, 0};
    // Sent from the test's thread. It matches the next read in node, index and subindex, so the
    // client can reject it only because it was there before that request.
    bridge.Reply(127, UploadResponse(0x2010, 2, late, 2));
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 1);
    EXPECT_EQ(value, 2);
    // Two requests reached the bridge, so the second read did ask again.
    EXPECT_EQ(calls.load(), 2);
}

// One scripted reply and what the read must make of it. The name becomes part of the test's name,
// where googletest accepts only letters, digits and underscores.
struct ReplyCase {
    const char *name;
    SdoMessage answer; // to a read of node 127, 0x2010/2, 2 bytes
    int result;
    uint32_t status;
};
class CanSdoRead : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CanSdoRead, Answer)
{
    const SdoMessage answer = GetParam().answer;
    ScriptedBridge bridge(
        kMac1, [&](ScriptedBridge &b, uint8_t node, const SdoMessage &) { b.Reply(node, answer); });
    ScanAndConnect(bridge);
    // Larger than the size passed, and filled with 0xAA. In the two_bytes row the reply carries
    // 0x77 in its third byte, so copying more than was asked for shows in value[2].
    uint8_t value[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, value, 2, &status), GetParam().result);
    EXPECT_EQ(status, GetParam().status) << std::hex << status;
    if (GetParam().result == 1) {
        EXPECT_EQ(value[0], answer.data[0]);
        EXPECT_EQ(value[1], answer.data[1]);
    } else {
        EXPECT_EQ(value[0], 0xAA) << "the value is left alone on failure";
        EXPECT_EQ(value[1], 0xAA);
    }
    EXPECT_EQ(value[2], 0xAA) << "nothing written past size";
}

// Builds a reply for the entry the test reads. The copy has no length check, so data must not
// exceed the message's data array; the table uses four bytes at most.
SdoMessage Answer(uint8_t command, std::vector<uint8_t> data)
{
    SdoMessage m;
    m.command = command;
    m.index = 0x2010;
    m.subIndex = 2;
    std::copy(data.begin(), data.end(), m.data.begin());
    return m;
}

// The low command bits give the size: 0x4B means two bytes, 0x4F one, 0x43 four. 0x42 states no
// size and counts as a mismatch, and 0x41 opens a segmented transfer. Abort codes are low byte
// first, so 00 00 02 06 is 0x06020000.
INSTANTIATE_TEST_SUITE_P(
    Table, CanSdoRead,
    ::testing::Values(
        ReplyCase{"two_bytes", Answer(0x4B, {0x0E, 0x02, 0x77, 0x77}), 1, 0},
        ReplyCase{"one_byte", Answer(0x4F, {0x0E}), 0, kAbortLengthMismatch},
        ReplyCase{"four_bytes", Answer(0x43, {1, 2, 3, 4}), 0, kAbortLengthMismatch},
        ReplyCase{"size_not_indicated", Answer(0x42, {1, 2, 3, 4}), 0, kAbortLengthMismatch},
        ReplyCase{"abort", Answer(0x80, {0x00, 0x00, 0x02, 0x06}), 0, kAbortNoObject},
        ReplyCase{"abort_other_code", Answer(0x80, {0x11, 0x00, 0x09, 0x06}), 0, kAbortNoSubIndex},
        ReplyCase{"segmented", Answer(0x41, {2, 0, 0, 0}), 0, kAbortBadCommand}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

// A call that must be refused locally. With data false a null pointer is passed, and the status
// applies to the read and the write alike.
struct BadCallCase {
    const char *name;
    uint8_t node;
    uint32_t size;
    bool data;
    uint32_t status;
};
class CanSdoBadCall : public ::testing::TestWithParam<BadCallCase> {};

// A session is open here, unlike in the test for missing sessions, so the arguments are what makes
// the calls fail. The count of 0 shows that they were refused before anything was sent.
TEST_P(CanSdoBadCall, FailsWithoutTraffic)
{
    ScriptedBridge bridge(kMac1, Obliging);
    ScanAndConnect(bridge);
    const BadCallCase &c = GetParam();
    uint8_t value[8] = {};
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDORead(c.node, 0x2010, 2, c.data ? value : nullptr, c.size, &status), 0);
    EXPECT_EQ(status, c.status);
    status = 99;
    EXPECT_EQ(CAN_SDOWrite(c.node, 0x2010, 2, c.data ? value : nullptr, c.size, &status), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bridge.SdoRequests(), 0);
}

// The sizes 0 and 5 lie just outside the 1 to 4 bytes of an expedited transfer, and the nodes 0
// and 128 just outside 1 to 127.
INSTANTIATE_TEST_SUITE_P(
    Table, CanSdoBadCall,
    ::testing::Values(BadCallCase{"size_0", 127, 0, true, kAbortLengthMismatch},
                      BadCallCase{"size_5", 127, 5, true, kAbortLengthMismatch},
                      BadCallCase{"node_0", 0, 2, true, kAbortGeneral},
                      BadCallCase{"node_128", 128, 2, true, kAbortGeneral},
                      BadCallCase{"no_data", 127, 2, false, kAbortGeneral}),
    [](const ::testing::TestParamInfo<BadCallCase> &info) { return std::string(info.param.name); });

// Held by pointer so that the bridge can go while the session stays open. The system may report
// the closed port as a socket error, yet both calls must end with the time-out status.
TEST(CanSdo, ABridgeThatVanishedTimesOut)
{
    auto bridge = std::make_unique<ScriptedBridge>(kMac1, Obliging);
    ScanAndConnect(*bridge);
    bridge.reset(); // its port is closed now
    uint16_t value = 7;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortTimedOut);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(CAN_SDOWrite(61, 0x2000, 0, &value, 1, &status), 0);
    EXPECT_EQ(status, kAbortTimedOut);
}

} // namespace
