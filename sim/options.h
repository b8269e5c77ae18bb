// tapcal-sim's command line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/camera_commands.h"
#include "sim/sensor_model.h"

namespace sim {

struct Options {
    std::string readyFile;
    std::string stateFile;
    int portBase = 11898;
    double frameRate = 100.0;
    double frameLinkDelay = 0.0; // seconds a frame takes to cross the link, one at a time
    int bridges = 1;
    std::array<uint8_t, 6> mac{0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16};
    ModelParams model;
    CameraFaults camera;
    bool silentBridges = false;
    bool sdoAbort = false;
    int64_t framesStopAfter = -1;          // -1: frames never stop
    std::string framesStopAfterCommand;    // frames stop once this command arrives; empty: never
    std::string bridgesSilentAfterCommand; // bridges go silent once it arrives; empty: never
    bool help = false;
};

// Parses the arguments after the program name. False with a message for the
// user in *error when an option is unknown, lacks its value or is out of range.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error);

std::string Usage();

// What the usage lists, in its order, straight from the tables that declare
// the options ("--port-base N", ..., "--fault NAME") and the faults
// ("silent-camera", "late-answers[=MS]", "frames-stop=N", ...), so that a
// test can hold a document to them.
std::vector<std::string> OptionForms();
std::vector<std::string> FaultForms();

// The MAC address of bridge k: the first one with its last byte raised by k.
std::array<uint8_t, 6> BridgeMac(const std::array<uint8_t, 6> &first, int k);

} // namespace sim
