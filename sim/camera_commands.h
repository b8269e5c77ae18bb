// The virtual camera's command interpreter: collects the bytes of the serial
// line into commands, applies them to the sensor model and makes the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/sensor_model.h"

namespace sim {

struct CameraFaults {
    bool silent = false;       // nothing is answered and nothing applied
    bool errorAll = false;     // every command answered "e\r\n", nothing applied
    bool shortAnswers = false; // answers lose their line feed: "o\r", "e\r"
    double answerDelay = 0.0;  // seconds between a command and its answer
    int goneAfterPage = 0;     // the line goes away once this page is written (0: never)
    // Once the command of this text (as the log shows it) has been answered,
    // the camera answers and applies nothing more (empty: never).
    std::string silentAfterCommand;
    // The first time the command of this text has been answered, one "o\r\n"
    // follows its answer that no command asked for (empty: never).
    std::string strayAckAfterCommand;
    // The first time the command of this text has been read, one "o\r\n"
    // goes out in front of its answer, which no command asked for: the
    // program reads two answers to one command (empty: never).
    std::string strayAckBeforeAnswerTo;
    bool refusePage = false; // every ":WRPG" command answered "e\r\n", nothing stored
};

struct Answer {
    std::string bytes; // empty: no answer
    double delay = 0.0;
    bool hangUp = false; // after this answer the camera's line goes away
};

class CameraCommands {
  public:
    // log receives every command as text (control bytes escaped), in order;
    // changed runs after a command changed the registers or wrote a page.
    // clock gives the time handed to the model.
    CameraCommands(SensorModel *model, CameraFaults faults,
                   std::function<void(const std::string &)> log, std::function<void()> changed,
                   std::function<double()> clock);

    // Takes one received byte. A carriage return completes a command, which
    // is then carried out and its answer returned; other bytes return none.
    Answer Feed(uint8_t byte);

    // Carries out one command (its text without the carriage return) on a
    // working camera: true when it was well formed and in range.
    bool Execute(const std::string &command);

    // A command's text as the log shows it.
    static std::string Printable(const std::string &command);

  private:
    static constexpr size_t kMaxCommand = 64;

    SensorModel *model_;
    CameraFaults faults_;
    std::function<void(const std::string &)> log_;
    std::function<void()> changed_;
    std::function<double()> clock_;
    std::string pending_;
    bool overflow_ = false;
    bool silenced_ = false; // silentAfterCommand has been answered
    bool strayAckSent_ = false;
    bool strayAckBeforeSent_ = false;
};

} // namespace sim
