/*
 * Turns the argument list into an Options and builds the usage text from the same two tables that
 * drive the parsing, one for options and one for faults. ParseOptions() finds an option's row by
 * name and hands the value to that row's function, which checks and stores it; the row for --fault
 * repeats this lookup in the fault table. A new row therefore reaches parsing, usage and error
 * messages together, but the ranges quoted in the texts are written by hand and must follow the
 * checks. A rule that spans two options is checked after the last argument, since they may come in
 * either order.
 */
#include "sim/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "sim/hex_text.h"

namespace sim {

namespace {

// Keeps the bridges' ports, N to N+15 at most, below the frame link's N+100. The texts of
// --bridges repeat the 16.
constexpr int kMaxBridges = 16;
// sim/main.cpp adds the same 100 as a literal when it makes the frame link, so the two must change
// together.
constexpr int kFramePortOffset = 100;
constexpr double kLateAnswerSeconds = 1.5;
constexpr double kMaxFrameLinkDelayMs = 10000.0;

// Reads a whole decimal number within low..high; *value is written only on success, so a default
// set beforehand survives a refusal.
bool ParseInteger(const std::string &text, long long low, long long high, long long *value)
{
    // With empty text strtoll would stop at the terminator and return 0, which the checks below
    // would take for a number.
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like a failure here.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool ParseUnsigned64(const std::string &text, uint64_t *value)
{
    // strtoull accepts a minus and wraps the result: "-1" would come out as 2^64-1 instead of
    // failing.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

bool ParseNumber(const std::string &text, double low, double high, double *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also reads "nan" and "inf". A NaN compares false with both limits and would pass the
    // range check, hence isfinite.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// What a fault's "=value" must be.
enum class Takes {
    // The order counts: FaultForms() uses the enumerator's value as an index into its suffixes. A
    // new enumerator needs a suffix at the same position and a case in ReadFaultValue().
    Nothing,
    Count,               // =N, 0 or more
    Page,                // =N, 1 to 4
    Command,             // =CMD, a command as the camera's log shows it, e.g. ":WRPG1"
    OptionalMilliseconds // [=MS], 0 to 60000
};

// ReadFaultValue() fills the one field that the fault's Takes calls for; the others keep their
// defaults.
struct FaultValue {
    long long number = 0;
    double milliseconds = 0.0;
    std::string command;
};

struct FaultKind {
    const char *name;
    Takes takes;
    void (*apply)(Options *o, const FaultValue &v);
};

// The faults, in the order the usage lists them; sim/README.md lists them
// the same way (sim_options_test holds it to this table).
const FaultKind kFaults[] = {
    {"silent-camera", Takes::Nothing,
     [](Options *o, const FaultValue &) { o->camera.silent = true; }},
    {"error-camera", Takes::Nothing,
     [](Options *o, const FaultValue &) { o->camera.errorAll = true; }},
    {"short-answers", Takes::Nothing,
     [](Options *o, const FaultValue &) { o->camera.shortAnswers = true; }},
    {"late-answers", Takes::OptionalMilliseconds,
     [](Options *o, const FaultValue &v) { o->camera.answerDelay = v.milliseconds / 1000.0; }},
    {"silent-bridge", Takes::Nothing,
     [](Options *o, const FaultValue &) { o->silentBridges = true; }},
    {"sdo-abort", Takes::Nothing, [](Options *o, const FaultValue &) { o->sdoAbort = true; }},
    {"frames-stop", Takes::Count,
     [](Options *o, const FaultValue &v) { o->framesStopAfter = v.number; }},
    {"frames-stop-after-command", Takes::Command,
     [](Options *o, const FaultValue &v) { o->framesStopAfterCommand = v.command; }},
    {"bridge-silent-after-command", Takes::Command,
     [](Options *o, const FaultValue &v) { o->bridgesSilentAfterCommand = v.command; }},
    {"camera-silent-after-command", Takes::Command,
     [](Options *o, const FaultValue &v) { o->camera.silentAfterCommand = v.command; }},
    {"stray-ack-after-command", Takes::Command,
     [](Options *o, const FaultValue &v) { o->camera.strayAckAfterCommand = v.command; }},
    {"stray-ack-before-answer", Takes::Command,
     [](Options *o, const FaultValue &v) { o->camera.strayAckBeforeAnswerTo = v.command; }},
    {"refuse-page", Takes::Nothing,
     [](Options *o, const FaultValue &) { o->camera.refusePage = true; }},
    {"dark-stuck", Takes::Nothing,
     [](Options *o, const FaultValue &) { o->model.darkStuck = true; }},
    {"dark-stuck-from-page", Takes::Page,
     [](Options *o, const FaultValue &v) {
         o->model.darkStuckFromPage = static_cast<int>(v.number);
     }},
    {"camera-gone-after-page", Takes::Page,
     [](Options *o, const FaultValue &v) { o->camera.goneAfterPage = static_cast<int>(v.number); }},
};

// A fault's value as it is read; false when it has none that it needs, one
// it does not take, or one out of range.
bool ReadFaultValue(Takes takes, const std::optional<std::string> &text, FaultValue *v)
{
    switch (takes) {
    case Takes::Nothing:
        // "silent-camera=" is refused too: its value is empty but present.
        return !text;
    case Takes::Count:
        // 0 is allowed and means no frame at all, as the frame source compares the count before it
        // renders.
        return text && ParseInteger(*text, 0, INT64_MAX, &v->number);
    case Takes::Page:
        return text && ParseInteger(*text, 1, 4, &v->number);
    case Takes::Command:
        // A missing value and an empty one both become "", which the next line refuses before it
        // looks at the first character.
        v->command = text ? *text : "";
        return !v->command.empty() && v->command[0] == ':';
    case Takes::OptionalMilliseconds:
        // The default goes in first and stays when no value was given: "late-answers" yields 1500
        // ms, stored as 1.5 s, and "late-answers=250" yields 0.25 s.
        v->milliseconds = kLateAnswerSeconds * 1000.0;
        return !text || ParseNumber(*text, 0.0, 60000.0, &v->milliseconds);
    }
    return false;
}

bool ApplyFault(const std::string &text, Options *o)
{
    std::string name = text;
    std::optional<std::string> value;
    // Splits at the first '=' only, since a command may contain one:
    // "frames-stop-after-command=:MGA=043" gives the value ":MGA=043".
    if (auto eq = text.find('='); eq != std::string::npos) {
        name = text.substr(0, eq);
        value = text.substr(eq + 1);
    }
    for (const FaultKind &kind : kFaults) {
        // The whole name must match, so "frames-stop" is not confused with
        // "frames-stop-after-command".
        if (name != kind.name)
            continue;
        FaultValue v;
        if (!ReadFaultValue(kind.takes, value, &v))
            return false;
        kind.apply(o, v);
        return true;
    }
    return false;
}

} // namespace

std::vector<std::string> FaultForms()
{
    std::vector<std::string> forms;
    for (const FaultKind &kind : kFaults) {
        // Indexed by Takes, in the order of its enumerators.
        static const char *const suffix[] = {"", "=N", "=N", "=CMD", "[=MS]"};
        forms.push_back(std::string(kind.name) + suffix[static_cast<int>(kind.takes)]);
    }
    return forms;
}

namespace {

// Joins the forms as "a, b or c", for the usage and for the message after a bad --fault.
std::string FaultList()
{
    std::vector<std::string> forms = FaultForms();
    std::string out;
    for (size_t i = 0; i < forms.size(); ++i)
        out += (i == 0 ? "" : i + 1 == forms.size() ? " or " : ", ") + forms[i];
    return out;
}

struct OptionKind {
    const char *name;
    const char *metavar;
    const char *help;
    const char *expected; // in the message for a bad value; null: the faults
    // Returns false for a bad value, which ParseOptions() turns into the message with `expected`.
    bool (*apply)(const std::string &value, Options *o);
};

// The options, in the order the usage and sim/README.md list them.
const OptionKind kOptions[] = {
    {"--ready", "FILE", "write where everything listens, once it does", "a file name",
     [](const std::string &v, Options *o) {
         o->readyFile = v;
         return !v.empty();
     }},
    {"--state", "FILE", "keep the instrument's state in FILE", "a file name",
     [](const std::string &v, Options *o) {
         o->stateFile = v;
         return !v.empty();
     }},
    {"--port-base", "N",
     "first bridge on 127.0.0.1:N, frames on N+100 (default 11898; 0: free ports)",
     "0 or a port from 1024 to 65435",
     [](const std::string &v, Options *o) {
         long long n;
         // The upper limit leaves room for the frame port: 65435 + 100 = 65535. 0 passes, while 1
         // to 1023 are refused.
         if (!ParseInteger(v, 0, 65535 - kFramePortOffset, &n) || (n > 0 && n < 1024))
             return false;
         o->portBase = static_cast<int>(n);
         return true;
     }},
    {"--seed", "N", "noise seed (default 1)", "an unsigned integer",
     [](const std::string &v, Options *o) { return ParseUnsigned64(v, &o->model.seed); }},
    {"--tap-mismatch", "PCT", "tap B's response relative to tap A's (default 2)",
     "a percentage from -50 to 50",
     [](const std::string &v, Options *o) {
         return ParseNumber(v, -50.0, 50.0, &o->model.tapMismatchPct);
     }},
    {"--noise", "COUNTS", "noise, standard deviation in 8-bit counts (default 0.5)",
     "counts from 0 to 50",
     [](const std::string &v, Options *o) { return ParseNumber(v, 0.0, 50.0, &o->model.noise); }},
    {"--frame-rate", "FPS", "frames per second (default 100)", "frames per second from 0.1 to 1000",
     [](const std::string &v, Options *o) { return ParseNumber(v, 0.1, 1000.0, &o->frameRate); }},
    {"--frame-link-delay", "MS", "a slow link: MS ms to carry a frame, one at a time (default 0)",
     "milliseconds from 0 to 10000",
     [](const std::string &v, Options *o) {
         // Read into a local because the option is given in milliseconds but kept in seconds: 250
         // becomes 0.25.
         double ms;
         if (!ParseNumber(v, 0.0, kMaxFrameLinkDelayMs, &ms))
             return false;
         o->frameLinkDelay = ms / 1000.0;
         return true;
     }},
    {"--bridges", "N", "number of bridges, 1 to 16 (default 1)", "a number from 1 to 16",
     [](const std::string &v, Options *o) {
         long long n;
         if (!ParseInteger(v, 1, kMaxBridges, &n))
             return false;
         o->bridges = static_cast<int>(n);
         return true;
     }},
    {"--mac", "XX-XX-XX-XX-XX-XX", "the first bridge's MAC (default 00-0A-95-9D-68-16)",
     "XX-XX-XX-XX-XX-XX", [](const std::string &v, Options *o) { return ParseMac(v, &o->mac); }},
    {"--fault", "NAME", nullptr, nullptr, ApplyFault},
};

std::string OptionForm(const OptionKind &kind)
{
    return std::string(kind.name) + " " + kind.metavar;
}

// Continues a usage line at the help column, breaking between words.
void AppendWrapped(const std::string &words, std::string *out)
{
    // kColumn must equal the 26 to which Usage() pads the left column.
    constexpr size_t kColumn = 26, kWidth = 78;
    // Without a newline rfind gives npos, and npos + 1 wraps to 0, the start of the text.
    size_t lineStart = out->rfind('\n') + 1;
    size_t pos = 0;
    while (pos < words.size()) {
        size_t end = words.find(' ', pos);
        if (end == std::string::npos)
            end = words.size();
        std::string word = words.substr(pos, end - pos);
        size_t column = out->size() - lineStart;
        // A column beyond kColumn means the line already holds a word, so an overlong word does
        // not leave an empty line before it. The 1 is the space: at column 70 a word of 7 still
        // fits (78), one of 8 moves down.
        if (column > kColumn && column + 1 + word.size() > kWidth) {
            *out += "\n" + std::string(kColumn, ' ');
            lineStart = out->size() - kColumn;
        } else if (column > kColumn) {
            *out += ' ';
        }
        *out += word;
        pos = end + 1;
    }
    *out += '\n';
}

} // namespace

std::vector<std::string> OptionForms()
{
    std::vector<std::string> forms;
    for (const OptionKind &kind : kOptions)
        forms.push_back(OptionForm(kind));
    return forms;
}

std::string Usage()
{
    std::string out = "usage: tapcal-sim [options]\n";
    for (const OptionKind &kind : kOptions) {
        std::string left = "  " + OptionForm(kind);
        // Leaves at least one space before the help. The --mac form is the tightest: 25
        // characters, padded to 26.
        left.resize(std::max<size_t>(left.size() + 1, 26), ' ');
        out += left;
        if (kind.help)
            out += std::string(kind.help) + "\n";
        else
            AppendWrapped(FaultList() + " (repeatable)", &out);
    }
    // Added by hand, since --help takes no value and has no row in the table.
    out += "  --help                  this text\n";
    return out;
}

// Applies options as they come, so a repeated one overwrites the earlier value while different
// faults add up. On failure *o keeps what was applied before the error.
bool ParseOptions(const std::vector<std::string> &args, Options *o, std::string *error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (name.rfind("--", 0) == 0) {
            // The first '=' ends the name, so "--fault=frames-stop=5" passes "frames-stop=5" on to
            // ApplyFault().
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
        }
        if (name == "--help" || name == "-h") {
            // Parsing goes on, so a bad option after --help still fails.
            o->help = true;
            continue;
        }
        const OptionKind *kind = nullptr;
        for (const OptionKind &k : kOptions)
            if (name == k.name)
                kind = &k;
        if (!kind) {
            *error = "unknown option '" + args[i] + "'";
            return false;
        }
        // "--ready=" has a value, an empty one, and does not take the next argument in its place.
        if (!value) {
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, even if it starts with "--";
            // raising i keeps it from being read as an option.
            value = args[++i];
        }
        if (!kind->apply(*value, o)) {
            *error = "bad value '" + *value + "' for " + name + ": expected " +
                     (kind->expected ? kind->expected : FaultList());
            return false;
        }
    }
    // The bridges' MACs count up in the last byte; it must not wrap.
    if (o->mac[5] + o->bridges - 1 > 0xFF) {
        *error = "--mac " + FormatMac(o->mac) + " leaves no room for " +
                 std::to_string(o->bridges) + " bridges (the last byte would pass FF)";
        return false;
    }
    return true;
}

std::array<uint8_t, 6> BridgeMac(const std::array<uint8_t, 6> &first, int k)
{
    std::array<uint8_t, 6> mac = first;
    // The cast would wrap past FF; ParseOptions() rules that out for k below the number of
    // bridges. With 16 bridges a last byte of F0 is the highest accepted: F0 + 15 = FF.
    mac[5] = static_cast<uint8_t>(mac[5] + k);
    return mac;
}

} // namespace sim
