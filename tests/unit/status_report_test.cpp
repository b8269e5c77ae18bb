/*
 * Checks what ReportStatus prints for a library status and what it returns. The tests with a
 * nonzero status first plant the library's message, or its failure, in fake_corapi, then capture
 * stdout around the call and compare the output. That output is the caller's text on one line, the
 * decoded status on the next and, if the library supplies a message, the message in angle brackets
 * on a third. The fake's state outlives a test, so the fixture resets it before each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "acquisition/status_report.h"
#include "fakes/fake_corapi.h"

namespace {

class ReportStatusTest : public ::testing::Test {
  protected:
    void SetUp() override { fake_corapi::Reset(); }
};

// Packs the fields as ReportStatus must unpack them: code in bits 0-7, info in bits 8-19, module
// in bits 22-27. MakeStatus(3, 1, 2) is 0x00C00102. Arguments are not masked, so a value too wide
// would spill into the next field.
CORSTATUS MakeStatus(uint32_t module, uint32_t info, uint32_t code)
{
    return (module << 22) | (info << 8) | code;
}

TEST_F(ReportStatusTest, StatusZeroIsSilent)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReportStatus(0, "CorXferStart(hXferAcqToHost, CORXFER_CONTINUOUS)"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Success must not even ask the library for a text.
    EXPECT_EQ(fake_corapi::Count("CorManGetStatusText"), 0);
}

struct DecodeCase {
    CORSTATUS status;
    const char *expected;
};

class ReportStatusDecode : public ReportStatusTest,
                           public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ReportStatusDecode, PrintsModuleCodeAndInfo)
{
    fake_corapi::SetStatusText("Invalid parameter");
    testing::internal::CaptureStdout();
    // The status comes back unchanged, so a caller can wrap a call and still test its result.
    EXPECT_EQ(ReportStatus(GetParam().status, "CorXferConnect(hXferAcqToHost)"), GetParam().status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("CorXferConnect(hXferAcqToHost)\n") + GetParam().expected +
                  "   <Invalid parameter>\n");
    auto call = fake_corapi::Nth("CorManGetStatusText");
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ(call.args[0], GetParam().status);
    // 256 is the buffer size passed to the library, end of string included.
    EXPECT_EQ(call.args[1], 256u);
    EXPECT_EQ(call.args[2], 0u);
    EXPECT_EQ(call.args[3], 0u);
}

// Bits 20, 21 and 28-31 are never shown.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportStatusDecode,
    ::testing::Values(
        DecodeCase{MakeStatus(3, 1, 2), "   Error in module 0x3 (status = 0x2, info = 0x1)\n"},
        DecodeCase{MakeStatus(3, 1, 2) | 0xF0300000u,
                   "   Error in module 0x3 (status = 0x2, info = 0x1)\n"},
        DecodeCase{MakeStatus(0x3F, 0xFFF, 0xFF),
                   "   Error in module 0x3F (status = 0xFF, info = 0xFFF)\n"},
        DecodeCase{0xFFFFFFFFu, "   Error in module 0x3F (status = 0xFF, info = 0xFFF)\n"},
        DecodeCase{0x00100000u, "   Error in module 0x0 (status = 0x0, info = 0x0)\n"}));

TEST_F(ReportStatusTest, WithoutStatusTextPrintsTheOneLineForm)
{
    // The planted text would show up in the output if the library's failure were ignored.
    fake_corapi::SetStatusText("never shown", /*fails=*/true);
    testing::internal::CaptureStdout();
    ReportStatus(MakeStatus(5, 0x12, 0x34), "CorXferWait: Acq To Host");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CorXferWait: Acq To Host\n   Error in module 0x5 (status = 0x34, info = 0x12)\n");
}

TEST_F(ReportStatusTest, PercentInLibraryTextIsPrintedAsIs)
{
    // Used as a printf format, this text would read arguments that were never passed, and %n would
    // write through one.
    fake_corapi::SetStatusText("100% %s %n done");
    testing::internal::CaptureStdout();
    ReportStatus(1, "CorCamFree");
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "CorCamFree\n   Error in module 0x0 (status = 0x1, info = 0x0)\n   <100% %s %n done>\n");
}

// The decoded line takes at most 256 characters and always ends in ">\n":
// a library text too long for it is shortened, never the line end.
class ReportStatusLongText : public ReportStatusTest,
                             public ::testing::WithParamInterface<size_t> {};

TEST_P(ReportStatusLongText, LineEndsInItsBracketWithinTheBuffer)
{
    const std::string head = "CorBufferFree: hHostBufferMono\n";
    const std::string prefix = "   Error in module 0x1 (status = 0x3, info = 0x2)\n   <";
    // The prefix is 54 characters long, so the room is 256 - 54 - 2 = 200. The caller's line, in
    // head, does not count towards the limit.
    const size_t room = 256 - prefix.size() - 2; // what fits before ">\n"
    // The parameter counts from the longest text that fits whole.
    const size_t length = room + GetParam() - 1;
    std::string text;
    // The running alphabet makes a text cut at the wrong place or shifted differ from the expected
    // one.
    for (size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    fake_corapi::SetStatusText(text);

    testing::internal::CaptureStdout();
    ReportStatus(MakeStatus(1, 2, 3), "CorBufferFree: hHostBufferMono");
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(out.substr(0, head.size()), head);
    std::string line = out.substr(head.size());
    // The library's buffer holds 255 characters of text at most.
    std::string shown = text.substr(0, std::min({length, room, size_t{255}}));
    EXPECT_EQ(line, prefix + shown + ">\n");
    EXPECT_LE(line.size(), 256u);
}

// One short of the room, exactly the room, one more, and as long as the
// library's buffer allows and beyond.
INSTANTIATE_TEST_SUITE_P(Lengths, ReportStatusLongText, ::testing::Values(0, 1, 2, 100, 300));

TEST_F(ReportStatusTest, NextLineStartsOnItsOwnAfterACutText)
{
    // At 400 characters the text must be cut, and the cut must not take the newline that separates
    // the following output.
    fake_corapi::SetStatusText(std::string(400, 'x'));
    testing::internal::CaptureStdout();
    ReportStatus(MakeStatus(1, 2, 3), "CorXferFree");
    std::printf("next\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">\nnext\n"), std::string::npos) << out;
}

} // namespace
