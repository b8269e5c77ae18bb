#include "calibration/tap_balance.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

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
constexpr uint64_t FRAMES_STOPPED_MS = 1000;

constexpr uint32_t VREF_PAUSE_MS = 100;
constexpr uint32_t LIGHT_PAUSE_MS = 15;
constexpr uint32_t GAIN_PAUSE_MS = 500;

void FormatCode(char *commandText, const char *format, int code)
{
    std::snprintf(commandText, COMMAND_TEXT_SIZE, format, static_cast<unsigned>(code));
}

// Looked at after every measurement: true, once the operator has closed the
// message box, when no frame has completed for a second. midLine: the
// settling line is still open, and is ended first so that the failure stands
// on a line of its own.
bool FramesStopped(bool midLine = false)
{
    const uint64_t now = ClockMilliseconds();
    WatchFrames(now);
    if (now - LatestFrameMilliseconds() < FRAMES_STOPPED_MS)
        return false;
    if (midLine)
        std::printf("\n");
    std::printf("No new frame from the camera for 1 s\n");
    ShowMessageBox("Calibration failed: no frames from the camera");
    return true;
}

int NotBalanced()
{
    ShowMessageBox("Calibration failed: taps not balanced");
    return 0;
}

void PrintIteration(int iteration, const TapIntensities &taps)
{
    std::printf("Iteration %d: A tap avg intensity = %10.3f B tap avg intensity = %10.3f\n",
                iteration, taps.tapA, taps.tapB);
}

} // namespace

int CalibrateTaps(int calibrationMode)
{
    char commandText[COMMAND_TEXT_SIZE];
    uint32_t status = 0; // passed to every write; nothing looks at it
    double lastAverage = 0.0;
    StartFrameWatch(ClockMilliseconds());

    // Step 1: light off at level 0, and the second node's two settings.
    WriteLightSwitch(0, &status);
    WriteLightLevel(0, &status);
    WriteSecondNodeFloat(198.0f, &status);
    WriteSecondNodeWord(526, &status);

    // Step 2: raise tap A's reference voltage until its dark level shows.
    bool darkLevelFound = false;
    for (int vrefA = 0; vrefA < VREF_CODES; ++vrefA) {
        FormatCode(commandText, ":VRA=%03X\r", vrefA);
        SendCameraCommand(commandText, GAIN_COMMAND_LENGTH);
        PauseMilliseconds(VREF_PAUSE_MS);
        lastAverage = MeasureATapWindow();
        if (FramesStopped())
            return 0;
        std::printf("Average = %.4f\n", lastAverage);
        if (lastAverage > DARK_THRESHOLD) {
            std::printf("Setting Vref A to %d\n", vrefA);
            darkLevelFound = true;
            break;
        }
    }
    if (!darkLevelFound) {
        ShowMessageBox("Calibration failed: excess Vref");
        return 0;
    }

    // Step 3: bisection over the light level for tap A in 235.0 to 240.0.
    // lightLevel may go negative when the first probes read too bright; the
    // light receives its low 16 bits.
    WriteLightSwitch(1, &status);
    int32_t lightLevel = 0;
    int32_t searchStep = FIRST_SEARCH_STEP;
    uint16_t levelSent = 0;
    do {
        levelSent = static_cast<uint16_t>(static_cast<uint32_t>(lightLevel) & 0xFFFFu);
        WriteLightLevel(levelSent, &status);
        PauseMilliseconds(LIGHT_PAUSE_MS);
        lastAverage = MeasureATapWindow();
        if (FramesStopped())
            return 0;
        std::printf("Average = %.4f\n", lastAverage);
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

    // Step 4: lower the light in steps of 1 % until tap A reads below 240.0.
    int32_t fineLevel = levelSent;
    int32_t fineStep = fineLevel / 100;
    if (fineStep == 0)
        fineStep = 1;
    uint16_t lightLeft = levelSent; // the level the descent leaves
    while (fineLevel > 0) {
        lightLeft = static_cast<uint16_t>(fineLevel);
        WriteLightLevel(lightLeft, &status);
        PauseMilliseconds(LIGHT_PAUSE_MS);
        lastAverage = MeasureATapWindow();
        if (FramesStopped())
            return 0;
        std::printf("Average = %.4f\n", lastAverage);
        if (lastAverage < WINDOW_HIGH) {
            std::printf("Setting gains at average intensity of %f\n", lastAverage);
            break;
        }
        fineLevel -= fineStep;
    }

    // Step 5: wait until two successive readings agree within 0.5.
    std::printf("Stabilizing CCD.");
    for (int i = 0; i < SETTLING_MEASUREMENTS; ++i) {
        double average = MeasureATapColumn();
        if (FramesStopped(true))
            return 0;
        if (std::fabs(average - lastAverage) < SETTLED_CHANGE)
            break;
        lastAverage = average;
        std::printf(".");
    }
    std::printf(" Done.\n");

    // Step 6: raise the darker tap's gain until the taps meet.
    int gainA = PRESET_GAIN;
    int gainB = PRESET_GAIN;
    int iteration = 0;
    TapIntensities taps = MeasureTapColumns();
    if (FramesStopped())
        return 0;
    // A tap at the top of its range reads the same whatever its gain, and a
    // balance reached there only balances two clipped readings. The light goes
    // down in the descent's steps until both taps are below the window's top,
    // and that reading is the balancing's first.
    if (taps.tapA >= CLIPPED_TAP || taps.tapB >= CLIPPED_TAP) {
        int32_t level = lightLeft;
        do {
            level -= fineStep;
            if (level <= 0) {
                std::printf(
                    "Gain balancing stopped: light at 0 with a tap at the top of its range\n");
                return NotBalanced();
            }
            WriteLightLevel(static_cast<uint16_t>(level), &status);
            PauseMilliseconds(LIGHT_PAUSE_MS);
            taps = MeasureTapColumns();
            if (FramesStopped())
                return 0;
        } while (!(taps.tapA < WINDOW_HIGH && taps.tapB < WINDOW_HIGH));
        std::printf("Tap at the top of its range: light lowered to %d\n", level);
    }
    PrintIteration(iteration++, taps);
    double previousDifference = taps.tapA - taps.tapB;
    BalanceState balanceState;
    if (taps.tapB > taps.tapA) {
        gainA = PRESET_GAIN + 1;
        FormatCode(commandText, ":MGA=%03X\r", gainA);
        balanceState = RaiseGainA;
    } else {
        gainB = PRESET_GAIN + 1;
        FormatCode(commandText, ":MGB=%03X\r", gainB);
        balanceState = RaiseGainB;
    }
    const char *raisedFormat = balanceState == RaiseGainA ? ":MGA=%03X\r" : ":MGB=%03X\r";
    int &raisedGain = balanceState == RaiseGainA ? gainA : gainB;

    for (;;) {
        SendCameraCommand(commandText, GAIN_COMMAND_LENGTH);
        PauseMilliseconds(GAIN_PAUSE_MS);
        taps = MeasureTapColumns();
        if (FramesStopped())
            return 0;
        PrintIteration(iteration, taps);
        const int measured = iteration++;
        const double difference = taps.tapA - taps.tapB;

        if (std::fabs(difference) > std::fabs(previousDifference)) {
            // The last step made things worse: go back one code.
            --raisedGain;
            FormatCode(commandText, raisedFormat, raisedGain);
            SendCameraCommand(commandText, GAIN_COMMAND_LENGTH);
            break;
        }
        const bool raisedStillDarker =
            balanceState == RaiseGainA ? taps.tapA < taps.tapB : taps.tapB < taps.tapA;
        if (!raisedStillDarker)
            break; // met or crossed without growing: keep this code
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
        ++raisedGain;
        FormatCode(commandText, raisedFormat, raisedGain);
        previousDifference = difference;
    }

    // Step 7: the camera stores this mode's settings.
    // Every other command is judged by what the measurements show next; the
    // page command is the last, and only its answer tells whether the camera
    // stored the calibration.
    std::snprintf(commandText, COMMAND_TEXT_SIZE, ":WRPG%d\r", calibrationMode + 1);
    if (!SendCameraCommand(commandText, PAGE_COMMAND_LENGTH)) {
        std::printf("Camera did not acknowledge :WRPG%d\n", calibrationMode + 1);
        ShowMessageBox("Calibration failed: page write not acknowledged");
        return 0;
    }
    return 1;
}
