/*
 * Puts a simulated sensor and its command interpreter behind the fakes, on a virtual millisecond
 * clock that moves only through pauses and camera commands. Both hooks lead to Advance, which
 * first takes in new light writes, then completes the frames that have fallen due: Render fills a
 * host buffer and XferCallback announces it. All functions work on one shared Loop, whose mutex
 * the hooks hold while they run. Start has to come first, since it makes the model and the
 * interpreter; Stop only detaches the hooks.
 */
#include "fakes/sim_camera.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "fakes/fake_camera_commands.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_frame_semaphore.h"
#include "fakes/fake_pause.h"
#include "instrument/instrument_link.h"
#include "sim/camera_commands.h"

namespace sim_camera {
namespace {

// The model's clock starts well after 0, as a steady clock would.
constexpr double START_SECONDS = 100.0;

struct Loop {
    // Recursive, so code that runs under a hook, such as XferCallback, can come back into Now() or
    // FramesCompleted() on the same thread without a deadlock.
    std::recursive_mutex mutex;
    Options options;
    // Declared before camera, which is given a bare pointer to it, so that it is destroyed after
    // camera.
    std::unique_ptr<sim::SensorModel> model;
    std::unique_ptr<sim::CameraCommands> camera;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> before; // the sensor just before the latest change
    double changeMs = -1.0;      // when that change came
    // Position in fake_canopen's log: the writes before it have already been looked at.
    size_t writesSeen = 0;
    bool lightOn = false;
    uint16_t lightLevel = 0;
    double nowMs = 0.0;
    double nextFrameMs = 0.0;
    int nextBuffer = 0;
    uint64_t frames = 0;
    int64_t stoppedAtFrame = -1; // frames completed when the stopping command came
    double hookSeconds = 0.0;
};
// One instance lives through the whole program, so Start has to put the state of an earlier run
// back by hand.
Loop &L()
{
    static Loop loop;
    return loop;
}

double Seconds(double ms)
{
    return START_SECONDS + ms / 1000.0;
}

// Called just before a change of the light or the camera takes effect.
void KeepTheSensorBeforeTheChange()
{
    // Must run before the model is told of the change; afterwards the old picture could no longer
    // be rendered.
    Loop &l = L();
    l.model->Render(Seconds(l.nowMs), &l.before);
    l.changeMs = l.nowMs;
}

// The light writes made since the last look.
void FollowLight()
{
    Loop &l = L();
    auto writes = fake_canopen::Writes();
    bool changed = false;
    for (; l.writesSeen < writes.size(); ++l.writesSeen) {
        // The position moves on for writes to other nodes too, so none is looked at twice.
        const auto &w = writes[l.writesSeen];
        if (w.node != LIGHT_NODE)
            continue;
        if (w.index == LIGHT_SWITCH_INDEX) {
            l.lightOn = fake_canopen::AsUnsigned(w) != 0;
            changed = true;
        } else if (w.index == LIGHT_LEVEL_INDEX) {
            l.lightLevel = static_cast<uint16_t>(fake_canopen::AsUnsigned(w));
            changed = true;
        }
    }
    // Writes found in one look take effect together: a switch-on followed by a level gives a
    // single SetLight with both, dated at the start of the stretch.
    if (changed) {
        KeepTheSensorBeforeTheChange();
        l.model->SetLight(l.lightOn, l.lightLevel, Seconds(l.nowMs));
    }
}

void Render(int buffer, double ms)
{
    Loop &l = L();
    void *target = fake_corapi::Pixels(hHostBufferMono[buffer]);
    // ms is when the frame completes. With a 10 ms period and a change at 30, the frame completing
    // at 35 began at 25 and shows the old sensor; the one completing at 40 began at 30 and shows
    // the new one.
    if (ms - l.options.frameMs < l.changeMs) {
        // Begun before the latest change: it shows the sensor before it.
        std::memcpy(target, l.before.data(), l.before.size());
        return;
    }
    l.model->Render(Seconds(ms), &l.pixels);
    std::memcpy(target, l.pixels.data(), l.pixels.size());
}

// Lets milliseconds of virtual time pass, a frame completing every frame
// period. The sampling reads the newest frame only, so only the last frame
// of a stretch is drawn.
void Advance(double milliseconds)
{
    Loop &l = L();
    FollowLight();
    const double end = l.nowMs + milliseconds;
    const double period = l.options.frameMs;
    // From 0 with the next frame at 10, a pause of 30 gives floor(20 / 10) + 1 = 3 frames, at 10,
    // 20 and 30. A pause of 5 gives floor(-0.5) + 1 = 0; a plain cast would round towards zero and
    // give 1.
    const int due = static_cast<int>(std::floor((end - l.nextFrameMs) / period)) + 1;
    for (int f = 0; f < due; ++f) {
        const double t = l.nextFrameMs;
        // Moved on before the checks below, so a frame that is held back still uses up its time
        // slot.
        l.nextFrameMs += period;
        if (l.options.framesUntil >= 0 && static_cast<int64_t>(l.frames) >= l.options.framesUntil)
            continue;
        const bool inFlight = l.stoppedAtFrame >= 0;
        // Stopped at 12 with 2 in flight, frames 12 and 13 are still announced, undrawn, so their
        // buffers keep older pixels; from 14 on nothing comes.
        if (inFlight &&
            static_cast<int64_t>(l.frames) >= l.stoppedAtFrame + l.options.framesInFlight)
            continue;
        if (f == due - 1 && !inFlight)
            Render(l.nextBuffer, t);
        // Comes after Render, so that the pixels are in place when the frame is announced.
        XferCallback(&bufferStatus[l.nextBuffer], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                     static_cast<uint32_t>(l.frames));
        ++l.frames;
        l.nextBuffer = (l.nextBuffer + 1) % 3;
    }
    // Set last: during the callbacks above, Now() still gives the start of the stretch.
    l.nowMs = end;
}

int Answer(const fake_camera_commands::Command &command)
{
    std::lock_guard lock(L().mutex);
    // The exchange passes before the command takes effect: at the default 30 ms and 10 ms per
    // frame, three frames complete under the old settings.
    Advance(L().options.exchangeMs);
    KeepTheSensorBeforeTheChange();
    std::string text = command.sent;
    // A command without its closing carriage return counts as refused, though its time has passed.
    if (text.empty() || text.back() != '\r')
        return 0;
    text.pop_back();
    // Compared without the carriage return. Only the first match counts; a repeat does not move
    // the stopping point.
    if (!L().options.framesStopAfterCommand.empty() && text == L().options.framesStopAfterCommand &&
        L().stoppedAtFrame < 0)
        L().stoppedAtFrame = static_cast<int64_t>(L().frames);
    return L().camera->Execute(text) ? 1 : 0;
}

} // namespace

void Start(const Options &options)
{
    Loop &l = L();
    std::lock_guard lock(l.mutex);
    fake_corapi::Reset();
    fake_canopen::Reset();
    fake_pause::Reset();
    fake_camera_commands::Reset();
    fake_frame_semaphore::Reset();
    l.options = options;
    l.model = std::make_unique<sim::SensorModel>(options.model);
    // The clock function reads nowMs without locking; Start and Answer hold the mutex when they
    // call Execute.
    l.camera = std::make_unique<sim::CameraCommands>(
        l.model.get(), sim::CameraFaults{}, [](const std::string &) {}, [] {},
        [] { return Seconds(L().nowMs); });
    l.writesSeen = 0;
    l.lightOn = false;
    l.lightLevel = 0;
    l.nowMs = 0.0;
    l.nextFrameMs = options.frameMs;
    // Far in the past, so the first Render calls draw from the model and not from the still empty
    // before.
    l.changeMs = -1.0e9;
    l.before.clear();
    l.nextBuffer = 0;
    l.frames = 0;
    l.stoppedAtFrame = -1;
    l.hookSeconds = 0.0;

    // The mode's preset, as the set-up sends it before the calibration.
    const int mode = options.mode;
    // Sent straight to the interpreter, hence no carriage return and no virtual time. Mode 3, for
    // instance, gives SMB=4, DDP=1 and ADS=0F0.
    for (const char *c :
         {":SMDA", mode % 2 ? ":SMB=4" : ":SMB=0", mode < 2 ? ":DDP=0" : ":DDP=1",
          mode % 2 ? ":ADS=0F0" : ":ADS=1E0", ":MGA=042", ":MGB=042", ":VRA=000", ":VRB=000"})
        l.camera->Execute(c);

    // Read after the preset, so that the buffers fit the mode just set.
    const sim::Geometry g = l.model->GetGeometry();
    imageWidth = static_cast<int32_t>(g.width);
    imageHeight = static_cast<int32_t>(g.height);
    pixelDepth = g.depth;
    bytesPerPixel = g.depth <= 8 ? 1 : 2;
    dataFormat = g.depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
    for (uint32_t i = 0; i < 3; ++i) {
        CorBufferNew(1, g.width, g.height, dataFormat, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                     &hHostBufferMono[i]);
        bufferStatus[i].index = i;
        frameRing[i] = 0;
        // Gives each buffer a picture from time 0, without a callback and without counting it as a
        // frame.
        Render(static_cast<int>(i), 0.0);
    }
    ringWriteIndex = 0;
    frameSemaphore = nullptr;

    fake_pause::SetHook([](uint32_t milliseconds) {
        std::lock_guard lock(L().mutex);
        const auto start = std::chrono::steady_clock::now();
        Advance(milliseconds);
        L().hookSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    fake_camera_commands::SetHook(Answer);
}

// The state stays, so the model, the clock and the frame count can still be read after the run.
void Stop()
{
    fake_pause::SetHook(nullptr);
    fake_camera_commands::SetHook(nullptr);
}

// Needs an earlier Start. The next Start replaces the model, so the reference must not be kept
// across it.
sim::SensorModel &Model()
{
    return *L().model;
}

double Now()
{
    std::lock_guard lock(L().mutex);
    return Seconds(L().nowMs);
}

uint64_t FramesCompleted()
{
    std::lock_guard lock(L().mutex);
    return L().frames;
}

double HookSeconds()
{
    std::lock_guard lock(L().mutex);
    return L().hookSeconds;
}

} // namespace sim_camera
