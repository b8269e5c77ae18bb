// A real tap-balance run, the program's own procedure, against the virtual
// sensor: the defaults must calibrate every mode, and the dark-stuck model
// must fail the reference-voltage sweep. The program's camera, instrument,
// pause and message-box seams are served here by the virtual camera on a
// virtual clock; the measurements read frames rendered by the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/message_box.h"
#include "calibration/tap_balance.h"
#include "calibration/tap_sampling.h"
#include "camera/camera_protocol.h"
#include "platform/canopen/TarvolenCANopen.h"
#include "sim/camera_commands.h"
#include "sim/sensor_model.h"
#include "timing/pause.h"

namespace {

double clockSeconds = 0.0;
std::unique_ptr<sim::SensorModel> model;
std::unique_ptr<sim::CameraCommands> camera;
bool lightOn = false;
uint16_t lightLevel = 0;
std::vector<std::string> messageBoxes;
std::vector<uint8_t> pixels;

void Start(sim::ModelParams params)
{
    clockSeconds = 100.0;
    model = std::make_unique<sim::SensorModel>(params);
    camera = std::make_unique<sim::CameraCommands>(
        model.get(), sim::CameraFaults{}, [](const std::string &) {}, [] {},
        [] { return clockSeconds; });
    lightOn = false;
    lightLevel = 0;
    messageBoxes.clear();
}

// The mode's preset, as the program sends it before the calibration.
void Preset(int mode)
{
    const char *binning = mode % 2 ? ":SMB=4" : ":SMB=0";
    const char *depth = mode < 2 ? ":DDP=0" : ":DDP=1";
    const char *lines = mode % 2 ? ":ADS=0F0" : ":ADS=1E0";
    for (const char *c :
         {":SMDA", binning, depth, lines, ":MGA=042", ":MGB=042", ":VRA=000", ":VRB=000"})
        ASSERT_TRUE(camera->Execute(c)) << c;
}

double Sample(const sim::Geometry &g, uint32_t row, uint32_t col)
{
    size_t i = static_cast<size_t>(row) * g.width + col;
    return g.depth == 8 ? pixels[i] : (pixels[2 * i] | (pixels[2 * i + 1] << 8));
}

// One frame every measurement step, 10 ms apart, as the acquisition would
// deliver it; sums on the raw scale, then the program's divisor.
struct Sums {
    double a = 0, b = 0, divisor = 1000.0;
};
Sums Measure(int frames, bool window)
{
    Sums s;
    for (int f = 0; f < frames; ++f) {
        PauseMilliseconds(10);
        sim::Geometry g = model->Render(clockSeconds, &pixels);
        WatchFrames(ClockMilliseconds());
        s.divisor = g.depth == 8 ? 1000.0 : 4000.0;
        uint32_t c = g.width / 2, r = g.height / 2;
        for (uint32_t row = r; row < r + 10; ++row) {
            if (window) {
                for (uint32_t col = c - 10; col < c; ++col)
                    s.a += Sample(g, row, col);
            } else {
                s.a += Sample(g, row, c - 1);
                s.b += Sample(g, row, c);
            }
        }
    }
    return s;
}

} // namespace

// --- the program's seams ---

// A frame completes every 10 ms of the clock, as the callback counts it.
void PauseMilliseconds(uint32_t milliseconds)
{
    const uint64_t before = ClockMilliseconds();
    clockSeconds += milliseconds / 1000.0;
    bufferStatus[0].frameCount.fetch_add(
        static_cast<uint32_t>(ClockMilliseconds() / 10 - before / 10));
}

uint64_t ClockMilliseconds()
{
    return static_cast<uint64_t>(clockSeconds * 1000.0);
}

void ShowMessageBox(const char *text)
{
    messageBoxes.push_back(text);
}

int SendCameraCommand(const char *text, int length)
{
    std::string command(text, static_cast<size_t>(length));
    if (command.empty() || command.back() != '\r')
        return 0;
    command.pop_back();
    clockSeconds += 0.03; // the exchange on the line
    return camera->Execute(command) ? 1 : 0;
}

// The camera model answers every command once.
bool CameraAnsweredMoreThanOnce()
{
    return false;
}

bool ApplyModePreset(int)
{
    return true;
}

extern "C" int TARVOLEN_CANOPEN_CALL CAN_SDOWrite(uint8_t node, uint16_t index, uint8_t subIndex,
                                                  const void *data, uint32_t size, uint32_t *)
{
    if (node == 61 && index == 0x2000 && subIndex == 0 && size == 1)
        lightOn = *static_cast<const uint8_t *>(data) != 0;
    else if (node == 61 && index == 0x2001 && subIndex == 0 && size == 2)
        std::memcpy(&lightLevel, data, 2);
    else
        return 1;
    model->SetLight(lightOn, lightLevel, clockSeconds);
    return 1;
}

extern "C" int TARVOLEN_CANOPEN_CALL CAN_SDORead(uint8_t, uint16_t, uint8_t, void *, uint32_t,
                                                 uint32_t *)
{
    return 1;
}

double MeasureATapWindow()
{
    Sums s = Measure(10, true);
    return s.a / s.divisor;
}

double MeasureATapColumn()
{
    Sums s = Measure(100, false);
    return s.a / s.divisor;
}

// The stand-in reads a new frame at every step and keeps no squares: its
// readings have no standard error, and reading on adds frames to the sums.
Sums columnsReading;
int columnsFrames = 0;

TapIntensities ColumnsReading()
{
    TapIntensities taps;
    const double scale = static_cast<double>(columnsFrames) / 100.0;
    taps.tapA = columnsReading.a / (columnsReading.divisor * scale);
    taps.tapB = columnsReading.b / (columnsReading.divisor * scale);
    taps.frames = columnsFrames;
    return taps;
}

TapIntensities MeasureTapColumns()
{
    columnsReading = Measure(100, false);
    columnsFrames = 100;
    return ColumnsReading();
}

TapIntensities MeasureMoreTapColumns()
{
    Sums more = Measure(100, false);
    columnsReading.a += more.a;
    columnsReading.b += more.b;
    columnsFrames += 100;
    return ColumnsReading();
}

bool TapRegionsFit()
{
    return true; // the model's frames are 320 x 240 at the least
}

namespace {

struct RunCase {
    int mode;
    double mismatch;
};

class SimCalibration : public ::testing::TestWithParam<RunCase> {};

TEST_P(SimCalibration, CalibratesAndLeavesBalancedPage)
{
    const RunCase &c = GetParam();
    sim::ModelParams params;
    params.tapMismatchPct = c.mismatch;
    Start(params);
    Preset(c.mode);
    ASSERT_EQ(CalibrateTaps(c.mode), 1);
    EXPECT_TRUE(messageBoxes.empty());
    auto pages = model->Pages();
    ASSERT_EQ(pages.count(c.mode + 1), 1u);
    const sim::Page &page = pages[c.mode + 1];
    EXPECT_GE(page.registers.vrefA, 4);
    EXPECT_LE(page.registers.vrefA, 12);
    // Near the top of the 8-bit range and balanced to within a gain code.
    EXPECT_GT(page.tapA, 225.0);
    EXPECT_LT(page.tapA, 250.0);
    EXPECT_NEAR(page.tapA, page.tapB, 0.005 * page.tapA);
    // Only the darker tap's gain moved.
    if (c.mismatch > 0) {
        EXPECT_GT(page.registers.gainA, 0x042);
        EXPECT_EQ(page.registers.gainB, 0x042);
    } else {
        EXPECT_EQ(page.registers.gainA, 0x042);
        EXPECT_GT(page.registers.gainB, 0x042);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SimCalibration,
                         ::testing::Values(RunCase{0, 2.0}, RunCase{1, 2.0}, RunCase{2, 2.0},
                                           RunCase{3, 2.0}, RunCase{0, -3.0}, RunCase{2, 5.0}));

TEST(SimCalibrationFaults, DarkStuckFailsTheReferenceVoltageSweep)
{
    sim::ModelParams params;
    params.darkStuck = true;
    Start(params);
    Preset(0);
    EXPECT_EQ(CalibrateTaps(0), 0);
    ASSERT_EQ(messageBoxes.size(), 1u);
    EXPECT_EQ(messageBoxes[0], "Calibration failed: excess Vref");
    EXPECT_TRUE(model->Pages().empty());
}

} // namespace
