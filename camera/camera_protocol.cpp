#include "camera/camera_protocol.h"

#include <cstdint>
#include <cstdio>

#include "acquisition/pipeline.h"
#include "acquisition/status_report.h"
#include "camera/serial_channel.h"
#include "timing/pause.h"

namespace {

// The camera needs a moment after a command before it answers.
constexpr uint32_t ANSWER_PAUSE_MS = 20;
// An answer is three bytes, e.g. "o\r\n"; each is read on its own.
constexpr int ANSWER_BYTES = 3;
// An 'e' earns at most three more sendings.
constexpr int MAX_REPEATS = 3;
// What is looked at beyond an answer for a second one: a flood shows in far
// fewer bytes, and whatever is left is discarded before the next sending.
constexpr uint32_t FOLLOWING_BYTES_LOOKED_AT = 64;

constexpr int PRESET_COMMAND_COUNT = 8;

// Whether the latest SendCameraCommand ended on a sending that got more than
// one answer.
bool answeredMoreThanOnce = false;

struct ModePreset {
    const char *ccaFile;
    const char *cviFile;
    const char *camLoadText;
    const char *vicLoadText;
    const char *commands[PRESET_COMMAND_COUNT];
};

// Commands are sent without a terminating zero, with these exact lengths.
constexpr int PRESET_COMMAND_LENGTHS[PRESET_COMMAND_COUNT] = {6, 7, 7, 9, 9, 9, 9, 9};

// "Nd" files go with binning 0 and 0x1E0 active lines, "b2d" files with
// binning 4 and 0x0F0; the 8-bit files with depth 0, the 10-bit files with 1.
// The last four commands leave both gains at 0x042 and tap A's reference at
// 0, where the tap balance starts.
const ModePreset MODE_PRESETS[4] = {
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

// Only the lower-case letters mean anything; 'O' and 'E' are as
// meaningless as the line ends.
bool IsAnswerLetter(uint8_t byte)
{
    return byte == 'o' || byte == 'e';
}

// Whether another answer has come behind the one just read: an answer letter
// among the bytes received by now. The camera answers a command once, so a
// second answer means that one of the two was not this command's (a stray
// acknowledgement in front of a refusal reads exactly like an acknowledgement
// with a stray refusal behind it), and nothing tells which. The bytes looked
// at are taken off the line; a read that ends short leaves zeros, which are
// no letter.
bool AnotherAnswerFollows()
{
    const uint32_t waiting = SerialInputWaiting();
    if (waiting == 0)
        return false;
    uint8_t following[FOLLOWING_BYTES_LOOKED_AT] = {};
    const uint32_t count =
        waiting < FOLLOWING_BYTES_LOOKED_AT ? waiting : FOLLOWING_BYTES_LOOKED_AT;
    ReadSerial(following, count);
    for (uint32_t i = 0; i < count; ++i)
        if (IsAnswerLetter(following[i]))
            return true;
    return false;
}

} // namespace

bool CameraAnsweredMoreThanOnce()
{
    return answeredMoreThanOnce;
}

int SendCameraCommand(const char *text, int length)
{
    answeredMoreThanOnce = false;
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
            PauseMilliseconds(ANSWER_PAUSE_MS);
            int answerRead = 0;
            for (; answerRead < ANSWER_BYTES; ++answerRead) {
                uint8_t answer = 0;
                if (!ReadSerial(&answer, 1)) {
                    FlushSerial();
                    break;
                }
                if (answer == 'o')
                    acknowledged = true;
                else if (answer == 'e')
                    errorSeen = true;
            }
            // An exchange with two answers is not acknowledged, whatever
            // the sendings before it got: a refused page must not pass for
            // a stored one because a stray 'o' came first. No repeat
            // either, as the next sending would meet the same line.
            if (answerRead == ANSWER_BYTES && AnotherAnswerFollows()) {
                answeredMoreThanOnce = true;
                return 0;
            }
        }

        if (errorSeen && repeatCount < MAX_REPEATS) {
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
    const ModePreset &preset = MODE_PRESETS[calibrationMode];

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
    for (int i = 0; i < PRESET_COMMAND_COUNT; ++i) {
        if (!SendCameraCommand(preset.commands[i], PRESET_COMMAND_LENGTHS[i])) {
            std::printf("Camera did not acknowledge %.*s\n", PRESET_COMMAND_LENGTHS[i] - 1,
                        preset.commands[i]);
            return false;
        }
    }
    return true;
}
