#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/tap_balance.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_message_box.h"
#include "fakes/fake_pause.h"
#include "fakes/fake_tap_measurements.h"

namespace {

using Trace = std::vector<std::string>;
using Pair = std::pair<double, double>;
// A reading of the two columns: tap A, tap B and, when given, each tap's
// share of samples at full scale in percent.
using Reading = TapIntensities;

// ---- Expected events, spelled the way the trace records them ----

std::string Printf(const char *format, auto... args)
{
    char text[200];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Write(int node, int index, int sub, int size, unsigned value)
{
    return Printf("W %d %04X.%d %d %X", node, index, sub, size, value);
}
std::string LightSwitch(int on)
{
    return Write(61, 0x2000, 0, 1, on);
}
std::string LightLevel(unsigned level)
{
    return Write(61, 0x2001, 0, 2, level);
}
std::string Command(const std::string &text, int length)
{
    std::string shown;
    for (char c : text)
        shown += c == '\r' ? std::string("\\r") : std::string(1, c);
    return "C " + shown + " " + std::to_string(length);
}
std::string Pause(int ms)
{
    return "P " + std::to_string(ms);
}
// A pause of the procedure after a change: it looks at the frame counts at
// least every 10 ms, so it is made of pauses of 10 ms and what is left.
void Paused(Trace &trace, int ms)
{
    for (; ms > 0; ms -= 10)
        trace.push_back(Pause(std::min(ms, 10)));
}

std::string Average(double v)
{
    return Printf("Average = %.4f\n", v);
}
std::string IterationLine(int i, Reading taps)
{
    return Printf("Iteration %d: A tap avg intensity = %10.3f B tap avg intensity = %10.3f\n", i,
                  taps.tapA, taps.tapB);
}

// One scenario is a run of pieces, one per step: the values scripted for the
// measurements, and the console text and events expected from them.
struct Scenario {
    std::string name;
    int mode = 0;
    int iterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    int framesUntil = -1;        // measurements after which frames stop; -1: never
    int failWritesFrom = -1;     // instrument writes from this one on fail; -1: none
    int refuseCommandsFrom = -1; // camera commands from this one on go unanswered; -1: none
    int width = 640, height = 480;
    bool regionsFit = true;
    int framePeriod = 5; // ms between frames of the scripted camera
    std::vector<double> window, column;
    std::vector<Reading> columns;
    std::string console;
    Trace trace;
    int result = 1;

    Scenario &Add(const Scenario &piece)
    {
        window.insert(window.end(), piece.window.begin(), piece.window.end());
        column.insert(column.end(), piece.column.begin(), piece.column.end());
        columns.insert(columns.end(), piece.columns.begin(), piece.columns.end());
        console += piece.console;
        trace.insert(trace.end(), piece.trace.begin(), piece.trace.end());
        return *this;
    }
};

Scenario Preset()
{
    Scenario p;
    p.trace = {LightSwitch(0), LightLevel(0), Write(127, 0x2030, 0, 4, 0x43460000), // 198.0f
               Write(127, 0x2010, 2, 2, 526)};
    return p;
}

// readings[i] is the dark level at code i; passCode the code announced, or -1.
Scenario Sweep(const std::vector<double> &readings, int passCode)
{
    Scenario p;
    for (size_t code = 0; code < readings.size(); ++code) {
        p.window.push_back(readings[code]);
        p.trace.push_back(Command(Printf(":VRA=%03X\r", unsigned(code)), 9));
        Paused(p.trace, 100);
        p.trace.push_back("M window");
        p.console += Average(readings[code]);
    }
    if (passCode >= 0)
        p.console += Printf("Setting Vref A to %d\n", passCode);
    return p;
}

// The light-level probes of the coarse search (light on first) or the fine
// descent: each a level sent and the reading it gets.
Scenario Levels(const std::vector<Pair> &probes, const std::string &closingLine,
                bool lightOn = false)
{
    Scenario p;
    if (lightOn)
        p.trace.push_back(LightSwitch(1));
    for (auto [level, reading] : probes) {
        p.window.push_back(reading);
        p.trace.push_back(LightLevel(unsigned(level)));
        Paused(p.trace, 15);
        p.trace.push_back("M window");
        p.console += Average(reading);
    }
    p.console += closingLine;
    return p;
}
Scenario Coarse(const std::vector<Pair> &probes, bool complete)
{
    return Levels(probes, complete ? "Coarse set complete. Setting fine.\n" : "", true);
}
Scenario Fine(const std::vector<Pair> &levels, bool reached)
{
    return Levels(
        levels,
        reached ? Printf("Setting gains at average intensity of %f\n", levels.back().second) : "");
}

Scenario Settle(const std::vector<double> &readings, int dots)
{
    Scenario p;
    p.column = readings;
    for (size_t i = 0; i < readings.size(); ++i)
        p.trace.push_back("M column");
    p.console = "Stabilizing CCD." + std::string(dots, '.') + " Done.\n";
    return p;
}

// readings[0] is iteration 0; sent[i] the gain command that precedes
// readings[i + 1]; undo the command sent after the last reading, if any.
Scenario Balance(const std::vector<Reading> &readings, const std::vector<std::string> &sent,
                 const std::string &undo = "", const std::string &closingLine = "")
{
    Scenario p;
    p.columns = readings;
    p.trace.push_back("M columns");
    p.console += IterationLine(0, readings[0]);
    for (size_t i = 1; i < readings.size(); ++i) {
        p.trace.push_back(Command(sent.at(i - 1), 9));
        Paused(p.trace, 500);
        p.trace.push_back("M columns");
        p.console += IterationLine(int(i), readings[i]);
    }
    if (!undo.empty())
        p.trace.push_back(Command(undo, 9));
    p.console += closingLine;
    return p;
}

// A balancing whose readings read on: steps[0] is iteration 0, steps[i] the
// parts of the reading after sent[i - 1], the first a measurement and each
// later one the whole reading after a second more; the line shows the last.
Scenario BalanceReadingOn(const std::vector<std::vector<Reading>> &steps,
                          const std::vector<std::string> &sent, const std::string &undo = "")
{
    Scenario p;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            p.trace.push_back(Command(sent.at(i - 1), 9));
            Paused(p.trace, 500);
        }
        p.columns.insert(p.columns.end(), steps[i].begin(), steps[i].end());
        p.trace.push_back("M columns");
        for (size_t more = 1; more < steps[i].size(); ++more)
            p.trace.push_back("M more columns");
        p.console += IterationLine(int(i), steps[i].back());
    }
    if (!undo.empty())
        p.trace.push_back(Command(undo, 9));
    return p;
}

// The kept code measured again: after an undone step its pause and, with
// frames every 5 ms, no wait; then the parts of the reading as above.
Scenario KeptMeasuredAgain(const std::vector<Reading> &parts, bool afterUndo, int frames)
{
    Scenario p;
    if (afterUndo)
        Paused(p.trace, 500);
    p.columns = parts;
    p.trace.push_back("M columns");
    for (size_t more = 1; more < parts.size(); ++more)
        p.trace.push_back("M more columns");
    p.console = Printf("Kept code measured again: A tap avg intensity = %10.3f B tap avg "
                       "intensity = %10.3f over %d frames\n",
                       parts.back().tapA, parts.back().tapB, frames);
    return p;
}

// A reading with its standard error of B - A (and frames, 0: as many as
// came, 100 a second).
Reading WithError(double a, double b, double errorDifference, int frames = 0)
{
    Reading r{a, b};
    r.errorDifference = errorDifference;
    r.frames = frames;
    return r;
}

Scenario Page(int page)
{
    Scenario p;
    p.trace.push_back(Command(Printf(":WRPG%d\r", page), 7));
    return p;
}

// The end of a failed calibration: its line, then its message box.
Scenario Fails(const std::string &line, const std::string &box)
{
    Scenario p;
    p.console = line;
    p.trace.push_back("B " + box);
    return p;
}
Scenario NotBalanced(const std::string &line)
{
    return Fails(line, "Calibration failed: taps not balanced");
}
Scenario NoFrames()
{
    return Fails("No new frame from the camera for 1 s\n",
                 "Calibration failed: no frames from the camera");
}
// After a change and its pause of pauseMs, no frame: the wait for a fresh
// one looks every 5 ms until a second and the jitter allowance have passed
// since the change.
Scenario NoFreshFrame(int pauseMs)
{
    Scenario p;
    for (uint64_t waited = pauseMs; waited < FRAMES_STOPPED_MS + FRAME_JITTER_MS; waited += 5)
        p.trace.push_back(Pause(5));
    return p.Add(NoFrames());
}
// A measurement of a second that saw no frame: the frame may only be late,
// so the jitter allowance is waited out, looking every 5 ms, before the pass
// fails.
Scenario NoFrameAfterTheMeasurement()
{
    Scenario p;
    for (uint64_t waited = 0; waited < FRAME_JITTER_MS; waited += 5)
        p.trace.push_back(Pause(5));
    return p.Add(NoFrames());
}
Scenario LightNotAnswering(const std::string &line)
{
    return Fails(line, "Calibration failed: light source not answering");
}
Scenario CameraNotAnswering(const std::string &command)
{
    return Fails("Camera did not acknowledge " + command + "\n",
                 "Calibration failed: camera not answering");
}
Scenario KeptNotBalanced(Reading kept)
{
    return NotBalanced(
        Printf("Taps not balanced at the kept code: A %.3f B %.3f\n", kept.tapA, kept.tapB));
}
Scenario KeptOutsideTheRange(Reading kept)
{
    return NotBalanced(Printf("Taps outside the working range at the kept code: A %.3f B %.3f, "
                              "range 225.0 to 250.0\n",
                              kept.tapA, kept.tapB));
}
Scenario KeptClipped(Reading kept)
{
    return NotBalanced(
        Printf("Taps clipped at the kept code: A %.1f %% B %.1f %% of samples at full scale\n",
               kept.fullScaleA, kept.fullScaleB));
}

// A clipped first balancing reading and the light lowered from `from` in
// steps of `step`: readings[i] is taken at from - (i + 1) * step, and the
// last of them is the balancing's iteration 0.
Scenario Lowering(Reading clipped, int from, int step, const std::vector<Reading> &readings)
{
    Scenario p;
    p.columns.push_back(clipped);
    p.trace.push_back("M columns");
    int level = from;
    for (Reading reading : readings) {
        level -= step;
        p.columns.push_back(reading);
        p.trace.push_back(LightLevel(unsigned(level)));
        Paused(p.trace, 15);
        p.trace.push_back("M columns");
    }
    p.console = Printf("Tap at the top of its range: light lowered to %d\n", level);
    return p;
}

// Balance() without its first measurement, for a balancing whose iteration 0
// came from the lowering.
Scenario BalanceAfterLowering(const std::vector<Reading> &readings,
                              const std::vector<std::string> &sent, const std::string &undo = "")
{
    Scenario p = Balance(readings, sent, undo);
    p.columns.erase(p.columns.begin());
    p.trace.erase(p.trace.begin());
    return p;
}

// ---- The parts most scenarios share ----

Scenario DefaultSweep()
{
    return Sweep({5.0}, 0);
}
Scenario DefaultCoarse()
{
    return Coarse({{0, 10.0}, {32768, 250.0}, {16384, 237.0}}, true);
}
Scenario DefaultFine()
{
    return Fine({{16384, 239.0}}, true);
}
Scenario DefaultSettle()
{
    return Settle({239.2}, 0);
}
// Tap A darker by 2.0, then by 0.8, then 0.3 brighter: the crossing keeps
// the code that reached it.
Scenario DefaultBalance()
{
    return Balance({{230.0, 232.0}, {231.2, 232.0}, {232.3, 232.0}}, {":MGA=043\r", ":MGA=044\r"});
}

Scenario Run(std::string name, Scenario sweep, Scenario coarse, Scenario fine, Scenario settle,
             Scenario balance, int mode = 0)
{
    Scenario s;
    s.name = std::move(name);
    s.mode = mode;
    s.Add(Preset()).Add(sweep).Add(coarse).Add(fine).Add(settle).Add(balance).Add(Page(mode + 1));
    return s;
}
Scenario WithBalance(std::string name, Scenario balance, int mode = 0)
{
    return Run(std::move(name), DefaultSweep(), DefaultCoarse(), DefaultFine(), DefaultSettle(),
               std::move(balance), mode);
}

// Everything before the balancing, with the default pieces.
Scenario UpToBalance(std::string name, int framesUntil = -1)
{
    Scenario s;
    s.name = std::move(name);
    s.result = 0;
    s.framesUntil = framesUntil;
    s.Add(Preset())
        .Add(DefaultSweep())
        .Add(DefaultCoarse())
        .Add(DefaultFine())
        .Add(DefaultSettle());
    return s;
}

std::vector<Scenario> Scenarios()
{
    std::vector<Scenario> all;

    all.push_back(WithBalance("DarkerATwoCodesThenCrossesKept", DefaultBalance()));

    // ---- Reference-voltage sweep ----
    {
        // Codes 0 to 11 stay dark, 11 exactly at 3.0; code 12 passes.
        std::vector<double> dark(11, 1.5);
        dark.push_back(3.0);
        dark.push_back(3.0001);
        all.push_back(Run("SweepPassesAtTwelve", Sweep(dark, 12), DefaultCoarse(), DefaultFine(),
                          DefaultSettle(), DefaultBalance()));
    }
    {
        Scenario s;
        s.name = "SweepNeverPasses";
        s.result = 0;
        s.Add(Preset()).Add(Sweep(std::vector<double>(20, 3.0), -1));
        s.trace.push_back("B Calibration failed: excess Vref");
        all.push_back(s);
    }

    // ---- Coarse search ----
    all.push_back(Run("CoarseWindowAtExactly235", DefaultSweep(),
                      Coarse({{0, 100.0}, {32768, 235.0}}, true), Fine({{32768, 235.0}}, true),
                      Settle({235.1}, 0), DefaultBalance()));
    all.push_back(
        Run("CoarseWindowAtExactly240", DefaultSweep(), Coarse({{0, 100.0}, {32768, 240.0}}, true),
            // 240.0 is not below 240.0: the level goes down 1 %.
            Fine({{32768, 240.0}, {32441, 239.99}}, true), Settle({239.9}, 0), DefaultBalance()));
    all.push_back(Run("CoarseJustOutsideTheWindow", DefaultSweep(),
                      Coarse({{0, 10.0}, {32768, 240.01}, {16384, 234.99}, {24576, 236.0}}, true),
                      Fine({{24576, 236.0}}, true), Settle({236.0}, 0), DefaultBalance()));
    {
        std::vector<Pair> low;
        for (int level : {0, 32768, 49152, 57344, 61440, 63488, 64512, 65024, 65280, 65408, 65472,
                          65504, 65520, 65528, 65532, 65534, 65535})
            low.push_back({level, 100.0});
        all.push_back(Run("EveryProbeLow", DefaultSweep(), Coarse(low, false),
                          // Starts at 65535 with fineStep 655.
                          Fine({{65535, 241.0}, {64880, 240.5}, {64225, 239.5}}, true),
                          Settle({239.6}, 0), DefaultBalance()));
    }
    {
        std::vector<Pair> high;
        for (int level :
             {0, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1})
            high.push_back({level, 250.0});
        // The descent starts at 1 and runs out after one level: no message,
        // and settling compares with the last reading of the descent.
        all.push_back(Run("EveryProbeHighDescentRunsOut", DefaultSweep(), Coarse(high, false),
                          Fine({{1, 245.0}}, false), Settle({245.2}, 0), DefaultBalance()));
    }
    // The window at level 0: nothing to descend, settling compares with the
    // coarse reading.
    all.push_back(Run("CoarseAtZeroSkipsTheDescent", DefaultSweep(), Coarse({{0, 237.0}}, true),
                      Scenario{}, Settle({236.6}, 0), DefaultBalance()));

    // ---- Fine descent ----
    all.push_back(Run("FineStepsFrom40000", DefaultSweep(),
                      Coarse({{0, 10.0},
                              {32768, 100.0},
                              {49152, 250.0},
                              {40960, 245.0},
                              {36864, 200.0},
                              {38912, 220.0},
                              {39936, 230.0},
                              {40448, 243.0},
                              {40192, 241.0},
                              {40064, 240.5},
                              {40000, 240.0}},
                             true),
                      Fine({{40000, 240.0}, {39600, 240.2}, {39200, 238.0}}, true),
                      Settle({238.3}, 0), DefaultBalance()));
    {
        // Bright down to 256, then bisection to 150: the negative level's low
        // 16 bits are the levels sent.
        std::vector<Pair> probes;
        for (int level : {0, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256})
            probes.push_back({level, 250.0});
        for (Pair p : std::vector<Pair>{{128, 200.0},
                                        {192, 245.0},
                                        {160, 241.0},
                                        {144, 230.0},
                                        {152, 240.5},
                                        {148, 234.0},
                                        {150, 240.0}})
            probes.push_back(p);
        all.push_back(Run("FineStepsFrom150", DefaultSweep(), Coarse(probes, true),
                          Fine({{150, 240.0}, {149, 240.0}, {148, 239.0}}, true),
                          Settle({239.0}, 0), DefaultBalance()));
    }
    {
        std::vector<Pair> probes;
        for (int level : {0, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128})
            probes.push_back({level, 250.0});
        for (Pair p : std::vector<Pair>{{64, 200.0},
                                        {96, 220.0},
                                        {112, 245.0},
                                        {104, 242.0},
                                        {100, 241.0},
                                        {98, 234.0},
                                        {99, 238.0}})
            probes.push_back(p);
        // 99 / 100 is 0, raised to 1.
        all.push_back(Run("FineStepsFrom99", DefaultSweep(), Coarse(probes, true),
                          Fine({{99, 245.0}, {98, 241.0}, {97, 239.5}}, true), Settle({239.5}, 0),
                          DefaultBalance()));
    }

    // ---- Settling ----
    all.push_back(
        Run("SettlesAfterTenDots", DefaultSweep(), DefaultCoarse(), DefaultFine(),
            Settle({240.0, 241.0, 242.0, 243.0, 244.0, 245.0, 246.0, 247.0, 248.0, 249.0}, 10),
            DefaultBalance()));
    // A change of exactly 0.5 is not settled; 0.4 is.
    all.push_back(Run("HalfAStepIsNotSettled", DefaultSweep(), DefaultCoarse(), DefaultFine(),
                      Settle({239.5, 239.9}, 1), DefaultBalance()));

    // ---- Gain balancing ----
    all.push_back(
        WithBalance("GrowthAtIterationOneUndone",
                    Balance({{230.0, 232.0}, {229.5, 232.0}}, {":MGA=043\r"}, ":MGA=042\r")));
    all.push_back(WithBalance("GrowthAtIterationTwoUndone",
                              Balance({{230.0, 232.0}, {231.2, 232.0}, {233.0, 232.0}},
                                      {":MGA=043\r", ":MGA=044\r"}, ":MGA=043\r")));
    all.push_back(WithBalance("CrossingWithoutGrowthKept",
                              Balance({{230.0, 232.0}, {233.0, 232.0}}, {":MGA=043\r"})));
    all.push_back(WithBalance(
        "EqualMagnitudeRaisesAgain",
        Balance({{230.0, 232.0}, {230.0, 232.0}, {232.0, 232.0}}, {":MGA=043\r", ":MGA=044\r"})));
    all.push_back(WithBalance("EqualTapsRaiseB", Balance({{232.0, 232.0}, {232.0, 232.5}},
                                                         {":MGB=043\r"}, ":MGB=042\r")));
    all.push_back(
        WithBalance("TapBDarkerMeetsA", Balance({{233.0, 231.0}, {233.0, 232.0}, {233.0, 233.4}},
                                                {":MGB=043\r", ":MGB=044\r"})));
    all.push_back(WithBalance("PageFour", DefaultBalance(), 3));
    all.push_back(WithBalance("PageTwo", DefaultBalance(), 1));

    // ---- The bounds of the balancing: a line, the message box, no page ----
    {
        // Intensities that no longer answer to the gain: B darker by 1.0 at
        // every reading. The run gives up after 64 iterations.
        std::vector<Reading> frozen(65, Reading{233.0, 232.0});
        std::vector<std::string> sent;
        for (int code = 0x43; code <= 0x82; ++code)
            sent.push_back(Printf(":MGB=%03X\r", unsigned(code)));
        Scenario s = UpToBalance("IterationBound");
        s.Add(Balance(frozen, sent))
            .Add(NotBalanced("Gain balancing stopped after 64 iterations: taps not balanced\n"));
        all.push_back(s);
    }
    {
        // With more iterations allowed the gain reaches FFF, and 1000 is never
        // formatted: 0xFFF - 0x42 = 4029 iterations.
        std::vector<Reading> frozen(4030, Reading{230.0, 232.0});
        std::vector<std::string> sent;
        for (int code = 0x43; code <= 0xFFF; ++code)
            sent.push_back(Printf(":MGA=%03X\r", unsigned(code)));
        Scenario s = UpToBalance("GainBound");
        s.Add(Balance(frozen, sent))
            .Add(NotBalanced("Gain balancing stopped: tap A gain at its highest code FFF\n"));
        s.iterationLimit = 10000;
        all.push_back(s);
    }
    {
        // A lowered limit ends the balancing at once after its iterations.
        Scenario s = UpToBalance("LoweredIterationBound");
        s.Add(Balance({{230.0, 232.0}, {230.5, 232.0}, {231.0, 232.0}},
                      {":MGA=043\r", ":MGA=044\r"}))
            .Add(NotBalanced("Gain balancing stopped after 2 iterations: taps not balanced\n"));
        s.iterationLimit = 2;
        all.push_back(s);
    }

    // ---- A tap at the top of its range at iteration 0 ----
    // The default descent leaves the light at 16384, in steps of 163.
    {
        // Tap B clipped: two steps down both read below 240.0, and the
        // balancing starts from that reading.
        Scenario s = UpToBalance("ClippedTapBLowersTheLight");
        s.result = 1;
        s.Add(Lowering({237.0, 255.0}, 16384, 163, {{235.0, 252.0}, {232.5, 239.9}}))
            .Add(BalanceAfterLowering({{232.5, 239.9}, {236.0, 239.9}, {240.1, 239.9}},
                                      {":MGA=043\r", ":MGA=044\r"}))
            .Add(Page(1));
        all.push_back(s);
    }
    {
        // Tap A exactly at 250.0 counts as clipped; 240.0 after the first
        // step is not below 240.0, so the light goes down once more.
        Scenario s = UpToBalance("ClippedTapAAtExactly250");
        s.result = 1;
        s.Add(Lowering({250.0, 236.0}, 16384, 163, {{240.0, 226.0}, {238.0, 224.5}}))
            .Add(BalanceAfterLowering({{238.0, 224.5}, {238.0, 239.0}}, {":MGB=043\r"}))
            .Add(Page(1));
        all.push_back(s);
    }
    // Just below 248.0 nothing is lowered: the balancing runs as ever.
    all.push_back(WithBalance("JustBelowTheLoweringRunsAsBefore",
                              Balance({{247.99, 237.0}, {247.99, 247.99}}, {":MGB=043\r"})));
    {
        // 248.0, one gain step under the top, lowers the light: tap B raised
        // from there could pass 250.0 before the taps meet.
        Scenario s = UpToBalance("AtTheLoweringStartLowers");
        s.result = 1;
        s.Add(Lowering({237.0, 248.0}, 16384, 163, {{229.0, 239.0}}))
            .Add(BalanceAfterLowering({{229.0, 239.0}, {231.0, 239.0}, {239.5, 239.0}},
                                      {":MGA=043\r", ":MGA=044\r"}))
            .Add(Page(1));
        all.push_back(s);
    }
    {
        // Tap A at 248.0 with tap B below it lowers the light just the same.
        Scenario s = UpToBalance("TapAAtTheLoweringStartLowers");
        s.result = 1;
        s.Add(Lowering({248.0, 240.0}, 16384, 163, {{239.5, 231.0}}))
            .Add(BalanceAfterLowering({{239.5, 231.0}, {239.5, 239.6}}, {":MGB=043\r"}))
            .Add(Page(1));
        all.push_back(s);
    }

    {
        // Clipped at iteration 0 well below 248.0: the light goes down as for
        // a tap at the top, until neither tap is clipped.
        Scenario s = UpToBalance("ClippedShareLowersTheLight");
        s.result = 1;
        s.Add(Lowering({237.0, 236.0, 0.0, 0.8}, 16384, 163,
                       {{235.0, 234.0, 0.0, 1.2}, {232.5, 231.6, 0.0, 0.2}}))
            .Add(BalanceAfterLowering({{232.5, 231.6, 0.0, 0.2}, {232.5, 232.6}}, {":MGB=043\r"}))
            .Add(Page(1));
        all.push_back(s);
    }
    {
        // Below 240.0 but tap A still clipped: lowered once more.
        Scenario s = UpToBalance("LoweringGoesOnWhileClipped");
        s.result = 1;
        s.Add(Lowering({249.0, 236.0}, 16384, 163, {{238.0, 226.0, 0.6, 0.0}, {235.6, 224.0}}))
            .Add(BalanceAfterLowering({{235.6, 224.0}, {235.6, 235.0}, {235.6, 236.0}},
                                      {":MGB=043\r", ":MGB=044\r"}))
            .Add(Page(1));
        all.push_back(s);
    }
    {
        // Still clipped with both taps below 225.0: the camera is too noisy
        // for a balance near the top. One tap below it is not enough.
        Scenario s = UpToBalance("LoweringStoppedBy225");
        Scenario lowering = Lowering(
            {237.0, 236.0, 0.0, 5.0}, 16384, 163,
            {{231.0, 230.0, 0.0, 3.0}, {226.0, 224.5, 2.0, 0.0}, {224.9, 223.0, 0.0, 1.2}});
        lowering.console.clear();
        s.Add(lowering).Add(NotBalanced("Gain balancing stopped: taps below 225.0 still clipped "
                                        "(A 0.0 % B 1.2 % at full scale): camera too noisy\n"));
        all.push_back(s);
    }

    // ---- The balance at the kept code, measured before the page ----
    // Crossed without growing, but 3.0 apart: more than 1 % of 236.5.
    all.push_back(UpToBalance("CrossedMoreThanOnePercentApart")
                      .Add(Balance({{230.0, 235.0}, {238.0, 235.0}}, {":MGA=043\r"}))
                      .Add(KeptNotBalanced({238.0, 235.0})));
    {
        // A noisy first step looks worse and is undone: the kept code is the
        // preset, whose reading (iteration 0) is the whole mismatch.
        Scenario s = UpToBalance("UndoneToThePresetUnbalanced");
        s.Add(Balance({{230.0, 235.0}, {229.0, 235.0}}, {":MGA=043\r"}, ":MGA=042\r"))
            .Add(KeptNotBalanced({230.0, 235.0}));
        all.push_back(s);
    }
    // The undone step read 4.0 apart, iteration 0 10.0: the reading at the
    // kept code is iteration 1's, 1.0 apart, and the page is written.
    all.push_back(WithBalance("UndoKeepsTheReadingBeforeIt",
                              Balance({{225.0, 235.0}, {234.0, 235.0}, {239.0, 235.0}},
                                      {":MGA=043\r", ":MGA=044\r"}, ":MGA=043\r")));
    // 2.375 apart at a mean of 237.5 is exactly 1 % (all exact in binary):
    // balanced.
    all.push_back(WithBalance("ExactlyOnePercentApartIsBalanced",
                              Balance({{232.0, 238.0}, {238.6875, 236.3125}}, {":MGA=043\r"})));
    all.push_back(UpToBalance("JustOverOnePercentApart")
                      .Add(Balance({{232.0, 238.0}, {238.7, 236.3125}}, {":MGA=043\r"}))
                      .Add(KeptNotBalanced({238.7, 236.3125})));
    {
        // Balanced within 1 %, but tap A was raised to the top of its range.
        Scenario s = UpToBalance("KeptTapAtTheTopOfItsRange");
        s.Add(Balance({{245.5, 247.9}, {250.0, 247.9}}, {":MGA=043\r"}))
            .Add(KeptOutsideTheRange({250.0, 247.9}));
        all.push_back(s);
    }
    {
        Scenario s = UpToBalance("KeptTapBAtTheTopOfItsRange");
        s.Add(Balance({{247.9, 245.0}, {247.9, 250.5}}, {":MGB=043\r"}))
            .Add(KeptOutsideTheRange({247.9, 250.5}));
        all.push_back(s);
    }
    {
        // 0.96 % apart: only tap B's place at the top of the range fails it.
        Scenario s = UpToBalance("KeptTapBJustAtTheTopWithinOnePercent");
        s.Add(Balance({{247.9, 245.0}, {247.9, 250.3}}, {":MGB=043\r"}))
            .Add(KeptOutsideTheRange({247.9, 250.3}));
        all.push_back(s);
    }

    // ---- The working range and clipped taps at the kept code ----
    // Two equal readings are balanced wherever they lie: 8-bit files that
    // declare 9 bits read 127.5 everywhere, and no page is stored from that.
    all.push_back(UpToBalance("KeptEqualReadingsFarBelowTheRange")
                      .Add(Balance({{127.5, 127.5}, {127.5, 127.5}}, {":MGB=043\r"}))
                      .Add(KeptOutsideTheRange({127.5, 127.5})));
    all.push_back(UpToBalance("KeptTapJustBelowTheRange")
                      .Add(Balance({{222.0, 226.0}, {226.5, 224.9}}, {":MGA=043\r"}))
                      .Add(KeptOutsideTheRange({226.5, 224.9})));
    // 225.0 itself is in the range.
    all.push_back(WithBalance("KeptTapAtTheBottomOfTheRange",
                              Balance({{222.0, 226.0}, {226.5, 225.0}}, {":MGA=043\r"})));
    // Tap B alone with 0.6 % of its samples at full scale, in range and
    // balanced: its mean falls short of its light.
    all.push_back(UpToBalance("KeptTapBClippedAlone")
                      .Add(Balance({{230.0, 236.0}, {236.5, 236.0, 0.0, 0.6}}, {":MGA=043\r"}))
                      .Add(KeptClipped({236.5, 236.0, 0.0, 0.6})));
    all.push_back(UpToBalance("KeptTapAClippedAlone")
                      .Add(Balance({{236.0, 230.0}, {236.0, 236.5, 0.7, 0.0}}, {":MGB=043\r"}))
                      .Add(KeptClipped({236.0, 236.5, 0.7, 0.0})));
    // Exactly 0.5 % is not clipped.
    all.push_back(WithBalance("HalfAPercentAtFullScaleIsNotClipped",
                              Balance({{230.0, 236.0}, {236.5, 236.0, 0.5, 0.5}}, {":MGA=043\r"})));
    {
        // An undone step keeps the reading before it, whose share decides.
        Scenario s = UpToBalance("UndoneToAClippedReading");
        s.Add(Balance({{230.0, 236.0}, {235.0, 236.0, 0.0, 0.6}, {238.0, 236.0}},
                      {":MGA=043\r", ":MGA=044\r"}, ":MGA=043\r"))
            .Add(KeptClipped({235.0, 236.0, 0.0, 0.6}));
        all.push_back(s);
    }

    // ---- An image too small for the regions: once, before the sweep ----
    {
        Scenario s;
        s.name = "ImageTooSmallForTheTapRegions";
        s.result = 0;
        s.width = 16;
        s.height = 16;
        s.regionsFit = false;
        s.Add(Preset()).Add(Fails("Image of 16 x 16 is too small for the tap regions\n",
                                  "Calibration failed: image too small"));
        all.push_back(s);
    }

    // ---- Instrument writes that the link reports failed: nothing more ----
    {
        const Trace preset = Preset().trace;
        const char *lines[] = {"Light source did not switch off\n",
                               "Light source did not take level 0\n",
                               "Instrument node 127 did not take setting 198.0\n",
                               "Instrument node 127 did not take setting 526\n"};
        for (int i = 0; i < 4; ++i) {
            Scenario s;
            s.name = "PresetWrite" + std::to_string(i) + "NotTaken";
            s.result = 0;
            s.failWritesFrom = i;
            s.trace.assign(preset.begin(), preset.begin() + i + 1);
            s.Add(LightNotAnswering(lines[i]));
            all.push_back(s);
        }
    }
    {
        Scenario s;
        s.name = "LightOnNotTaken";
        s.result = 0;
        s.failWritesFrom = 4;
        s.Add(Preset()).Add(DefaultSweep());
        s.trace.push_back(LightSwitch(1));
        s.Add(LightNotAnswering("Light source did not switch on\n"));
        all.push_back(s);
    }
    {
        // The bridge is lost after the first probe: the second is not taken.
        Scenario s;
        s.name = "CoarseLevelNotTaken";
        s.result = 0;
        s.failWritesFrom = 6;
        s.Add(Preset()).Add(DefaultSweep()).Add(Coarse({{0, 10.0}}, false));
        s.trace.push_back(LightLevel(32768));
        s.Add(LightNotAnswering("Light source did not take level 32768\n"));
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "FineLevelNotTaken";
        s.result = 0;
        s.failWritesFrom = 9;
        s.Add(Preset()).Add(DefaultSweep()).Add(DefaultCoarse()).Add(Fine({{16384, 241.0}}, false));
        s.trace.push_back(LightLevel(16221));
        s.Add(LightNotAnswering("Light source did not take level 16221\n"));
        all.push_back(s);
    }
    {
        Scenario s = UpToBalance("LoweringLevelNotTaken");
        s.failWritesFrom = 9;
        s.columns.push_back({237.0, 255.0});
        s.trace.push_back("M columns");
        s.trace.push_back(LightLevel(16221));
        s.Add(LightNotAnswering("Light source did not take level 16221\n"));
        all.push_back(s);
    }

    // ---- Camera commands of the procedure that go unanswered ----
    {
        Scenario s;
        s.name = "FirstVrefNotAcknowledged";
        s.result = 0;
        s.refuseCommandsFrom = 0;
        s.Add(Preset());
        s.trace.push_back(Command(":VRA=000\r", 9));
        s.Add(CameraNotAnswering(":VRA=000"));
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "LaterVrefNotAcknowledged";
        s.result = 0;
        s.refuseCommandsFrom = 2;
        s.Add(Preset()).Add(Sweep({1.0, 2.0}, -1));
        s.trace.push_back(Command(":VRA=002\r", 9));
        s.Add(CameraNotAnswering(":VRA=002"));
        all.push_back(s);
    }
    {
        Scenario s = UpToBalance("FirstGainStepNotAcknowledged");
        s.refuseCommandsFrom = 1;
        s.Add(Balance({{230.0, 232.0}}, {}));
        s.trace.push_back(Command(":MGA=043\r", 9));
        s.Add(CameraNotAnswering(":MGA=043"));
        all.push_back(s);
    }
    {
        Scenario s = UpToBalance("LaterGainStepNotAcknowledged");
        s.refuseCommandsFrom = 2;
        s.Add(Balance({{233.0, 231.0}, {233.0, 232.0}}, {":MGB=043\r"}));
        s.trace.push_back(Command(":MGB=044\r", 9));
        s.Add(CameraNotAnswering(":MGB=044"));
        all.push_back(s);
    }
    {
        // The undo itself goes unanswered: the camera may hold either code.
        Scenario s = UpToBalance("UndoNotAcknowledged");
        s.refuseCommandsFrom = 3;
        s.Add(Balance({{230.0, 232.0}, {231.2, 232.0}, {233.0, 232.0}},
                      {":MGA=043\r", ":MGA=044\r"}, ":MGA=043\r"))
            .Add(CameraNotAnswering(":MGA=043"));
        all.push_back(s);
    }
    {
        // The descent wrote nothing (the window at level 0): the first step
        // down would be 0, so the balancing stops without a write.
        Scenario s;
        s.name = "ClippedWithTheLightAtZero";
        s.result = 0;
        s.Add(Preset()).Add(DefaultSweep()).Add(Coarse({{0, 237.0}}, true)).Add(Settle({236.6}, 0));
        s.columns.push_back({237.0, 255.0});
        s.trace.push_back("M columns");
        s.Add(NotBalanced("Gain balancing stopped: light at 0 with a tap at the top of its "
                          "range\n"));
        all.push_back(s);
    }
    {
        // The descent ends at 97 in steps of 1: the light goes down through
        // 96 to 1 with tap B clipped all the way, and stops before 0.
        std::vector<Pair> probes;
        for (int level : {0, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128})
            probes.push_back({level, 250.0});
        for (Pair p : std::vector<Pair>{{64, 200.0},
                                        {96, 220.0},
                                        {112, 245.0},
                                        {104, 242.0},
                                        {100, 241.0},
                                        {98, 234.0},
                                        {99, 238.0}})
            probes.push_back(p);
        Scenario s;
        s.name = "LoweringReachesZero";
        s.result = 0;
        s.Add(Preset())
            .Add(DefaultSweep())
            .Add(Coarse(probes, true))
            .Add(Fine({{99, 245.0}, {98, 241.0}, {97, 239.5}}, true))
            .Add(Settle({239.5}, 0));
        std::vector<Reading> clipped(96, Reading{230.0, 255.0});
        Scenario lowering = Lowering({230.0, 255.0}, 97, 1, clipped);
        lowering.console.clear(); // never reached below 240.0
        s.Add(lowering).Add(
            NotBalanced("Gain balancing stopped: light at 0 with a tap at the top of its range\n"));
        all.push_back(s);
    }

    // ---- Decisions within the noise ----
    {
        // The crossing's reading is 0.98 % apart (2.32 at a mean of 236.16),
        // told beyond the noise (3 x 0.7 < 2.32), but 0.98 % + 2 x 0.7 is not
        // within 1 %: the kept code is read again, and that reading proves
        // it on its second second.
        Scenario s =
            WithBalance("KeptReadingWithinItsNoiseMeasuredAgainThenStored",
                        Balance({{230.0, 235.0}, WithError(237.32, 235.0, 0.7)}, {":MGA=043\r"}));
        Scenario again = KeptMeasuredAgain(
            {WithError(236.9, 235.1, 0.6), WithError(236.2, 235.9, 0.3)}, false, 200);
        s.trace.insert(s.trace.end() - 1, again.trace.begin(), again.trace.end());
        s.columns.insert(s.columns.end(), again.columns.begin(), again.columns.end());
        s.console += again.console;
        all.push_back(s);
    }
    {
        // The same, but the reading again never proves the balance within
        // 1 %, nor its opposite, in 10 s: its own line, the box, no page.
        Scenario s = UpToBalance("KeptReadingWithinItsNoiseMeasuredAgainThenFailed");
        s.Add(Balance({{230.0, 235.0}, WithError(237.32, 235.0, 0.7)}, {":MGA=043\r"}));
        std::vector<Reading> parts(10, WithError(237.0, 235.0, 0.5));
        s.Add(KeptMeasuredAgain(parts, false, 1000))
            .Add(NotBalanced("Taps not proven balanced at the kept code: A 237.000 B 235.000, "
                             "B-A -0.847 % +- 0.424 % of their mean over 1000 frames\n"));
        all.push_back(s);
    }
    // A crossing within the noise (0.3 apart, 3 x 0.5 of it) reads on; the
    // whole reading has tap A still darker, beyond its noise, so the gain
    // goes on up, and the next step crosses, 0.3 apart against 0.4.
    all.push_back(
        WithBalance("CrossingWithinTheNoiseReadsOn",
                    BalanceReadingOn({{{230.0, 232.0}},
                                      {WithError(232.3, 232.0, 0.5), WithError(231.6, 232.0, 0.1)},
                                      {{232.3, 232.0}}},
                                     {":MGA=043\r", ":MGA=044\r"})));
    // A step that looks worse by 0.3, within three standard errors (0.4) of
    // the growth, reads on; read on, it crossed without growing, so the
    // code stays.
    all.push_back(
        WithBalance("UndoWithinTheNoiseReadsOnThenKeeps",
                    BalanceReadingOn({{{230.0, 232.0}},
                                      {{231.2, 232.0}},
                                      {WithError(230.9, 232.0, 0.4), WithError(232.1, 232.0, 0.1)}},
                                     {":MGA=043\r", ":MGA=044\r"})));
    {
        // Still worse within the noise after 10 s: the plain comparison
        // undoes the step, and the reading before it cannot stand for the
        // code it went back to: that code is measured again, after the
        // gain's pause.
        std::vector<Reading> worse(10, WithError(230.9, 232.0, 0.4));
        Scenario s = WithBalance("UndoWithinTheNoiseAtTheBoundMeasuresTheKeptCodeAgain",
                                 BalanceReadingOn({{{230.0, 232.0}}, {{231.2, 232.0}}, worse},
                                                  {":MGA=043\r", ":MGA=044\r"}, ":MGA=043\r"));
        Scenario again = KeptMeasuredAgain({WithError(231.9, 232.0, 0.05)}, true, 100);
        s.trace.insert(s.trace.end() - 1, again.trace.begin(), again.trace.end());
        s.columns.insert(s.columns.end(), again.columns.begin(), again.columns.end());
        s.console += again.console;
        all.push_back(s);
    }
    // Iteration 0 decides which tap is raised: equal within the noise, it
    // reads on until tap B shows darker.
    all.push_back(
        WithBalance("WhichTapIsDarkerWithinTheNoiseReadsOn",
                    BalanceReadingOn({{WithError(232.0, 231.9, 0.3), WithError(232.0, 231.2, 0.2)},
                                      {{232.0, 232.1}}},
                                     {":MGB=043\r"})));

    // ---- Frames that stop: the pass fails a second after the last one, or
    // after the last change when that came later, before it measures ----
    {
        // No frame at all (a pass that starts after the frames stopped): the
        // first code waits a second for a fresh frame and measures nothing.
        Scenario s;
        s.name = "NoFramesFailsTheSweep";
        s.result = 0;
        s.framesUntil = 0;
        s.Add(Preset());
        s.trace.push_back(Command(":VRA=000\r", 9));
        Paused(s.trace, 100);
        s.Add(NoFreshFrame(100));
        all.push_back(s);
    }
    {
        // Frames stop after the second code: the third waits a second.
        Scenario s;
        s.name = "FramesStopDuringTheSweep";
        s.result = 0;
        s.framesUntil = 2;
        s.Add(Preset()).Add(Sweep({1.0, 1.0}, -1));
        s.trace.push_back(Command(":VRA=002\r", 9));
        Paused(s.trace, 100);
        s.Add(NoFreshFrame(100));
        all.push_back(s);
    }
    {
        // Frames stop with the sweep's last reading: the first probe waits.
        Scenario s;
        s.name = "FramesStopDuringTheCoarseSearch";
        s.result = 0;
        s.framesUntil = 1;
        s.Add(Preset()).Add(DefaultSweep()).Add(Levels({}, "", true));
        s.trace.push_back(LightLevel(0));
        Paused(s.trace, 15);
        s.Add(NoFreshFrame(15));
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "FramesStopDuringTheDescent";
        s.result = 0;
        s.framesUntil = 5;
        s.Add(Preset()).Add(DefaultSweep()).Add(DefaultCoarse()).Add(Fine({{16384, 241.0}}, false));
        s.trace.push_back(LightLevel(16221));
        Paused(s.trace, 15);
        s.Add(NoFreshFrame(15));
        all.push_back(s);
    }
    {
        // A settling measurement takes a second: the first one without a new
        // frame fails, on a line of its own.
        Scenario s;
        s.name = "FramesStopBeforeSettling";
        s.result = 0;
        s.framesUntil = 5;
        s.Add(Preset()).Add(DefaultSweep()).Add(DefaultCoarse()).Add(DefaultFine());
        s.column.push_back(239.2);
        s.trace.push_back("M column");
        s.console += "Stabilizing CCD.\n";
        s.Add(NoFrameAfterTheMeasurement());
        all.push_back(s);
    }
    {
        Scenario s = UpToBalance("FramesStopBeforeIterationZero", 6);
        s.columns.push_back({230.0, 232.0});
        s.trace.push_back("M columns");
        s.Add(NoFrameAfterTheMeasurement());
        all.push_back(s);
    }
    {
        // The first gain step waits for a fresh frame: iteration 1 is never
        // measured.
        Scenario s = UpToBalance("FramesStopDuringTheBalancing", 7);
        s.Add(Balance({{230.0, 232.0}}, {}));
        s.trace.push_back(Command(":MGA=043\r", 9));
        Paused(s.trace, 500);
        s.Add(NoFreshFrame(500));
        all.push_back(s);
    }
    {
        // While the light is lowered: no lowering line, no iteration line.
        Scenario s = UpToBalance("FramesStopWhileLowering", 7);
        Scenario lowering = Lowering({237.0, 255.0}, 16384, 163, {});
        lowering.console.clear();
        s.Add(lowering);
        s.trace.push_back(LightLevel(16221));
        Paused(s.trace, 15);
        s.Add(NoFreshFrame(15));
        all.push_back(s);
    }
    {
        // Frames every 400 ms still count: a measurement waits for the
        // second frame after each change, which is no failure.
        Scenario s;
        s.name = "SlowFramesAreWaitedFor";
        s.result = 0;
        s.framePeriod = 400;
        s.failWritesFrom = 5; // ends the row after the sweep
        s.Add(Preset());
        // Code 0 at 0 ms: frames at 400 and 800, the second seen at 800.
        s.trace.push_back(Command(":VRA=000\r", 9));
        Paused(s.trace, 100);
        for (int t = 100; t < 800; t += 5)
            s.trace.push_back(Pause(5));
        s.window.push_back(2.0);
        s.trace.push_back("M window");
        // Code 1 at 900 ms: frames at 1200 and 1600.
        s.trace.push_back(Command(":VRA=001\r", 9));
        Paused(s.trace, 100);
        for (int t = 1000; t < 1600; t += 5)
            s.trace.push_back(Pause(5));
        s.window.push_back(5.0);
        s.trace.push_back("M window");
        s.console += Average(2.0) + Average(5.0) + "Setting Vref A to 1\n";
        s.trace.push_back(LightSwitch(1));
        s.trace.push_back(LightLevel(0));
        s.Add(LightNotAnswering("Light source did not take level 0\n"));
        all.push_back(s);
    }
    return all;
}

// A failing row names itself, not its bytes.
void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class TapBalance : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override
    {
        fake_canopen::Reset();
        fake_pause::Reset();
        fake_camera_commands::Reset();
        fake_message_box::Reset();
        fake_tap_measurements::Reset();
        balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
        writesSeen = 0;
        fake_pause::SetHook([this](uint32_t ms) { Record(Pause(int(ms))); });
        fake_camera_commands::SetHook([this](const fake_camera_commands::Command &c) {
            Record(Command(c.sent, c.length));
            return 1;
        });
        fake_tap_measurements::SetHook([this](const std::string &m) { Record("M " + m); });
        fake_message_box::SetHook([this](const std::string &text) { Record("B " + text); });
    }
    void TearDown() override
    {
        fake_pause::Reset();
        fake_camera_commands::Reset();
        fake_message_box::Reset();
        fake_tap_measurements::Reset();
        balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    }

    // The writes have their own log; they are merged into the trace at the
    // next other event, which keeps the order of everything.
    void FlushWrites()
    {
        auto writes = fake_canopen::Writes();
        for (; writesSeen < writes.size(); ++writesSeen) {
            const auto &w = writes[writesSeen];
            trace.push_back(
                Write(w.node, w.index, w.subIndex, int(w.size), fake_canopen::AsUnsigned(w)));
        }
    }
    void Record(const std::string &event)
    {
        FlushWrites();
        trace.push_back(event);
    }

    Trace trace;
    size_t writesSeen = 0;
};

TEST_P(TapBalance, PrintsSendsAndWritesExactlyThis)
{
    const Scenario &s = GetParam();
    fake_tap_measurements::ScriptWindow(s.window);
    fake_tap_measurements::ScriptColumn(s.column);
    fake_tap_measurements::ScriptColumns(s.columns);
    balanceIterationLimit = s.iterationLimit;
    fake_tap_measurements::StopFramesAfter(s.framesUntil);
    fake_tap_measurements::SetFramePeriod(uint64_t(s.framePeriod));
    fake_tap_measurements::SetRegionsFit(s.regionsFit);
    fake_canopen::FailWritesFrom(s.failWritesFrom);
    imageWidth = s.width;
    imageHeight = s.height;
    const int refuseFrom = s.refuseCommandsFrom;
    fake_camera_commands::SetHook([this, refuseFrom](const fake_camera_commands::Command &c) {
        Record(Command(c.sent, c.length));
        return refuseFrom < 0 || int(fake_camera_commands::Commands().size()) <= refuseFrom;
    });

    ::testing::internal::CaptureStdout();
    int result = CalibrateTaps(s.mode);
    std::string console = ::testing::internal::GetCapturedStdout();
    FlushWrites();

    EXPECT_EQ(result, s.result);
    EXPECT_EQ(console, s.console);
    ASSERT_EQ(trace.size(), s.trace.size());
    for (size_t i = 0; i < trace.size(); ++i)
        ASSERT_EQ(trace[i], s.trace[i]) << "event " << i;
    EXPECT_EQ(fake_tap_measurements::Remaining(), 0);
    EXPECT_EQ(fake_tap_measurements::OverReads(), 0);

    // One status variable for every write.
    auto writes = fake_canopen::Writes();
    ASSERT_FALSE(writes.empty());
    for (const auto &w : writes)
        EXPECT_EQ(w.status, writes[0].status);
    EXPECT_NE(writes[0].status, nullptr);

    // Whatever happens, no command carries a code beyond three hex digits.
    const std::regex wellFormed(R"(:(VRA|MGA|MGB)=[0-9A-F]{3}\r|:WRPG[1-4]\r)");
    for (const auto &c : fake_camera_commands::Commands())
        EXPECT_TRUE(std::regex_match(c.sent, wellFormed)) << c.sent;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TapBalance, ::testing::ValuesIn(Scenarios()),
                         [](const auto &info) { return info.param.name; });

// The lines that the helpers above format, written out once in full.
TEST(TapBalanceConsole, TheLinesAsTheOperatorSeesThem)
{
    fake_canopen::Reset();
    fake_pause::Reset();
    fake_camera_commands::Reset();
    fake_message_box::Reset();
    fake_tap_measurements::Reset();
    balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    fake_tap_measurements::ScriptWindow({2.5, 3.25, 10.0, 237.5, 239.875});
    fake_tap_measurements::ScriptColumn({239.5});
    fake_tap_measurements::ScriptColumns({{230.0, 232.0}, {231.2, 232.0}, {232.3, 232.0}});

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CalibrateTaps(2), 1);
    std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(console,
              "Average = 2.5000\n"
              "Average = 3.2500\n"
              "Setting Vref A to 1\n"
              "Average = 10.0000\n"
              "Average = 237.5000\n"
              "Coarse set complete. Setting fine.\n"
              "Average = 239.8750\n"
              "Setting gains at average intensity of 239.875000\n"
              "Stabilizing CCD. Done.\n"
              "Iteration 0: A tap avg intensity =    230.000 B tap avg intensity =    232.000\n"
              "Iteration 1: A tap avg intensity =    231.200 B tap avg intensity =    232.000\n"
              "Iteration 2: A tap avg intensity =    232.300 B tap avg intensity =    232.000\n");
    std::vector<std::string> sent;
    for (const auto &c : fake_camera_commands::Commands())
        sent.push_back(c.sent + "/" + std::to_string(c.length));
    EXPECT_THAT(sent, ::testing::ElementsAre(":VRA=000\r/9", ":VRA=001\r/9", ":MGA=043\r/9",
                                             ":MGA=044\r/9", ":WRPG3\r/7"));
    auto writes = fake_canopen::Writes();
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(fake_canopen::AsFloat(writes[2]), 198.0f);
    EXPECT_EQ(writes[2].size, 4u);
    EXPECT_EQ(fake_canopen::AsUnsigned(writes[6]), 32768u);
    EXPECT_EQ(fake_canopen::AsUnsigned(writes[7]), 32768u); // the descent starts there
}

// Runs a short calibration of mode 0 whose commands the camera answers as
// `acknowledges` says; returns the result and fills the console and the
// commands sent.
int CalibrateWithAnswers(std::function<bool(const std::string &)> acknowledges,
                         std::string *console, std::vector<std::string> *sent)
{
    fake_canopen::Reset();
    fake_pause::Reset();
    fake_camera_commands::Reset();
    fake_message_box::Reset();
    fake_tap_measurements::Reset();
    balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    fake_camera_commands::SetHook(
        [acknowledges](const fake_camera_commands::Command &c) { return acknowledges(c.sent); });
    fake_tap_measurements::ScriptWindow({5.0, 237.0});
    fake_tap_measurements::ScriptColumn({237.0});
    fake_tap_measurements::ScriptColumns({{232.0, 230.0}, {232.0, 232.0}});

    ::testing::internal::CaptureStdout();
    int result = CalibrateTaps(0);
    *console = ::testing::internal::GetCapturedStdout();
    for (const auto &c : fake_camera_commands::Commands())
        sent->push_back(c.sent);
    fake_camera_commands::Reset();
    return result;
}

// A refused or unanswered reference-voltage or gain command ends the pass
// at once: nothing after it is sent, and no page.
TEST(TapBalanceCommands, RefusedCommandsEndThePassAtOnce)
{
    std::string console;
    std::vector<std::string> sent;
    EXPECT_EQ(CalibrateWithAnswers([](const std::string &c) { return c.rfind(":WRPG", 0) == 0; },
                                   &console, &sent),
              0);
    EXPECT_THAT(sent, ::testing::ElementsAre(":VRA=000\r"));
    EXPECT_THAT(fake_message_box::Texts(),
                ::testing::ElementsAre("Calibration failed: camera not answering"));
    EXPECT_EQ(console, "Camera did not acknowledge :VRA=000\n");
}

// A page command without its 'o' may have stored nothing: the pass fails
// instead of reporting a calibration that the camera may not hold.
TEST(TapBalanceCommands, UnacknowledgedPageFailsThePass)
{
    std::string console;
    std::vector<std::string> sent;
    EXPECT_EQ(CalibrateWithAnswers([](const std::string &c) { return c.rfind(":WRPG", 0) != 0; },
                                   &console, &sent),
              0);
    EXPECT_THAT(sent, ::testing::ElementsAre(":VRA=000\r", ":MGB=043\r", ":WRPG1\r"));
    EXPECT_THAT(fake_message_box::Texts(),
                ::testing::ElementsAre("Calibration failed: page write not acknowledged"));
    ASSERT_GE(console.size(), 34u);
    EXPECT_EQ(console.substr(console.size() - 34), "Camera did not acknowledge :WRPG1\n");
}

} // namespace
