#include <gtest/gtest.h>

#include "fakes/fake_canopen.h"
#include "instrument/instrument_link.h"

namespace {

class InstrumentLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { fake_canopen::Reset(); }
    uint32_t status = 0;
};

TEST_F(InstrumentLinkTest, WritesGoToTheirEntriesWithTheirSizesLeastSignificantByteFirst)
{
    WriteLightSwitch(1, &status);
    WriteLightLevel(0x1234, &status);
    WriteSecondNodeFloat(198.0f, &status);
    WriteSecondNodeWord(526, &status);

    auto writes = fake_canopen::Writes();
    ASSERT_EQ(writes.size(), 4u);
    struct Expected {
        uint8_t node;
        uint16_t index;
        uint8_t sub;
        std::vector<uint8_t> bytes;
    } expected[] = {
        {61, 0x2000, 0, {0x01}},
        {61, 0x2001, 0, {0x34, 0x12}},
        {127, 0x2030, 0, {0x00, 0x00, 0x46, 0x43}}, // 198.0f = 0x43460000
        {127, 0x2010, 2, {0x0E, 0x02}},             // 526 = 0x020E
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].node, expected[i].node);
        EXPECT_EQ(writes[i].index, expected[i].index);
        EXPECT_EQ(writes[i].subIndex, expected[i].sub);
        EXPECT_EQ(writes[i].size, expected[i].bytes.size());
        EXPECT_EQ(writes[i].bytes, expected[i].bytes);
        EXPECT_EQ(writes[i].status, &status);
    }
    EXPECT_FLOAT_EQ(fake_canopen::AsFloat(writes[2]), 198.0f);
}

TEST_F(InstrumentLinkTest, LinkCheckReadsNode127Entry2010Subindex2)
{
    fake_canopen::SetReadResult(1, 0xBEEF);
    uint16_t value = 0;
    EXPECT_EQ(ReadLinkCheck(&value, &status), 1);
    EXPECT_EQ(value, 0xBEEF);
    auto reads = fake_canopen::Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].node, 127);
    EXPECT_EQ(reads[0].index, 0x2010);
    EXPECT_EQ(reads[0].subIndex, 2);
    EXPECT_EQ(reads[0].size, 2u);
    // The caller's own status variable reaches the library.
    EXPECT_EQ(reads[0].status, &status);
}

// Only a result of exactly 1 passes the link check, so the library's result
// comes back as it is: a failure must not turn into a 1 (nor a 1 into
// something else) on its way.
class LinkCheckResult : public InstrumentLinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(LinkCheckResult, IsTheLibrarysOwn)
{
    fake_canopen::SetReadResult(GetParam(), 0x1234);
    uint16_t value = 0;
    EXPECT_EQ(ReadLinkCheck(&value, &status), GetParam());
    ASSERT_EQ(fake_canopen::Reads().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Results, LinkCheckResult, ::testing::Values(1, 0, -1, 2));

} // namespace
