// The run driver against fakes of everything it calls: the order of the run,
// its messages, the light keys and every way a run ends.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "acquisition/pipeline.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_pause.h"
#include "run/run_driver.h"
#include "run/run_seam.h"

namespace {

struct Script {
    bool bridgeFound = true;
    CORSTATUS openServers = 0;
    int setupFailsInPass = -1;
    int startFailsInPass = -1;
    int calibrationFailsInPass = -1;
    bool windowShows = true;
    bool displayThreadQuits = true;
    // Keys of the light adjustment; -1 stands for a poll that finds no key.
    std::deque<int> keys;
    // Keys the operator types while the servers are released.
    std::deque<int> keysDuringRelease;
};

Script script;
std::vector<std::string> events;

void Log(std::string event)
{
    events.push_back(std::move(event));
}

std::vector<uint32_t> LightLevelsWritten()
{
    std::vector<uint32_t> levels;
    for (const auto &w : fake_canopen::Writes())
        if (w.node == 61 && w.index == 0x2001)
            levels.push_back(fake_canopen::AsUnsigned(w));
    return levels;
}

} // namespace

// Fakes of the modules the driver calls.
void InitDisplayTables()
{
    Log("InitDisplayTables");
}
bool FindInstrumentBridge()
{
    Log("FindInstrumentBridge");
    return script.bridgeFound;
}
CORSTATUS OpenServers()
{
    Log("OpenServers");
    return script.openServers;
}
int SetupMode(int mode)
{
    Log("SetupMode " + std::to_string(mode));
    imageWidth = mode % 2 ? 320 : 640;
    imageHeight = mode % 2 ? 240 : 480;
    pixelDepth = mode < 2 ? 8 : 10;
    return mode == script.setupFailsInPass ? 0 : 1;
}
int StartAcquisition()
{
    Log("StartAcquisition");
    return calibrationMode == script.startFailsInPass ? 0 : 1;
}
int CalibrateTaps(int mode)
{
    Log("CalibrateTaps " + std::to_string(mode) + " after " +
        std::to_string(fake_canopen::Writes().size()) + " writes");
    return mode == script.calibrationFailsInPass ? 0 : 1;
}
int StopAcquisition()
{
    Log("StopAcquisition");
    return 1;
}
CORSTATUS TeardownMode()
{
    Log("TeardownMode");
    return 0;
}
CORSTATUS ReleaseServers()
{
    Log("ReleaseServers");
    script.keys.insert(script.keys.end(), script.keysDuringRelease.begin(),
                       script.keysDuringRelease.end());
    return 0;
}

// The operating-system seam.
void CreateWindowReadyEvent()
{
    Log("CreateWindowReadyEvent");
}
void LoadDisplayResources()
{
    Log("LoadDisplayResources");
}
void StartDisplayThread()
{
    Log("StartDisplayThread");
}
bool WaitForDisplayWindow(uint32_t ms)
{
    Log("WaitForDisplayWindow " + std::to_string(ms));
    return script.windowShows;
}
bool QuitDisplayThread(uint32_t ms)
{
    Log("QuitDisplayThread " + std::to_string(ms));
    return script.displayThreadQuits;
}
void TerminateDisplayThread()
{
    Log("TerminateDisplayThread");
}
void CloseDisplayThread()
{
    Log("CloseDisplayThread");
}
bool KeyWaiting()
{
    if (!script.keys.empty() && script.keys.front() == -1) {
        script.keys.pop_front();
        return false;
    }
    return !script.keys.empty();
}
int ReadKey()
{
    if (script.keys.empty()) {
        Log("ReadKey (closing)");
        return ' ';
    }
    int key = script.keys.front();
    script.keys.pop_front();
    return key;
}

namespace {

class RunDriverTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        script = Script{};
        script.keys = {27}; // ESC: the operator starts at once
        events.clear();
        fake_canopen::Reset();
        fake_pause::Reset();
    }

    std::string Run()
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(RunCalibration(), 0);
        return testing::internal::GetCapturedStdout();
    }

    static std::vector<std::string> Pass(int mode)
    {
        int writesBefore = 2 * mode; // two light writes per earlier pass
        return {"SetupMode " + std::to_string(mode),
                "StartDisplayThread",
                "WaitForDisplayWindow 10000",
                "StartAcquisition",
                "CalibrateTaps " + std::to_string(mode) + " after " +
                    std::to_string(writesBefore + 2) + " writes",
                "StopAcquisition",
                "TeardownMode",
                "QuitDisplayThread 1000",
                "CloseDisplayThread"};
    }

    static std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts)
    {
        std::vector<std::string> all;
        for (auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

const std::vector<std::string> kStartUp = {"InitDisplayTables", "CreateWindowReadyEvent",
                                           "FindInstrumentBridge", "OpenServers",
                                           "LoadDisplayResources"};
const std::vector<std::string> kShutdown = {"ReleaseServers", "ReadKey (closing)"};

TEST_F(RunDriverTest, CompleteRunMakesFourPassesAndWaitsForAKey)
{
    std::string out = Run();
    EXPECT_EQ(events, Concat({kStartUp, Pass(0), Pass(1), Pass(2), Pass(3), kShutdown}));
    EXPECT_EQ(out, "Calibrating 640 x 480 @ 8-bits.\n"
                   "Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.\n"
                   "Use '/' and '*' keys to change light. Press 'ESC' to start.\n"
                   "Calibrating 320 x 240 @ 8-bits.\n"
                   "Calibrating 640 x 480 @ 10-bits.\n"
                   "Calibrating 320 x 240 @ 10-bits.\n"
                   "Application Terminating, press any key...\n");
    // Each pass: light on, then level 0, both on node 61.
    auto writes = fake_canopen::Writes();
    ASSERT_EQ(writes.size(), 8u);
    for (size_t i = 0; i < writes.size(); i += 2) {
        EXPECT_EQ(writes[i].index, 0x2000);
        EXPECT_EQ(writes[i].bytes, std::vector<uint8_t>{1});
        EXPECT_EQ(writes[i + 1].index, 0x2001);
        EXPECT_EQ(writes[i + 1].bytes, (std::vector<uint8_t>{0, 0}));
        EXPECT_EQ(writes[i].status, writes[i + 1].status);
    }
}

// count times key, then tail, after head.
std::vector<int> Repeat(int key, int count, std::vector<int> tail, std::vector<int> head = {})
{
    std::vector<int> keys = head;
    keys.insert(keys.end(), static_cast<size_t>(count), key);
    keys.insert(keys.end(), tail.begin(), tail.end());
    return keys;
}

// The levels that count asterisks write from start (written first when
// withStart), then tail.
std::vector<uint32_t> Steps(uint32_t start, int count, std::vector<uint32_t> tail,
                            bool withStart = false)
{
    std::vector<uint32_t> levels;
    if (withStart)
        levels.push_back(start);
    for (int i = 1; i <= count; ++i)
        levels.push_back(start + 50u * static_cast<uint32_t>(i));
    levels.insert(levels.end(), tail.begin(), tail.end());
    return levels;
}

struct KeysCase {
    const char *name;
    std::vector<int> keys;        // before the final ESC
    std::vector<uint32_t> levels; // written after the 0 of the pass
};

void PrintTo(const KeysCase &row, std::ostream *os)
{
    *os << row.name;
}

class LightKeys : public RunDriverTest, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(LightKeys, WriteTheLevelOfEveryKeyOfTheTable)
{
    script.keys.assign(GetParam().keys.begin(), GetParam().keys.end());
    script.keys.push_back(27);
    Run();
    auto levels = LightLevelsWritten();
    // Pass 0 writes 0 and then the keys' levels; passes 1 to 3 write 0 each.
    std::vector<uint32_t> expected = {0};
    expected.insert(expected.end(), GetParam().levels.begin(), GetParam().levels.end());
    expected.insert(expected.end(), {0, 0, 0});
    EXPECT_EQ(levels, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LightKeys,
    ::testing::Values(
        KeysCase{"EscFirst", {}, {}}, KeysCase{"SlashAtZeroStaysAtZero", {'/'}, {0}},
        KeysCase{"SlashBelowFiftyGoesToZero", {'*', '/', '/'}, {50, 0, 0}},
        KeysCase{"SlashAtFullScale", {'0', '/'}, {65535, 65485}},
        KeysCase{"AsteriskStopsAtFullScale", {'0', '*', '/', '*'}, {65535, 65535, 65485, 65535}},
        KeysCase{"DigitThenAsterisk", {'1', '*'}, {6553, 6603}},
        KeysCase{"Digits",
                 {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'},
                 {6553, 13107, 19660, 26214, 32768, 39321, 45875, 52428, 58982, 65535}},
        KeysCase{"DigitTwiceWritesTwice", {'5', '5'}, {32768, 32768}},
        KeysCase{"OtherKeysWriteNothing", {'a', 13, ' ', '+', '2'}, {13107}},
        // The asterisk stops at full scale from every level less than 50 below
        // it: 65500 (from 0), 65503 (from the digit 1) and 65532 (from 9).
        KeysCase{"AsteriskFrom65500", Repeat('*', 1310, {'*'}), Steps(0, 1310, {65535})},
        KeysCase{"AsteriskFrom65503", Repeat('*', 1179, {'*'}, {'1'}),
                 Steps(6553, 1179, {65535}, true)},
        KeysCase{"AsteriskFrom65532", Repeat('*', 131, {'*', '*'}, {'9'}),
                 Steps(58982, 131, {65535, 65535}, true)},
        // An extended key arrives as 0 or 0xE0 and then its scan code, which
        // is read and dropped: Alt+B (0, 48) is not the digit 0, Alt+] (0, 27)
        // not ESC, and Alt+M (0, 50) not the digit 2. Neither prefix is a key
        // on its own.
        KeysCase{"AltBIsNotFullLight", {0, 48, '1'}, {6553}},
        KeysCase{"AltBracketDoesNotStart", {0, 27, '3'}, {19660}},
        KeysCase{"ArrowsAndFunctionKeysChangeNothing",
                 {0xE0, 'M', 0xE0, 'K', 0, 59, 0xE0, 134, 0, 50, '*'},
                 {50}},
        KeysCase{"ExtendedPrefixAsScanCode", {0, 0, '4', 0xE0, 0xE0, '5'}, {26214, 32768}}),
    [](const auto &info) { return info.param.name; });

TEST_F(RunDriverTest, LightAdjustmentPausesTenMillisecondsWhileNoKeyWaits)
{
    script.keys = {-1, -1, '3', -1, 27};
    Run();
    EXPECT_EQ(fake_pause::Pauses(), (std::vector<uint32_t>{10, 10, 10}));
    EXPECT_EQ(LightLevelsWritten()[1], 19660u);
}

struct EndCase {
    const char *name;
    Script script;
    std::vector<std::string> events;
    std::string output;
};

Script With(void (*change)(Script &))
{
    Script s;
    s.keys = {27};
    change(s);
    return s;
}

class RunEnds : public RunDriverTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEnds, TheWayTheRunEnds)
{
    script = GetParam().script;
    std::string out = Run();
    EXPECT_EQ(events, GetParam().events);
    EXPECT_EQ(out, GetParam().output);
}

const std::string kPrompt0 = "Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.\n"
                             "Use '/' and '*' keys to change light. Press 'ESC' to start.\n";
const std::string kClosing = "Application Terminating, press any key...\n";

std::vector<std::string> Events(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> FullPass(int mode)
{
    return {"SetupMode " + std::to_string(mode),
            "StartDisplayThread",
            "WaitForDisplayWindow 10000",
            "StartAcquisition",
            "CalibrateTaps " + std::to_string(mode) + " after " + std::to_string(2 * mode + 2) +
                " writes",
            "StopAcquisition",
            "TeardownMode",
            "QuitDisplayThread 1000",
            "CloseDisplayThread"};
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunEnds,
    ::testing::Values(
        EndCase{"BridgeNotFound",
                With([](Script &s) { s.bridgeFound = false; }),
                {"InitDisplayTables", "CreateWindowReadyEvent", "FindInstrumentBridge"},
                ""},
        EndCase{"OpenServersFails",
                With([](Script &s) {
                    s.openServers = 0x00400002;
                    s.keys.clear(); // no light adjustment: the key closes the run
                }),
                {"InitDisplayTables", "CreateWindowReadyEvent", "FindInstrumentBridge",
                 "OpenServers", "ReleaseServers", "ReadKey (closing)"},
                kClosing},
        EndCase{"SetupFailsInPass2", With([](Script &s) { s.setupFailsInPass = 2; }),
                Events({kStartUp, FullPass(0), FullPass(1), {"SetupMode 2"}}),
                "Calibrating 640 x 480 @ 8-bits.\n" + kPrompt0 +
                    "Calibrating 320 x 240 @ 8-bits.\n"},
        EndCase{"StartFailsInPass0", With([](Script &s) {
                    s.startFailsInPass = 0;
                    s.keys.clear();
                }),
                Events({kStartUp,
                        {"SetupMode 0", "StartDisplayThread", "WaitForDisplayWindow 10000",
                         "StartAcquisition"},
                        kShutdown}),
                kClosing},
        EndCase{"CalibrationFailsInPass1", With([](Script &s) { s.calibrationFailsInPass = 1; }),
                Events({kStartUp, FullPass(0), FullPass(1), kShutdown}),
                "Calibrating 640 x 480 @ 8-bits.\n" + kPrompt0 +
                    "Calibrating 320 x 240 @ 8-bits.\n" + kClosing},
        EndCase{"CalibrationFailsInPass3", With([](Script &s) { s.calibrationFailsInPass = 3; }),
                Events({kStartUp, FullPass(0), FullPass(1), FullPass(2), FullPass(3), kShutdown}),
                "Calibrating 640 x 480 @ 8-bits.\n" + kPrompt0 +
                    "Calibrating 320 x 240 @ 8-bits.\nCalibrating 640 x 480 @ 10-bits.\n"
                    "Calibrating 320 x 240 @ 10-bits.\n" +
                    kClosing}),
    [](const auto &info) { return info.param.name; });

TEST_F(RunDriverTest, WindowThatNeverShowsIsReportedAndThePassGoesOn)
{
    script.windowShows = false;
    std::string out = Run();
    EXPECT_EQ(out.rfind("Error creating display thread\nCalibrating 640 x 480 @ 8-bits.\n", 0), 0u);
    EXPECT_EQ(std::count(events.begin(), events.end(), "CalibrateTaps 3 after 8 writes"), 1);
}

TEST_F(RunDriverTest, DisplayThreadThatDoesNotQuitIsTerminated)
{
    script.displayThreadQuits = false;
    std::string out = Run();
    auto quit = std::find(events.begin(), events.end(), "QuitDisplayThread 1000");
    ASSERT_NE(quit, events.end());
    EXPECT_EQ(*(quit + 1), "TerminateDisplayThread");
    EXPECT_EQ(*(quit + 2), "CloseDisplayThread");
    EXPECT_EQ(*(quit + 3), "SetupMode 1");
    EXPECT_NE(out.find(kPrompt0 + "Terminating window thread\nCalibrating 320 x 240 @ 8-bits.\n"),
              std::string::npos);
}

// A pass whose acquisition does not start writes no light at all: only the
// passes before it switched the light on and set it to 0.
class StartFails : public RunDriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartFails, TheLightOfThatPassIsNotWritten)
{
    const int pass = GetParam();
    script.startFailsInPass = pass;
    if (pass == 0)
        script.keys.clear(); // no light adjustment: the closing prompt's key
    std::string out = Run();
    EXPECT_EQ(fake_canopen::Writes().size(), static_cast<size_t>(2 * pass));
    size_t calibrating = 0;
    for (size_t at = out.find("Calibrating "); at != std::string::npos;
         at = out.find("Calibrating ", at + 1))
        ++calibrating;
    EXPECT_EQ(calibrating, static_cast<size_t>(pass));
    EXPECT_EQ(events.back(), "ReadKey (closing)");
}

INSTANTIATE_TEST_SUITE_P(InPass, StartFails, ::testing::Values(0, 1, 3));

TEST_F(RunDriverTest, AnExtendedKeyAtTheClosingPromptEndsTheRun)
{
    // No pass runs, and no key waits when the prompt comes; the closing
    // prompt then reads one character, the prefix of Alt+B, and the run ends
    // without reading its scan code.
    script.openServers = 0x00400002;
    script.keys = {-1, 0, 48};
    std::string out = Run();
    EXPECT_EQ(out, kClosing);
    EXPECT_EQ(events.back(), "ReleaseServers");
    EXPECT_EQ(script.keys, std::deque<int>{48});
}

// Keys typed ahead of the closing prompt (a second ESC at the light prompt,
// keys pressed during the calibration or while the servers are released)
// are no answer to it: they are dropped, and the run waits for a key typed
// after the prompt.
struct TypedAheadCase {
    const char *name;
    bool passesRun; // or the servers do not open, and no pass runs
    std::deque<int> keys;
    std::deque<int> keysDuringRelease;
};

void PrintTo(const TypedAheadCase &row, std::ostream *os)
{
    *os << row.name;
}

class KeysTypedAhead : public RunDriverTest,
                       public ::testing::WithParamInterface<TypedAheadCase> {};

TEST_P(KeysTypedAhead, AreDroppedAndTheRunWaitsForAKey)
{
    const TypedAheadCase &c = GetParam();
    if (!c.passesRun)
        script.openServers = 0x00400002;
    script.keys = c.keys;
    script.keysDuringRelease = c.keysDuringRelease;
    std::string out = Run();
    EXPECT_TRUE(script.keys.empty()) << script.keys.size() << " keys left unread";
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "ReleaseServers");
    EXPECT_EQ(events.back(), "ReadKey (closing)") << "a key typed ahead answered the prompt";
    EXPECT_TRUE(out.ends_with(kClosing));
    // None of the keys after the first ESC reached the light.
    EXPECT_EQ(LightLevelsWritten().size(), c.passesRun ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeysTypedAhead,
    ::testing::Values(TypedAheadCase{"SecondEscAtTheLightPrompt", true, {27, 27}, {}},
                      TypedAheadCase{"KeysDuringTheCalibration", true, {27, 'x', '5', 13}, {}},
                      TypedAheadCase{"ExtendedKeyDuringTheCalibration", true, {27, 0xE0, 'M'}, {}},
                      TypedAheadCase{"KeyWhileTheServersAreReleased", true, {27}, {' '}},
                      TypedAheadCase{"KeysBeforeAndDuringTheRelease", true, {27, 27}, {0, 48}},
                      TypedAheadCase{"KeysWhenNoPassRuns", false, {'q', 27}, {'r'}}),
    [](const auto &info) { return info.param.name; });

TEST_F(RunDriverTest, OnlyTheKeysWaitingBeforeThePromptAreDropped)
{
    // 'a' waits when the prompt is due and is dropped; 'b', typed after the
    // prompt, answers it and ends the run; 'c' is not read.
    script.keys = {27, 'a', -1, 'b', 'c'};
    std::string out = Run();
    EXPECT_EQ(script.keys, std::deque<int>{'c'});
    EXPECT_EQ(events.back(), "ReleaseServers");
    EXPECT_TRUE(out.ends_with(kClosing));
}

} // namespace
