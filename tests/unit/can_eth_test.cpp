// The wire formats of the CANopen stand-in, as byte strings: CAN-ETH
// datagrams (good and malformed), expedited SDO command specifiers, the
// matching of replies, the bridge messages and the scan list.
#include <gtest/gtest.h>

#include "canopen_test_peer.h"
#include "platform/canopen/can_eth.h"

using canopen_test::Hex;
using canopen_test::ToHex;
using namespace tvcan;

namespace {

// Eight bytes that open every good CAN-ETH datagram here; a version byte and a frame count follow,
// so the header is 10 bytes. The tables append text such as "01 01" directly to a frame constant,
// which gives "01 017F 06": Hex has to pair digits without relying on the blanks between them.
const std::string kMagic = "49 53 4F 31 31 38 39 38 ";
// Node 127, download of 0x2010/2 = 526 (0x020E), two bytes.
const std::string kFrameWrite2010 = "7F 06 00 00  08  2B 10 20 02 0E 02 00 00  00 00 ";
// Node 61, upload response of 0x2001/0 = 0x1234.
const std::string kFrameUp2001 = "BD 05 00 00  08  4B 01 20 00 34 12 00 00  00 00 ";

// Joins the copies without a separator, so the text has to end in a blank if the result is to stay
// readable. Zero or a negative count gives an empty string. The tables use it for the eight data
// bytes of a frame and for datagrams of 16 or 17 frames.
std::string Repeat(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// One row of the decoder table. Rows that expect an error carry 0 for the last two fields, which
// the test body then never reads.
struct DecodeCase {
    const char *name;
    std::string hex;
    DecodeError error;
    size_t frames;    // when None
    uint32_t firstId; // when None
};

// The parametrised tests are registered as Table/CanEthDecode, so the plain TEST of the same suite
// name further down does not clash with them.
class CanEthDecode : public ::testing::TestWithParam<DecodeCase> {};

// Runs one table row through DecodeCanEth and checks the error first, then either the decoded
// frames or that the output still has its initial length.
TEST_P(CanEthDecode, GivesErrorOrFrames)
{
    const DecodeCase &c = GetParam();
    const std::vector<uint8_t> bytes = Hex(c.hex);
    // Starting with one element serves both outcomes. A refused datagram must leave the length at
    // 1, and a good one must replace the element instead of appending to it: two_frames expects 2,
    // not 3.
    std::vector<CanFrame> frames{CanFrame{}}; // untouched on error
    const DecodeError error = DecodeCanEth(bytes.data(), bytes.size(), &frames);
    // Names are compared instead of enum values so that a failure prints something readable. The
    // std::string on one side makes this a comparison of text, even where the other side is a
    // character pointer.
    EXPECT_EQ(DecodeErrorName(error), std::string(DecodeErrorName(c.error)));
    if (c.error == DecodeError::None) {
        // Has to be an ASSERT, because the next line reads frames[0], which does not exist if the
        // decoder returned nothing.
        ASSERT_EQ(frames.size(), c.frames);
        EXPECT_EQ(frames[0].id, c.firstId);
    } else {
        EXPECT_EQ(frames.size(), 1u);
    }
}

// A frame takes 15 bytes: four of identifier, low byte first, one of length, eight of data, then
// the extended and remote flags. The rows also fix the order of the checks. count_255 brings a
// single frame yet expects BadCount, so the count is judged before the size; bridge_message is too
// short for a frame yet expects BadMagic. The limits are tried from both sides: 0x10 = 16 frames
// pass and 0x11 = 17 do not, and a standard identifier of 0x800 is one above the 11-bit maximum
// 0x7FF.
INSTANTIATE_TEST_SUITE_P(
    Table, CanEthDecode,
    ::testing::Values(
        DecodeCase{"one_frame", kMagic + "01 01" + kFrameWrite2010, DecodeError::None, 1, 0x67F},
        DecodeCase{"two_frames", kMagic + "01 02" + kFrameUp2001 + kFrameWrite2010,
                   DecodeError::None, 2, 0x5BD},
        DecodeCase{"sixteen_frames", kMagic + "01 10" + Repeat(kFrameUp2001, 16), DecodeError::None,
                   16, 0x5BD},
        DecodeCase{"extended_id_top", kMagic + "01 01 FF FF FF 1F 00 " + Repeat("00 ", 8) + "01 00",
                   DecodeError::None, 1, 0x1FFFFFFF},
        DecodeCase{"remote_frame", kMagic + "01 01 7F 06 00 00 00 " + Repeat("00 ", 8) + "00 01",
                   DecodeError::None, 1, 0x67F},
        DecodeCase{"empty", "", DecodeError::Short, 0, 0},
        DecodeCase{"magic_only", kMagic, DecodeError::Short, 0, 0},
        DecodeCase{"header_minus_one", kMagic + "01", DecodeError::Short, 0, 0},
        DecodeCase{"header_no_frame", kMagic + "01 01", DecodeError::Short, 0, 0},
        DecodeCase{"frame_cut", kMagic + "01 01 7F 06 00 00 08 2B 10", DecodeError::Short, 0, 0},
        DecodeCase{"count_above_frames", kMagic + "01 02" + kFrameWrite2010, DecodeError::Short, 0,
                   0},
        DecodeCase{"trailing_byte", kMagic + "01 01" + kFrameWrite2010 + "00",
                   DecodeError::BadLength, 0, 0},
        DecodeCase{"wrong_magic", "49 53 4F 31 31 38 39 39 01 01" + kFrameWrite2010,
                   DecodeError::BadMagic, 0, 0},
        DecodeCase{"lower_case_magic", "69 73 6F 31 31 38 39 38 01 01" + kFrameWrite2010,
                   DecodeError::BadMagic, 0, 0},
        DecodeCase{"bridge_message", "54 56 42 52 49 44 47 45 01 01 00 00 00 00",
                   DecodeError::BadMagic, 0, 0},
        DecodeCase{"version_0", kMagic + "00 01" + kFrameWrite2010, DecodeError::BadVersion, 0, 0},
        DecodeCase{"version_2", kMagic + "02 01" + kFrameWrite2010, DecodeError::BadVersion, 0, 0},
        DecodeCase{"count_0", kMagic + "01 00", DecodeError::BadCount, 0, 0},
        DecodeCase{"count_17", kMagic + "01 11" + Repeat(kFrameUp2001, 17), DecodeError::BadCount,
                   0, 0},
        DecodeCase{"count_255", kMagic + "01 FF" + kFrameUp2001, DecodeError::BadCount, 0, 0},
        DecodeCase{"length_9", kMagic + "01 01 7F 06 00 00 09 " + Repeat("00 ", 8) + "00 00",
                   DecodeError::BadFrame, 0, 0},
        DecodeCase{"extended_flag_2", kMagic + "01 01 7F 06 00 00 08 " + Repeat("00 ", 8) + "02 00",
                   DecodeError::BadFrame, 0, 0},
        DecodeCase{"remote_flag_2", kMagic + "01 01 7F 06 00 00 08 " + Repeat("00 ", 8) + "00 02",
                   DecodeError::BadFrame, 0, 0},
        DecodeCase{"standard_id_too_big",
                   kMagic + "01 01 00 08 00 00 08 " + Repeat("00 ", 8) + "00 00",
                   DecodeError::BadFrame, 0, 0},
        DecodeCase{"extended_id_too_big",
                   kMagic + "01 01 00 00 00 20 08 " + Repeat("00 ", 8) + "01 00",
                   DecodeError::BadFrame, 0, 0},
        DecodeCase{"bad_second_frame",
                   kMagic + "01 02" + kFrameUp2001 + "7F 06 00 00 0A " + Repeat("00 ", 8) + "00 00",
                   DecodeError::BadFrame, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// Gives each field a value of its own, so that swapped or shifted fields show up. The identifier
// bytes 23 01 00 00 are read low byte first as 0x123, and of the last two bytes, 00 01, only the
// remote flag is set.
TEST(CanEthDecode, ReadsEveryFieldOfAFrame)
{
    const std::vector<uint8_t> bytes =
        Hex(kMagic + "01 01 23 01 00 00 03 AA BB CC 00 00 00 00 00 00 01");
    std::vector<CanFrame> frames;
    ASSERT_EQ(DecodeCanEth(bytes.data(), bytes.size(), &frames), DecodeError::None);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x123u);
    EXPECT_EQ(frames[0].length, 3);
    EXPECT_EQ(frames[0].data[0], 0xAA);
    EXPECT_EQ(frames[0].data[2], 0xCC);
    EXPECT_FALSE(frames[0].extended);
    EXPECT_TRUE(frames[0].remote);
}

TEST(CanEthEncode, WritesTheExactBytesOfAnSdoRequest)
{
    // The value 526 = 0x020E in wire order, low byte first; DownloadRequest takes bytes, not a
    // number.
    const uint8_t value[2] = {0x0E, 0x02};
    const std::vector<uint8_t> bytes =
        EncodeCanEth({SdoFrame(0x600 + 127, DownloadRequest(0x2010, 2, value, 2))});
    // Both sides pass through Hex or ToHex, so the uneven blanks in the constants have no
    // influence. The identifier 0x600 + 127 = 0x67F must appear as 7F 06 00 00, and two data bytes
    // give command 2B.
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(kMagic + "01 01" + kFrameWrite2010)));
}

TEST(CanEthEncode, PadsPastTheDataLengthWithZeros)
{
    CanFrame frame;
    frame.id = 0x1ABCDEF0;
    frame.extended = true;
    frame.length = 2;
    // All eight bytes are filled although the length is 2. Only 01 02 may reach the wire, and the
    // other six positions must be sent as zeros, so that leftover data in a frame does not leak
    // into a datagram.
    frame.data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ToHex(EncodeCanEth({frame})),
              ToHex(Hex(kMagic + "01 01 F0 DE BC 1A 02 01 02 00 00 00 00 00 00 01 00")));
}

// The encoder reports refusal by returning an empty vector, and it refuses as a whole: one bad
// frame next to a good one yields no bytes at all.
TEST(CanEthEncode, RefusesWhatCannotBeSent)
{
    // The later frames are copies of this one with a single field changed, and the last check
    // shows that this one is accepted. Each refusal is therefore due to the changed field or to
    // the number of frames.
    CanFrame good;
    good.id = 0x67F;
    good.length = 8;
    CanFrame longData = good;
    longData.length = 9;
    CanFrame wideId = good;
    wideId.id = 0x800;
    EXPECT_TRUE(EncodeCanEth({}).empty());
    EXPECT_TRUE(EncodeCanEth(std::vector<CanFrame>(17, good)).empty());
    EXPECT_TRUE(EncodeCanEth({good, longData}).empty());
    EXPECT_TRUE(EncodeCanEth({wideId}).empty());
    // Sixteen is the largest count that may be sent: 10 header bytes and 16 * 15 frame bytes make
    // 250.
    EXPECT_EQ(EncodeCanEth(std::vector<CanFrame>(16, good)).size(), 10u + 16 * 15);
}

// ---- SDO command specifiers -----------------------------------------------

struct SizeCase {
    uint8_t command;
    // From 1 to 4 when the command states its size, 0 when it is expedited but leaves the size
    // open, and -1 when it is not a valid expedited command.
    int size;
};
class ExpeditedSizeOf : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ExpeditedSizeOf, Command)
{
    // The cast to int matters for the message: a uint8_t would be streamed as a character, not as
    // a hex number.
    EXPECT_EQ(ExpeditedSize(GetParam().command), GetParam().size)
        << "command 0x" << std::hex << int(GetParam().command);
}

// Bits 2 and 3 count the unused data bytes, bit 1 marks an expedited transfer and bit 0 says that
// the size is given. For 0x2B, binary 0010 1011, the unused count is 2, so the size is 4 - 2 = 2.
// In 0x2E the count is 3 while bit 0 is clear, a contradiction that has to give -1 and not 0.
INSTANTIATE_TEST_SUITE_P(Table, ExpeditedSizeOf,
                         ::testing::Values(SizeCase{0x2F, 1}, SizeCase{0x2B, 2}, SizeCase{0x27, 3},
                                           SizeCase{0x23, 4}, SizeCase{0x4F, 1}, SizeCase{0x4B, 2},
                                           SizeCase{0x47, 3}, SizeCase{0x43, 4},
                                           SizeCase{0x22, 0},  // expedited, size not indicated
                                           SizeCase{0x42, 0},  // the same, upload
                                           SizeCase{0x2E, -1}, // no size, yet n bits set
                                           SizeCase{0x21, -1}, // segmented, size indicated
                                           SizeCase{0x41, -1}, SizeCase{0x40, -1},
                                           SizeCase{0x3F, -1}, // reserved bit set
                                           SizeCase{0x60, -1}, SizeCase{0x80, -1},
                                           SizeCase{0x00, -1}, SizeCase{0xE3, -1}));

// Builds requests and responses for each legal size and then tries the sizes just outside the
// range.
TEST(SdoMessages, CommandsCarryTheirSizes)
{
    // No byte is zero, so a byte copied beyond the requested size cannot pass for padding.
    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    // Indexed by size - 1: one byte gives 0x2F, four bytes give 0x23. The upload commands below
    // follow the same order.
    const uint8_t download[] = {0x2F, 0x2B, 0x27, 0x23};
    const uint8_t upload[] = {0x4F, 0x4B, 0x47, 0x43};
    for (uint32_t size = 1; size <= 4; ++size) {
        const SdoMessage d = DownloadRequest(0x2001, 0, data, size);
        const SdoMessage u = UploadResponse(0x2001, 0, data, size);
        EXPECT_EQ(d.command, download[size - 1]);
        EXPECT_EQ(u.command, upload[size - 1]);
        // Looks at all four data bytes whatever the size, because those past the end must be zero
        // as well.
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(d.data[i], i < size ? data[i] : 0) << size << " " << i;
            EXPECT_EQ(u.data[i], i < size ? data[i] : 0) << size << " " << i;
        }
    }
    // Sizes 0 and 5 are answered with command 0, which the table above lists as no expedited
    // command. Size 5 is also more than the array holds, so it must be turned down before anything
    // is copied.
    EXPECT_EQ(DownloadRequest(0x2001, 0, data, 0).command, 0);
    EXPECT_EQ(DownloadRequest(0x2001, 0, data, 5).command, 0);
}

TEST(SdoMessages, AbortCarriesItsCodeLittleEndian)
{
    // Node 61 answers on 0x580 + 61 = 0x5BD, sent as BD 05 00 00. The code travels low byte first,
    // so 00 00 02 06 on the wire is 0x06020000.
    const CanFrame frame = SdoFrame(0x580 + 61, AbortMessage(0x3000, 1, kAbortNoObject));
    EXPECT_EQ(ToHex(EncodeCanEth({frame})),
              ToHex(Hex(kMagic + "01 01 BD 05 00 00 08 80 00 30 01 00 00 02 06 00 00")));
    // Parsing the same frame again checks that AbortCodeOf reads the bytes in the order in which
    // AbortMessage wrote them.
    SdoMessage parsed;
    ASSERT_TRUE(ParseSdo(frame, &parsed));
    EXPECT_EQ(AbortCodeOf(parsed), kAbortNoObject);
}

// ---- Matching a reply to a request ------------------------------------------

struct MatchCase {
    const char *name;
    std::string frames; // CAN-ETH frames, without the header
    bool upload;        // the request waiting: node 127, 0x2010/2
    // The expected verdict over the whole list of frames, not for a single one.
    SdoReplyKind kind;
    // Stays 0 in each row that does not expect Aborted.
    uint32_t abortCode;
    // Number of data bytes the reply states. It is 0 for a download acknowledgement, and also for
    // a finished upload whose command leaves the size open, so 0 does not mean failure.
    uint32_t size;
};
class SdoReplyMatch : public ::testing::TestWithParam<MatchCase> {};

// The request stays the same in all rows apart from its direction. A matching reply must come on
// 0x580 + 127 = 0x5FF, which is FF 05 00 00 in the table.
TEST_P(SdoReplyMatch, Request2010Sub2OnNode127)
{
    const MatchCase &c = GetParam();
    const std::vector<uint8_t> bytes = Hex(c.frames);
    std::vector<CanFrame> frames;
    // Cuts the row into frames of 15 bytes; the 45 bytes of match_after_strays are taken at 0, 15
    // and 30. A remainder shorter than a frame is ignored, so a row has to hold whole frames.
    for (size_t at = 0; at + 15 <= bytes.size(); at += 15) {
        // Each frame gets a header with count 1 and goes through the real decoder, so the matcher
        // sees only frames that could arrive from the network.
        const std::vector<uint8_t> one =
            Hex(kMagic + "01 01" + ToHex({bytes.begin() + at, bytes.begin() + at + 15}));
        std::vector<CanFrame> decoded;
        ASSERT_EQ(DecodeCanEth(one.data(), one.size(), &decoded), DecodeError::None) << at;
        frames.push_back(decoded[0]);
    }
    const SdoReply reply = MatchSdoReply(frames, c.upload, 127, 0x2010, 2);
    // Cast to int so that a failure prints the two kinds as numbers.
    EXPECT_EQ(static_cast<int>(reply.kind), static_cast<int>(c.kind));
    EXPECT_EQ(reply.abortCode, c.abortCode);
    EXPECT_EQ(reply.size, c.size);
}

// Most of the NoMatch rows differ from a good reply in one respect: node, index, subindex,
// direction, flag or length. An abort counts for reads and writes alike, but only for the same
// entry. A segmented answer to the right entry is Unsupported, not NoMatch. In match_after_strays
// the first frame has index 0x2011 and the second comes from node 61; both must be passed over to
// reach the third, whose 4F means one byte.
INSTANTIATE_TEST_SUITE_P(
    Table, SdoReplyMatch,
    ::testing::Values(
        MatchCase{"download_ack", "FF 05 00 00 08 60 10 20 02 00 00 00 00 00 00", false,
                  SdoReplyKind::Done, 0, 0},
        MatchCase{"upload_two_bytes", "FF 05 00 00 08 4B 10 20 02 0E 02 00 00 00 00", true,
                  SdoReplyKind::Done, 0, 2},
        MatchCase{"upload_four_bytes", "FF 05 00 00 08 43 10 20 02 0E 02 00 00 00 00", true,
                  SdoReplyKind::Done, 0, 4},
        MatchCase{"upload_size_not_indicated", "FF 05 00 00 08 42 10 20 02 0E 02 00 00 00 00", true,
                  SdoReplyKind::Done, 0, 0},
        MatchCase{"abort", "FF 05 00 00 08 80 10 20 02 11 00 09 06 00 00", true,
                  SdoReplyKind::Aborted, kAbortNoSubIndex, 0},
        MatchCase{"abort_of_a_write", "FF 05 00 00 08 80 10 20 02 10 00 07 06 00 00", false,
                  SdoReplyKind::Aborted, kAbortLengthMismatch, 0},
        MatchCase{"segmented_upload", "FF 05 00 00 08 41 10 20 02 08 00 00 00 00 00", true,
                  SdoReplyKind::Unsupported, 0, 0},
        MatchCase{"other_node", "BD 05 00 00 08 60 10 20 02 00 00 00 00 00 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"own_request_echoed", "7F 06 00 00 08 60 10 20 02 00 00 00 00 00 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"other_index", "FF 05 00 00 08 60 11 20 02 00 00 00 00 00 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"other_subindex", "FF 05 00 00 08 60 10 20 01 00 00 00 00 00 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"abort_of_other_entry", "FF 05 00 00 08 80 10 20 03 00 00 02 06 00 00", true,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"upload_answer_to_a_write", "FF 05 00 00 08 4B 10 20 02 0E 02 00 00 00 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"write_answer_to_a_read", "FF 05 00 00 08 60 10 20 02 00 00 00 00 00 00", true,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"extended_identifier", "FF 05 00 00 08 60 10 20 02 00 00 00 00 01 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"remote_frame", "FF 05 00 00 08 60 10 20 02 00 00 00 00 00 01", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"seven_bytes", "FF 05 00 00 07 60 10 20 02 00 00 00 00 00 00", false,
                  SdoReplyKind::NoMatch, 0, 0},
        MatchCase{"match_after_strays",
                  "FF 05 00 00 08 60 11 20 02 00 00 00 00 00 00"
                  "BD 05 00 00 08 4B 10 20 02 01 00 00 00 00 00"
                  "FF 05 00 00 08 4F 10 20 02 07 00 00 00 00 00",
                  true, SdoReplyKind::Done, 0, 1}),
    [](const ::testing::TestParamInfo<MatchCase> &info) { return std::string(info.param.name); });

// Covers the payload, which the table above does not check. The bytes stay in wire order, 0E
// before 02.
TEST(SdoReplyMatch, HandsBackTheUploadedBytes)
{
    const std::vector<uint8_t> bytes =
        Hex(kMagic + "01 01 FF 05 00 00 08 4B 10 20 02 0E 02 00 00 00 00");
    std::vector<CanFrame> frames;
    ASSERT_EQ(DecodeCanEth(bytes.data(), bytes.size(), &frames), DecodeError::None);
    const SdoReply reply = MatchSdoReply(frames, true, 127, 0x2010, 2);
    EXPECT_EQ(reply.data[0], 0x0E);
    EXPECT_EQ(reply.data[1], 0x02);
}

// ---- Bridge messages --------------------------------------------------------

const std::string kBridgeMagic = "54 56 42 52 49 44 47 45 ";

TEST(BridgeMessages, EncodeToTheDocumentedBytes)
{
    // All fields are filled before the first encoding, and only the type changes afterwards. That
    // shows each type writing just the fields it owns: 14 bytes for a scan request, 20 with the
    // MAC, and 21 for a connect reply with its result byte.
    BridgeMessage m;
    // Four different bytes make the order visible: the nonce goes out low byte first, as 44 33 22
    // 11.
    m.nonce = 0x11223344;
    m.mac = {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16};
    m.result = 1;
    m.type = BridgeMessageType::ScanRequest;
    EXPECT_EQ(ToHex(EncodeBridgeMessage(m)), ToHex(Hex(kBridgeMagic + "01 01 44 33 22 11")));
    m.type = BridgeMessageType::ScanReply;
    EXPECT_EQ(ToHex(EncodeBridgeMessage(m)),
              ToHex(Hex(kBridgeMagic + "01 81 44 33 22 11 00 0A 95 9D 68 16")));
    m.type = BridgeMessageType::ConnectRequest;
    EXPECT_EQ(ToHex(EncodeBridgeMessage(m)),
              ToHex(Hex(kBridgeMagic + "01 02 44 33 22 11 00 0A 95 9D 68 16")));
    m.type = BridgeMessageType::ConnectReply;
    EXPECT_EQ(ToHex(EncodeBridgeMessage(m)),
              ToHex(Hex(kBridgeMagic + "01 82 44 33 22 11 00 0A 95 9D 68 16 01")));
}

TEST(BridgeMessages, DecodeWhatWasEncoded)
{
    BridgeMessage m;
    // Of the four types, only the connect reply carries nonce, MAC and result together, so one
    // round trip covers every field.
    m.type = BridgeMessageType::ConnectReply;
    m.nonce = 0xCAFEF00D;
    m.mac = {1, 2, 3, 4, 5, 6};
    m.result = kConnectRefused;
    const std::vector<uint8_t> bytes = EncodeBridgeMessage(m);
    BridgeMessage back;
    ASSERT_EQ(DecodeBridgeMessage(bytes.data(), bytes.size(), &back), DecodeError::None);
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.nonce, m.nonce);
    EXPECT_EQ(back.mac, m.mac);
    EXPECT_EQ(back.result, m.result);
}

struct BridgeDecodeCase {
    const char *name;
    std::string hex;
    DecodeError error;
};
class BridgeMessageDecode : public ::testing::TestWithParam<BridgeDecodeCase> {};

// Despite the test name, the first row is a valid message that expects None.
TEST_P(BridgeMessageDecode, Rejects)
{
    const std::vector<uint8_t> bytes = Hex(GetParam().hex);
    // The output pointer is null in every row, including the valid one, so the decoder must be
    // usable as a mere check without storing a result.
    EXPECT_EQ(DecodeErrorName(DecodeBridgeMessage(bytes.data(), bytes.size(), nullptr)),
              std::string(DecodeErrorName(GetParam().error)));
}

// The length has to fit the type exactly. A scan request is 14 bytes, so 12 are Short and 15 are
// BadLength; a connect reply of 20 bytes lacks its result. Type 03 has a plausible length but is
// BadFrame. A CAN-ETH datagram fails on the magic, just as a bridge message does in the CAN-ETH
// table, so neither format is taken for the other.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeMessageDecode,
    ::testing::Values(
        BridgeDecodeCase{"scan_request_ok", kBridgeMagic + "01 01 44 33 22 11", DecodeError::None},
        BridgeDecodeCase{"empty", "", DecodeError::Short},
        BridgeDecodeCase{"no_nonce", kBridgeMagic + "01 01 44 33", DecodeError::Short},
        BridgeDecodeCase{"scan_reply_without_mac", kBridgeMagic + "01 81 44 33 22 11 00 0A",
                         DecodeError::Short},
        BridgeDecodeCase{"connect_reply_without_result",
                         kBridgeMagic + "01 82 44 33 22 11 00 0A 95 9D 68 16", DecodeError::Short},
        BridgeDecodeCase{"scan_request_too_long", kBridgeMagic + "01 01 44 33 22 11 00",
                         DecodeError::BadLength},
        BridgeDecodeCase{"wrong_magic", "54 56 42 52 49 44 47 46 01 01 44 33 22 11",
                         DecodeError::BadMagic},
        BridgeDecodeCase{"can_eth_datagram", kMagic + "01 01" + kFrameWrite2010,
                         DecodeError::BadMagic},
        BridgeDecodeCase{"version_2", kBridgeMagic + "02 01 44 33 22 11", DecodeError::BadVersion},
        BridgeDecodeCase{"unknown_type", kBridgeMagic + "01 03 44 33 22 11",
                         DecodeError::BadFrame}),
    [](const ::testing::TestParamInfo<BridgeDecodeCase> &info) {
        // GoogleTest accepts only letters, digits and underscores here and needs each name to be
        // unique within the table, which restricts the names of new rows.
        return std::string(info.param.name);
    });

// ---- The scan list ------------------------------------------------------------

struct ListCase {
    const char *name;
    const char *text;
    std::vector<std::string> endpoints;
    // Counts malformed entries only. Empty entries and repeated endpoints are dropped without
    // being counted.
    size_t rejected;
};
class ScanList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ScanList, Parses)
{
    std::vector<std::string> rejected;
    std::vector<std::string> got;
    // Each endpoint is turned back into text, so a failure shows addresses instead of raw numbers.
    for (const Endpoint &e : ParseEndpointList(GetParam().text, &rejected)) {
        got.push_back(FormatEndpoint(e));
    }
    EXPECT_EQ(got, GetParam().endpoints);
    EXPECT_EQ(rejected.size(), GetParam().rejected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanList,
    ::testing::Values(
        ListCase{"one", "127.0.0.1:11898", {"127.0.0.1:11898"}, 0},
        ListCase{"three_with_blanks",
                 " 127.0.0.1:1 , 127.0.0.2:65535,localhost:300 ",
                 {"127.0.0.1:1", "127.0.0.2:65535", "127.0.0.1:300"},
                 0},
        ListCase{"empty_entries", ",,127.0.0.1:5,,", {"127.0.0.1:5"}, 0},
        ListCase{"repeat_kept_once", "127.0.0.1:5,localhost:5", {"127.0.0.1:5"}, 0},
        ListCase{"port_0", "127.0.0.1:0", {}, 1},
        ListCase{"port_too_big", "127.0.0.1:65536", {}, 1}, ListCase{"no_port", "127.0.0.1", {}, 1},
        ListCase{"empty_port", "127.0.0.1:", {}, 1},
        ListCase{"octet_too_big", "127.0.0.256:5", {}, 1},
        ListCase{"three_octets", "127.0.1:5", {}, 1},
        ListCase{"five_octets", "127.0.0.1.1:5", {}, 1},
        ListCase{"name", "bridge.example:5", {}, 1}, ListCase{"signed_port", "127.0.0.1:+5", {}, 1},
        ListCase{
            "bad_among_good", "127.0.0.1:5,x:y,127.0.0.1:6", {"127.0.0.1:5", "127.0.0.1:6"}, 1}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

TEST(ScanList, KnowsLoopback)
{
    EXPECT_TRUE(IsLoopback({0x7F000001, 1}));
    EXPECT_TRUE(IsLoopback({0x7FFFFFFE, 1}));
    EXPECT_FALSE(IsLoopback({0x80000001, 1}));
    EXPECT_FALSE(IsLoopback({0xC0A80001, 1}));
}

} // namespace
