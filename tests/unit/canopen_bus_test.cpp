// The CANopen library against the virtual instrument's own bridges and nodes:
// both ends of the network as they meet in a run, under the sanitizers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/canopen/TarvolenCANopen.h"
#include "platform/canopen/can_eth.h"
#include "sim/can_bus.h"
#include "sim/hex_text.h"

namespace {

// Exercises the CAN library calls against a simulated bus and checks both ends: what a call
// returns and what the simulated nodes hold afterwards. Start comes first in each test, creating
// the bus from the leading entries of this table and putting its endpoints in an environment
// variable. Connect, or a direct enumeration, then picks a bridge, and the SDO reads and writes
// follow.
const sim::BridgeOptions kBridges[] = {
    {{0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}, 0},
    {{0x00, 0x0A, 0x95, 0x9D, 0x68, 0x17}, 0},
    {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 0},
};

class LibraryOnBus : public ::testing::Test {
  protected:
    // Takes at most 3, the size of kBridges. A failed ASSERT leaves only this function, before the
    // variable is set, and the calling test goes on.
    void Start(size_t bridges, sim::CanFaults faults = {})
    {
        bus_ = std::make_unique<sim::CanBus>(
            std::vector<sim::BridgeOptions>(kBridges, kBridges + bridges), faults, nullptr);
        std::string error;
        ASSERT_TRUE(bus_->Start(&error)) << error;
        std::string list;
        for (const std::string &e : bus_->Endpoints()) {
            list += (list.empty() ? "" : ",") + e;
        }
        // The final 1 overwrites the list from an earlier Start; three endpoints are joined as
        // "a,b,c".
        setenv("TAPCAL_CAN_SCAN", list.c_str(), 1);
    }

    // Fits only after Start(1), since it insists on exactly one bridge.
    void Connect()
    {
        BridgeRecord list[127];
        ASSERT_EQ(CAN_EnumerateBridges(list, 127), 1);
        ASSERT_NE(CAN_Connect(list[0].bridgeId), -1);
    }

    std::unique_ptr<sim::CanBus> bus_;
};

TEST_F(LibraryOnBus, ScanFindsEveryBridgeWithItsMac)
{
    for (size_t count : {1u, 3u}) {
        Start(count);
        BridgeRecord list[127];
        ASSERT_EQ(CAN_EnumerateBridges(list, 127), static_cast<int>(count));
        for (size_t k = 0; k < count; ++k) {
            EXPECT_EQ(sim::FormatMac(kBridges[k].mac),
                      sim::FormatMac({list[k].macAddress[0], list[k].macAddress[1],
                                      list[k].macAddress[2], list[k].macAddress[3],
                                      list[k].macAddress[4], list[k].macAddress[5]}));
        }
        // Ends the old bus before the next Start, which would otherwise build the new one while
        // the old still exists.
        bus_.reset();
    }
}

TEST_F(LibraryOnBus, ConnectsToTheChosenBridgeOfThree)
{
    Start(3);
    BridgeRecord list[127];
    ASSERT_EQ(CAN_EnumerateBridges(list, 127), 3);
    ASSERT_NE(CAN_Connect(list[2].bridgeId), -1);
    const uint16_t setting = 526;
    // Starts at 99 so that the 0 expected below must have been written by the call.
    uint32_t status = 99;
    EXPECT_EQ(CAN_SDOWrite(127, 0x2010, 2, &setting, 2, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(bus_->Values().setting2010, 526);
}

TEST_F(LibraryOnBus, WritesAndReadsBackEveryEntry)
{
    Start(1);
    Connect();
    uint32_t status = 99;
    const uint8_t on = 1;
    const uint16_t level = 51234;
    const float setting2030 = 198.0f;
    const uint16_t setting2010 = 526;
    EXPECT_EQ(CAN_SDOWrite(61, 0x2000, 0, &on, 1, &status), 1);
    EXPECT_EQ(CAN_SDOWrite(61, 0x2001, 0, &level, 2, &status), 1);
    EXPECT_EQ(CAN_SDOWrite(127, 0x2030, 0, &setting2030, 4, &status), 1);
    EXPECT_EQ(CAN_SDOWrite(127, 0x2010, 2, &setting2010, 2, &status), 1);
    EXPECT_EQ(status, 0u);

    // Looks at the nodes directly before reading back, so a mistake made alike in writing and
    // reading cannot cancel out. 51234 is 0xC822, which also shows up swapped or lost bytes.
    const sim::NodeValues v = bus_->Values();
    EXPECT_EQ(v.lightSwitch, 1);
    EXPECT_EQ(v.lightLevel, 51234);
    EXPECT_EQ(v.setting2030, 198.0f);
    EXPECT_EQ(v.setting2010, 526);

    uint8_t readOn = 0;
    uint16_t readLevel = 0, read2010 = 0;
    float read2030 = 0;
    EXPECT_EQ(CAN_SDORead(61, 0x2000, 0, &readOn, 1, &status), 1);
    EXPECT_EQ(CAN_SDORead(61, 0x2001, 0, &readLevel, 2, &status), 1);
    EXPECT_EQ(CAN_SDORead(127, 0x2030, 0, &read2030, 4, &status), 1);
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &read2010, 2, &status), 1);
    EXPECT_EQ(readOn, 1);
    EXPECT_EQ(readLevel, 51234);
    EXPECT_EQ(read2030, 198.0f);
    EXPECT_EQ(read2010, 526);
}

TEST_F(LibraryOnBus, AbortsReachTheCaller)
{
    Start(1);
    Connect();
    uint32_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x3000, 0, &value, 2, &status), 0);
    EXPECT_EQ(status, tvcan::kAbortNoObject);
    // Entry 0x2001 takes 2 bytes in the test above, so 1 byte is refused here in both directions.
    EXPECT_EQ(CAN_SDOWrite(61, 0x2001, 0, &value, 1, &status), 0);
    EXPECT_EQ(status, tvcan::kAbortLengthMismatch);
    EXPECT_EQ(CAN_SDORead(61, 0x2001, 0, &value, 1, &status), 0)
        << "a read of the wrong size delivers no value";
    EXPECT_EQ(status, tvcan::kAbortLengthMismatch);
}

TEST_F(LibraryOnBus, SilentBridgesAreNotFound)
{
    sim::CanFaults faults;
    faults.silentBridges = true;
    Start(3, faults);
    BridgeRecord list[127];
    // Start still succeeds and lists three endpoints; the scan reports zero bridges, not an error.
    EXPECT_EQ(CAN_EnumerateBridges(list, 127), 0);
}

TEST_F(LibraryOnBus, AbortAllFailsEveryTransfer)
{
    sim::CanFaults faults;
    faults.abortAll = true;
    Start(1, faults);
    Connect();
    uint16_t value = 0;
    uint32_t status = 0;
    EXPECT_EQ(CAN_SDORead(127, 0x2010, 2, &value, 2, &status), 0);
    EXPECT_NE(status, 0u);
    // Ruling out the timeout code means a transfer that merely went unanswered would not pass.
    EXPECT_NE(status, tvcan::kAbortTimedOut);
}

} // namespace
