#include "camera/camera_protocol.h"

#include <cstdint>
#include <cstdio>

#include "acquisition/pipeline.h"
#include "acquisition/status_report.h"
#include "camera/serial_channel.h"
#include "timing/pause.h"

namespace {

// The camera needs a moment after a command before it answers.
constexpr uint32_t answerPauseMs = 20;
// An answer is three bytes, e.g. "o\r\n"; each is read on its own.
constexpr int answerBytes = 3;
// An 'e' earns at most three more sendings.
constexpr int maxRepeats = 3;

constexpr int presetCommandCount = 8;

struct ModePreset {
    const char *ccaFile;
    const char *cviFile;
    const char *camLoadText;
    const char *vicLoadText;
    const char *commands[presetCommandCount];
};

// Commands are sent without a terminating zero, with these exact lengths.
constexpr int presetCommandLengths[presetCommandCount] = {6, 7, 7, 9, 9, 9, 9, 9};

// "Nd" files go with binning 0 and 0x1E0 active lines, "b2d" files with
// binning 4 and 0x0F0; the 8-bit files with depth 0, the 10-bit files with 1.
// The last four commands leave both gains at 0x042 and tap A's reference at
// 0, where the tap balance starts.
const ModePreset modePresets[4] = {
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

} // namespace

int SendCameraCommand(const char *text, int length)
{
    // A negative length would become a huge unsigned count and read far past
    // the text: refuse it rather than send garbage to the camera.
    if (text == nullptr || length < 0)
        return 0;

    bool acknowledged = false;
    bool errorSeen = false;
    int repeatCount = 0;

    for (;;) {
        // Nothing received before a sending can be its answer: a stray or
        // late byte left on the line would otherwise answer this command,
        // and every later one would read the answer of the one before.
        DiscardSerialInput();
        if (!WriteSerial(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(length))) {
            // errorSeen keeps its value: a failed write after an 'e' still
            // counts as a sending and the command goes out again.
            FlushSerial();
        } else {
            errorSeen = false;
            PauseMilliseconds(answerPauseMs);
            for (int i = 0; i < answerBytes; ++i) {
                uint8_t answer = 0;
                if (!ReadSerial(&answer, 1)) {
                    FlushSerial();
                    break;
                }
                // Only the lower-case letters mean anything; 'O' and 'E'
                // are as meaningless as the line ends.
                if (answer == 'o')
                    acknowledged = true;
                else if (answer == 'e')
                    errorSeen = true;
            }
        }

        if (errorSeen && repeatCount < maxRepeats) {
            ++repeatCount;
            continue;
        }
        // Once an 'o' has come, later sendings cannot take it back.
        return acknowledged ? 1 : 0;
    }
}

bool ApplyModePreset(int calibrationMode)
{
    if (calibrationMode < 0 || calibrationMode > 3)
        return true;
    const ModePreset &preset = modePresets[calibrationMode];

    std::printf("Loading %s\n", preset.ccaFile);

    lastStatus = CorCamLoad(hCam, preset.ccaFile);
    if (lastStatus != 0) {
        ReportStatus(lastStatus, preset.camLoadText);
        return false;
    }
    lastStatus = CorVicLoad(hVic, preset.cviFile);
    if (lastStatus != 0) {
        ReportStatus(lastStatus, preset.vicLoadText);
        return false;
    }

    // A camera that does not take a command will not take the rest either,
    // and a pass on a camera whose mode was never set would calibrate, and
    // store, the wrong mode: the set-up fails here. The carriage return that
    // ends every command is not printed.
    for (int i = 0; i < presetCommandCount; ++i) {
        if (!SendCameraCommand(preset.commands[i], presetCommandLengths[i])) {
            std::printf("Camera did not acknowledge %.*s\n", presetCommandLengths[i] - 1,
                        preset.commands[i]);
            return false;
        }
    }
    return true;
}
