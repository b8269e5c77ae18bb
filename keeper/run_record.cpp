/*
 * Turns the facts of a run into text: time stamps, the stem of its file names, the MAC and the
 * JSON record. It does no input or output and keeps no state, so the caller gathers the facts
 * first and writes the result afterwards. RecordJson draws on the small helpers, which quote
 * strings and turn absent values into null.
 */
#include "keeper/run_record.h"

#include <cstdio>

namespace {

// The format must take exactly six ints; text beyond 63 characters would be cut off.
std::string Format(const char *format, int a, int b, int c, int d, int e, int f)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c, d, e, f);
    return text;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, int month, int day)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls last.
    const int64_t y = month <= 2 ? year - 1 : year;
    // Division truncates towards zero; taking 399 off first makes negative years round down, so
    // year -1 falls in era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and the day of the
    // era is 135080; less 719468 that is 0.
    return era * 146097 + dayOfEra - 719468;
}

int64_t MinutesOf(const ClockReading &t)
{
    return DaysFromCivil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute;
}

const char *OutcomeText(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Exited:
        return "exited";
    case RunOutcome::Interrupted:
        return "interrupted";
    case RunOutcome::ConsoleClosed:
        return "console closed";
    case RunOutcome::NotStarted:
        return "not started";
    case RunOutcome::Unknown:
        break;
    }
    // Unknown has no text; the null pointer becomes a JSON null in Text.
    return nullptr;
}

// An absent value gives null, whereas a present but empty string gives a quoted empty one.
std::string Text(const std::optional<std::string> &value)
{
    return value ? JsonString(*value) : "null";
}

std::string Text(const char *value)
{
    return value ? JsonString(value) : "null";
}

// Digits go out unquoted, as a JSON number.
template <typename Integer> std::string Number(const std::optional<Integer> &value)
{
    return value ? std::to_string(*value) : "null";
}

} // namespace

std::string UtcText(const ClockReading &utc)
{
    return Format("%04d-%02d-%02dT%02d:%02d:%02dZ", utc.year, utc.month, utc.day, utc.hour,
                  utc.minute, utc.second);
}

std::string LocalText(const ClockReading &local, int offsetMinutes)
{
    const char sign = offsetMinutes < 0 ? '-' : '+';
    // Sign and size are split before dividing, so that the minutes carry no sign of their own:
    // -210 gives -03:30.
    const int size = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::string text = Format("%04d-%02d-%02dT%02d:%02d:%02d", local.year, local.month, local.day,
                              local.hour, local.minute, local.second);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", sign, size / 60, size % 60);
    return text + offset;
}

// Counting through whole days keeps the offset right across midnight: local 01:30 against 23:30
// UTC the day before is 1440 + 90 - 1410 = 120.
int OffsetMinutes(const ClockReading &local, const ClockReading &utc)
{
    // The seconds are the same in both readings of one moment (no zone
    // differs by a fraction of a minute), so minutes are exact.
    return static_cast<int>(MinutesOf(local) - MinutesOf(utc));
}

std::string FileNamePart(const std::string &computer)
{
    if (computer.empty())
        return "unknown";
    std::string part;
    for (char c : computer) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The test goes byte by byte, so a UTF-8 character of two bytes becomes two underscores.
        // Spaces are kept.
        const bool forbidden =
            u < 0x20 || u > 0x7E || std::string("<>:\"/\\|?*").find(c) != std::string::npos;
        part += forbidden ? '_' : c;
    }
    return part;
}

std::string RunFileStem(const ClockReading &utc, const std::string &computer, int attempt)
{
    std::string stem = Format("%04d%02d%02d-%02d%02d%02d-", utc.year, utc.month, utc.day, utc.hour,
                              utc.minute, utc.second) +
                       FileNamePart(computer);
    // The first attempt has no suffix, the second ends in -2; the caller raises attempt while the
    // name is taken.
    if (attempt > 1)
        stem += "-" + std::to_string(attempt);
    return stem;
}

std::string MacText(const uint8_t mac[6])
{
    // Six pairs of digits, five dashes and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        // As a signed char, a byte above 0x7F would be negative and pass for a control character
        // below. Such bytes are copied as they are, so the text must already be UTF-8.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The punctuation is laid out by hand: a member added at the end of an object needs a comma on the
// one before it. Unset optionals appear as null, so a running record has the same members as an
// ended one.
std::string RecordJson(const RunRecord &r)
{
    const std::string nl = "\r\n";
    std::string j = "{" + nl;
    j += "  \"record\": \"tapcal-run\"," + nl;
    j += "  \"record_version\": 1," + nl;
    j += "  \"status\": " + JsonString(r.ended ? "ended" : "running") + "," + nl;
    j += "  \"started_utc\": " + JsonString(r.startedUtc) + "," + nl;
    j += "  \"started_local\": " + JsonString(r.startedLocal) + "," + nl;
    j += "  \"ended_utc\": " + Text(r.endedUtc) + "," + nl;
    j += "  \"ended_local\": " + Text(r.endedLocal) + "," + nl;
    j += "  \"computer\": " + JsonString(r.computer) + "," + nl;
    j += "  \"account\": " + JsonString(r.account) + "," + nl;
    j += "  \"program\": {\"path\": " + JsonString(r.program.path) + "," + nl;
    j += "              \"file_version\": " + Text(r.program.fileVersion) + "," + nl;
    j += "              \"product_version\": " + Text(r.program.productVersion) + "," + nl;
    j += "              \"sha256\": " + Text(r.program.sha256) + "}," + nl;
    j += "  \"disp_resources_sha256\": " + Text(r.dispResourcesSha256) + "," + nl;
    j += "  \"instrument\": {\"target_dir\": " + Text(r.instrument.targetDir) + "," + nl;
    j += "                 \"cal_file\": " + Text(r.instrument.calFile) + "," + nl;
    j += "                 \"mac\": " + Text(r.instrument.mac) + "," + nl;
    j += "                 \"problem\": " + Text(r.instrument.problem) + "}," + nl;
    j += "  \"outcome\": " + Text(OutcomeText(r.outcome)) + "," + nl;
    j += "  \"exit_status\": " + Number(r.exitStatus) + "," + nl;
    j += "  \"transcript\": {\"name\": " + JsonString(r.transcript.name) + "," + nl;
    j += "                 \"bytes\": " + Number(r.transcript.bytes) + "," + nl;
    j += "                 \"sha256\": " + Text(r.transcript.sha256) + "}" + nl;
    j += "}" + nl;
    return j;
}
