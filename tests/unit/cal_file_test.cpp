#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "run/cal_file.h"

namespace {

using Mac = std::array<uint8_t, 6>;

// What the reader leaves in the address when it finds no MAC line.
constexpr Mac UNTOUCHED = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

constexpr CalMacResult FOUND = CAL_MAC_FOUND;
constexpr CalMacResult NONE = CAL_NO_MAC_LINE;
constexpr CalMacResult INCOMPLETE = CAL_MAC_INCOMPLETE;

struct ReaderCase {
    const char *name;
    std::string content; // the file's bytes, written as they are
    CalMacResult result;
    Mac mac;
};

void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Exactly n characters of lines that are not MAC lines, the last one ending
// in a line end (n > 0).
std::string Filler(size_t n)
{
    std::string text;
    text.reserve(n);
    while (text.size() + 100 <= n)
        text += Repeat('x', 99) + "\n";
    if (text.size() < n)
        text += Repeat('y', n - text.size() - 1) + "\n";
    return text;
}

const std::string MAC_TEXT = "MACADDRESS=00-0a-95-9D-68-16\n";
const size_t LIMIT = static_cast<size_t>(CAL_READ_LIMIT);

const ReaderCase READER_CASES[] = {
    {"UpperCaseWithHyphens",
     "MACADDRESS = 00-0a-95-9D-68-16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"LowerCaseWithColons",
     "macaddress: 00:0a:95:9d:68:16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"MixedCaseNoLineEndAtEndOfFile",
     "MacAddress=00:0A:95:9D:68:16",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"BlanksAndEqualsSigns",
     "MACADDRESS  =  00 0a 95 9d 68 16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"RunsOfMixedSeparators",
     "MACADDRESS:= 00 -- 0a ,; 95\t9d . 68 / 16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"DigitRightAfterTokenIsTheFirstGroup",
     "MACADDRESS1 00 0A 95 9D 68\n",
     FOUND,
     {0x01, 0x00, 0x0A, 0x95, 0x9D, 0x68}},
    {"GroupOfFourDigitsGivesItsLowByte",
     "MACADDRESS=1A2B-00-0a-95-9D-68\n",
     FOUND,
     {0x2B, 0x00, 0x0A, 0x95, 0x9D, 0x68}},
    {"LongGroupNeitherOverflowsNorSaturates",
     "MACADDRESS=123456789ABCDEF0123-1-2-3-4-5\n",
     FOUND,
     {0x23, 0x01, 0x02, 0x03, 0x04, 0x05}},
    {"ZeroXPrefixes",
     "MACADDRESS 0x1A 0X2b 0x00 0xff 0x9D 0x16\n",
     FOUND,
     {0x1A, 0x2B, 0x00, 0xFF, 0x9D, 0x16}},
    {"SingleDigitGroups", "MACADDRESS=1-2-3-4-5-6\n", FOUND, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"LettersAfterTheNumberEndTheGroup",
     "MACADDRESS=1Azz-2Bqq-3C-4D-5E-6Fxx\n",
     FOUND,
     {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}},
    {"AnythingAfterTheSixthGroupIsIgnored",
     "MACADDRESS=01-02-03-04-05-06-07-08 tail\n",
     FOUND,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"BlankBeforeTokenIsNoMacLine", " MACADDRESS=11-22-33-44-55-66\n", NONE, UNTOUCHED},
    {"TabBeforeTokenIsNoMacLineButALaterLineIs",
     "\tMACADDRESS=11-22-33-44-55-66\nMACADDRESS=00-0a-95-9D-68-16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"MacLineAfterOtherLines",
     "[Instrument]\nSerial=4711\n\nMAC=01-01-01-01-01-01\nMACADDRESS=00-0a-95-9D-68-16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"OnlyTheFirstMacLineCounts",
     "MACADDRESS=01-02-03-04-05-06\nMACADDRESS=0a-0b-0c-0d-0e-0f\n",
     FOUND,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"TokenWithALetterMissingIsNoMacLine", "MACADRESS=01-02-03-04-05-06\nMACADDRES\n", NONE,
     UNTOUCHED},
    {"LongLineBeforeTheMacLine",
     Repeat('x', 450) + "\nMACADDRESS=00-0a-95-9D-68-16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    // Pieces of 199 characters are examined like lines: a piece that begins
    // with the token is a MAC line even in the middle of a long line ...
    {"PieceOfALongLineBeginningWithTheToken",
     Repeat('x', 199) + "MACADDRESS=01-02-03-04-05-06\n",
     FOUND,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    // ... and the token split across two pieces is none.
    {"TokenSplitAcrossTwoPieces", Repeat('x', 198) + "MACADDRESS=01-02-03-04-05-06\n", NONE,
     UNTOUCHED},
    {"LongMacLine",
     "MACADDRESS=01-02-03-04-05-06" + Repeat('z', 400) + "\n",
     FOUND,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    // The groups must lie in the MAC line's first piece: the rest of the line
    // is never read.
    {"GroupsBeyondTheFirstPieceAreNotRead",
     "MACADDRESS=" + Repeat(' ', 188) + "01-02-03-04-05-06\n",
     INCOMPLETE,
     {0, 0, 0, 0, 0, 0}},
    {"CrLfLineEnds",
     "Line one\r\nmacaddress=00-0a-95-9D-68-16\r\nMore\r\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"CrLfRightAfterTheToken",
     "MACADDRESS\r\n01-02-03-04-05-06\r\n",
     INCOMPLETE,
     {0, 0, 0, 0, 0, 0}},
    {"NoMacLine", "[Instrument]\nSerial=4711\nMAC=00-0a-95-9D-68-16\n", NONE, UNTOUCHED},
    {"EmptyFile", "", NONE, UNTOUCHED},
    // Malformed MAC lines: fewer than six groups make the address
    // incomplete, with 0 for the groups that are missing; a group without a
    // hexadecimal digit gives 0. Nothing past the line is read.
    {"FewerThanSixGroups",
     "MACADDRESS=00-0a-95\nMACADDRESS=01-02-03-04-05-06\n",
     INCOMPLETE,
     {0x00, 0x0A, 0x95, 0x00, 0x00, 0x00}},
    {"TokenAloneAtEndOfFile", "MACADDRESS", INCOMPLETE, {0, 0, 0, 0, 0, 0}},
    {"GroupWithoutHexDigit",
     "MACADDRESS=zz-0a-95-9D-68-16\n",
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"PrefixWithoutDigits",
     "MACADDRESS=0xg1-0a-0x-9D-68-16\n",
     FOUND,
     {0x00, 0x0A, 0x00, 0x9D, 0x68, 0x16}},
    {"BytesAboveAsciiSeparateGroups",
     "MACADDRESS=\xA0\xE9"
     "01\xFF"
     "02\xC3\xA9"
     "03-04-05-06\n",
     FOUND,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"ThreeGroups", "MACADDRESS = 00-0A-95\n", INCOMPLETE, {0x00, 0x0A, 0x95, 0, 0, 0}},
    {"FiveGroupsAndASeparator",
     "MACADDRESS = 01-02-03-04-05-\n",
     INCOMPLETE,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0}},
    {"OnlySeparatorsAfterTheToken", "MACADDRESS = -- : --\n", INCOMPLETE, {0, 0, 0, 0, 0, 0}},
    // Only the file's first megabyte is read: a MAC line that ends at the
    // bound is found, one after it is not, and one that the bound cuts has
    // only the groups before the cut.
    {"MacLineEndingAtTheBound",
     Filler(LIMIT - MAC_TEXT.size()) + MAC_TEXT,
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"MacLineAfterTheBound", Filler(LIMIT) + MAC_TEXT, NONE, UNTOUCHED},
    {"MacLineCutByTheBound", Filler(LIMIT - 15) + MAC_TEXT, INCOMPLETE, {0x00, 0x00, 0, 0, 0, 0}},
    // A sixth group that the bound cuts, in its middle or right after its
    // last digit, might go on past it: the address is incomplete, not a
    // different one. A MAC line that ends the file at the bound is whole.
    {"SixthGroupCutByTheBound",
     Filler(LIMIT - (MAC_TEXT.size() - 2)) + MAC_TEXT,
     INCOMPLETE,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0}},
    {"SixthGroupEndingAtTheBound",
     Filler(LIMIT - (MAC_TEXT.size() - 1)) + MAC_TEXT,
     INCOMPLETE,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0}},
    {"MacLineEndingTheFileAtTheBound",
     Filler(LIMIT - (MAC_TEXT.size() - 1)) + MAC_TEXT.substr(0, MAC_TEXT.size() - 1),
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    // Zero bytes count as characters read, like any other: a megabyte of
    // them ends the search as well.
    {"ZerosBeforeTheMacLine",
     Repeat('\0', 1000) + "\n" + MAC_TEXT,
     FOUND,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"MegabyteOfZerosBeforeTheMacLine", Repeat('\0', LIMIT) + "\n" + MAC_TEXT, NONE, UNTOUCHED},
};

class CalFileReader : public ::testing::TestWithParam<ReaderCase> {
  protected:
    void SetUp() override
    {
        path = std::filesystem::temp_directory_path() /
               (std::string("tapcal-cal-file-test-") + GetParam().name);
    }
    void TearDown() override { std::filesystem::remove(path); }
    std::filesystem::path path;
};

TEST_P(CalFileReader, FindsTheMacLineAndReadsItsSixGroups)
{
    const ReaderCase &c = GetParam();
    {
        std::ofstream out(path, std::ios::binary);
        out << c.content;
    }
    // Opened as the program opens it: for reading, as text.
    FILE *file = std::fopen(path.string().c_str(), "r");
    ASSERT_NE(file, nullptr);
    Mac mac = UNTOUCHED;
    CalMacResult result = ReadCalMacAddress(file, mac.data());
    std::fclose(file);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(mac, c.mac);
}

INSTANTIATE_TEST_SUITE_P(Cases, CalFileReader, ::testing::ValuesIn(READER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// One line in a buffer of exactly its size, so that the sanitizers catch any
// read past its terminating zero.
struct LineCase {
    const char *line;
    bool macLine;
    int groups; // when macLine
    Mac mac;
};

class MacLineEnd : public ::testing::TestWithParam<LineCase> {};

TEST_P(MacLineEnd, IsReadUpToItsEndAndNoFurther)
{
    const LineCase &c = GetParam();
    size_t size = std::strlen(c.line) + 1;
    std::unique_ptr<char[]> line(new char[size]);
    std::memcpy(line.get(), c.line, size);

    ASSERT_EQ(IsMacLine(line.get()), c.macLine ? 1 : 0);
    if (!c.macLine)
        return;
    Mac mac = UNTOUCHED;
    EXPECT_EQ(ReadMacGroups(line.get(), mac.data()), c.groups);
    EXPECT_EQ(mac, c.mac);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MacLineEnd,
    ::testing::Values(LineCase{"", false, 0, {}}, LineCase{"M", false, 0, {}},
                      LineCase{"MACADDRES", false, 0, {}}, LineCase{"MACADDRESs", true, 0, {}},
                      LineCase{"MACADDRESS=", true, 0, {}}, LineCase{"MACADDRESS=0", true, 1, {}},
                      LineCase{"MACADDRESS=0x", true, 1, {}},
                      LineCase{"MACADDRESS=-0x-", true, 1, {}},
                      LineCase{"MACADDRESS=7f-", true, 1, {0x7F, 0, 0, 0, 0, 0}},
                      LineCase{"MACADDRESS = 00-0A-95", true, 3, {0x00, 0x0A, 0x95, 0, 0, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05", true, 5, {1, 2, 3, 4, 5, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05-", true, 5, {1, 2, 3, 4, 5, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05-06", true, 6, {1, 2, 3, 4, 5, 6}},
                      LineCase{"MACADDRESS=01-02-03-04-05-0x", true, 6, {1, 2, 3, 4, 5, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05-0x6", true, 6, {1, 2, 3, 4, 5, 6}},
                      LineCase{
                          "MACADDRESS=1-2-3-4-5-6789abcdefZZ", true, 6, {1, 2, 3, 4, 5, 0xEF}}));

// A CAL file that is a link to a device without end: the search gives up at
// its bound. Where the system has no such device to open, there is nothing
// to show. The read runs on a thread of its own so that a reader without a
// bound fails the test instead of hanging it.
TEST(CalFileOnAnEndlessDevice, GivesNoMacLine)
{
    FILE *file = std::fopen("/dev/zero", "r");
    if (file == nullptr)
        GTEST_SKIP() << "no /dev/zero here";
    auto done = std::make_shared<std::promise<CalMacResult>>();
    std::future<CalMacResult> result = done->get_future();
    std::thread([file, done] {
        Mac mac = UNTOUCHED;
        done->set_value(ReadCalMacAddress(file, mac.data()));
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the reader did not stop on an endless file";
    EXPECT_EQ(result.get(), CAL_NO_MAC_LINE);
    std::fclose(file);
}

} // namespace
