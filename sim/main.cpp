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
#include "sim/can_bus.h"
#include "sim/frame_link.h"
#include "sim/hex_text.h"
#include "sim/options.h"
#include "sim/pty_camera.h"
#include "sim/sensor_model.h"
#include "sim/state_file.h"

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

// Everything the process plays, wired together: the sensor, the camera on
// its line, the bridges, the frame link and the state file. Built in the
// order of the steps below; stopped frames first, the state file last, so
// that the file's final write sees everything settled.
class Instrument {
  public:
    explicit Instrument(const sim::Options &options) : options_(options), model_(options.model) {}
    ~Instrument() { Stop(); }
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    // Each step false with the reason in *error.
    void KeepState();
    bool StartCamera(std::string *error);
    bool StartBridges(std::string *error);
    bool StartFrameLink(std::string *error);
    bool AnnounceReady(std::string *error);
    void Stop();

  private:
    void Changed();
    sim::StateSnapshot Snapshot();
    void Received(const std::string &entry);

    const sim::Options options_;
    sim::SensorModel model_;
    sim::EventLog log_;
    std::unique_ptr<sim::StateWriter> writer_;
    // Set once the command named by frames-stop-after-command, or by
    // bridge-silent-after-command, has arrived.
    std::atomic<bool> framesStopped_{false};
    std::atomic<bool> bridgesSilenced_{false};
    std::unique_ptr<sim::CameraCommands> commands_;
    std::unique_ptr<sim::PtyCamera> camera_;
    std::unique_ptr<sim::CanBus> bus_;
    std::mutex nodeMutex_;
    sim::NodeValues lastValues_;
    std::atomic<int64_t> produced_{0};
    std::unique_ptr<sim::FrameLink> frames_;
    sim::ReadyInfo ready_;
};

void Instrument::Changed()
{
    if (writer_)
        writer_->MarkChanged();
}

sim::StateSnapshot Instrument::Snapshot()
{
    sim::StateSnapshot s;
    s.registers = model_.GetRegisters();
    s.pages = model_.Pages();
    s.lightSwitch = model_.LightOn();
    s.lightLevel = model_.LightLevel();
    if (bus_) {
        sim::NodeValues v = bus_->Values();
        s.setting2030 = v.setting2030;
        s.setting2010 = v.setting2010;
    }
    s.log = log_.Entries();
    return s;
}

void Instrument::KeepState()
{
    if (options_.stateFile.empty())
        return;
    writer_ = std::make_unique<sim::StateWriter>(options_.stateFile, [this] { return Snapshot(); });
}

// A command the camera received, before it is carried out and answered.
void Instrument::Received(const std::string &entry)
{
    if (!options_.framesStopAfterCommand.empty() && entry == options_.framesStopAfterCommand)
        framesStopped_ = true;
    // Before the command is answered: once the program hears the answer, the
    // bridges are already silent.
    if (!options_.bridgesSilentAfterCommand.empty() && entry == options_.bridgesSilentAfterCommand)
        bridgesSilenced_ = true;
    log_.Add(entry);
    Changed();
}

bool Instrument::StartCamera(std::string *error)
{
    commands_ = std::make_unique<sim::CameraCommands>(
        &model_, options_.camera, [this](const std::string &entry) { Received(entry); },
        [this] { Changed(); }, Now);
    camera_ = std::make_unique<sim::PtyCamera>(commands_.get());
    if (writer_)
        writer_->Start();
    if (!camera_->Start(error)) {
        *error = "camera line: " + *error;
        return false;
    }
    ready_.serial = camera_->SlavePath();
    return true;
}

bool Instrument::StartBridges(std::string *error)
{
    std::vector<sim::BridgeOptions> bridges;
    for (int k = 0; k < options_.bridges; ++k) {
        sim::BridgeOptions b;
        b.mac = sim::BridgeMac(options_.mac, k);
        b.port = static_cast<uint16_t>(options_.portBase ? options_.portBase + k : 0);
        bridges.push_back(b);
    }
    sim::CanFaults canFaults;
    canFaults.silentBridges = options_.silentBridges;
    canFaults.abortAll = options_.sdoAbort;
    canFaults.silencedBy = &bridgesSilenced_;
    bus_ = std::make_unique<sim::CanBus>(bridges, canFaults, [this] {
        sim::NodeValues v = bus_->Values();
        {
            std::lock_guard lock(nodeMutex_);
            for (auto &entry : DescribeWrites(lastValues_, v))
                log_.Add(std::move(entry));
            lastValues_ = v;
            model_.SetLight(v.lightSwitch != 0, v.lightLevel, Now());
        }
        Changed();
    });
    if (!bus_->Start(error)) {
        *error = "bridges: " + *error;
        return false;
    }
    std::vector<std::string> endpoints = bus_->Endpoints();
    for (size_t k = 0; k < endpoints.size(); ++k)
        ready_.bridges.emplace_back(sim::FormatMac(bridges[k].mac), endpoints[k]);
    return true;
}

bool Instrument::StartFrameLink(std::string *error)
{
    const int64_t stopAfter = options_.framesStopAfter;
    frames_ = std::make_unique<sim::FrameLink>(
        static_cast<uint16_t>(options_.portBase ? options_.portBase + 100 : 0), options_.frameRate,
        [this, stopAfter](sim::Frame &frame) {
            if (stopAfter >= 0 && produced_.load() >= stopAfter)
                return false;
            if (framesStopped_.load())
                return false;
            sim::Geometry g = model_.Render(Now(), &frame.pixels);
            frame.width = g.width;
            frame.height = g.height;
            frame.depth = g.depth;
            ++produced_;
            return true;
        },
        options_.frameLinkDelay);
    if (!frames_->Start(error)) {
        *error = "frame link: " + *error;
        return false;
    }
    ready_.frames = frames_->Endpoint();
    return true;
}

// The ready file and the ready line on standard output, once everything
// listens.
bool Instrument::AnnounceReady(std::string *error)
{
    std::string readyText = sim::FormatReady(ready_);
    if (!options_.readyFile.empty() &&
        !sim::WriteFileAtomically(options_.readyFile, readyText, error))
        return false;
    std::printf("tapcal-sim ready: %s", readyText.c_str());
    std::fflush(stdout);
    return true;
}

void Instrument::Stop()
{
    if (frames_)
        frames_->Stop();
    if (bus_)
        bus_->Stop();
    if (camera_)
        camera_->Stop();
    if (writer_)
        writer_->Stop();
}

// The options, or the exit status when the process ends here: 0 after the
// usage asked for, 2 after a bad command line.
bool ReadCommandLine(int argc, char **argv, sim::Options *options, int *exitStatus)
{
    std::string error;
    if (!sim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, &error)) {
        std::fprintf(stderr, "tapcal-sim: %s\n%s", error.c_str(), sim::Usage().c_str());
        *exitStatus = 2;
        return false;
    }
    if (options->help) {
        std::fputs(sim::Usage().c_str(), stdout);
        *exitStatus = 0;
        return false;
    }
    return true;
}

// Every thread started from here on inherits the blocked signals; only the
// main thread takes them, in sigwait.
sigset_t BlockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

} // namespace

int main(int argc, char **argv)
{
    sim::Options options;
    int exitStatus = 0;
    if (!ReadCommandLine(argc, argv, &options, &exitStatus))
        return exitStatus;
    sigset_t stopSignals = BlockStopSignals();

    Instrument instrument(options);
    std::string error;
    instrument.KeepState();
    if (!instrument.StartCamera(&error) || !instrument.StartBridges(&error) ||
        !instrument.StartFrameLink(&error) || !instrument.AnnounceReady(&error))
        return Fail(error);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    instrument.Stop();
    return 0;
}
