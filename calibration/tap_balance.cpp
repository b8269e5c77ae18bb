#include "calibration/tap_balance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/message_box.h"
#include "calibration/tap_sampling.h"
#include "camera/camera_protocol.h"
#include "timing/pause.h"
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

// The working range of a reading that a page may store: a few counts either
// side of the window, which the lowering and the balancing stay close to.
// At 250.0 and above a tap is at the top of its range.
constexpr double RANGE_LOW = 225.0;
constexpr double RANGE_HIGH = 250.0;
// One gain step (about 0.5 %) under the top of the range: a tap read here at
// iteration 0 may be raised past 250.0 before the taps meet.
constexpr double LOWERING_START = 248.0;
// The balance that a page may store: the taps within 1 % of their mean.
constexpr double BALANCED_PERCENT = 1.0;
// Samples clipped at full scale pull a tap's mean down, the more the noisier
// the camera, so a reading with more than this share of a tap's samples
// there says less than it shows: it is no measurement of the balance.
constexpr double CLIPPED_PERCENT = 0.5;

// The first frame to complete after a change may have been under way when
// the change came; the second was begun after it.
constexpr uint32_t FRESH_FRAMES = 2;
constexpr uint32_t FRESH_FRAME_POLL_MS = 5;
constexpr uint32_t WATCH_SLICE_MS = 10;

constexpr uint32_t VREF_PAUSE_MS = 100;
constexpr uint32_t LIGHT_PAUSE_MS = 15;
constexpr uint32_t GAIN_PAUSE_MS = 500;

constexpr const char *LIGHT_NOT_ANSWERING = "Calibration failed: light source not answering";
constexpr const char *CAMERA_NOT_ANSWERING = "Calibration failed: camera not answering";

// Passed to every write of a call, set afresh by CalibrateTaps; nothing
// looks at it.
uint32_t status = 0;

// What the light search leaves for the steps after it.
struct LightFound {
    uint16_t level = 0;   // the level the light was left at
    int32_t step = 1;     // the descent's step, also the lowering's
    double average = 0.0; // the latest tap A reading, which settling starts from
};

// ---- Failures ----
//
// A function whose name ends in OrFail reports its own failure: the line
// that names it, then the message box. It returns false, and the pass ends
// with nothing more sent. ShowFailure and FailNotBalanced raise the box
// once the caller has printed the line.

bool ShowFailure(const char *box)
{
    ShowMessageBox(box);
    return false;
}

bool FailNotBalanced()
{
    return ShowFailure("Calibration failed: taps not balanced");
}

void PrintIteration(int iteration, const TapIntensities &taps)
{
    std::printf("Iteration %d: A tap avg intensity = %10.3f B tap avg intensity = %10.3f\n",
                iteration, taps.tapA, taps.tapB);
}

bool Clipped(const TapIntensities &taps)
{
    return taps.fullScaleA > CLIPPED_PERCENT || taps.fullScaleB > CLIPPED_PERCENT;
}

// ---- Changes and the measurements after them ----
//
// Every write and command of the procedure but the page command goes through
// ChangeOrFail, and every measurement through MeasureOrFail: whether a change
// was acknowledged, whether a frame is fresh and whether frames still come is
// decided here and nowhere else.

enum ChangeKind { LightSwitch, LightLevel, SecondNodeFloat, SecondNodeWord, CameraCommand };

// One write to the instrument (value), or one camera command: format, a
// three-digit code command such as ":MGA=%03X\r", with value as its code.
struct Change {
    ChangeKind kind;
    uint32_t value;
    const char *format = nullptr;
};

constexpr float SECOND_NODE_FLOAT = 198.0f;
constexpr uint16_t SECOND_NODE_WORD = 526;

// Makes the change: false, once its line and box are out, when the link or
// the camera did not take it. A change taken starts the frame watch afresh,
// after its exchange.
bool ChangeOrFail(const Change &change)
{
    bool taken = false;
    char command[COMMAND_TEXT_SIZE];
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
        std::snprintf(command, COMMAND_TEXT_SIZE, change.format, change.value);
        taken = SendCameraCommand(command, GAIN_COMMAND_LENGTH) == 1;
        if (!taken) {
            // The carriage return that ends the command is not printed.
            std::printf("Camera did not acknowledge %.*s\n", GAIN_COMMAND_LENGTH - 1, command);
            return ShowFailure(CAMERA_NOT_ANSWERING);
        }
        break;
    }
    if (!taken)
        return ShowFailure(LIGHT_NOT_ANSWERING);
    StartFrameWatch(ClockMilliseconds());
    return true;
}

// Pauses, looking at the frame counts at least every 10 ms as the
// measurements do, so that a frame that completes during the pause is dated
// when it completed and not at the pause's end.
void PauseWatchingFrames(uint32_t milliseconds)
{
    while (milliseconds > 0) {
        const uint32_t slice = std::min(milliseconds, WATCH_SLICE_MS);
        PauseMilliseconds(slice);
        WatchFrames(ClockMilliseconds());
        milliseconds -= slice;
    }
}

// False, once the failure is out, when frames have stopped as of nowMs: none
// for a second and the jitter allowance. midLine: the settling line is still open, and is ended first
// so that the failure stands on a line of its own.
bool FramesComeOrFail(uint64_t nowMs, bool midLine)
{
    if (FramesStillCome(nowMs))
        return true;
    if (midLine)
        std::printf("\n");
    std::printf("No new frame from the camera for 1 s\n");
    return ShowFailure("Calibration failed: no frames from the camera");
}

// Waits, after the prescribed pause, until two frames have completed since
// the change: false when none came for a second.
bool AwaitFreshFramesOrFail()
{
    for (;;) {
        const uint64_t now = ClockMilliseconds();
        WatchFrames(now);
        if (FramesSinceStart() >= FRESH_FRAMES)
            return true;
        if (!FramesComeOrFail(now, false))
            return false;
        PauseMilliseconds(FRESH_FRAME_POLL_MS);
    }
}

enum Measurement { TapAWindow, TapAColumn, TapColumns };

// Takes the measurement (tap A in taps.tapA for the first two): false when no
// frame completed during its last second.
bool MeasureOrFail(Measurement measurement, TapIntensities *taps, bool midLine = false)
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
    return FramesComeOrFail(now, midLine);
}

// The change, its pause, a fresh frame and the measurement after it.
bool ChangeAndMeasureOrFail(const Change &change, uint32_t pauseMs, Measurement measurement,
                            TapIntensities *taps)
{
    if (!ChangeOrFail(change))
        return false;
    PauseWatchingFrames(pauseMs);
    return AwaitFreshFramesOrFail() && MeasureOrFail(measurement, taps);
}

// A light probe of the search or the descent: tap A's window at the level,
// printed and returned in *average.
bool ProbeLightOrFail(uint16_t level, double *average)
{
    TapIntensities taps{};
    if (!ChangeAndMeasureOrFail({LightLevel, level}, LIGHT_PAUSE_MS, TapAWindow, &taps))
        return false;
    *average = taps.tapA;
    std::printf("Average = %.4f\n", *average);
    return true;
}

// ---- The steps ----

// Light off at level 0, and the second node's two settings.
bool PresetInstrumentOrFail()
{
    return ChangeOrFail({LightSwitch, 0}) && ChangeOrFail({LightLevel, 0}) &&
           ChangeOrFail({SecondNodeFloat, 0}) && ChangeOrFail({SecondNodeWord, 0});
}

// An image too small for the sampling's regions would read 0.0 everywhere
// and fail the sweep for the wrong cause.
bool ImageHoldsTheTapRegionsOrFail()
{
    if (TapRegionsFit())
        return true;
    std::printf("Image of %d x %d is too small for the tap regions\n", imageWidth, imageHeight);
    return ShowFailure("Calibration failed: image too small");
}

// Raises tap A's reference voltage until its dark level shows.
bool FindDarkLevelOrFail()
{
    for (int vrefA = 0; vrefA < VREF_CODES; ++vrefA) {
        TapIntensities taps{};
        if (!ChangeAndMeasureOrFail({CameraCommand, static_cast<uint32_t>(vrefA), ":VRA=%03X\r"},
                                    VREF_PAUSE_MS, TapAWindow, &taps))
            return false;
        std::printf("Average = %.4f\n", taps.tapA);
        if (taps.tapA > DARK_THRESHOLD) {
            std::printf("Setting Vref A to %d\n", vrefA);
            return true;
        }
    }
    return ShowFailure("Calibration failed: excess Vref");
}

// Bisection over the light level for tap A in 235.0 to 240.0. lightLevel may
// go negative when the first probes read too bright; the light receives its
// low 16 bits. *found: the last level probed and its reading.
bool SearchLightOrFail(LightFound *found)
{
    if (!ChangeOrFail({LightSwitch, 1}))
        return false;
    int32_t lightLevel = 0;
    int32_t searchStep = FIRST_SEARCH_STEP;
    do {
        found->level = static_cast<uint16_t>(static_cast<uint32_t>(lightLevel) & 0xFFFFu);
        if (!ProbeLightOrFail(found->level, &found->average))
            return false;
        if (found->average < WINDOW_LOW) {
            lightLevel += searchStep / 2;
        } else if (found->average <= WINDOW_HIGH) {
            std::printf("Coarse set complete. Setting fine.\n");
            break;
        } else {
            lightLevel -= searchStep / 2;
        }
        searchStep /= 2;
    } while (searchStep > 0);
    return true;
}

// Lowers the light from the search's level in steps of 1 % of it until tap
// A reads below 240.0. *found: the level left, the step and the latest
// reading.
bool DescendLightOrFail(LightFound *found)
{
    int32_t fineLevel = found->level;
    found->step = fineLevel / 100;
    if (found->step == 0)
        found->step = 1;
    while (fineLevel > 0) {
        found->level = static_cast<uint16_t>(fineLevel);
        if (!ProbeLightOrFail(found->level, &found->average))
            return false;
        if (found->average < WINDOW_HIGH) {
            std::printf("Setting gains at average intensity of %f\n", found->average);
            break;
        }
        fineLevel -= found->step;
    }
    return true;
}

// Waits until two successive readings agree within 0.5, at most 10 times,
// starting from the light search's latest reading.
bool SettleOrFail(double lastAverage)
{
    std::printf("Stabilizing CCD.");
    for (int i = 0; i < SETTLING_MEASUREMENTS; ++i) {
        TapIntensities taps{};
        if (!MeasureOrFail(TapAColumn, &taps, true))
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
// a balance reached there, or on a clipped tap, only balances two readings
// that fall short of their light. The light goes down in the descent's steps
// until both taps are below the window's top and neither is clipped, and
// that reading is the balancing's first. A camera that still clips with both
// taps below the working range is too noisy to be balanced near the top.
bool LowerNearTheTopOrFail(const LightFound &light, TapIntensities *taps)
{
    if (taps->tapA < LOWERING_START && taps->tapB < LOWERING_START && !Clipped(*taps))
        return true;
    int32_t level = light.level;
    for (;;) {
        level -= light.step;
        if (level <= 0) {
            std::printf("Gain balancing stopped: light at 0 with a tap at the top of its range\n");
            return FailNotBalanced();
        }
        if (!ChangeAndMeasureOrFail({LightLevel, static_cast<uint32_t>(level)}, LIGHT_PAUSE_MS,
                                    TapColumns, taps))
            return false;
        if (taps->tapA < WINDOW_HIGH && taps->tapB < WINDOW_HIGH && !Clipped(*taps))
            break;
        if (taps->tapA < RANGE_LOW && taps->tapB < RANGE_LOW) {
            std::printf(
                "Gain balancing stopped: taps below %.1f still clipped (A %.1f %% B %.1f %% "
                "at full scale): camera too noisy\n",
                RANGE_LOW, taps->fullScaleA, taps->fullScaleB);
            return FailNotBalanced();
        }
    }
    std::printf("Tap at the top of its range: light lowered to %d\n", level);
    return true;
}

// Raises the darker tap's gain until the taps meet, from the reading at
// iteration 0. *kept: the reading at the code that the camera keeps.
bool BalanceGainsOrFail(TapIntensities *kept)
{
    TapIntensities taps = *kept;
    int iteration = 0;
    PrintIteration(iteration++, taps);
    const BalanceState balanceState = taps.tapB > taps.tapA ? RaiseGainA : RaiseGainB;
    const char *raisedFormat = balanceState == RaiseGainA ? ":MGA=%03X\r" : ":MGB=%03X\r";
    uint32_t raisedGain = PRESET_GAIN + 1;
    TapIntensities previous = taps;

    for (;;) {
        if (!ChangeAndMeasureOrFail({CameraCommand, raisedGain, raisedFormat}, GAIN_PAUSE_MS,
                                    TapColumns, &taps))
            return false;
        PrintIteration(iteration, taps);
        const int measured = iteration++;

        if (std::fabs(taps.tapA - taps.tapB) > std::fabs(previous.tapA - previous.tapB)) {
            // The last step made things worse: go back one code.
            *kept = previous;
            return ChangeOrFail({CameraCommand, --raisedGain, raisedFormat});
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
            return FailNotBalanced();
        }
        if (measured >= balanceIterationLimit) {
            std::printf("Gain balancing stopped after %d iterations: taps not balanced\n",
                        measured);
            return FailNotBalanced();
        }
        ++raisedGain;
        previous = taps;
    }
}

// The page stores the balance of the kept code, so that balance must have
// been measured: no tap clipped, both in the working range (two equal
// readings balance wherever they lie) and within 1 %.
bool KeptBalanceMeasuredOrFail(const TapIntensities &kept)
{
    if (Clipped(kept)) {
        std::printf("Taps clipped at the kept code: A %.1f %% B %.1f %% of samples at full scale\n",
                    kept.fullScaleA, kept.fullScaleB);
        return FailNotBalanced();
    }
    const auto inRange = [](double tap) { return tap >= RANGE_LOW && tap < RANGE_HIGH; };
    if (!inRange(kept.tapA) || !inRange(kept.tapB)) {
        std::printf("Taps outside the working range at the kept code: A %.3f B %.3f, range %.1f to "
                    "%.1f\n",
                    kept.tapA, kept.tapB, RANGE_LOW, RANGE_HIGH);
        return FailNotBalanced();
    }
    const double mean = (kept.tapA + kept.tapB) / 2.0;
    if (std::fabs(kept.tapA - kept.tapB) * 100.0 <= BALANCED_PERCENT * mean)
        return true;
    std::printf("Taps not balanced at the kept code: A %.3f B %.3f\n", kept.tapA, kept.tapB);
    return FailNotBalanced();
}

// The camera stores this mode's settings. Only the page command's answer
// tells whether the camera stored the calibration.
bool WritePageOrFail(int calibrationMode)
{
    char command[COMMAND_TEXT_SIZE];
    std::snprintf(command, COMMAND_TEXT_SIZE, ":WRPG%d\r", calibrationMode + 1);
    if (SendCameraCommand(command, PAGE_COMMAND_LENGTH) == 1)
        return true;
    // Two answers to the page command may be a stray 'o' in front of a
    // refusal: the page may not be stored, and the line says why.
    if (CameraAnsweredMoreThanOnce())
        std::printf("Camera answered :WRPG%d more than once\n", calibrationMode + 1);
    else
        std::printf("Camera did not acknowledge :WRPG%d\n", calibrationMode + 1);
    return ShowFailure("Calibration failed: page write not acknowledged");
}

} // namespace

int CalibrateTaps(int calibrationMode)
{
    status = 0;
    StartFrameWatch(ClockMilliseconds());

    LightFound light;
    TapIntensities taps;
    const bool stored = PresetInstrumentOrFail() && ImageHoldsTheTapRegionsOrFail() &&
                        FindDarkLevelOrFail() && SearchLightOrFail(&light) &&
                        DescendLightOrFail(&light) && SettleOrFail(light.average) &&
                        MeasureOrFail(TapColumns, &taps) && LowerNearTheTopOrFail(light, &taps) &&
                        BalanceGainsOrFail(&taps) && KeptBalanceMeasuredOrFail(taps) &&
                        WritePageOrFail(calibrationMode);
    return stored ? 1 : 0;
}
