// The ready and state files: their JSON, atomic writes, and the writer that
// keeps the state file current without rewriting it for every byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sensor_model.h"

namespace sim {

// Every command and SDO write received, in order.
class EventLog {
  public:
    void Add(std::string entry);
    std::vector<std::string> Entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

struct StateSnapshot {
    Registers registers;
    std::map<int, Page> pages;
    bool lightSwitch = false;
    uint16_t lightLevel = 0;
    float setting2030 = 0.0f;
    uint16_t setting2010 = 0;
    std::vector<std::string> log;
};

struct ReadyInfo {
    std::string serial;
    std::string frames;
    std::vector<std::pair<std::string, std::string>> bridges; // mac, endpoint
};

std::string JsonString(const std::string &text);
std::string FormatState(const StateSnapshot &state);
std::string FormatReady(const ReadyInfo &ready);

// Writes a temporary file beside path and renames it over path, so that a
// reader sees either the old or the new content, never a part.
bool WriteFileAtomically(const std::string &path, const std::string &content, std::string *error);

// Rewrites the state file after changes, at most once per interval, and
// always once more after the last change and when stopped.
class StateWriter {
  public:
    StateWriter(std::string path, std::function<StateSnapshot()> snapshot,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    ~StateWriter();
    void Start();
    void MarkChanged();
    // Writes the final state and ends the writer's thread.
    void Stop();
    uint64_t Writes() const;

  private:
    void Run();
    void WriteNow();

    std::string path_;
    std::function<StateSnapshot()> snapshot_;
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool dirty_ = false;
    bool stop_ = false;
    uint64_t writes_ = 0;
    std::thread thread_;
};

} // namespace sim
