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
#include "instrument/instrument_link.h"
#include "timing/pause.h"

int balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;

namespace {

enum BalanceState { RaiseGainA, RaiseGainB };

constexpr int COMMAND_TEXT_SIZE = 100;
constexpr int VREF_COMMAND_LENGTH = 9; // ":VRA=000\r"
constexpr int GAIN_COMMAND_LENGTH = 9; // ":MGA=042\r", ":MGB=042\r"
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
// A reading of the columns tells the taps' light only within its standard
// errors. A page stores a balance proven within 1 %: the taps' difference
// plus this many standard errors of it.
constexpr double KEPT_MARGIN_ERRORS = 2.0;
// A balancing step's reading tells whether the taps have met, and whether
// the step made things worse, when the difference that decides exceeds this
// many of its standard errors, or when those are within a third of a gain
// step (about 0.5 %), and once it has seen DECISION_FRAMES distinct frames:
// a slow camera's one or two frames scatter by more than they show.
constexpr double DECISION_ERRORS = 3.0;
constexpr double DECISION_RESOLUTION_PERCENT = 0.17;
constexpr int DECISION_FRAMES = 5;
// A reading that cannot yet decide reads on, a second of frames at a time,
// for at most about 10 s of frames in all; then the plain comparison of its
// means decides.
constexpr int READING_SECONDS_BOUND = 10;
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

// One write to the instrument of value, or one camera command: format, a
// three-digit code command such as ":MGA=%03X\r" with value as its code, sent
// with length.
struct Change {
    ChangeKind kind;
    double value;
    const char *format = nullptr;
    int length = 0;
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
    const auto code = static_cast<uint32_t>(change.value);
    switch (change.kind) {
    case LightSwitch:
        taken = WriteLightSwitch(static_cast<uint8_t>(code), &status) == 1;
        if (!taken)
            std::printf("Light source did not switch %s\n", code != 0 ? "on" : "off");
        break;
    case LightLevel:
        taken = WriteLightLevel(static_cast<uint16_t>(code), &status) == 1;
        if (!taken)
            std::printf("Light source did not take level %u\n", code);
        break;
    // The two settings of node 127 are fixed, and the guide and the report
    // know their lines by the whole text.
    case SecondNodeFloat:
        taken = WriteSecondNodeFloat(static_cast<float>(change.value), &status) == 1;
        if (!taken)
            std::printf("Instrument node 127 did not take setting 198.0\n");
        break;
    case SecondNodeWord:
        taken = WriteSecondNodeWord(static_cast<uint16_t>(code), &status) == 1;
        if (!taken)
            std::printf("Instrument node 127 did not take setting 526\n");
        break;
    case CameraCommand:
        std::snprintf(command, COMMAND_TEXT_SIZE, change.format, code);
        taken = SendCameraCommand(command, change.length) == 1;
        if (!taken) {
            // The carriage return that ends the command is not printed.
            std::printf("Camera did not acknowledge %.*s\n", change.length - 1, command);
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

// Whether the settling's line of dots is still open when a failure comes.
enum ConsoleLine { LineEnded, SettlingLineOpen };

// False, once the failure is out, when frames have stopped as of nowMs: none
// for a second and the jitter allowance. An open settling line is ended first, so that the failure
// stands on a line of its own.
bool FramesComeOrFail(uint64_t nowMs, ConsoleLine line)
{
    if (FramesStillCome(nowMs))
        return true;
    if (line == SettlingLineOpen)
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
        if (!FramesComeOrFail(now, LineEnded))
            return false;
        PauseMilliseconds(FRESH_FRAME_POLL_MS);
    }
}

enum Measurement { TapAWindow, TapAColumn, TapColumns, MoreTapColumns };

// Takes the measurement (tap A in taps.tapA for the first two; the next
// second of frames of the latest columns reading for MoreTapColumns): false
// when no frame completed during its last second.
bool MeasureOrFail(Measurement measurement, TapIntensities *taps, ConsoleLine line = LineEnded)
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
    case MoreTapColumns:
        *taps = MeasureMoreTapColumns();
        break;
    }
    const uint64_t now = ClockMilliseconds();
    WatchFrames(now);
    return FramesComeOrFail(now, line);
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
    if (!ChangeAndMeasureOrFail({LightLevel, static_cast<double>(level)}, LIGHT_PAUSE_MS,
                                TapAWindow, &taps))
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
           ChangeOrFail({SecondNodeFloat, SECOND_NODE_FLOAT}) &&
           ChangeOrFail({SecondNodeWord, SECOND_NODE_WORD});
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
        if (!ChangeAndMeasureOrFail(
                {CameraCommand, static_cast<double>(vrefA), ":VRA=%03X\r", VREF_COMMAND_LENGTH},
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
        if (!MeasureOrFail(TapAColumn, &taps, SettlingLineOpen))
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
        if (!ChangeAndMeasureOrFail({LightLevel, static_cast<double>(level)}, LIGHT_PAUSE_MS,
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

// Reads on into the same columns reading, a second of frames at a time,
// while undecided holds of it, up to about 10 s of frames in all: false when
// frames stopped meanwhile. *stillUndecided: whether it held at the end.
template <typename Undecided>
bool ReadOnOrFail(TapIntensities *taps, Undecided undecided, bool *stillUndecided)
{
    *stillUndecided = undecided(*taps);
    for (int seconds = 1; seconds < READING_SECONDS_BOUND && *stillUndecided; ++seconds) {
        if (!MeasureOrFail(MoreTapColumns, taps))
            return false;
        *stillUndecided = undecided(*taps);
    }
    return true;
}

// The reading at the code that the camera keeps, and whether that code was
// sent again after the reading (an undone step), so that measuring it again
// needs the gain's pause and fresh frames first.
struct KeptReading {
    TapIntensities taps;
    bool undone = false;
    // The reading may stand for the kept code: it was taken there, or the
    // undo that went back to it was told beyond the noise. An undo decided
    // within the noise says the reading before it may have read the code
    // better than it is.
    bool serves = true;
};

// The raised tap's reading less the other's: below 0 while it is darker.
double RaisedLead(BalanceState state, const TapIntensities &taps)
{
    return state == RaiseGainA ? taps.tapA - taps.tapB : taps.tapB - taps.tapA;
}

// Whether the step's reading cannot yet tell what it decides: whether the
// raised tap is still darker (its difference from the other), and whether
// the step made things worse (the growth of that difference over the
// previous reading's). Either is told when it exceeds DECISION_ERRORS standard
// error, or when that is within a third of a gain step: a code that close
// to the balance, or to the previous one, is kept or passed within one code
// whichever way the comparison goes. A reading of fewer distinct frames
// than DECISION_FRAMES tells nothing yet: its scatter is itself unknown.
bool DecisionWithinTheNoise(const TapIntensities &taps, const TapIntensities &previous)
{
    if (taps.frames < DECISION_FRAMES)
        return true;
    const double resolution = DECISION_RESOLUTION_PERCENT / 100.0 * (taps.tapA + taps.tapB) / 2.0;
    const auto unresolved = [resolution](double difference, double error) {
        const double uncertainty = DECISION_ERRORS * error;
        return uncertainty > resolution && std::fabs(difference) <= uncertainty;
    };
    const double now = std::fabs(taps.tapA - taps.tapB);
    const double before = std::fabs(previous.tapA - previous.tapB);
    return unresolved(now, taps.errorDifference) ||
           (now > before &&
            unresolved(now - before, std::hypot(taps.errorDifference, previous.errorDifference)));
}

// Raises the darker tap's gain until the taps meet, from the reading at
// iteration 0. A step's reading that cannot yet tell its decisions reads on
// first; its line shows the whole reading, and the plain comparison of those
// means decides. *kept: the reading at the code that the
// camera keeps.
bool BalanceGainsOrFail(KeptReading *kept)
{
    TapIntensities taps = kept->taps;
    // Iteration 0 decides which tap is raised: a tap read darker within the
    // noise may be the brighter one, whose gain only moves it further away.
    bool withinTheNoise = false;
    if (!ReadOnOrFail(
            &taps, [](const TapIntensities &t) { return DecisionWithinTheNoise(t, t); },
            &withinTheNoise))
        return false;
    int iteration = 0;
    PrintIteration(iteration++, taps);
    const BalanceState balanceState = taps.tapB > taps.tapA ? RaiseGainA : RaiseGainB;
    const char *raisedFormat = balanceState == RaiseGainA ? ":MGA=%03X\r" : ":MGB=%03X\r";
    uint32_t raisedGain = PRESET_GAIN + 1;
    TapIntensities previous = taps;

    for (;;) {
        if (!ChangeAndMeasureOrFail(
                {CameraCommand, static_cast<double>(raisedGain), raisedFormat, GAIN_COMMAND_LENGTH},
                GAIN_PAUSE_MS, TapColumns, &taps))
            return false;
        if (!ReadOnOrFail(
                &taps,
                [&previous](const TapIntensities &t) {
                    return DecisionWithinTheNoise(t, previous);
                },
                &withinTheNoise))
            return false;
        PrintIteration(iteration, taps);
        const int measured = iteration++;

        if (std::fabs(taps.tapA - taps.tapB) > std::fabs(previous.tapA - previous.tapB)) {
            // The last step made things worse: go back one code.
            kept->taps = previous;
            kept->undone = true;
            kept->serves = !withinTheNoise;
            --raisedGain;
            return ChangeOrFail({CameraCommand, static_cast<double>(raisedGain), raisedFormat,
                                 GAIN_COMMAND_LENGTH});
        }
        if (RaisedLead(balanceState, taps) >= 0.0) {
            // Met or crossed without growing: keep this code.
            kept->taps = taps;
            kept->undone = false;
            kept->serves = true;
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

// The taps' difference, and two standard errors of it, in per cent of their
// mean.
struct Balance {
    double percent;
    double marginPercent;
};

Balance BalanceOf(const TapIntensities &taps)
{
    const double mean = (taps.tapA + taps.tapB) / 2.0;
    if (mean <= 0.0)
        return {0.0, 0.0};
    return {100.0 * (taps.tapB - taps.tapA) / mean,
            100.0 * KEPT_MARGIN_ERRORS * taps.errorDifference / mean};
}

// Within 1 % by the margin of the reading's uncertainty.
bool ProvenBalanced(const TapIntensities &taps)
{
    const Balance balance = BalanceOf(taps);
    return std::fabs(balance.percent) + balance.marginPercent <= BALANCED_PERCENT;
}

// Beyond 1 % by more than the margin: more frames would not bring it in.
bool ProvenUnbalanced(const TapIntensities &taps)
{
    const Balance balance = BalanceOf(taps);
    return std::fabs(balance.percent) - balance.marginPercent > BALANCED_PERCENT;
}

// No tap clipped and both in the working range: two equal readings balance
// wherever they lie, and a clipped tap reads less than its light.
bool KeptReadingUsableOrFail(const TapIntensities &kept)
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
    return true;
}

bool FailProvenUnbalanced(const TapIntensities &kept)
{
    std::printf("Taps not balanced at the kept code: A %.3f B %.3f\n", kept.tapA, kept.tapB);
    return FailNotBalanced();
}

// A new reading at the kept code, read on until it proves the balance or
// has gathered about 10 s of frames. After an undone step the camera has
// just been sent the kept code again: its pause and fresh frames come first.
bool MeasureKeptCodeAgainOrFail(bool undone, TapIntensities *taps)
{
    if (undone) {
        PauseWatchingFrames(GAIN_PAUSE_MS);
        if (!AwaitFreshFramesOrFail())
            return false;
    }
    if (!MeasureOrFail(TapColumns, taps))
        return false;
    bool unproven = false;
    if (!ReadOnOrFail(
            taps, [](const TapIntensities &t) { return !ProvenBalanced(t); }, &unproven))
        return false;
    std::printf("Kept code measured again: A tap avg intensity = %10.3f B tap avg intensity = "
                "%10.3f over %d frames\n",
                taps->tapA, taps->tapB, taps->frames);
    return true;
}

// The page stores the balance of the kept code, so that balance must have
// been measured there: no tap clipped, both in the working range, and within
// 1 % by the margin of the reading's uncertainty. A reading that can prove
// neither that nor the opposite (the balancing's reading, or after an undone
// step the reading before it), or one that does not serve, is followed by a
// new reading at the kept code, which must prove it.
bool KeptBalanceMeasuredOrFail(const KeptReading &kept)
{
    if (!KeptReadingUsableOrFail(kept.taps))
        return false;
    if (kept.serves && ProvenBalanced(kept.taps))
        return true;
    if (kept.serves && ProvenUnbalanced(kept.taps))
        return FailProvenUnbalanced(kept.taps);

    TapIntensities again{};
    if (!MeasureKeptCodeAgainOrFail(kept.undone, &again) || !KeptReadingUsableOrFail(again))
        return false;
    if (ProvenBalanced(again))
        return true;
    if (ProvenUnbalanced(again))
        return FailProvenUnbalanced(again);
    const Balance balance = BalanceOf(again);
    std::printf("Taps not proven balanced at the kept code: A %.3f B %.3f, B-A %+.3f %% +- %.3f %% "
                "of their mean over %d frames\n",
                again.tapA, again.tapB, balance.percent, balance.marginPercent, again.frames);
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
    KeptReading kept;
    const bool stored = PresetInstrumentOrFail() && ImageHoldsTheTapRegionsOrFail() &&
                        FindDarkLevelOrFail() && SearchLightOrFail(&light) &&
                        DescendLightOrFail(&light) && SettleOrFail(light.average) &&
                        MeasureOrFail(TapColumns, &kept.taps) &&
                        LowerNearTheTopOrFail(light, &kept.taps) && BalanceGainsOrFail(&kept) &&
                        KeptBalanceMeasuredOrFail(kept) && WritePageOrFail(calibrationMode);
    return stored ? 1 : 0;
}
