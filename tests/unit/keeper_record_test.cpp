/*
 * Checks the code that digests, names and writes down a run against fixed expected values. The
 * digest tests feed whole messages and then the same message in pieces, since the digest must not
 * depend on how the bytes arrive. The naming and time tests turn clock readings into file stems,
 * time texts and a minute offset. The record tests share one running record: the first compares
 * its JSON text in full, the second fills in the end of the run and looks for the lines that
 * change. Time texts and the transcript's name reach the record as ready strings, so the record
 * tests depend on no clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keeper/run_record.h"
#include "keeper/sha256.h"

namespace {

// --- SHA-256 -----------------------------------------------------------------

struct DigestCase {
    // The padding adds at least nine bytes: one marker byte and an eight-byte length. So 55 bytes
    // exactly fill one 64-byte block and 56 need a second, while 119 exactly fill two and 120 need
    // a third.
    std::string message;
    const char *digest;
};

// FIPS 180-4's examples, and messages whose padding falls on each side of a
// block's end (55 bytes: the length fits the block; 56 and 63: it takes a
// block of its own; 64 and 119, 120: whole blocks), digests of hashlib's.
const DigestCase DIGEST_CASES[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests)
{
    for (const DigestCase &c : DIGEST_CASES) {
        // A new object for each message, so nothing added for one case can reach the digest of the
        // next.
        Sha256 sha;
        sha.Add(c.message.data(), c.message.size());
        EXPECT_EQ(sha.HexDigest(), c.digest) << c.message.size() << " bytes";
    }
}

// The transcript is digested as the pipe delivers it: pieces of any size,
// across block ends, give the digest of the whole. Every byte value, too.
TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole)
{
    std::vector<uint8_t> message;
    // Three rounds of 256 values make 768 bytes, exactly twelve blocks, so the padding has to take
    // a block of its own after the last piece.
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            message.push_back(static_cast<uint8_t>(b));
    const char *whole = "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363";
    // Pieces of 63 and 65 bytes shift against the block end by one byte at a time, 64 stays
    // aligned with it, and 500 spans several blocks in one call.
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(500)}) {
        Sha256 sha;
        // The last piece is cut to what is left: with pieces of 500 the second starts at 500 and
        // takes 268 bytes. Without the cut it would read past the end of the message.
        for (size_t at = 0; at < message.size(); at += piece)
            sha.Add(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(sha.HexDigest(), whole) << "pieces of " << piece;
    }
    // An empty piece must change neither the buffered bytes nor the counted length, whether it
    // comes before any data or after the last of it.
    Sha256 withEmptyPieces;
    withEmptyPieces.Add(message.data(), 0);
    withEmptyPieces.Add(message.data(), message.size());
    withEmptyPieces.Add(message.data(), 0);
    EXPECT_EQ(withEmptyPieces.HexDigest(), whole);
}

// --- Names and times ----------------------------------------------------------

const ClockReading START = {2027, 1, 3, 5, 27, 47};

TEST(RunFiles, StemNamesTheUtcStartTheComputerAndTheAttempt)
{
    struct Case {
        ClockReading utc;
        std::string computer;
        int attempt;
        const char *stem;
    };
    // The first attempt carries no number; later ones append theirs. A replaced byte becomes one
    // underscore, so the two UTF-8 bytes of one accented letter give two, and with the control
    // byte before them three. An empty computer name still yields a usable stem.
    const Case cases[] = {
        {START, "WORKSTATION1", 1, "20270103-052747-WORKSTATION1"},
        {START, "WORKSTATION1", 2, "20270103-052747-WORKSTATION1-2"},
        {START, "WORKSTATION1", 12, "20270103-052747-WORKSTATION1-12"},
        {{2030, 12, 31, 23, 59, 9}, "HOST", 1, "20301231-235909-HOST"},
        // What no file name may hold, and what is not plain ASCII.
        {START, "A<B>C:D\"E/F\\G|H?I*J", 1, "20270103-052747-A_B_C_D_E_F_G_H_I_J"},
        {START, "PC\x01\xC3\xA9", 1, "20270103-052747-PC___"},
        {START, "", 1, "20270103-052747-unknown"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RunFileStem(c.utc, c.computer, c.attempt), c.stem) << c.stem;
}

TEST(RunTimes, UtcAndLocalWithItsOffset)
{
    EXPECT_EQ(UtcText(START), "2027-01-03T05:27:47Z");
    const ClockReading local = {2027, 1, 3, 6, 27, 47};
    // The offset is written after the local time and does not shift it: the clock part stays
    // 06:27:47 in all four. The sign stands for the whole offset, so -330 is five hours and thirty
    // minutes behind, and zero takes a plus.
    EXPECT_EQ(LocalText(local, 60), "2027-01-03T06:27:47+01:00");
    EXPECT_EQ(LocalText(local, 0), "2027-01-03T06:27:47+00:00");
    EXPECT_EQ(LocalText(local, -330), "2027-01-03T06:27:47-05:30");
    EXPECT_EQ(LocalText(local, 345), "2027-01-03T06:27:47+05:45");
}

// The offset from two readings of one moment, also when they fall on
// different days, months or years, and over a leap day.
TEST(RunTimes, OffsetAcrossDayMonthAndYearEnds)
{
    struct Case {
        ClockReading local, utc;
        int offset;
    };
    // The offset is local minus UTC. In the leap-day row, 23:30 on 29 February to 05:15 on 1 March
    // is 30 minutes to midnight plus 315 after it, 345 in all; counting 28 days for that February
    // would break it.
    const Case cases[] = {
        {{2027, 1, 3, 6, 27, 47}, START, 60},
        {{2027, 1, 3, 5, 27, 47}, START, 0},
        {{2027, 1, 1, 0, 30, 0}, {2026, 12, 31, 23, 30, 0}, 60},
        {{2026, 12, 31, 19, 0, 5}, {2027, 1, 1, 0, 0, 5}, -300},
        {{2028, 3, 1, 5, 15, 0}, {2028, 2, 29, 23, 30, 0}, 345},
        {{2027, 2, 28, 18, 30, 0}, {2027, 3, 1, 0, 0, 0}, -330},
        {{2027, 7, 1, 13, 45, 0}, {2027, 6, 30, 23, 0, 0}, 885},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OffsetMinutes(c.local, c.utc), c.offset) << UtcText(c.utc);
}

TEST(RunRecordText, MacAsTheProgramPrintsIt)
{
    // The first byte needs its leading zero, and the letters must come out in capitals.
    const uint8_t mac[6] = {0x00, 0x0a, 0x95, 0x9d, 0x68, 0x16};
    EXPECT_EQ(MacText(mac), "00-0A-95-9D-68-16");
}

TEST(RunRecordText, JsonStringEscapes)
{
    struct Case {
        // A std::string rather than a C string, because one text holds a zero byte, which would
        // otherwise end it early. The expected JSON can be a C string, as the zero appears there
        // in escaped form.
        std::string text;
        const char *json;
    };
    const Case cases[] = {
        {"C:\\tapcal\\tapcal.exe", "\"C:\\\\tapcal\\\\tapcal.exe\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), "\"\\u0001\\u001f\\u007f\\u0000\""},
        {"Bj\xC3\xB6rn", "\"Bj\xC3\xB6rn\""}, // UTF-8 as it is
        {"", "\"\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JsonString(c.text), c.json) << c.json;
}

// --- The record -------------------------------------------------------------

RunRecord Running()
{
    // The end times, outcome, exit status, transcript size and digest, instrument problem and
    // display resources digest stay unset here; the test of the running record relies on that for
    // its nulls.
    RunRecord r;
    r.startedUtc = "2027-01-03T05:27:47Z";
    r.startedLocal = "2027-01-03T06:27:47+01:00";
    r.computer = "HOST";
    r.account = "operator";
    r.program.path = "C:\\tapcal\\tapcal.exe";
    r.program.fileVersion = "1.0.0.0";
    r.program.productVersion = "1.0.0+4a55045";
    r.program.sha256 = std::string(64, 'a');
    r.instrument.targetDir = "C:\\Tarvolen\\";
    // The directory ends in a backslash and the path adds another before cfg, so two stand
    // together. The record keeps both, and escaping makes them four.
    r.instrument.calFile = "C:\\Tarvolen\\\\cfg\\HOST.1";
    r.instrument.mac = "00-0A-95-9D-68-16";
    r.transcript.name = "20270103-052747-HOST.txt";
    return r;
}

// What a crash or a power cut leaves: running, and null for everything the
// end would have told.
TEST(RunRecordJson, RunningRecordLeavesTheEndNull)
{
    // The text is compared byte for byte, so the order of the keys, the indentation and the CR LF
    // line ends are all part of the format.
    const std::string expected =
        "{\r\n"
        "  \"record\": \"tapcal-run\",\r\n"
        "  \"record_version\": 1,\r\n"
        "  \"status\": \"running\",\r\n"
        "  \"started_utc\": \"2027-01-03T05:27:47Z\",\r\n"
        "  \"started_local\": \"2027-01-03T06:27:47+01:00\",\r\n"
        "  \"ended_utc\": null,\r\n"
        "  \"ended_local\": null,\r\n"
        "  \"computer\": \"HOST\",\r\n"
        "  \"account\": \"operator\",\r\n"
        "  \"program\": {\"path\": \"C:\\\\tapcal\\\\tapcal.exe\",\r\n"
        "              \"file_version\": \"1.0.0.0\",\r\n"
        "              \"product_version\": \"1.0.0+4a55045\",\r\n"
        "              \"sha256\": \"" +
        std::string(64, 'a') +
        "\"},\r\n"
        "  \"disp_resources_sha256\": null,\r\n"
        "  \"instrument\": {\"target_dir\": \"C:\\\\Tarvolen\\\\\",\r\n"
        "                 \"cal_file\": \"C:\\\\Tarvolen\\\\\\\\cfg\\\\HOST.1\",\r\n"
        "                 \"mac\": \"00-0A-95-9D-68-16\",\r\n"
        "                 \"problem\": null},\r\n"
        "  \"outcome\": null,\r\n"
        "  \"exit_status\": null,\r\n"
        "  \"transcript\": {\"name\": \"20270103-052747-HOST.txt\",\r\n"
        "                 \"bytes\": null,\r\n"
        "                 \"sha256\": null}\r\n"
        "}\r\n";
    EXPECT_EQ(RecordJson(Running()), expected);
}

TEST(RunRecordJson, EndedRecordNamesHowTheRunEnded)
{
    struct Case {
        RunOutcome outcome;
        // An empty status is written as null, which keeps a run without one apart from a run that
        // exited with 0. The type is 64 bits wide because 3221225786 does not fit a signed 32-bit
        // integer and would come out negative.
        std::optional<int64_t> exitStatus;
        const char *outcomeLine;
        const char *exitLine;
    };
    const Case cases[] = {
        {RunOutcome::Exited, 0, "  \"outcome\": \"exited\",\r\n", "  \"exit_status\": 0,\r\n"},
        {RunOutcome::Interrupted, 3221225786, "  \"outcome\": \"interrupted\",\r\n",
         "  \"exit_status\": 3221225786,\r\n"},
        {RunOutcome::ConsoleClosed,
         {},
         "  \"outcome\": \"console closed\",\r\n",
         "  \"exit_status\": null,\r\n"},
        {RunOutcome::NotStarted,
         {},
         "  \"outcome\": \"not started\",\r\n",
         "  \"exit_status\": null,\r\n"},
    };
    for (const Case &c : cases) {
        RunRecord r = Running();
        r.ended = true;
        r.endedUtc = "2027-01-03T05:40:02Z";
        r.endedLocal = "2027-01-03T06:40:02+01:00";
        // A quote and a backslash show that the record escapes its fields, not just that the
        // escaping function works alone.
        r.account = "o\"brien\\lab";
        // Clears the directory, file and address taken from the running record so that they turn
        // null. The problem has to be set after this, or it would be cleared too.
        r.instrument = {};
        r.instrument.problem = "CAL file does not contain MACADDRESS token";
        r.outcome = c.outcome;
        r.exitStatus = c.exitStatus;
        r.transcript.bytes = 12345;
        r.transcript.sha256 = std::string(64, 'b');
        const std::string json = RecordJson(r);
        // Looks for lines anywhere in the text and does not check their order. The indentation,
        // the line ends and the closing brace belong to the match, so the transcript's digest line
        // cannot be mistaken for the program's.
        for (const std::string &line :
             {std::string("  \"status\": \"ended\",\r\n"),
              std::string("  \"ended_utc\": \"2027-01-03T05:40:02Z\",\r\n"),
              std::string("  \"ended_local\": \"2027-01-03T06:40:02+01:00\",\r\n"),
              std::string("  \"account\": \"o\\\"brien\\\\lab\",\r\n"),
              std::string("  \"instrument\": {\"target_dir\": null,\r\n"),
              std::string("                 \"cal_file\": null,\r\n"),
              std::string("                 \"mac\": null,\r\n"),
              std::string("                 \"problem\": \"CAL file does not contain MACADDRESS "
                          "token\"},\r\n"),
              std::string(c.outcomeLine), std::string(c.exitLine),
              std::string("                 \"bytes\": 12345,\r\n"),
              std::string("                 \"sha256\": \"" + std::string(64, 'b') + "\"}\r\n")})
            EXPECT_NE(json.find(line), std::string::npos) << line << "\nin\n" << json;
    }
}

} // namespace
