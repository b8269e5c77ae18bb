#include "run/run_driver.h"

#include <cstdio>

#include "acquisition/frame_ring.h"
#include "acquisition/pipeline.h"
#include "calibration/tap_balance.h"
#include "display/display_tables.h"
#include "instrument/instrument_link.h"
#include "run/instrument_discovery.h"
#include "run/run_seam.h"
#include "timing/pause.h"

int calibrationMode = 0;
bool calibrationFailed = false;
uint16_t operatorLightLevel = 0;

namespace {

constexpr int KEY_ESC = 27;
// An arrow, a function key or Alt with a key reaches the console read as one
// of these, followed by the key's scan code.
constexpr int KEY_EXTENDED = 0;
constexpr int KEY_EXTENDED_E0 = 0xE0;
constexpr int KEY_SLASH = 47;
constexpr int KEY_ASTERISK = 42;
constexpr uint16_t LIGHT_STEP = 50;

// Passed last in every instrument write of the driver; never set or read.
uint32_t driverStatus = 0;

enum class PassEnd {
    Done,     // the pass ran to its end
    Shutdown, // acquisition did not start: straight to the shutdown sequence
    Exit,     // the set-up failed: the program ends at once
};

// The level a key sets, or -1 for a key that changes nothing.
int LevelForKey(int key, uint16_t level)
{
    switch (key) {
    case KEY_SLASH:
        // Less light, but never below none: a level under 50 goes to 0
        // rather than wrapping round to nearly full light.
        return level >= LIGHT_STEP ? level - LIGHT_STEP : 0;
    case KEY_ASTERISK:
        return level > 65535 - LIGHT_STEP ? 65535 : level + LIGHT_STEP;
    case '0':
        return 65535;
    default:
        if (key >= '1' && key <= '9')
            return (key - '0') * 65536 / 10;
        return -1;
    }
}

PassEnd RunPass()
{
    if (SetupMode(calibrationMode) == 0)
        return PassEnd::Exit;

    StartDisplayThread();
    if (!WaitForDisplayWindow(10000))
        std::printf("Error creating display thread\n");

    if (StartAcquisition() == 0)
        return PassEnd::Shutdown; // the pass is left as it is; its display thread runs on

    std::printf("Calibrating %d x %d @ %d-bits.\n", imageWidth, imageHeight,
                static_cast<int>(pixelDepth));

    operatorLightLevel = 0;
    WriteLightSwitch(1, &driverStatus);
    WriteLightLevel(operatorLightLevel, &driverStatus);

    if (calibrationMode == 0) {
        std::printf("Setup 10X objective, 2X zoom, de-focus on SiC to obtain flat FOV.\n");
        std::printf("Use '/' and '*' keys to change light. Press 'ESC' to start.\n");
        AdjustLight(&driverStatus);
    }

    if (CalibrateTaps(calibrationMode) == 0)
        calibrationFailed = true;

    StopAcquisition();
    TeardownMode();

    // The producers are stopped; only now may the window go.
    if (!QuitDisplayThread(1000)) {
        std::printf("Terminating window thread\n");
        TerminateDisplayThread();
    }
    CloseDisplayThread();
    return PassEnd::Done;
}

void DiscardWaitingKeys()
{
    while (KeyWaiting())
        ReadKey();
}

} // namespace

void AdjustLight(uint32_t *status)
{
    for (;;) {
        if (!KeyWaiting()) {
            PauseMilliseconds(10);
            continue;
        }
        int key = ReadKey();
        if (key == KEY_EXTENDED || key == KEY_EXTENDED_E0) {
            // The scan code that follows is no key of its own: Alt+B (48)
            // would read as '0', full light, and Alt+] (27) as ESC.
            ReadKey();
            continue;
        }
        if (key == KEY_ESC)
            return;
        int level = LevelForKey(key, operatorLightLevel);
        if (level < 0)
            continue;
        operatorLightLevel = static_cast<uint16_t>(level);
        WriteLightLevel(operatorLightLevel, status);
    }
}

int RunCalibration()
{
    InitDisplayTables();
    CreateWindowReadyEvent();
    if (!FindInstrumentBridge())
        return 0;

    if (OpenServers() == 0) {
        LoadDisplayResources();
        calibrationFailed = false;
        for (calibrationMode = 0; calibrationMode <= 3; ++calibrationMode) {
            if (calibrationFailed)
                break;
            PassEnd end = RunPass();
            if (end == PassEnd::Exit)
                return 0;
            if (end == PassEnd::Shutdown)
                break;
        }
    }

    ReleaseServers();
    // Keys typed while the run went on (a second ESC at the light prompt)
    // are no answer to the closing prompt: they would end the run the
    // moment it appears, before the operator has read the last lines.
    DiscardWaitingKeys();
    std::printf("Application Terminating, press any key...\n");
    ReadKey();
    return 0;
}
