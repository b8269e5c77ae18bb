// tapcal-sim: the virtual instrument. One process plays the camera on a
// pseudo-terminal, its sensor, the frame link, the light source, node 127
// and the Ethernet-to-CAN bridges, until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "sim/camera_commands.h"
#include "sim/options.h"
#include "sim/pty_camera.h"
#include "sim/sensor_model.h"
#include "sim/state_file.h"

#ifdef TAPCAL_SIM_HAVE_CAN_BUS
#include "sim/can_bus.h"
#endif
#ifdef TAPCAL_SIM_HAVE_FRAME_LINK
#include "sim/frame_link.h"
#endif

namespace {

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int Fail(const std::string &message)
{
    std::fprintf(stderr, "tapcal-sim: %s\n", message.c_str());
    return 1;
}

#ifdef TAPCAL_SIM_HAVE_CAN_BUS
// The bus tells only that a write arrived; what it wrote is read from the
// difference to the values seen before.
std::vector<std::string> DescribeWrites(const sim::NodeValues &before, const sim::NodeValues &now)
{
    std::vector<std::string> out;
    if (now.lightSwitch != before.lightSwitch)
        out.push_back("sdo 61 2000/0 = " + std::to_string(now.lightSwitch));
    if (now.lightLevel != before.lightLevel)
        out.push_back("sdo 61 2001/0 = " + std::to_string(now.lightLevel));
    if (now.setting2030 != before.setting2030) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "sdo 127 2030/0 = %g", static_cast<double>(now.setting2030));
        out.push_back(buf);
    }
    if (now.setting2010 != before.setting2010)
        out.push_back("sdo 127 2010/2 = " + std::to_string(now.setting2010));
    if (out.empty())
        out.push_back("sdo write (value unchanged)");
    return out;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    sim::Options options;
    std::string error;
    if (!sim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "tapcal-sim: %s\n%s", error.c_str(), sim::Usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(sim::Usage().c_str(), stdout);
        return 0;
    }

    // Every thread started from here on inherits the blocked signals; only
    // the main thread takes them, in sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sim::SensorModel model(options.model);
    sim::EventLog log;
    std::unique_ptr<sim::StateWriter> writer;
    auto changed = [&writer] {
        if (writer)
            writer->MarkChanged();
    };

#ifdef TAPCAL_SIM_HAVE_CAN_BUS
    std::unique_ptr<sim::CanBus> bus;
    std::mutex nodeMutex;
    sim::NodeValues lastValues;
#endif

    auto snapshot = [&]() {
        sim::StateSnapshot s;
        s.registers = model.GetRegisters();
        s.pages = model.Pages();
        s.lightSwitch = model.LightOn();
        s.lightLevel = model.LightLevel();
#ifdef TAPCAL_SIM_HAVE_CAN_BUS
        if (bus) {
            sim::NodeValues v = bus->Values();
            s.setting2030 = v.setting2030;
            s.setting2010 = v.setting2010;
        }
#endif
        s.log = log.Entries();
        return s;
    };
    if (!options.stateFile.empty())
        writer = std::make_unique<sim::StateWriter>(options.stateFile, snapshot);

    // Set once the command named by frames-stop-after-command, or by
    // bridge-silent-after-command, has arrived.
    std::atomic<bool> framesStopped{false};
    std::atomic<bool> bridgesSilenced{false};
    sim::CameraCommands commands(
        &model, options.camera,
        [&](const std::string &entry) {
            if (!options.framesStopAfterCommand.empty() && entry == options.framesStopAfterCommand)
                framesStopped = true;
            // Before the command is answered: once the program hears the
            // answer, the bridges are already silent.
            if (!options.bridgesSilentAfterCommand.empty() &&
                entry == options.bridgesSilentAfterCommand)
                bridgesSilenced = true;
            log.Add(entry);
            changed();
        },
        changed, Now);
    sim::PtyCamera camera(&commands);

    if (writer)
        writer->Start();
    if (!camera.Start(&error))
        return Fail("camera line: " + error);

    sim::ReadyInfo ready;
    ready.serial = camera.SlavePath();

#ifdef TAPCAL_SIM_HAVE_CAN_BUS
    std::vector<sim::BridgeOptions> bridges;
    for (int k = 0; k < options.bridges; ++k) {
        sim::BridgeOptions b;
        b.mac = sim::BridgeMac(options.mac, k);
        b.port = static_cast<uint16_t>(options.portBase ? options.portBase + k : 0);
        bridges.push_back(b);
    }
    sim::CanFaults canFaults;
    canFaults.silentBridges = options.silentBridges;
    canFaults.abortAll = options.sdoAbort;
    canFaults.silencedBy = &bridgesSilenced;
    bus = std::make_unique<sim::CanBus>(bridges, canFaults, [&] {
        sim::NodeValues v = bus->Values();
        {
            std::lock_guard lock(nodeMutex);
            for (auto &entry : DescribeWrites(lastValues, v))
                log.Add(std::move(entry));
            lastValues = v;
            model.SetLight(v.lightSwitch != 0, v.lightLevel, Now());
        }
        changed();
    });
    if (!bus->Start(&error))
        return Fail("bridges: " + error);
    std::vector<std::string> endpoints = bus->Endpoints();
    for (size_t k = 0; k < endpoints.size(); ++k)
        ready.bridges.emplace_back(sim::MacText(bridges[k].mac), endpoints[k]);
#else
    std::fprintf(stderr, "tapcal-sim: built without the bridges\n");
#endif

#ifdef TAPCAL_SIM_HAVE_FRAME_LINK
    std::atomic<int64_t> produced{0};
    const int64_t stopAfter = options.framesStopAfter;
    sim::FrameLink frames(
        static_cast<uint16_t>(options.portBase ? options.portBase + 100 : 0), options.frameRate,
        [&](sim::Frame &frame) {
            if (stopAfter >= 0 && produced.load() >= stopAfter)
                return false;
            if (framesStopped.load())
                return false;
            sim::Geometry g = model.Render(Now(), &frame.pixels);
            frame.width = g.width;
            frame.height = g.height;
            frame.depth = g.depth;
            ++produced;
            return true;
        },
        options.frameLinkDelay);
    if (!frames.Start(&error))
        return Fail("frame link: " + error);
    ready.frames = frames.Endpoint();
#else
    std::fprintf(stderr, "tapcal-sim: built without the frame link\n");
#endif

    std::string readyText = sim::FormatReady(ready);
    if (!options.readyFile.empty() &&
        !sim::WriteFileAtomically(options.readyFile, readyText, &error))
        return Fail(error);
    std::printf("tapcal-sim ready: %s", readyText.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);

#ifdef TAPCAL_SIM_HAVE_FRAME_LINK
    frames.Stop();
#endif
#ifdef TAPCAL_SIM_HAVE_CAN_BUS
    bus->Stop();
#endif
    camera.Stop();
    if (writer)
        writer->Stop();
    return 0;
}
