// The camera protocol and the mode presets against the scripted serial peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acquisition/pipeline.h"
#include "acquisition/status_report.h"
#include "camera/camera_protocol.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_pause.h"
#include "fakes/fake_serial.h"

namespace {

using Lines = std::vector<std::string>;
using fake_serial::Reply;

// The handles are made-up values that differ, so the transcript shows which one a load was given:
// CamLoad() expects 17 (0x11) and VicLoad() expects 34 (0x22), printed in decimal.
constexpr CORCAM camHandle = 0x11;
constexpr CORVIC vicHandle = 0x22;
// SetUp() seeds lastStatus with this non-zero value. A case that still expects 77 afterwards
// proves that nothing wrote a status, which a plain 0 could not be told from.
constexpr CORSTATUS untouchedStatus = 77;
// Module 3, info 1, code 2.
constexpr CORSTATUS loadFailure = (3u << 22) | (1u << 8) | 2u;

// Joins the parts in the order given; an empty part adds nothing, so optional steps can be passed
// as empty lists.
Lines Cat(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One sending that went out, the pause, and one read per answer byte; with
// timesOut the answer ends in a read time-out and a flush.
Lines Sent(const std::string &command, const std::string &answer, bool timesOut = false)
{
    // The pause line comes from the hook that SetUp() installs, which notes pauses in the serial
    // transcript. This pins the 20 ms wait between the write and the first read.
    Lines lines{"write " + command, "pause 20"};
    for (char c : answer)
        lines.push_back(std::string("read ") + c);
    // The time-out follows the bytes that did arrive: an answer of "o" with timesOut gives write,
    // pause 20, read o, read timeout, flush.
    if (timesOut) {
        lines.push_back("read timeout");
        lines.push_back("flush");
    }
    return lines;
}

Lines Acked(const std::string &command)
{
    return Sent(command, "o\r\n");
}

// A write that breaks off is followed by a flush, with neither pause nor reads. bytesOut is the
// part that got through, so WriteFails(4) on ":MGA=042\r" pairs with FailedWrite(":MGA").
Lines FailedWrite(const std::string &bytesOut)
{
    return {"write-fail " + bytesOut, "flush"};
}

Lines Repeat(int n, const Lines &lines)
{
    Lines all;
    for (int i = 0; i < n; ++i)
        all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

// Bytes in the second argument arrive after the sending has timed out. They are not read as its
// answer and wait in the input.
Reply Answer(std::string bytes, std::string late = "")
{
    return Reply{std::move(bytes), std::move(late)};
}

// The write is cut off after this many bytes; 0 means that nothing went out.
Reply WriteFails(uint32_t after)
{
    return Reply{"", "", true, after};
}

// An answer with more bytes behind it that arrive while it is read.
Reply Trailed(std::string bytes, std::string trailing)
{
    Reply reply = Answer(std::move(bytes));
    reply.trailing = std::move(trailing);
    return reply;
}

std::string Times(int n, const std::string &text)
{
    std::string all;
    for (int i = 0; i < n; ++i)
        all += text;
    return all;
}

std::vector<Reply> Answers(int n, const std::string &bytes)
{
    return std::vector<Reply>(n, Answer(bytes));
}

std::vector<Reply> Join(std::initializer_list<std::vector<Reply>> parts)
{
    std::vector<Reply> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What one preset is expected to do: the two files it loads, the operation text printed when a
// load fails, and the commands in sending order.
struct Mode {
    std::string cca, cvi, camText, vicText;
    Lines commands;
};

// The index is the mode number passed to ApplyModePreset(). Modes 0 and 2 share SMB=0 and ADS=1E0,
// modes 1 and 3 share SMB=4 and ADS=0F0, and DDP is 0 for the first two modes and 1 for the last
// two.
const Mode modes[4] = {
    {".\\x64tm6740Nd_8_x.CCA",
     ".\\x64tm6740Nd_8_x.CVI",
     "CorCamLoad(hCam, CCA_FILE1)",
     "CorVicLoad(hVic, CVI_FILE1)",
     {":SMDA\r", ":SMB=0\r", ":DDP=0\r", ":ADS=1E0\r", ":MGA=042\r", ":MGB=042\r", ":VRA=000\r",
      ":VRB=000\r"}},
    {".\\x64tm6740b2d_8_x.CCA",
     ".\\x64tm6740b2d_8_x.CVI",
     "CorCamLoad(hCam, CCA_FILE2)",
     "CorVicLoad(hVic, CVI_FILE2)",
     {":SMDA\r", ":SMB=4\r", ":DDP=0\r", ":ADS=0F0\r", ":MGA=042\r", ":MGB=042\r", ":VRA=000\r",
      ":VRB=000\r"}},
    {".\\x64tm6740Nd_10_x.CCA",
     ".\\x64tm6740Nd_10_x.CVI",
     "CorCamLoad(hCam, CCA_FILE3)",
     "CorVicLoad(hVic, CVI_FILE3)",
     {":SMDA\r", ":SMB=0\r", ":DDP=1\r", ":ADS=1E0\r", ":MGA=042\r", ":MGB=042\r", ":VRA=000\r",
      ":VRB=000\r"}},
    {".\\x64tm6740b2d_10_x.CCA",
     ".\\x64tm6740b2d_10_x.CVI",
     "CorCamLoad(hCam, CCA_FILE4)",
     "CorVicLoad(hVic, CVI_FILE4)",
     {":SMDA\r", ":SMB=4\r", ":DDP=1\r", ":ADS=0F0\r", ":MGA=042\r", ":MGB=042\r", ":VRA=000\r",
      ":VRB=000\r"}},
};

std::string Loading(int mode)
{
    return "Loading " + modes[mode].cca + "\n";
}

// Must match the text that LibraryCalls() builds from a recorded call: name, handle in decimal,
// file name.
std::string CamLoad(int mode)
{
    return "CorCamLoad " + std::to_string(camHandle) + " " + modes[mode].cca;
}

std::string VicLoad(int mode)
{
    return "CorVicLoad " + std::to_string(vicHandle) + " " + modes[mode].cvi;
}

// The numbers are the fields of loadFailure and the last line is the status text set in SetUp(),
// so a change to either must be made here too.
const std::string failureReport =
    "   Error in module 0x3 (status = 0x2, info = 0x1)\n   <no such camera file>\n";

struct Case {
    std::string name;
    bool preset;         // ApplyModePreset(mode), else SendCameraCommand(command, length)
    std::string command; // sent with its own length unless length is given
    int length;
    int mode;
    std::vector<Reply> replies;
    const char *failingLoad; // "CorCamLoad" or "CorVicLoad": fails with loadFailure
    int result;
    Lines transcript;
    std::string printed;
    Lines libraryCalls;
    CORSTATUS lastStatusAfter;
    std::string unread;
    bool moreThanOnce; // CameraAnsweredMoreThanOnce() after the last command
};

Case Command(std::string name, std::string command, std::vector<Reply> replies, int result,
             Lines transcript, std::string unread = "")
{
    int length = static_cast<int>(command.size());
    return Case{std::move(name),   false,  std::move(command),    length, 0,  std::move(replies),
                nullptr,           result, std::move(transcript), "",     {}, untouchedStatus,
                std::move(unread), false};
}

Case Preset(std::string name, int mode, std::vector<Reply> replies, Lines transcript)
{
    return Case{std::move(name),
                true,
                "",
                0,
                mode,
                std::move(replies),
                nullptr,
                1,
                std::move(transcript),
                Loading(mode),
                {CamLoad(mode), VicLoad(mode)},
                0,
                "",
                false};
}

// A preset that stops at a command the camera did not acknowledge: the line
// names it without its carriage return, and the set-up is refused.
Case Unacknowledged(std::string name, int mode, std::vector<Reply> replies, Lines transcript,
                    const std::string &shown)
{
    // The loads come before the first command, so a refused command leaves the expected library
    // calls and the status of 0 as they are in a successful preset.
    Case c = Preset(std::move(name), mode, std::move(replies), std::move(transcript));
    c.result = 0;
    c.printed += "Camera did not acknowledge " + shown + "\n";
    return c;
}

Case LoadFails(const char *operation, int mode)
{
    bool cam = std::string(operation) == "CorCamLoad";
    Lines calls = cam ? Lines{CamLoad(mode), "CorManGetStatusText"}
                      : Lines{CamLoad(mode), VicLoad(mode), "CorManGetStatusText"};
    std::string text = cam ? modes[mode].camText : modes[mode].vicText;
    return Case{std::string(operation) + "FailsInMode" + std::to_string(mode),
                true,
                "",
                0,
                mode,
                Answers(8, "o\r\n"),
                operation,
                0,
                {},
                Loading(mode) + text + "\n" + failureReport,
                calls,
                loadFailure,
                "",
                false};
}

// A command whose sending got a second answer: not acknowledged, and the
// query says why.
Case AnsweredTwice(Case c)
{
    c.moreThanOnce = true;
    return c;
}

std::vector<Case> Cases()
{
    const std::string mga = ":MGA=042\r";
    std::vector<Case> cases = {
        Command("OThenTwoOtherBytes", mga, {Answer("oxy"), Answer("o\r\n")}, 1, Sent(mga, "oxy")),
        Command("OThenSilence", mga, {Answer("o")}, 1, Sent(mga, "o", true)),
        Command("Silence", mga, {}, 0, Sent(mga, "", true)),
        Command("FourErrors", mga, Join({Answers(4, "e\r\n"), Answers(1, "o\r\n")}), 0,
                Repeat(4, Sent(mga, "e\r\n"))),
        Command("OAndETogetherThenErrors", ":WRPG1\r",
                Join({Answers(1, "oe\n"), Answers(3, "e\r\n"), Answers(1, "o\r\n")}), 1,
                Cat({Sent(":WRPG1\r", "oe\n"), Repeat(3, Sent(":WRPG1\r", "e\r\n"))})),
        Command("OAndETogetherThenSilence", mga, {Answer("eo\r"), Answer("")}, 1,
                Cat({Sent(mga, "eo\r"), Sent(mga, "", true)})),
        Command("EThenSilence", mga, {Answer("e\r\n"), Answer(""), Answer("o\r\n")}, 0,
                Cat({Sent(mga, "e\r\n"), Sent(mga, "", true)})),
        Command("EThenSilenceAfterItsFirstByte", mga, {Answer("e\r\n"), Answer("x"), Answer("o")},
                0, Cat({Sent(mga, "e\r\n"), Sent(mga, "x", true)})),
        Command("UpperCaseOAndEAreOtherBytes", mga, {Answer("OE\r"), Answer("o\r\n")}, 0,
                Sent(mga, "OE\r")),
        Command("FailedWriteAfterAnE", mga,
                {Answer("e\r\n"), WriteFails(4), Answer("o\r\n"), Answer("o\r\n")}, 1,
                Cat({Sent(mga, "e\r\n"), FailedWrite(":MGA"), Sent(mga, "o\r\n")})),
        Command(
            "FailedWritesAfterAnEUseUpTheRepeats", mga,
            {Answer("e\r\n"), WriteFails(0), WriteFails(8), WriteFails(1), Answer("o\r\n")}, 0,
            Cat({Sent(mga, "e\r\n"), FailedWrite(""), FailedWrite(":MGA=042"), FailedWrite(":")})),
        Command("FailedFirstWrite", mga, {WriteFails(2), Answer("o\r\n")}, 0, FailedWrite(":M")),
        // An answer that comes too late stays unread until the next sending.
        Command("LateAnswerStaysUnread", mga, {Answer("", "o\r\n")}, 0, Sent(mga, "", true),
                "o\r\n"),
        // An 'o' behind an 'e' is a second answer: either may be the
        // command's, so it is not acknowledged, and not sent again.
        AnsweredTwice(Command("AcknowledgementBehindAnErrorEndsTheCommand", mga,
                              {Answer("e\r\no\r\n"), Answer("e\r\n"), Answer(""), Answer("o\r\n")},
                              0, Cat({Sent(mga, "e\r\n"), {"read3 o\r\n"}}))),
        // A stray acknowledgement after the page command and before the
        // camera's refusal, which arrives while the stray one is read.
        AnsweredTwice(Command("StrayAcknowledgementBeforeTheRefusal", ":WRPG1\r",
                              {Trailed("o\r\n", "e\r\n"), Answer("o\r\n")}, 0,
                              Cat({Sent(":WRPG1\r", "o\r\n"), {"read3 e\r\n"}}))),
        // Both on the line before the first is read.
        AnsweredTwice(Command("AcknowledgementAndRefusalInOneRead", ":WRPG1\r",
                              {Answer("o\r\ne\r\n"), Answer("o\r\n")}, 0,
                              Cat({Sent(":WRPG1\r", "o\r\n"), {"read3 e\r\n"}}))),
        // Two acknowledgements: one of them may be a stray one in front of
        // an answer that has not come yet.
        AnsweredTwice(Command("TwoAcknowledgementsInOneRead", mga, {Answer("o\r\no\r\n")}, 0,
                              Cat({Sent(mga, "o\r\n"), {"read3 o\r\n"}}))),
        // A flood: the bytes looked at behind the answer are bounded, the
        // rest stays for the discard before the next sending.
        AnsweredTwice(Command(
            "FloodOfAcknowledgements", ":WRPG1\r",
            {Trailed(Times(40, "o\r\n"), Times(10, "o\r\n")), Answer("o\r\n")}, 0,
            Cat({Sent(":WRPG1\r", "o\r\n"), {"read64 " + Times(40, "o\r\n").substr(3, 64)}}),
            Times(40, "o\r\n").substr(67) + "o\r\no")),
        // A second answer on a repeat after an 'e' ends the command too.
        AnsweredTwice(Command("SecondAnswerOnTheRepeat", mga,
                              {Answer("e\r\n"), Answer("o\r\no\r\n"), Answer("o\r\n")}, 0,
                              Cat({Sent(mga, "e\r\n"), Sent(mga, "o\r\n"), {"read3 o\r\n"}}))),
        // Bytes behind the answer that hold no answer letter are no answer.
        Command("LineEndsBehindTheAnswerAreNoSecondAnswer", mga, {Answer("o\r\n\r\nO")}, 1,
                Cat({Sent(mga, "o\r\n"), {"read3 \r\nO"}})),
        Command("ErrorThenAcknowledgement", mga, {Answer("e\r\n"), Answer("o\r\n")}, 1,
                Cat({Sent(mga, "e\r\n"), Sent(mga, "o\r\n")})),
        Unacknowledged("SilentCameraStopsAfterSMDA", 0, {}, Sent(":SMDA\r", "", true), ":SMDA"),
        Unacknowledged(
            "RefusedCommandEndsThePreset", 1,
            Join({Answers(2, "o\r\n"), Answers(4, "e\r\n"), Answers(8, "o\r\n")}),
            Cat({Acked(":SMDA\r"), Acked(":SMB=4\r"), Repeat(4, Sent(":DDP=0\r", "e\r\n"))}),
            ":DDP=0"),
        // A preset command with two answers ends the preset with its line.
        AnsweredTwice(Unacknowledged("TwoAnswersEndThePreset", 0, {Answer("o\r\no\r\n")},
                                     Cat({Sent(":SMDA\r", "o\r\n"), {"read3 o\r\n"}}), ":SMDA")),
    };

    Case negative = Command("NegativeLengthSendsNothing", mga, {Answer("o\r\n")}, 0, {});
    negative.length = -1;
    cases.push_back(negative);

    for (int mode = 0; mode < 4; ++mode) {
        Lines all;
        for (const std::string &command : modes[mode].commands)
            all = Cat({all, Acked(command)});
        cases.push_back(Preset("Mode" + std::to_string(mode) + "SendsItsEightCommands", mode,
                               Answers(8, "o\r\n"), all));
        cases.push_back(LoadFails("CorCamLoad", mode));
        cases.push_back(LoadFails("CorVicLoad", mode));
    }

    {
        // The last command unanswered: seven acknowledged are not enough.
        Lines seven;
        for (int i = 0; i < 7; ++i)
            seven = Cat({seven, Acked(modes[3].commands[i])});
        cases.push_back(Unacknowledged("UnansweredLastCommandFailsThePreset", 3,
                                       Answers(7, "o\r\n"),
                                       Cat({seven, Sent(":VRB=000\r", "", true)}), ":VRB=000"));
        // A nine-character command is shown with all but its carriage return.
        Lines three;
        for (int i = 0; i < 3; ++i)
            three = Cat({three, Acked(modes[2].commands[i])});
        cases.push_back(
            Unacknowledged("FailedWriteOfADSFailsThePreset", 2,
                           {Answer("o\r\n"), Answer("o\r\n"), Answer("o\r\n"), WriteFails(3)},
                           Cat({three, FailedWrite(":AD")}), ":ADS=1E0"));
    }

    for (int mode : {-1, 4, 1000}) {
        Case outside = Preset("ModeOutsideRangeDoesNothing" + std::to_string(mode + 1), 0,
                              Answers(8, "o\r\n"), {});
        outside.mode = mode;
        outside.printed = "";
        outside.libraryCalls = {};
        outside.lastStatusAfter = untouchedStatus;
        cases.push_back(outside);
    }
    return cases;
}

// The fakes, the handles and lastStatus are shared by the whole program, so SetUp() puts them back
// to a known state before a test runs.
class CameraProtocol : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override
    {
        fake_serial::Reset();
        fake_corapi::Reset();
        fake_corapi::SetStatusText("no such camera file");
        fake_pause::Reset();
        // Pauses go into the same transcript as the serial traffic, so their place between writes
        // and reads is checked and not just their number.
        fake_pause::SetHook([](uint32_t ms) { fake_serial::Note("pause " + std::to_string(ms)); });
        hCam = camHandle;
        hVic = vicHandle;
        lastStatus = untouchedStatus;
    }
    void TearDown() override { fake_pause::SetHook(nullptr); }
};

// The load calls keep their handle and file name; other calls are reduced to their name, which is
// how LoadFails() expects CorManGetStatusText.
Lines LibraryCalls()
{
    Lines calls;
    for (const fake_corapi::Call &call : fake_corapi::Calls()) {
        if (call.name == "CorCamLoad" || call.name == "CorVicLoad")
            calls.push_back(call.name + " " + std::to_string(call.args.at(0)) + " " + call.text);
        else
            calls.push_back(call.name);
    }
    return calls;
}

TEST_P(CameraProtocol, Transcript)
{
    const Case &c = GetParam();
    fake_serial::Script(c.replies);
    if (c.failingLoad)
        fake_corapi::Fail(c.failingLoad, loadFailure);

    testing::internal::CaptureStdout();
    int result = c.preset ? (ApplyModePreset(c.mode) ? 1 : 0)
                          : SendCameraCommand(c.command.c_str(), c.length);
    std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fake_serial::Transcript(), c.transcript);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(LibraryCalls(), c.libraryCalls);
    EXPECT_EQ(lastStatus.load(), c.lastStatusAfter);
    EXPECT_EQ(fake_serial::Unread(), c.unread);
    // The query tells of the latest command sent; a case that sent none
    // leaves it as the case before did.
    const bool sentACommand = !c.preset || !c.transcript.empty();
    if (sentACommand) {
        EXPECT_EQ(CameraAnsweredMoreThanOnce(), c.moreThanOnce);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CameraProtocol, ::testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// The late answer of one command never answers the next: it is discarded
// before the next command goes out.
TEST_F(CameraProtocol, LateAnswerDoesNotCountForTheNextCommand)
{
    // The first answer arrives after its time-out and the second sending gets none, so a 1 from
    // the second call could come only from the stale 'o'. This test and the next use the fixture
    // for SetUp() and must not call GetParam(), which has no value in a TEST_F.
    fake_serial::Script({Answer("", "o\r\n"), Answer("")});
    EXPECT_EQ(SendCameraCommand(":MGA=042\r", 9), 0);
    EXPECT_EQ(SendCameraCommand(":MGB=042\r", 9), 0);
    EXPECT_EQ(fake_serial::Transcript(),
              Cat({Sent(":MGA=042\r", "", true), {"discard o\r\n"}, Sent(":MGB=042\r", "", true)}));
}

// A camera that sends one acknowledgement too many after a command, then
// refuses the page: the stray 'o' is thrown away before the page command,
// which is refused four times.
TEST_F(CameraProtocol, StrayAcknowledgementDoesNotAnswerARefusedPage)
{
    fake_serial::Script(
        {Answer("o\r\n"), Answer("e\r\n"), Answer("e\r\n"), Answer("e\r\n"), Answer("e\r\n")});
    EXPECT_EQ(SendCameraCommand(":MGA=043\r", 9), 1);
    // Puts the bytes into the input without a sending, after the first command has already read
    // its three-byte answer.
    fake_serial::Arrive("o\r\n");
    EXPECT_EQ(SendCameraCommand(":WRPG1\r", 7), 0);
    EXPECT_EQ(fake_serial::Transcript(),
              Cat({Acked(":MGA=043\r"), {"discard o\r\n"}, Repeat(4, Sent(":WRPG1\r", "e\r\n"))}));
}

// The query is about the latest command only: a sound exchange after an
// ambiguous one clears it.
TEST_F(CameraProtocol, AnsweredMoreThanOnceTellsOfTheLatestCommand)
{
    fake_serial::Script({Answer("o\r\no\r\n"), Answer("o\r\n")});
    EXPECT_EQ(SendCameraCommand(":MGA=043\r", 9), 0);
    EXPECT_TRUE(CameraAnsweredMoreThanOnce());
    EXPECT_EQ(SendCameraCommand(":MGA=044\r", 9), 1);
    EXPECT_FALSE(CameraAnsweredMoreThanOnce());
    EXPECT_EQ(SendCameraCommand(":MGA=045\r", 9), 0); // silence
    EXPECT_FALSE(CameraAnsweredMoreThanOnce());
}

} // namespace
