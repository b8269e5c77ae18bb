#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "run/cal_file.h"

namespace {

using Mac = std::array<uint8_t, 6>;

// What the reader leaves in the address when it finds no MAC line.
constexpr Mac UNTOUCHED = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

struct ReaderCase {
    const char *name;
    std::string content; // the file's bytes, written as they are
    bool found;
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

const ReaderCase READER_CASES[] = {
    {"UpperCaseWithHyphens",
     "MACADDRESS = 00-0a-95-9D-68-16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"LowerCaseWithColons",
     "macaddress: 00:0a:95:9d:68:16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"MixedCaseNoLineEndAtEndOfFile",
     "MacAddress=00:0A:95:9D:68:16",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"BlanksAndEqualsSigns",
     "MACADDRESS  =  00 0a 95 9d 68 16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"RunsOfMixedSeparators",
     "MACADDRESS:= 00 -- 0a ,; 95\t9d . 68 / 16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"DigitRightAfterTokenIsTheFirstGroup",
     "MACADDRESS1 00 0A 95 9D 68\n",
     true,
     {0x01, 0x00, 0x0A, 0x95, 0x9D, 0x68}},
    {"GroupOfFourDigitsGivesItsLowByte",
     "MACADDRESS=1A2B-00-0a-95-9D-68\n",
     true,
     {0x2B, 0x00, 0x0A, 0x95, 0x9D, 0x68}},
    {"LongGroupNeitherOverflowsNorSaturates",
     "MACADDRESS=123456789ABCDEF0123-1-2-3-4-5\n",
     true,
     {0x23, 0x01, 0x02, 0x03, 0x04, 0x05}},
    {"ZeroXPrefixes",
     "MACADDRESS 0x1A 0X2b 0x00 0xff 0x9D 0x16\n",
     true,
     {0x1A, 0x2B, 0x00, 0xFF, 0x9D, 0x16}},
    {"SingleDigitGroups", "MACADDRESS=1-2-3-4-5-6\n", true, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"LettersAfterTheNumberEndTheGroup",
     "MACADDRESS=1Azz-2Bqq-3C-4D-5E-6Fxx\n",
     true,
     {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}},
    {"AnythingAfterTheSixthGroupIsIgnored",
     "MACADDRESS=01-02-03-04-05-06-07-08 tail\n",
     true,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"BlankBeforeTokenIsNoMacLine", " MACADDRESS=11-22-33-44-55-66\n", false, UNTOUCHED},
    {"TabBeforeTokenIsNoMacLineButALaterLineIs",
     "\tMACADDRESS=11-22-33-44-55-66\nMACADDRESS=00-0a-95-9D-68-16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"MacLineAfterOtherLines",
     "[Instrument]\nSerial=4711\n\nMAC=01-01-01-01-01-01\nMACADDRESS=00-0a-95-9D-68-16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"OnlyTheFirstMacLineCounts",
     "MACADDRESS=01-02-03-04-05-06\nMACADDRESS=0a-0b-0c-0d-0e-0f\n",
     true,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"TokenWithALetterMissingIsNoMacLine", "MACADRESS=01-02-03-04-05-06\nMACADDRES\n", false,
     UNTOUCHED},
    {"LongLineBeforeTheMacLine",
     Repeat('x', 450) + "\nMACADDRESS=00-0a-95-9D-68-16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    // Pieces of 199 characters are examined like lines: a piece that begins
    // with the token is a MAC line even in the middle of a long line ...
    {"PieceOfALongLineBeginningWithTheToken",
     Repeat('x', 199) + "MACADDRESS=01-02-03-04-05-06\n",
     true,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    // ... and the token split across two pieces is none.
    {"TokenSplitAcrossTwoPieces", Repeat('x', 198) + "MACADDRESS=01-02-03-04-05-06\n", false,
     UNTOUCHED},
    {"LongMacLine",
     "MACADDRESS=01-02-03-04-05-06" + Repeat('z', 400) + "\n",
     true,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    // The groups must lie in the MAC line's first piece: the rest of the line
    // is never read.
    {"GroupsBeyondTheFirstPieceAreNotRead",
     "MACADDRESS=" + Repeat(' ', 188) + "01-02-03-04-05-06\n",
     true,
     {0, 0, 0, 0, 0, 0}},
    {"CrLfLineEnds",
     "Line one\r\nmacaddress=00-0a-95-9D-68-16\r\nMore\r\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"CrLfRightAfterTheToken", "MACADDRESS\r\n01-02-03-04-05-06\r\n", true, {0, 0, 0, 0, 0, 0}},
    {"NoMacLine", "[Instrument]\nSerial=4711\nMAC=00-0a-95-9D-68-16\n", false, UNTOUCHED},
    {"EmptyFile", "", false, UNTOUCHED},
    // Malformed MAC lines: missing groups and groups without a hexadecimal
    // digit give 0, and nothing past the line is read.
    {"FewerThanSixGroups",
     "MACADDRESS=00-0a-95\nMACADDRESS=01-02-03-04-05-06\n",
     true,
     {0x00, 0x0A, 0x95, 0x00, 0x00, 0x00}},
    {"TokenAloneAtEndOfFile", "MACADDRESS", true, {0, 0, 0, 0, 0, 0}},
    {"GroupWithoutHexDigit",
     "MACADDRESS=zz-0a-95-9D-68-16\n",
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16}},
    {"PrefixWithoutDigits",
     "MACADDRESS=0xg1-0a-0x-9D-68-16\n",
     true,
     {0x00, 0x0A, 0x00, 0x9D, 0x68, 0x16}},
    {"BytesAboveAsciiSeparateGroups",
     "MACADDRESS=\xA0\xE9"
     "01\xFF"
     "02\xC3\xA9"
     "03-04-05-06\n",
     true,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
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
    int found = ReadCalMacAddress(file, mac.data());
    std::fclose(file);
    EXPECT_EQ(found, c.found ? 1 : 0);
    EXPECT_EQ(mac, c.mac);
}

INSTANTIATE_TEST_SUITE_P(Cases, CalFileReader, ::testing::ValuesIn(READER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// One line in a buffer of exactly its size, so that the sanitizers catch any
// read past its terminating zero.
struct LineCase {
    const char *line;
    bool macLine;
    Mac mac; // when macLine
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
    ReadMacGroups(line.get(), mac.data());
    EXPECT_EQ(mac, c.mac);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MacLineEnd,
    ::testing::Values(LineCase{"", false, {}}, LineCase{"M", false, {}},
                      LineCase{"MACADDRES", false, {}}, LineCase{"MACADDRESs", true, {}},
                      LineCase{"MACADDRESS=", true, {}}, LineCase{"MACADDRESS=0", true, {}},
                      LineCase{"MACADDRESS=0x", true, {}}, LineCase{"MACADDRESS=-0x-", true, {}},
                      LineCase{"MACADDRESS=7f-", true, {0x7F, 0, 0, 0, 0, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05", true, {1, 2, 3, 4, 5, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05-", true, {1, 2, 3, 4, 5, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05-06", true, {1, 2, 3, 4, 5, 6}},
                      LineCase{"MACADDRESS=01-02-03-04-05-0x", true, {1, 2, 3, 4, 5, 0}},
                      LineCase{"MACADDRESS=01-02-03-04-05-0x6", true, {1, 2, 3, 4, 5, 6}},
                      LineCase{"MACADDRESS=1-2-3-4-5-6789abcdefZZ", true, {1, 2, 3, 4, 5, 0xEF}}));

} // namespace
