/*
 * Models a two-tap camera under a drifting light, so that code can be run against images that
 * respond to what it sets. Start resets the other fakes, sets up three buffers and installs two
 * hooks. The command hook changes gains and reference; the pause hook lets virtual time pass,
 * picks up the light writes, draws frames and announces them through XferCallback. Current,
 * TapValue and BalancedGainCode give a test the model's own figures to compare with.
 */
#include "fakes/sensor_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

#include "acquisition/frame_ring.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_frame_semaphore.h"
#include "fakes/fake_pause.h"
#include "instrument/instrument_link.h"

namespace sensor_model {
namespace {

constexpr double FRAME_MS = 10.0;

struct Model {
    // Recursive because the pause hook holds it throughout Advance: code reached from there on the
    // same thread can still call Current or TapValue.
    std::recursive_mutex mutex;
    Options options;
    State state;
    std::mt19937 random;
    // Position in fake_canopen's list of writes; Start resets both together, as they must agree.
    size_t writesSeen = 0;
    double now = 0.0; // virtual milliseconds
    double nextFrame = FRAME_MS;
    double settledLight = 0.0; // irradiance the drift has reached
    int nextBuffer = 0;
};
Model &M()
{
    static Model model;
    return model;
}

double GainFactor(int code)
{
    // Code 66 is unity gain; with a gainPerCode of 0.01, code 76 gives 1.10.
    return 1.0 + (code - 66) * M().options.gainPerCode;
}

double TargetLight()
{
    const State &s = M().state;
    return s.lightOn ? M().options.fullLight * s.lightLevel / 65535.0 : 0.0;
}

double Value(char tap, double light)
{
    const Options &o = M().options;
    const State &s = M().state;
    // Gain scales the light alone. The dark level and tap A's reference are added after it, so
    // they remain when the light is off.
    if (tap == 'A')
        return light * GainFactor(s.gainA) + o.darkA + o.vrefStep * s.vrefA;
    return light * o.tapBSensitivity * GainFactor(s.gainB) + o.darkB;
}

// The light writes made since the last look.
void FollowLight()
{
    auto writes = fake_canopen::Writes();
    // Continues where the last look stopped and applies the writes in order, so the latest one
    // counts. Writes made between two pauses act from the start of the second.
    for (; M().writesSeen < writes.size(); ++M().writesSeen) {
        const auto &w = writes[M().writesSeen];
        if (w.node != LIGHT_NODE)
            continue;
        if (w.index == LIGHT_SWITCH_INDEX)
            M().state.lightOn = fake_canopen::AsUnsigned(w) != 0;
        else if (w.index == LIGHT_LEVEL_INDEX)
            M().state.lightLevel = static_cast<uint16_t>(fake_canopen::AsUnsigned(w));
    }
}

void Render(int buffer, double light)
{
    Model &m = M();
    const Options &o = m.options;
    std::normal_distribution<double> noise(0.0, o.noise);
    // Light and noise are reckoned in 8-bit counts; other depths store four times that, so 100.3
    // becomes 401 on a scale that ends at 1023.
    const double scale = o.depth == 8 ? 1.0 : 4.0;
    const double top = o.depth == 8 ? 255.0 : 1023.0;
    const double a = Value('A', light);
    const double b = Value('B', light);
    void *pixels = fake_corapi::Pixels(hHostBufferMono[buffer]);
    // Only the band of rows that the measurements read is drawn; the rest of
    // the frame stays black, which keeps full-size frames cheap.
    const int firstRow = o.height / 2;
    // For a height of 1024 these are rows 512 to 521; a low image ends the band at its last row.
    const int endRow = std::min(o.height, firstRow + 10);
    for (int row = firstRow; row < endRow; ++row)
        for (int column = 0; column < o.width; ++column) {
            // The left half belongs to tap A; with an odd width the middle column goes to tap B.
            double v = (column < o.width / 2 ? a : b) + noise(m.random);
            v = std::clamp(std::round(v * scale), 0.0, top);
            size_t i = size_t(row) * o.width + column;
            if (o.depth == 8)
                static_cast<uint8_t *>(pixels)[i] = static_cast<uint8_t>(v);
            else
                static_cast<uint16_t *>(pixels)[i] = static_cast<uint16_t>(v);
        }
    ++m.state.framesRendered;
}

// Lets milliseconds of virtual time pass: the light drifts and a frame
// completes every 10 ms. Only the last three frames can still be read, so
// only they are drawn.
void Advance(uint32_t milliseconds)
{
    Model &m = M();
    FollowLight();
    const double end = m.now + milliseconds;
    // From time 0 with the next frame at 10, a pause of 5 gives floor(-0.5) + 1 = 0 frames, and
    // one of 25 gives floor(1.5) + 1 = 2, at 10 and 20.
    const int frames = static_cast<int>(std::floor((end - m.nextFrame) / FRAME_MS)) + 1;
    for (int f = 0; f < frames; ++f) {
        const double t = m.nextFrame;
        const double target = TargetLight();
        // The immediate part follows at once, the rest drifts in.
        m.settledLight += (target - m.settledLight) *
                          (1.0 - std::exp(-(t - m.now) / m.options.driftMilliseconds));
        m.now = t;
        // With a driftFraction of 0.1, a target of 100 and nothing settled yet, the light is 90 at
        // first and nears 100 as settledLight catches up.
        const double light = target - m.options.driftFraction * (target - m.settledLight);
        if (f >= frames - 3)
            Render(m.nextBuffer, light);
        // Every frame is announced, drawn or not, and after the drawing, so that the callback
        // finds new pixels in place.
        XferCallback(&bufferStatus[m.nextBuffer], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                     static_cast<uint32_t>(m.state.frames));
        ++m.state.frames;
        m.nextBuffer = (m.nextBuffer + 1) % 3;
        m.nextFrame += FRAME_MS;
    }
    m.now = end;
}

int Answer(const fake_camera_commands::Command &command)
{
    Model &m = M();
    std::lock_guard lock(m.mutex);
    ++m.state.commands;
    const std::string &c = command.sent;
    unsigned code = 0;
    int page = 0;
    // The length check is needed because sscanf returns 1 once the number is read, even with fewer
    // digits or no final return. ":MGA=042\r" sets gain code 66.
    if (c.size() == 9 && std::sscanf(c.c_str(), ":VRA=%3X\r", &code) == 1)
        m.state.vrefA = static_cast<int>(code);
    else if (c.size() == 9 && std::sscanf(c.c_str(), ":MGA=%3X\r", &code) == 1)
        m.state.gainA = static_cast<int>(code);
    else if (c.size() == 9 && std::sscanf(c.c_str(), ":MGB=%3X\r", &code) == 1)
        m.state.gainB = static_cast<int>(code);
    else if (c.size() == 7 && std::sscanf(c.c_str(), ":WRPG%d\r", &page) == 1)
        m.state.pagesWritten.push_back(page);
    else
        return 0; // 'e'
    return 1;
}

} // namespace

void Start(const Options &options)
{
    Model &m = M();
    std::lock_guard lock(m.mutex);
    fake_corapi::Reset();
    fake_canopen::Reset();
    // This removes the pause hook, so it has to come before the SetHook below.
    fake_pause::Reset();
    fake_camera_commands::Reset();
    fake_frame_semaphore::Reset();
    m.options = options;
    m.state = State{};
    m.random.seed(options.seed);
    m.writesSeen = 0;
    m.now = 0.0;
    m.nextFrame = FRAME_MS;
    m.settledLight = 0.0;
    m.nextBuffer = 0;

    imageWidth = options.width;
    imageHeight = options.height;
    pixelDepth = options.depth;
    bytesPerPixel = options.depth == 8 ? 1 : 2;
    const uint32_t format = options.depth == 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
    for (uint32_t i = 0; i < 3; ++i) {
        CorBufferNew(1, options.width, options.height, format, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                     &hHostBufferMono[i]);
        bufferStatus[i].index = i;
        frameRing[i] = i;
    }
    ringWriteIndex = 0;
    frameSemaphore = nullptr;
    // Dark images, so that a read before the first pause finds a drawn band; they count in
    // framesRendered.
    for (int b = 0; b < 3; ++b)
        Render(b, 0.0);

    // Only PauseMilliseconds runs this hook; AdvanceClock leaves the model's time alone.
    fake_pause::SetHook([](uint32_t milliseconds) {
        std::lock_guard lock(M().mutex);
        auto start = std::chrono::steady_clock::now();
        Advance(milliseconds);
        // Real seconds spent in Advance, not virtual time.
        M().state.hookSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    fake_camera_commands::SetHook(Answer);
}

void Stop()
{
    // Only the hooks go: the state stays and Current can still be read.
    fake_pause::SetHook(nullptr);
    fake_camera_commands::SetHook(nullptr);
}

State Current()
{
    std::lock_guard lock(M().mutex);
    // Takes in light writes made since the last pause, which Advance has not seen yet.
    FollowLight();
    return M().state;
}

double TapValue(char tap)
{
    std::lock_guard lock(M().mutex);
    FollowLight();
    // The fully settled value in 8-bit counts, without drift, noise, rounding or clamping.
    return Value(tap, TargetLight());
}

double BalancedGainCode(char tap)
{
    std::lock_guard lock(M().mutex);
    FollowLight();
    const Options &o = M().options;
    const State &s = M().state;
    const double light = TargetLight();
    // Solve light * sensitivity * (1 + (x - 66) * g) + dark = other tap's value.
    const double other = Value(tap == 'A' ? 'B' : 'A', light);
    const double sensitivity = tap == 'A' ? 1.0 : o.tapBSensitivity;
    const double dark = tap == 'A' ? o.darkA + o.vrefStep * s.vrefA : o.darkB;
    // With light 100, sensitivity 0.8, gainPerCode 0.01 and other - dark = 100, this gives 66 +
    // (1.25 - 1) / 0.01 = 91. The result is not rounded to a whole code. The light must be on at a
    // level above zero and gainPerCode must not be zero, since both are divisors.
    return 66.0 + ((other - dark) / (light * sensitivity) - 1.0) / o.gainPerCode;
}

} // namespace sensor_model
