// The virtual camera's commands and answers: the interpreter on its own and
// through the real pseudo-terminal, with each of the camera's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sim/camera_commands.h"
#include "sim/pty_camera.h"
#include "sim/sensor_model.h"

namespace {

using sim::Answer;
using sim::CameraCommands;
using sim::CameraFaults;
using sim::ModelParams;
using sim::Registers;
using sim::SensorModel;

// Runs the interpreter without a terminal, on its own model, log and change counter. The clock is
// fixed at 1000.0, so nothing here depends on elapsed time. The callbacks capture this, so a
// Camera must stay where it was built; each test makes its own local one.
struct Camera {
    explicit Camera(CameraFaults faults = {})
        : model(ModelParams{}),
          commands(
              &model, faults, [this](const std::string &s) { log.push_back(s); },
              [this] { ++changes; }, [] { return 1000.0; })
    {
    }
    // Feeds a whole command byte by byte; the answer of its final "\r".
    Answer Send(const std::string &text)
    {
        Answer last;
        for (size_t i = 0; i < text.size(); ++i) {
            Answer a = commands.Feed(static_cast<uint8_t>(text[i]));
            // Only the final byte may bring an answer, so a text holds one command with its "\r"
            // at the end. Two commands in one text would fail here, at the first one's carriage
            // return.
            if (i + 1 < text.size()) {
                EXPECT_TRUE(a.bytes.empty()) << "answer before the carriage return";
            }
            last = a;
        }
        return last;
    }
    SensorModel model;
    std::vector<std::string> log;
    int changes = 0;
    // Declared last so that the model, the log and the counter exist before the interpreter gets
    // its pointer and callbacks, and outlive it on destruction.
    CameraCommands commands;
};

// One command with its "\r" and its expected effect. The value is what the register holds
// afterwards, not the text sent: ":DDP=1" gives depth 10 and ":ADS=0F0" gives 240, since the
// digits are hexadecimal. It is ignored when the field is null.
struct CommandCase {
    const char *text;
    bool accepted;
    int Registers::*field; // register the command sets, or null
    int value;
};

class CameraCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CameraCommand, AnswersAndSetsItsRegister)
{
    const CommandCase &c = GetParam();
    Camera cam;
    Registers before = cam.model.GetRegisters();
    Answer a = cam.Send(c.text);
    EXPECT_EQ(a.bytes, c.accepted ? "o\r\n" : "e\r\n");
    EXPECT_DOUBLE_EQ(a.delay, 0.0);
    Registers after = cam.model.GetRegisters();
    // The expected state is the old one with at most one field replaced, and whole register sets
    // are compared. A command that also disturbs another register fails, and so does a refused
    // command that changes anything. An accepted command with no field, such as ":SMDA", must
    // leave all registers alone.
    Registers expected = before;
    if (c.accepted && c.field)
        expected.*(c.field) = c.value;
    EXPECT_EQ(after, expected);
    ASSERT_EQ(cam.log.size(), 1u);
    std::string logged(c.text);
    // The log holds the command without its carriage return, so that byte is dropped before
    // comparing.
    logged.pop_back();
    EXPECT_EQ(cam.log[0], CameraCommands::Printable(logged));
}

// Many refusals sit next to an accepted form. Values take exactly three hex digits, so 43 and 0043
// fail where 043 passes. Lower-case digits are accepted (1ff) but a lower-case command is not
// (:mga). The range is checked apart from the form: 1E1 is 481 lines, 100 is 256 for a reference
// voltage, and both are well formed yet refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraCommand,
    ::testing::Values(
        CommandCase{":SMDA\r", true, nullptr, 0},
        CommandCase{":SMB=4\r", true, &Registers::binning, 4},
        CommandCase{":SMB=3\r", false, nullptr, 0}, CommandCase{":SMB=44\r", false, nullptr, 0},
        CommandCase{":DDP=1\r", true, &Registers::depth, 10},
        CommandCase{":DDP=2\r", false, nullptr, 0},
        CommandCase{":ADS=0F0\r", true, &Registers::activeLines, 240},
        CommandCase{":ADS=1E1\r", false, nullptr, 0}, CommandCase{":ADS=000\r", false, nullptr, 0},
        CommandCase{":MGA=043\r", true, &Registers::gainA, 0x43},
        CommandCase{":MGB=1ff\r", true, &Registers::gainB, 0x1FF},
        CommandCase{":MGA=43\r", false, nullptr, 0}, CommandCase{":MGA=0043\r", false, nullptr, 0},
        CommandCase{":MGA=04G\r", false, nullptr, 0}, CommandCase{":MGA=400\r", false, nullptr, 0},
        CommandCase{":VRA=00C\r", true, &Registers::vrefA, 12},
        CommandCase{":VRB=013\r", true, &Registers::vrefB, 19},
        CommandCase{":VRA=100\r", false, nullptr, 0}, CommandCase{":VRA=-01\r", false, nullptr, 0},
        CommandCase{"MGA=043\r", false, nullptr, 0}, CommandCase{":mga=043\r", false, nullptr, 0},
        CommandCase{":MGC=043\r", false, nullptr, 0}, CommandCase{":WRPG0\r", false, nullptr, 0},
        CommandCase{":WRPG5\r", false, nullptr, 0}, CommandCase{":WRPG=1\r", false, nullptr, 0},
        CommandCase{"\r", false, nullptr, 0}, CommandCase{":SMDA \r", false, nullptr, 0}));

// A page must be a copy taken at the moment of the write. Page 4 is stored with gain B at 0x45,
// then the gain goes to 0x50 and page 1 is stored; page 4 must still show 0x45.
TEST(CameraCommands, PagesStoreTheRegistersInForce)
{
    Camera cam;
    for (const char *c : {":SMB=4\r", ":DDP=1\r", ":ADS=0F0\r", ":MGB=045\r", ":VRA=008\r"})
        ASSERT_EQ(cam.Send(c).bytes, "o\r\n") << c;
    // A page records tap levels as well as registers, so the light goes on before the first page
    // write; the last two checks compare those levels.
    cam.model.SetLight(true, 45000, 0.0);
    ASSERT_EQ(cam.Send(":WRPG4\r").bytes, "o\r\n");
    ASSERT_EQ(cam.Send(":MGB=050\r").bytes, "o\r\n");
    ASSERT_EQ(cam.Send(":WRPG1\r").bytes, "o\r\n");
    auto pages = cam.model.Pages();
    ASSERT_EQ(pages.size(), 2u);
    Registers four = pages[4].registers;
    EXPECT_EQ(four.binning, 4);
    EXPECT_EQ(four.depth, 10);
    EXPECT_EQ(four.activeLines, 240);
    EXPECT_EQ(four.gainB, 0x45);
    EXPECT_EQ(four.vrefA, 8);
    EXPECT_EQ(pages[1].registers.gainB, 0x50);
    // The light and the other registers are the same for both pages, so the higher level comes
    // from gain B alone, 0x50 against 0x45.
    EXPECT_GT(pages[1].tapB, pages[4].tapB);
    EXPECT_GT(pages[4].tapA, 200.0);
}

// The counter goes 0, 1, 1, 2: setting a register to the value it already has and a refused value
// add nothing, while a page write counts although no register moves.
TEST(CameraCommands, ReportsChangesOnlyWhenSomethingChanged)
{
    Camera cam;
    cam.Send(":MGA=042\r"); // already 0x042
    EXPECT_EQ(cam.changes, 0);
    cam.Send(":MGA=043\r");
    EXPECT_EQ(cam.changes, 1);
    cam.Send(":MGA=999\r");
    EXPECT_EQ(cam.changes, 1);
    cam.Send(":WRPG1\r");
    EXPECT_EQ(cam.changes, 2);
}

// 500 bytes arrive before any carriage return. Send checks that none of them draws an answer, so
// the single refusal comes at the "\r". The leftovers must not spill into the next command, and
// the log entry must stay under 100 characters rather than grow with the input.
TEST(CameraCommands, OverlongLineIsRefusedAndTheNextCommandWorks)
{
    Camera cam;
    std::string junk(500, 'x');
    Answer a = cam.Send(junk + "\r");
    EXPECT_EQ(a.bytes, "e\r\n");
    EXPECT_EQ(cam.Send(":MGA=044\r").bytes, "o\r\n");
    EXPECT_EQ(cam.model.GetRegisters().gainA, 0x44);
    ASSERT_EQ(cam.log.size(), 2u);
    EXPECT_LT(cam.log[0].size(), 100u);
}

// The byte 0x01 is logged as the four characters \x01 and the quote stays as it is. The backslash
// itself becomes \x5C, so a logged escape cannot be confused with the same characters received as
// text.
TEST(CameraCommands, ControlBytesAreEscapedInTheLog)
{
    Camera cam;
    cam.Send(std::string(":MG\x01\"\\\r"));
    ASSERT_EQ(cam.log.size(), 1u);
    EXPECT_EQ(cam.log[0], ":MG\\x01\"\\x5C");
}

// The answer and the effect are listed separately because they can disagree: a shortened or late
// answer still belongs to a command that was applied.
struct FaultCase {
    const char *name;
    CameraFaults faults;
    const char *answer; // to a valid command
    bool applied;
    double delay;
};

class CameraFault : public ::testing::TestWithParam<FaultCase> {};

// The gain starts at 0x42, so 0x50 afterwards shows that the command took effect. The interpreter
// only reports the delay in its answer and does not wait, which is why the late case finishes at
// once here.
TEST_P(CameraFault, DoesWhatItSays)
{
    const FaultCase &c = GetParam();
    Camera cam(c.faults);
    Answer a = cam.Send(":MGA=050\r");
    EXPECT_EQ(a.bytes, c.answer);
    EXPECT_DOUBLE_EQ(a.delay, c.delay);
    EXPECT_EQ(cam.model.GetRegisters().gainA, c.applied ? 0x50 : 0x42);
    ASSERT_EQ(cam.log.size(), 1u); // received, whatever the fault
    EXPECT_EQ(cam.log[0], ":MGA=050");
}

// This and the three helpers after it each switch on one fault over the defaults, so a row of the
// table shows that fault by itself.
CameraFaults Silent()
{
    CameraFaults f;
    f.silent = true;
    return f;
}
CameraFaults ErrorAll()
{
    CameraFaults f;
    f.errorAll = true;
    return f;
}
CameraFaults Short()
{
    CameraFaults f;
    f.shortAnswers = true;
    return f;
}
CameraFaults Late()
{
    CameraFaults f;
    f.answerDelay = 1.5;
    return f;
}

// The short answer lacks only its final "\n". The last argument turns the row's name into the
// test's name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Faults, CameraFault,
                         ::testing::Values(FaultCase{"silent", Silent(), "", false, 0.0},
                                           FaultCase{"error", ErrorAll(), "e\r\n", false, 0.0},
                                           FaultCase{"short", Short(), "o\r", true, 0.0},
                                           FaultCase{"late", Late(), "o\r\n", true, 1.5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CameraCommands, SilentAfterACommandAnswersItAndThenNothing)
{
    CameraFaults f;
    // The fault's text is compared without the carriage return and must match the whole command:
    // ":MGA=0430" below starts with it but does not trigger the silence.
    f.silentAfterCommand = ":MGA=043";
    Camera cam(f);
    // Other commands before it, also one that only begins like it, are
    // answered and applied as usual.
    EXPECT_EQ(cam.Send(":MGA=0430\r").bytes, "e\r\n");
    EXPECT_EQ(cam.Send(":VRA=008\r").bytes, "o\r\n");
    EXPECT_EQ(cam.Send(":MGA=043\r").bytes, "o\r\n");
    EXPECT_EQ(cam.model.GetRegisters().gainA, 0x43);
    // The triggering command is among these: sent a second time, it gets no answer either.
    for (const char *c : {":MGA=044\r", ":MGA=043\r", ":WRPG1\r", "junk\r"})
        EXPECT_EQ(cam.Send(c).bytes, "") << c;
    // The gain stays at 0x43, not the 0x44 sent afterwards, and the page write stores nothing, so
    // a silent camera also stops applying commands.
    Registers r = cam.model.GetRegisters();
    EXPECT_EQ(r.gainA, 0x43);
    EXPECT_EQ(r.vrefA, 8);
    EXPECT_TRUE(cam.model.Pages().empty());
    // Still received and logged, as by a camera that does not answer.
    EXPECT_EQ(cam.log, (std::vector<std::string>{":MGA=0430", ":VRA=008", ":MGA=043", ":MGA=044",
                                                 ":MGA=043", ":WRPG1", "junk"}));
}

TEST(CameraCommands, RefusePageRefusesEveryPageWriteAndStoresNothing)
{
    CameraFaults f;
    f.refusePage = true;
    Camera cam(f);
    EXPECT_EQ(cam.Send(":VRA=008\r").bytes, "o\r\n");
    // Taken after the accepted ":VRA=008", which may count as a change itself; from here on the
    // refused pages must add none.
    const int changesBefore = cam.changes;
    for (const char *c : {":WRPG1\r", ":WRPG2\r", ":WRPG3\r", ":WRPG4\r", ":WRPG9\r"})
        EXPECT_EQ(cam.Send(c).bytes, "e\r\n") << c;
    EXPECT_TRUE(cam.model.Pages().empty());
    EXPECT_EQ(cam.changes, changesBefore);
    // Every other command is still answered and applied.
    EXPECT_EQ(cam.Send(":MGA=050\r").bytes, "o\r\n");
    EXPECT_EQ(cam.model.GetRegisters().gainA, 0x50);
    EXPECT_EQ(cam.model.GetRegisters().vrefA, 8);
    EXPECT_EQ(cam.log.back(), ":MGA=050");
    EXPECT_EQ(cam.log[1], ":WRPG1");
}

// Both faults name page 1. The hang-up depends on a page having been stored, not on the command
// having been received, so the refusal wins.
TEST(CameraCommands, RefusedPageIsNotTheLineGoingAway)
{
    CameraFaults f;
    f.refusePage = true;
    f.goneAfterPage = 1;
    Camera cam(f);
    Answer a = cam.Send(":WRPG1\r");
    EXPECT_EQ(a.bytes, "e\r\n");
    EXPECT_FALSE(a.hangUp) << "a page that was not written cannot end the line";
}

// The exchange runs in order on a single camera, because the fault is spent after its first use
// and later steps depend on earlier ones.
struct StrayCase {
    const char *name;
    const char *after;                                           // the fault's command
    std::vector<std::pair<const char *, const char *>> exchange; // command, answer
};

class StrayAck : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayAck, OneExtraAcknowledgementFollowsTheFirstAnswerOfItsCommand)
{
    CameraFaults f;
    f.strayAckAfterCommand = GetParam().after;
    Camera cam(f);
    for (const auto &[command, answer] : GetParam().exchange)
        EXPECT_EQ(cam.Send(command).bytes, answer) << command;
}

// Both acknowledgements come back in one answer, six bytes for an accepted command. Sending the
// same command again gives the usual three, which shows that the fault fires once.
INSTANTIATE_TEST_SUITE_P(
    Table, StrayAck,
    ::testing::Values(
        StrayCase{"FirstCommand",
                  ":SMDA",
                  {{":SMDA\r", "o\r\no\r\n"}, {":SMB=0\r", "o\r\n"}, {":SMDA\r", "o\r\n"}}},
        StrayCase{"OnlyItsExactText",
                  ":MGA=043",
                  {{":MGA=0430\r", "e\r\n"},
                   {":MGA=044\r", "o\r\n"},
                   {":MGA=043\r", "o\r\no\r\n"},
                   {":MGA=043\r", "o\r\n"}}},
        // The stray acknowledgement follows whatever answer the command got.
        StrayCase{"AfterARefusal", ":MGA=ZZZ", {{":MGA=ZZZ\r", "e\r\no\r\n"}}},
        StrayCase{"NeverSent", ":WRPG1", {{":WRPG2\r", "o\r\n"}, {":SMDA\r", "o\r\n"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The extra acknowledgement is used up on ":SMDA", so the interpreter gives the page its plain
// refusal. On a line, a reader that left those three bytes unread would take them for the page's
// answer.
TEST(CameraCommands, StrayAckBeforeARefusedPage)
{
    CameraFaults f;
    f.strayAckAfterCommand = ":SMDA";
    f.refusePage = true;
    Camera cam(f);
    EXPECT_EQ(cam.Send(":SMDA\r").bytes, "o\r\no\r\n");
    EXPECT_EQ(cam.Send(":WRPG1\r").bytes, "e\r\n");
    EXPECT_TRUE(cam.model.Pages().empty());
}

// The number of stored pages is checked as well as the bytes, since an "o" in front no longer
// tells whether the page was written: RefusedPage and StoredPage both begin with one and end with
// 0 and 1 pages.
struct StrayBeforeCase {
    const char *name;
    const char *before; // the fault's command
    bool refusePage;
    bool silent;
    std::vector<std::pair<const char *, const char *>> exchange; // command, answer
    size_t pagesAfter;
};

class StrayAckBeforeAnswer : public ::testing::TestWithParam<StrayBeforeCase> {};

TEST_P(StrayAckBeforeAnswer, OneAcknowledgementGoesOutInFrontOfTheFirstAnswerOfItsCommand)
{
    const StrayBeforeCase &c = GetParam();
    CameraFaults f;
    f.strayAckBeforeAnswerTo = c.before;
    f.refusePage = c.refusePage;
    f.silent = c.silent;
    Camera cam(f);
    for (const auto &[command, answer] : c.exchange)
        EXPECT_EQ(cam.Send(command).bytes, answer) << command;
    EXPECT_EQ(cam.model.Pages().size(), c.pagesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrayAckBeforeAnswer,
    ::testing::Values(
        // The refusal comes behind the stray 'o', and the page stays unwritten.
        StrayBeforeCase{"RefusedPage",
                        ":WRPG1",
                        true,
                        false,
                        {{":WRPG2\r", "e\r\n"}, {":WRPG1\r", "o\r\ne\r\n"}, {":WRPG1\r", "e\r\n"}},
                        0},
        StrayBeforeCase{"StoredPage", ":WRPG1", false, false, {{":WRPG1\r", "o\r\no\r\n"}}, 1},
        StrayBeforeCase{"OnlyItsExactText",
                        ":MGA=043",
                        false,
                        false,
                        {{":MGA=0430\r", "e\r\n"},
                         {":MGA=044\r", "o\r\n"},
                         {":MGA=043\r", "o\r\no\r\n"},
                         {":MGA=043\r", "o\r\n"}},
                        0},
        StrayBeforeCase{"SilentCamera", ":SMDA", false, true, {{":SMDA\r", ""}}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Silence takes precedence: the extra acknowledgement is suppressed along with the answer it would
// follow.
TEST(CameraCommands, SilentCameraSendsNoStrayAcknowledgement)
{
    CameraFaults f;
    f.strayAckAfterCommand = ":SMDA";
    f.silent = true;
    Camera cam(f);
    EXPECT_EQ(cam.Send(":SMDA\r").bytes, "");
}

// --- through the pseudo-terminal ---

double Now()
{
    using namespace std::chrono;
    // A steady clock, in seconds, so that a change of the system time cannot stretch or cut the
    // answer delays. The terminal tests need time that really passes, unlike the fixed clock in
    // Camera.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Stacks the model, the interpreter and the terminal, each built on a pointer to the one before,
// and opens the slave side as the program would. A test calls Open itself, since the faults must
// be known when the interpreter is built.
class PtyLine : public ::testing::Test {
  protected:
    void Open(CameraFaults faults = {})
    {
        model = std::make_unique<SensorModel>(ModelParams{});
        commands = std::make_unique<CameraCommands>(
            model.get(), faults, [](const std::string &) {}, [] {}, Now);
        pty = std::make_unique<sim::PtyCamera>(commands.get());
        std::string error;
        ASSERT_TRUE(pty->Start(&error)) << error;
        ASSERT_EQ(pty->SlavePath().rfind("/dev/pts/", 0), 0u) << pty->SlavePath();
        // O_NOCTTY keeps the line from becoming the controlling terminal of the test process.
        fd = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Raw mode is needed for byte-exact checks. A terminal's usual settings would turn the
        // "\r" of an answer into "\n", hold input back until a line ends, and echo the answers to
        // the camera as if they were commands.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    }
    void TearDown() override
    {
        // Tests that close the line themselves set fd to -1, so the descriptor is not closed
        // twice.
        if (fd >= 0)
            close(fd);
        // The terminal goes first, while the interpreter and the model it works on still exist.
        pty.reset();
    }
    // Writes one byte per call, as the program does.
    void Write(const std::string &text)
    {
        for (char c : text)
            ASSERT_EQ(write(fd, &c, 1), 1);
    }
    // Reads up to count bytes, each within timeoutMs.
    std::string Read(size_t count, int timeoutMs = 1000)
    {
        std::string out;
        // The timeout starts afresh for each byte, so a call can last up to count times timeoutMs.
        // A timeout, an error or the end of the line returns what has come so far; an empty result
        // is how the tests show silence.
        while (out.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            char c;
            if (read(fd, &c, 1) != 1)
                break;
            out += c;
        }
        return out;
    }

    std::unique_ptr<SensorModel> model;
    std::unique_ptr<CameraCommands> commands;
    std::unique_ptr<sim::PtyCamera> pty;
    int fd = -1;
};

TEST_F(PtyLine, PresetAndCalibrationCommandsAnsweredByteForByte)
{
    Open();
    const char *sequence[] = {":SMDA\r",    ":SMB=4\r",   ":DDP=1\r",   ":ADS=0F0\r",
                              ":MGA=042\r", ":MGB=042\r", ":VRA=000\r", ":VRB=000\r",
                              ":VRA=008\r", ":MGA=045\r", ":WRPG4\r"};
    // Each answer is read before the next command goes out, so a missing or surplus byte shows up
    // at the command that caused it.
    for (const char *c : sequence) {
        Write(c);
        EXPECT_EQ(Read(3), "o\r\n") << c;
    }
    Write(":MGA=ZZZ\r");
    EXPECT_EQ(Read(3), "e\r\n");
    Write(":WRPG9\r");
    EXPECT_EQ(Read(3), "e\r\n");
    // Nothing more than three bytes per command.
    EXPECT_EQ(Read(1, 100), "");
    auto pages = model->Pages();
    // Checked before indexing, because pages[4] on a map would quietly insert an empty page.
    ASSERT_EQ(pages.count(4), 1u);
    EXPECT_EQ(pages[4].registers.gainA, 0x45);
    EXPECT_EQ(pages[4].registers.vrefA, 8);
    EXPECT_EQ(model->GetGeometry().width, 320u);
}

TEST_F(PtyLine, ProgramMayCloseAndReopenTheLine)
{
    Open();
    Write(":SMDA\r");
    EXPECT_EQ(Read(3), "o\r\n");
    close(fd);
    // The pair has to survive the moment when nobody holds the slave side open. Raw mode is not
    // set again, so the exact bytes below also rely on the terminal having kept its settings.
    fd = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    Write(":MGB=046\r");
    EXPECT_EQ(Read(3), "o\r\n");
    EXPECT_EQ(model->GetRegisters().gainB, 0x46);
}

// Once the camera has answered its page, no open of the line succeeds, at
// once and not after some moment: a program that closes the port and opens
// it again straight away must fail, however fast it is. The program's own
// open line still delivers the answer, even when it reads it late.
TEST_F(PtyLine, CameraGoneAfterItsPageCannotBeOpenedAgain)
{
    CameraFaults f;
    // Page 2 rather than 1, so that the first write shows a stored page leaving the line usable
    // when it is not the chosen one.
    f.goneAfterPage = 2;
    Open(f);
    Write(":WRPG1\r");
    EXPECT_EQ(Read(3), "o\r\n");
    Write(":WRPG2\r");
    // The answer is on the line (the first byte has come); the rest is
    // read only later.
    EXPECT_EQ(Read(1), "o");
    // Gives the camera time to act on its departure while two bytes of the answer are still
    // unread; they must not be lost.
    usleep(300 * 1000);
    EXPECT_EQ(Read(2), "\r\n");
    close(fd);
    fd = -1;
    // No pause between the close and this open: even the earliest attempt has to fail.
    int again = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_LT(again, 0) << "the line opened again right after its page";
    if (again >= 0)
        close(again);
}

// With the program's line closed the pair stays, locked, until the
// instrument stops: its device number is not freed for another
// pseudo-terminal, so an open of the same path can never reach another
// line. Opens tried over the next half second all fail.
TEST_F(PtyLine, CameraGoneKeepsItsLineLockedOnceTheProgramLetsGo)
{
    CameraFaults f;
    f.goneAfterPage = 1;
    Open(f);
    Write(":WRPG1\r");
    EXPECT_EQ(Read(3), "o\r\n");
    close(fd);
    fd = -1;
    for (int i = 0; i < 50; ++i) {
        struct stat st {};
        ASSERT_EQ(stat(pty->SlavePath().c_str(), &st), 0)
            << pty->SlavePath() << " went while the instrument runs";
        int again = open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
        // Closed before the assertion, which would otherwise leave the test with the descriptor
        // still open.
        if (again >= 0)
            close(again);
        ASSERT_LT(again, 0) << "the line opened again after the program let go";
        usleep(10000);
    }
}

TEST_F(PtyLine, SilentCameraSendsNothing)
{
    CameraFaults f;
    f.silent = true;
    Open(f);
    Write(":SMDA\r");
    EXPECT_EQ(Read(1, 300), "");
}

TEST_F(PtyLine, CameraSilentAfterACommandSendsItsAnswerAndThenNothing)
{
    CameraFaults f;
    f.silentAfterCommand = ":WRPG1";
    Open(f);
    Write(":WRPG1\r");
    EXPECT_EQ(Read(3), "o\r\n");
    Write(":SMDA\r");
    EXPECT_EQ(Read(1, 300), "");
}

TEST_F(PtyLine, StrayAckIsOnTheLineRightBehindItsAnswer)
{
    CameraFaults f;
    f.strayAckAfterCommand = ":SMDA";
    Open(f);
    Write(":SMDA\r");
    EXPECT_EQ(Read(3), "o\r\n");
    // Already there, before the program could send anything more.
    pollfd p{fd, POLLIN, 0};
    // With a timeout of 0, poll only reports what is already there, so an acknowledgement sent
    // later would fail the test.
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(Read(3), "o\r\n");
    Write(":SMDA\r");
    // Asks for four bytes and expects three: the wait for the fourth runs out, which shows that
    // the second ":SMDA" brings no extra acknowledgement.
    EXPECT_EQ(Read(4, 300), "o\r\n");
}

TEST_F(PtyLine, StrayAckBeforeAnswerIsOnTheLineWithTheAnswerBehindIt)
{
    // With the page refused as well, the two replies differ, so the order is visible: first the
    // stray "o", then the camera's own "e".
    CameraFaults f;
    f.strayAckBeforeAnswerTo = ":WRPG1";
    f.refusePage = true;
    Open(f);
    Write(":WRPG1\r");
    EXPECT_EQ(Read(3), "o\r\n");
    // The camera's own answer is already there behind it.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(Read(3), "e\r\n");
}

TEST_F(PtyLine, ShortAnswersLeaveTheThirdReadWaiting)
{
    CameraFaults f;
    f.shortAnswers = true;
    Open(f);
    Write(":SMDA\r");
    // Two bytes arrive and the third read waits out its 300 ms, so a reader that insists on three
    // bytes runs into its timeout.
    EXPECT_EQ(Read(3, 300), "o\r");
}

TEST_F(PtyLine, LateAnswersArriveAfterTheProgramsReadTimeoutInOrder)
{
    CameraFaults f;
    f.answerDelay = 1.5;
    Open(f);
    // Both commands are sent before any answer is due, so two delayed answers are pending together
    // and must come out in the order of their commands.
    Write(":SMDA\r");
    Write(":MGA=ZZZ\r");
    // The program's read gives up after about one second: nothing by then.
    EXPECT_EQ(Read(1, 1000), "");
    // After the second of silence above, the first answer is due about half a second later, well
    // inside the 2 seconds allowed for each byte.
    std::string late = Read(6, 2000);
    EXPECT_EQ(late, "o\r\ne\r\n");
}

} // namespace
