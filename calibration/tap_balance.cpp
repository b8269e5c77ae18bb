#include "calibration/tap_balance.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/message_box.h"
#include "calibration/tap_sampling.h"
#include "camera/camera_protocol.h"
#include "camera/pause.h"
#include "instrument/instrument_link.h"

int balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;

namespace {

enum BalanceState { RaiseGainA, RaiseGainB };

constexpr int COMMAND_TEXT_SIZE = 100;
constexpr int GAIN_COMMAND_LENGTH = 9; // ":MGA=042\r", ":VRA=000\r"
constexpr int PAGE_COMMAND_LENGTH = 7; // ":WRPG1\r"

constexpr int VREF_CODES = 20;
constexpr double DARK_THRESHOLD = 3.0;
constexpr int32_t FIRST_SEARCH_STEP = 0x10000;
constexpr double WINDOW_LOW = 235.0;
constexpr double WINDOW_HIGH = 240.0;
constexpr int SETTLING_MEASUREMENTS = 10;
constexpr double SETTLED_CHANGE = 0.5;
constexpr int PRESET_GAIN = 66;

constexpr double CLIPPED_TAP = 250.0;
// One gain step (about 0.5 %) under the top of the range: a tap read here at
// iteration 0 may be raised past 250.0 before the taps meet.
constexpr double LOWERING_START = 248.0;
// The balance that a page may store: the taps within 1 % of their mean.
constexpr double BALANCED_PERCENT = 1.0;

constexpr uint64_t FRAMES_STOPPED_MS = 1000;
// The first frame to complete after a change may have been under way when
// the change came; the second was begun after it.
constexpr uint32_t FRESH_FRAMES = 2;
constexpr uint32_t FRESH_FRAME_POLL_MS = 5;

constexpr uint32_t VREF_PAUSE_MS = 100;
constexpr uint32_t LIGHT_PAUSE_MS = 15;
constexpr uint32_t GAIN_PAUSE_MS = 500;

constexpr const char *LIGHT_NOT_ANSWERING = "Calibration failed: light source not answering";
constexpr const char *CAMERA_NOT_ANSWERING = "Calibration failed: camera not answering";

// The working values of one call, set afresh by CalibrateTaps.
char commandText[COMMAND_TEXT_SIZE];
uint32_t status = 0;      // passed to every write; nothing looks at it
double lastAverage = 0.0; // the latest tap A reading of the light search
uint16_t levelSent = 0;   // the coarse search's last level
int32_t fineStep = 1;     // the descent's step, also the lowering's
uint16_t lightLeft = 0;   // the level the descent leaves

// ---- Failures: a line (printed by the caller) and a message box ----

bool Fails(const char *box)
{
    ShowMessageBox(box);
    return false;
}

bool NotBalanced()
{
    return Fails("Calibration failed: taps not balanced");
}

void FormatCode(const char *format, int code)
{
    std::snprintf(commandText, COMMAND_TEXT_SIZE, format, static_cast<unsigned>(code));
}

void PrintIteration(int iteration, const TapIntensities &taps)
{
    std::printf("Iteration %d: A tap avg intensity = %10.3f B tap avg intensity = %10.3f\n",
                iteration, taps.tapA, taps.tapB);
}

// ---- Changes and the measurements after them ----
//
// Every write and command of the procedure but the page command goes through
// Taken, and every measurement through Measured: whether a change was
// acknowledged, whether a frame is fresh and whether frames still come is
// decided here and nowhere else.

enum ChangeKind { LightSwitch, LightLevel, SecondNodeFloat, SecondNodeWord, CameraCommand };

// One write to the instrument (value), or the camera command in commandText.
struct Change {
    ChangeKind kind;
    uint32_t value;
};

constexpr float SECOND_NODE_FLOAT = 198.0f;
constexpr uint16_t SECOND_NODE_WORD = 526;

// Makes the change: false, once its line and box are out, when the link or
// the camera did not take it; nothing more is then sent. A change taken
// starts the frame watch afresh, after its exchange.
bool Taken(const Change &change)
{
    bool taken = false;
    switch (change.kind) {
    case LightSwitch:
        taken = WriteLightSwitch(static_cast<uint8_t>(change.value), &status) == 1;
        if (!taken)
            std::printf("Light source did not switch %s\n", change.value != 0 ? "on" : "off");
        break;
    case LightLevel:
        taken = WriteLightLevel(static_cast<uint16_t>(change.value), &status) == 1;
        if (!taken)
            std::printf("Light source did not take level %u\n", change.value);
        break;
    case SecondNodeFloat:
        taken = WriteSecondNodeFloat(SECOND_NODE_FLOAT, &status) == 1;
        if (!taken)
            std::printf("Instrument node 127 did not take setting 198.0\n");
        break;
    case SecondNodeWord:
        taken = WriteSecondNodeWord(SECOND_NODE_WORD, &status) == 1;
        if (!taken)
            std::printf("Instrument node 127 did not take setting 526\n");
        break;
    case CameraCommand:
        taken = SendCameraCommand(commandText, GAIN_COMMAND_LENGTH) == 1;
        if (!taken) {
            // The carriage return that ends the command is not printed.
            std::printf("Camera did not acknowledge %.*s\n", GAIN_COMMAND_LENGTH - 1, commandText);
            return Fails(CAMERA_NOT_ANSWERING);
        }
        break;
    }
    if (!taken)
        return Fails(LIGHT_NOT_ANSWERING);
    StartFrameWatch(ClockMilliseconds());
    return true;
}

// True when no frame has completed for a second, as of nowMs; the failure is
// then out. midLine: the settling line is still open, and is ended first so
// that the failure stands on a line of its own.
bool FramesStopped(uint64_t nowMs, bool midLine)
{
    if (nowMs - LatestFrameMilliseconds() < FRAMES_STOPPED_MS)
        return false;
    if (midLine)
        std::printf("\n");
    std::printf("No new frame from the camera for 1 s\n");
    ShowMessageBox("Calibration failed: no frames from the camera");
    return true;
}

// Waits, after the prescribed pause, until two frames have completed since
// the change: false when none came for a second.
bool FramesFresh()
{
    for (;;) {
        const uint64_t now = ClockMilliseconds();
        WatchFrames(now);
        if (FramesSinceStart() >= FRESH_FRAMES)
            return true;
        if (FramesStopped(now, false))
            return false;
        PauseMilliseconds(FRESH_FRAME_POLL_MS);
    }
}

enum Measurement { TapAWindow, TapAColumn, TapColumns };

// Takes the measurement (tap A in taps.tapA for the first two): false when no
// frame completed during its last second.
bool Measured(Measurement measurement, TapIntensities *taps, bool midLine = false)
{
    switch (measurement) {
    case TapAWindow:
        taps->tapA = MeasureATapWindow();
        break;
    case TapAColumn:
        taps->tapA = MeasureATapColumn();
        break;
    case TapColumns:
        *taps = MeasureTapColumns();
        break;
    }
    const uint64_t now = ClockMilliseconds();
    WatchFrames(now);
    return !FramesStopped(now, midLine);
}

// The change, its pause, a fresh frame and the measurement after it.
bool ChangeAndMeasure(const Change &change, uint32_t pauseMs, Measurement measurement,
                      TapIntensities *taps)
{
    if (!Taken(change))
        return false;
    PauseMilliseconds(pauseMs);
    return FramesFresh() && Measured(measurement, taps);
}

// A light probe of the search or the descent: tap A's window at the level.
bool ProbeLight(uint16_t level)
{
    TapIntensities taps{};
    if (!ChangeAndMeasure({LightLevel, level}, LIGHT_PAUSE_MS, TapAWindow, &taps))
        return false;
    lastAverage = taps.tapA;
    std::printf("Average = %.4f\n", lastAverage);
    return true;
}

// ---- The steps ----

// Light off at level 0, and the second node's two settings.
bool PresetInstrument()
{
    return Taken({LightSwitch, 0}) && Taken({LightLevel, 0}) && Taken({SecondNodeFloat, 0}) &&
           Taken({SecondNodeWord, 0});
}

// An image too small for the sampling's regions would read 0.0 everywhere
// and fail the sweep for the wrong cause.
bool ImageHoldsTheTapRegions()
{
    if (TapRegionsFit())
        return true;
    std::printf("Image of %d x %d is too small for the tap regions\n", imageWidth, imageHeight);
    return Fails("Calibration failed: image too small");
}

// Raises tap A's reference voltage until its dark level shows.
bool FindDarkLevel()
{
    for (int vrefA = 0; vrefA < VREF_CODES; ++vrefA) {
        FormatCode(":VRA=%03X\r", vrefA);
        TapIntensities taps{};
        if (!ChangeAndMeasure({CameraCommand, 0}, VREF_PAUSE_MS, TapAWindow, &taps))
            return false;
        lastAverage = taps.tapA;
        std::printf("Average = %.4f\n", lastAverage);
        if (lastAverage > DARK_THRESHOLD) {
            std::printf("Setting Vref A to %d\n", vrefA);
            return true;
        }
    }
    return Fails("Calibration failed: excess Vref");
}

// Bisection over the light level for tap A in 235.0 to 240.0. lightLevel may
// go negative when the first probes read too bright; the light receives its
// low 16 bits.
bool SearchLight()
{
    if (!Taken({LightSwitch, 1}))
        return false;
    int32_t lightLevel = 0;
    int32_t searchStep = FIRST_SEARCH_STEP;
    do {
        levelSent = static_cast<uint16_t>(static_cast<uint32_t>(lightLevel) & 0xFFFFu);
        if (!ProbeLight(levelSent))
            return false;
        if (lastAverage < WINDOW_LOW) {
            lightLevel += searchStep / 2;
        } else if (lastAverage <= WINDOW_HIGH) {
            std::printf("Coarse set complete. Setting fine.\n");
            break;
        } else {
            lightLevel -= searchStep / 2;
        }
        searchStep /= 2;
    } while (searchStep > 0);
    return true;
}

// Lowers the light in steps of 1 % until tap A reads below 240.0.
bool DescendLight()
{
    int32_t fineLevel = levelSent;
    fineStep = fineLevel / 100;
    if (fineStep == 0)
        fineStep = 1;
    lightLeft = levelSent;
    while (fineLevel > 0) {
        lightLeft = static_cast<uint16_t>(fineLevel);
        if (!ProbeLight(lightLeft))
            return false;
        if (lastAverage < WINDOW_HIGH) {
            std::printf("Setting gains at average intensity of %f\n", lastAverage);
            break;
        }
        fineLevel -= fineStep;
    }
    return true;
}

// Waits until two successive readings agree within 0.5, at most 10 times.
bool Settle()
{
    std::printf("Stabilizing CCD.");
    for (int i = 0; i < SETTLING_MEASUREMENTS; ++i) {
        TapIntensities taps{};
        if (!Measured(TapAColumn, &taps, true))
            return false;
        if (std::fabs(taps.tapA - lastAverage) < SETTLED_CHANGE)
            break;
        lastAverage = taps.tapA;
        std::printf(".");
    }
    std::printf(" Done.\n");
    return true;
}

// A tap near the top of its range at iteration 0 may be raised past it, and
// a balance reached there only balances two clipped readings. The light goes
// down in the descent's steps until both taps are below the window's top,
// and that reading is the balancing's first.
bool LowerNearTheTop(TapIntensities *taps)
{
    if (taps->tapA < LOWERING_START && taps->tapB < LOWERING_START)
        return true;
    int32_t level = lightLeft;
    do {
        level -= fineStep;
        if (level <= 0) {
            std::printf("Gain balancing stopped: light at 0 with a tap at the top of its range\n");
            return NotBalanced();
        }
        if (!ChangeAndMeasure({LightLevel, static_cast<uint32_t>(level)}, LIGHT_PAUSE_MS,
                              TapColumns, taps))
            return false;
    } while (!(taps->tapA < WINDOW_HIGH && taps->tapB < WINDOW_HIGH));
    std::printf("Tap at the top of its range: light lowered to %d\n", level);
    return true;
}

// Raises the darker tap's gain until the taps meet, from the reading at
// iteration 0. *kept: the reading at the code that the camera keeps.
bool BalanceGains(TapIntensities *kept)
{
    TapIntensities taps = *kept;
    int iteration = 0;
    PrintIteration(iteration++, taps);
    const BalanceState balanceState = taps.tapB > taps.tapA ? RaiseGainA : RaiseGainB;
    const char *raisedFormat = balanceState == RaiseGainA ? ":MGA=%03X\r" : ":MGB=%03X\r";
    int raisedGain = PRESET_GAIN + 1;
    FormatCode(raisedFormat, raisedGain);
    TapIntensities previous = taps;

    for (;;) {
        if (!ChangeAndMeasure({CameraCommand, 0}, GAIN_PAUSE_MS, TapColumns, &taps))
            return false;
        PrintIteration(iteration, taps);
        const int measured = iteration++;

        if (std::fabs(taps.tapA - taps.tapB) > std::fabs(previous.tapA - previous.tapB)) {
            // The last step made things worse: go back one code.
            FormatCode(raisedFormat, --raisedGain);
            *kept = previous;
            return Taken({CameraCommand, 0});
        }
        const bool raisedStillDarker =
            balanceState == RaiseGainA ? taps.tapA < taps.tapB : taps.tapB < taps.tapA;
        if (!raisedStillDarker) {
            *kept = taps; // met or crossed without growing: keep this code
            return true;
        }
        if (raisedGain >= HIGHEST_GAIN_CODE) {
            std::printf("Gain balancing stopped: tap %c gain at its highest code %03X\n",
                        balanceState == RaiseGainA ? 'A' : 'B', raisedGain);
            return NotBalanced();
        }
        if (measured >= balanceIterationLimit) {
            std::printf("Gain balancing stopped after %d iterations: taps not balanced\n",
                        measured);
            return NotBalanced();
        }
        FormatCode(raisedFormat, ++raisedGain);
        previous = taps;
    }
}

// The page stores the balance of the kept code, so that balance must have
// been measured: within 1 % and below the top of the range.
bool KeptBalanceMeasured(const TapIntensities &kept)
{
    const double mean = (kept.tapA + kept.tapB) / 2.0;
    if (std::fabs(kept.tapA - kept.tapB) * 100.0 <= BALANCED_PERCENT * mean &&
        kept.tapA < CLIPPED_TAP && kept.tapB < CLIPPED_TAP)
        return true;
    std::printf("Taps not balanced at the kept code: A %.3f B %.3f\n", kept.tapA, kept.tapB);
    return NotBalanced();
}

// The camera stores this mode's settings. Only the page command's answer
// tells whether the camera stored the calibration.
bool WritePage(int calibrationMode)
{
    std::snprintf(commandText, COMMAND_TEXT_SIZE, ":WRPG%d\r", calibrationMode + 1);
    if (SendCameraCommand(commandText, PAGE_COMMAND_LENGTH) == 1)
        return true;
    std::printf("Camera did not acknowledge :WRPG%d\n", calibrationMode + 1);
    return Fails("Calibration failed: page write not acknowledged");
}

} // namespace

int CalibrateTaps(int calibrationMode)
{
    status = 0;
    lastAverage = 0.0;
    levelSent = 0;
    fineStep = 1;
    lightLeft = 0;
    StartFrameWatch(ClockMilliseconds());

    TapIntensities taps{};
    const bool stored =
        PresetInstrument() && ImageHoldsTheTapRegions() && FindDarkLevel() && SearchLight() &&
        DescendLight() && Settle() && Measured(TapColumns, &taps) && LowerNearTheTop(&taps) &&
        BalanceGains(&taps) && KeptBalanceMeasured(taps) && WritePage(calibrationMode);
    return stored ? 1 : 0;
}
