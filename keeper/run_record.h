// The run keeper's record of one run, and the names of the files it keeps:
// "<UTC yyyymmdd-hhmmss>-<computer>[-n].txt", the transcript, and the same
// name with ".json", the record (README.md beside this file describes it).
// Portable, so that the names, the times and the JSON are tested natively;
// keeper_win32.cpp gathers the values and writes the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A calendar time to the second, as Windows' SYSTEMTIME gives it.
struct ClockReading {
    int year;
    int month; // 1 to 12
    int day;   // 1 to 31
    int hour;
    int minute;
    int second;
};

// "2027-01-03T05:27:47Z"
std::string UtcText(const ClockReading &utc);
// "2027-01-03T06:27:47+01:00", "-05:30", "+00:00"
std::string LocalText(const ClockReading &local, int offsetMinutes);
// Local time minus UTC, in minutes, for two readings of the same moment
// (whichever day each falls on).
int OffsetMinutes(const ClockReading &local, const ClockReading &utc);

// The computer's name as a part of a file name: anything a Windows file
// name cannot hold, and anything outside printable ASCII, becomes '_'; an
// empty name is "unknown".
std::string FileNamePart(const std::string &computer);
// "20270103-052747-HOST" for attempt 1, "...-HOST-2" for attempt 2, and so
// on: the name both files share.
std::string RunFileStem(const ClockReading &utc, const std::string &computer, int attempt);

// "00-1A-2B-3C-4D-5E", as the program prints a MAC address.
std::string MacText(const uint8_t mac[6]);

// text as a JSON string, quotes included: backslash, quote and control
// characters escaped; other bytes (UTF-8) as they are.
std::string JsonString(const std::string &text);

enum class RunOutcome {
    Unknown,       // the run has not ended (the record as first written)
    Exited,        // the program ended by itself, with its exit status
    Interrupted,   // Ctrl+C or Ctrl+Break in the console
    ConsoleClosed, // the console window closed, or the session ended
    NotStarted,    // the program could not be started
};

struct ProgramFacts {
    std::string path;
    std::optional<std::string> fileVersion;
    std::optional<std::string> productVersion;
    std::optional<std::string> sha256;
};

struct InstrumentFacts {
    std::optional<std::string> targetDir;
    std::optional<std::string> calFile;
    std::optional<std::string> mac;
    std::optional<std::string> problem; // why there is no MAC
};

struct TranscriptFacts {
    std::string name;
    std::optional<uint64_t> bytes;
    std::optional<std::string> sha256;
};

struct RunRecord {
    bool ended = false;
    std::string startedUtc;
    std::string startedLocal;
    std::optional<std::string> endedUtc;
    std::optional<std::string> endedLocal;
    std::string computer;
    std::string account;
    ProgramFacts program;
    std::optional<std::string> dispResourcesSha256;
    InstrumentFacts instrument;
    RunOutcome outcome = RunOutcome::Unknown;
    std::optional<int64_t> exitStatus;
    TranscriptFacts transcript;
};

// The record as its file holds it: one JSON object, every field present
// (null where not known), lines ending in CR LF as Notepad shows them.
std::string RecordJson(const RunRecord &record);
