// TarvolenCANopen.dll under Wine against the virtual instrument (tests/with-sim
// starts it and exports TAPCAL_CAN_SCAN). One program, built once per
// instrument set-up: CANOPEN_SIM_SETUP is 1 (one bridge), 3 (three bridges,
// first MAC 02-00-00-00-00-10), 's' (bridges that never answer) or 'a' (every
// SDO request aborted).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/canopen/TarvolenCANopen.h"
#include "tests/unit/canopen_test_peer.h"

using canopen_test::UdpPeer;
using namespace tvcan;

namespace {

std::string SimScanList()
{
    // getenv reads the C runtime's own copy of the environment, which SetEnvironmentVariableA does
    // not touch, so this keeps giving the list the program was started with.
    const char *list = std::getenv("TAPCAL_CAN_SCAN");
    return list ? list : "";
}

void SetScanList(const std::string &text)
{
    SetEnvironmentVariableA("TAPCAL_CAN_SCAN", text.c_str());
}

[[maybe_unused]] std::string MacText(const BridgeRecord &record)
{
    // Six pairs of digits, five dashes and the closing zero: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", record.macAddress[0],
                  record.macAddress[1], record.macAddress[2], record.macAddress[3],
                  record.macAddress[4], record.macAddress[5]);
    return text;
}

[[maybe_unused]] uint16_t PortOf(const std::string &endpoint)
{
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// The instrument's state file (a Unix path, reached through drive Z:).
std::string StateFile()
{
    const char *path = std::getenv("TAPCAL_SIM_STATE");
    if (!path) {
        return "";
    }
    // A file that cannot be opened yields an empty text, which StateFileShows simply treats as not
    // there yet.
    std::ifstream in(std::string("Z:") + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state file is rewritten (whole, by a rename) within 50 ms of each
// change; waits for a text, 10 s at most so that a loaded machine is no fault.
[[maybe_unused]] bool StateFileShows(const std::string &text)
{
    for (int i = 0; i < 500; ++i) {
        // Opens the file anew each time, because a rename puts a new file in the old one's place.
        if (StateFile().find(text) != std::string::npos) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// Keeps the scan list found at the start and puts it back after each test, so a test may extend
// the list without affecting the next.
class OnInstrument : public ::testing::Test {
  protected:
    void SetUp() override
    {
        list_ = SimScanList();
        ASSERT_FALSE(list_.empty()) << "run under tests/with-sim";
        SetScanList(list_);
    }
    void TearDown() override { SetScanList(list_); }

    // The array must have room for 127 records, the capacity passed on here.
    int Scan(BridgeRecord *records) { return CAN_EnumerateBridges(records, 127); }

    std::string list_;
};

#if CANOPEN_SIM_SETUP == 1

// Adds a scan that must find exactly one bridge and a connection to it, so the test bodies can
// start with transfers at once.
class OneBridge : public OnInstrument {
  protected:
    void SetUp() override
    {
        OnInstrument::SetUp();
        BridgeRecord records[127];
        ASSERT_EQ(Scan(records), 1);
        record_ = records[0];
        ASSERT_NE(CAN_Connect(record_.bridgeId), -1);
    }
    BridgeRecord record_{};
};

TEST_F(OneBridge, ScanGivesTheBridgesMac)
{
    EXPECT_EQ(MacText(record_), "00-0A-95-9D-68-16");
}

TEST_F(OneBridge, WritesAndReadsBackNode127Entry2010Sub2)
{
    const uint16_t setting = 526;
    // Preset to a value that is not success, so the 0 checked below shows that the call wrote it.
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDOWrite(127, 0x2010, 2, &setting, 2, &status), 1);
    EXPECT_EQ(status, 0u);
    uint16_t value = 0;
    status = 99;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(value, 526);
    // Looks at the instrument itself: reading back through the library alone would not show that
    // the value arrived there.
    EXPECT_TRUE(StateFileShows("\"setting2010\": 526")) << StateFile();
}

TEST_F(OneBridge, WritesTheLightAndNode127Float)
{
    // The three writes cover entries of one, two and four bytes, on two nodes.
    const uint8_t on = 1;
    const uint16_t level = 40000;
    const float setting = 198.0f;
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDOWrite(61, 0x2000, 0, &on, 1, &status), 1);
    EXPECT_EQ(CAN_SDOWrite(61, 0x2001, 0, &level, 2, &status), 1);
    EXPECT_EQ(CAN_SDOWrite(127, 0x2030, 0, &setting, 4, &status), 1);
    EXPECT_EQ(status, 0u);
    uint8_t readOn = 0;
    uint16_t readLevel = 0;
    float readSetting = 0;
    EXPECT_EQ(CAN_SDORead(61, 0x2000, 0, &readOn, 1, &status), 1);
    EXPECT_EQ(CAN_SDORead(61, 0x2001, 0, &readLevel, 2, &status), 1);
    EXPECT_EQ(CAN_SDORead(127, 0x2030, 0, &readSetting, 4, &status), 1);
    EXPECT_EQ(readOn, 1);
    EXPECT_EQ(readLevel, 40000);
    EXPECT_EQ(readSetting, 198.0f);
    EXPECT_TRUE(StateFileShows("\"light\": {\"switch\": 1, \"level\": 40000}")) << StateFile();
}

TEST_F(OneBridge, UnknownEntriesAndWrongSizesAbort)
{
    uint32_t value = 0x12345678;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x3000, 0, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortNoObject) << std::hex << status;
    // A refused read must leave the caller's variable as it was.
    EXPECT_EQ(value, 0x12345678u);
    // The same entry is accepted on node 127 in the tests above; node 61 does not have it.
    EXPECT_EQ(CAN_SDOWrite(61, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortNoObject) << std::hex << status;
    EXPECT_EQ(CAN_SDOWrite(61, 0x2001, 0, &value, 4, &status), 0);
    EXPECT_EQ(status, kAbortLengthMismatch) << std::hex << status;
    // Here the index exists and only the subindex does not, which has an abort code of its own.
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 0, &value, 2, &status), 0);
    EXPECT_EQ(status, kAbortNoSubIndex) << std::hex << status;
}

TEST_F(OneBridge, AStrayFromAnotherPortIsIgnoredWhileAReadWaits)
{
    // A second endpoint in the scan list learns the library's port from the
    // scan request that reaches it (it answers nothing).
    UdpPeer spy;
    ASSERT_TRUE(spy.ok());
    // Added to the original list, so the real bridge is still scanned; the spy stays silent and
    // the count below remains 1.
    SetScanList(list_ + ",127.0.0.1:" + std::to_string(spy.port()));
    BridgeRecord records[127];
    ASSERT_EQ(Scan(records), 1);
    std::vector<uint8_t> bytes;
    uint16_t libraryPort = 0;
    ASSERT_TRUE(spy.Receive(&bytes, &libraryPort, 1000));
    ASSERT_NE(CAN_Connect(records[0].bridgeId), -1);
    const uint16_t setting = 526;
    uint32_t status = 0;
    // Leaves a known value on the instrument for the last read of this test.
    ASSERT_EQ(CAN_SDOWrite(127, 0x2010, 2, &setting, 2, &status), 1);

    // Another client takes the bridge over: from now on the bridge carries
    // none of the library's requests, so the library waits for its answer.
    UdpPeer thief;
    BridgeMessage connect;
    connect.type = BridgeMessageType::ConnectRequest;
    connect.nonce = 77;
    std::memcpy(connect.mac.data(), records[0].macAddress, 6);
    // Uses list_, not the extended list, whose last port is the spy's.
    ASSERT_TRUE(thief.SendTo(PortOf(list_), EncodeBridgeMessage(connect)));
    // Waits for the bridge's answer, so that the takeover is complete before the library starts
    // its read.
    ASSERT_TRUE(thief.Receive(&bytes, nullptr, 1000));

    // While it waits, a forged answer from the spy's port: right COB-ID,
    // index and subindex, wrong sender.
    std::thread forge([&] {
        // Gives the read below time to send its request and start waiting; a forgery that came
        // earlier would not test the wait.
        Sleep(100);
        const uint8_t forged[2] = {0x66, 0x66};
        spy.SendTo(libraryPort, EncodeCanEth({SdoFrame(kSdoResponseBase + 127,
                                                       UploadResponse(0x2010, 2, forged, 2))}));
    });
    // Differs from both the forged 0x6666 and the stored 526, so the checks can tell which of
    // them, if either, got through.
    uint16_t value = 0x1111;
    status = 0;
    const int result = CAN_SDORead(127, 0x2010, 2, &value, 2, &status);
    // Joined before the checks: the thread uses this function's variables by reference, and
    // leaving with it unjoined would end the program.
    forge.join();
    EXPECT_EQ(result, 0);
    // A time-out shows that the library went on waiting after the forged answer and did not take
    // it as the end of the read.
    EXPECT_EQ(status, kAbortTimedOut) << std::hex << status;
    EXPECT_EQ(value, 0x1111);
    EXPECT_FALSE(thief.Receive(&bytes, nullptr, 100)) << "the bridge passed on foreign traffic";

    // Connecting again takes the bridge back.
    ASSERT_NE(CAN_Connect(records[0].bridgeId), -1);
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 1);
    EXPECT_EQ(value, 526);
}

#elif CANOPEN_SIM_SETUP == 3

TEST_F(OnInstrument, ScanGivesThreeBridgesInOrderAndEachCanBeUsed)
{
    BridgeRecord records[127];
    ASSERT_EQ(Scan(records), 3);
    EXPECT_EQ(MacText(records[0]), "02-00-00-00-00-10");
    EXPECT_EQ(MacText(records[1]), "02-00-00-00-00-11");
    EXPECT_EQ(MacText(records[2]), "02-00-00-00-00-12");
    // Goes downwards, so that the first bridge is written last: levels 1002, 1001, then 1000, the
    // one the state file must show at the end.
    for (int k = 2; k >= 0; --k) {
        ASSERT_NE(CAN_Connect(records[k].bridgeId), -1) << k;
        const uint16_t level = static_cast<uint16_t>(1000 + k);
        uint32_t status = 99;
        EXPECT_EQ(CAN_SDOWrite(61, 0x2001, 0, &level, 2, &status), 1) << k;
        uint16_t back = 0;
        EXPECT_EQ(CAN_SDORead(61, 0x2001, 0, &back, 2, &status), 1) << k;
        EXPECT_EQ(back, level);
    }
    EXPECT_TRUE(StateFileShows("\"level\": 1000}")) << StateFile();
}

TEST_F(OnInstrument, ASmallerCapacityTakesTheFirstBridges)
{
    BridgeRecord records[2];
    // Three bridges answer, but the array holds two: the result counts the records stored, not the
    // bridges present.
    ASSERT_EQ(CAN_EnumerateBridges(records, 2), 2);
    EXPECT_EQ(MacText(records[1]), "02-00-00-00-00-11");
}

#elif CANOPEN_SIM_SETUP == 's'

TEST_F(OnInstrument, ABridgeThatNeverAnswersIsNotFoundAndNothingHangs)
{
    BridgeRecord records[127];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Scan(records), 0);
    // The duration is only printed, not checked.
    std::printf("scan of a silent bridge took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    // The scan found nothing, so no bridge can be connected under this number.
    EXPECT_EQ(CAN_Connect(1), -1);
    uint16_t value = 3;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    // Without a connection the read fails with the general code, not with a time-out, and leaves
    // value alone.
    EXPECT_EQ(status, kAbortGeneral);
    EXPECT_EQ(value, 3);
}

#elif CANOPEN_SIM_SETUP == 'a'

TEST_F(OnInstrument, EveryTransferEndsInAnAbort)
{
    BridgeRecord records[127];
    // Scan and connection still work in this set-up; only the transfers are refused.
    ASSERT_EQ(Scan(records), 1);
    ASSERT_NE(CAN_Connect(records[0].bridgeId), -1);
    const uint16_t setting = 526;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDOWrite(127, 0x2010, 2, &setting, 2, &status), 0);
    EXPECT_NE(status, 0u);
    // Any code but the time-out will do: it shows that the abort came as an answer and the library
    // did not just give up waiting.
    EXPECT_NE(status, kAbortTimedOut);
    uint16_t value = 9;
    // Cleared, so the checks below cannot pass on the code left by the write.
    status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_NE(status, 0u);
    EXPECT_NE(status, kAbortTimedOut);
    EXPECT_EQ(value, 9);
}

#else
#error "CANOPEN_SIM_SETUP names no instrument set-up"
#endif

} // namespace
