/*
 * Turns a stream of bytes into camera commands, applies them to the sensor model and hands back
 * what the camera would answer. Feed gathers bytes up to a carriage return, logs the command and
 * passes it to Execute, whose verdict becomes an "o" or "e" answer. The configured faults act in
 * Feed, around that call, so Execute knows nothing of them. The unfinished command and the marks
 * of faults already played stay in the object between calls.
 */
#include "sim/camera_commands.h"

#include <cstdio>
#include <optional>

#include "sim/hex_text.h"

namespace sim {

namespace {

// Three hexadecimal digits reach FFF, so the parser alone does not keep these limits: ":MGA=400"
// parses, to 1024, and is refused.
constexpr int kMaxGain = 0x3FF;
constexpr int kMaxVref = 0x0FF;

// A register value: exactly three hexadecimal digits, either case.
std::optional<int> ParseHex3(const std::string &text)
{
    return ParseHexDigits(text, 3);
}

std::optional<int> ParseDigit(const std::string &text)
{
    if (text.size() != 1 || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    return text[0] - '0';
}

bool StartsWith(const std::string &text, const char *prefix, std::string *rest)
{
    std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0)
        return false;
    *rest = text.substr(p.size());
    return true;
}

} // namespace

CameraCommands::CameraCommands(SensorModel *model, CameraFaults faults,
                               std::function<void(const std::string &)> log,
                               std::function<void()> changed, std::function<double()> clock)
    : model_(model), faults_(faults), log_(std::move(log)), changed_(std::move(changed)),
      clock_(std::move(clock))
{
}

// The backslash is escaped too, so a logged \x0A can only mean the byte 0x0A, never those four
// characters typed out.
std::string CameraCommands::Printable(const std::string &command)
{
    std::string out;
    for (unsigned char c : command) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

bool CameraCommands::Execute(const std::string &command)
{
    // A copy: the branches below edit it, and a refused command returns before the model is
    // touched.
    Registers r = model_->GetRegisters();
    std::string rest;
    bool pageWrite = false;
    int page = 0;
    if (command == ":SMDA") {
        // Accepted; the mode it selects is the only one the model knows.
    } else if (StartsWith(command, ":SMB=", &rest)) {
        auto v = ParseDigit(rest);
        if (!v || (*v != 0 && *v != 4))
            return false;
        r.binning = *v;
    } else if (StartsWith(command, ":DDP=", &rest)) {
        auto v = ParseDigit(rest);
        if (!v || *v > 1)
            return false;
        r.depth = *v == 1 ? 10 : 8;
    } else if (StartsWith(command, ":ADS=", &rest)) {
        auto v = ParseHex3(rest);
        if (!v || *v < 1 || *v > SensorModel::kSensorLines)
            return false;
        r.activeLines = *v;
    } else if (StartsWith(command, ":MGA=", &rest) || StartsWith(command, ":MGB=", &rest)) {
        auto v = ParseHex3(rest);
        if (!v || *v > kMaxGain)
            return false;
        (command[3] == 'A' ? r.gainA : r.gainB) = *v;
    } else if (StartsWith(command, ":VRA=", &rest) || StartsWith(command, ":VRB=", &rest)) {
        auto v = ParseHex3(rest);
        if (!v || *v > kMaxVref)
            return false;
        (command[3] == 'A' ? r.vrefA : r.vrefB) = *v;
    } else if (StartsWith(command, ":WRPG", &rest)) {
        auto v = ParseDigit(rest);
        if (!v || *v < 1 || *v > 4)
            return false;
        pageWrite = true;
        page = *v;
    } else {
        return false;
    }
    // A page write takes effect every time, even when repeated. A register command that sets the
    // value already held is accepted without calling changed_.
    if (pageWrite) {
        model_->WritePage(page, clock_());
        if (changed_)
            changed_();
    } else if (!(r == model_->GetRegisters())) {
        model_->SetRegisters(r);
        if (changed_)
            changed_();
    }
    return true;
}

Answer CameraCommands::Feed(uint8_t byte)
{
    if (byte != '\r') {
        if (pending_.size() < kMaxCommand)
            pending_ += static_cast<char>(byte);
        else
            overflow_ = true;
        return {};
    }
    std::string command;
    command.swap(pending_);
    bool overflow = overflow_;
    overflow_ = false;
    // The faults tied to a command compare this logged form, so their texts need the same escapes;
    // an overlong command, ending in "...", does not match its plain beginning.
    const std::string logged = Printable(command) + (overflow ? "..." : "");
    if (log_)
        log_(logged);

    Answer answer;
    answer.delay = faults_.answerDelay;
    // Tested before silenced_ is set below, so the command that triggers the silence still gets
    // its answer. Later ones are logged but neither run nor answered.
    if (faults_.silent || silenced_)
        return {};
    if (!faults_.silentAfterCommand.empty() && logged == faults_.silentAfterCommand)
        silenced_ = true;
    const bool refused = faults_.refusePage && command.rfind(":WRPG", 0) == 0;
    // Execute comes last in the chain: a command that a fault or an overflow refuses leaves the
    // model unchanged.
    bool accepted = !faults_.errorAll && !refused && !overflow && Execute(command);
    answer.bytes = accepted ? "o\r\n" : "e\r\n";
    // "o\r\n" becomes "o\r". Stray answers are added afterwards and keep all three bytes.
    if (faults_.shortAnswers)
        answer.bytes.resize(2);
    // In the same write as the answer: the stray bytes are on the line
    // before the program can send its next command, whatever the timing.
    if (!strayAckSent_ && !faults_.strayAckAfterCommand.empty() &&
        logged == faults_.strayAckAfterCommand) {
        answer.bytes += "o\r\n";
        strayAckSent_ = true;
    }
    // In the same write, in front of the answer: both are on the line by
    // the time the program has read the first.
    if (!strayAckBeforeSent_ && !faults_.strayAckBeforeAnswerTo.empty() &&
        logged == faults_.strayAckBeforeAnswerTo) {
        answer.bytes.insert(0, "o\r\n");
        strayAckBeforeSent_ = true;
    }
    if (accepted && faults_.goneAfterPage > 0 &&
        command == ":WRPG" + std::to_string(faults_.goneAfterPage))
        answer.hangUp = true;
    return answer;
}

} // namespace sim
