// The camera's end of its serial line: a pseudo-terminal whose master side
// this process plays, while the program opens the slave (COM3 under Wine).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "sim/camera_commands.h"

namespace sim {

class PtyCamera {
  public:
    explicit PtyCamera(CameraCommands *commands);
    ~PtyCamera();
    PtyCamera(const PtyCamera &) = delete;
    PtyCamera &operator=(const PtyCamera &) = delete;

    // Opens the pair in raw mode and starts the line's thread.
    bool Start(std::string *error);
    void Stop();
    // The slave's path, "/dev/pts/N".
    std::string SlavePath() const { return slavePath_; }

  private:
    void Run();
    // The line goes away, after its last answer (camera-gone-after-page).
    void HangUp(const std::string &lastAnswer);

    CameraCommands *commands_;
    int master_ = -1;
    int slaveKeeper_ = -1; // held open so that the master never sees a hang-up
    int wake_[2] = {-1, -1};
    std::string slavePath_;
    std::thread thread_;
};

} // namespace sim
