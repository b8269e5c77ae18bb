/*
 * Turns the simulated state and the ready information into JSON text and keeps the state file
 * current from a background thread. MarkChanged sets a flag under mutex_ and wakes Run, which
 * clears the flag and calls WriteNow; that takes a snapshot, formats it and hands it to
 * WriteFileAtomically. Start writes once before the thread exists and Stop writes once after
 * joining it, so the writes of one StateWriter don't overlap and can share a temporary name.
 * EventLog guards its entries with a lock of its own.
 */
#include "sim/state_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

void EventLog::Add(std::string entry)
{
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<std::string> EventLog::Entries() const
{
    std::lock_guard lock(mutex_);
    return entries_;
}

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

namespace {

std::string Number(double v)
{
    // JSON has no literal for NaN or infinity, so a bare nan would make the whole file unparsable.
    if (!std::isfinite(v))
        return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string RegisterFields(const Registers &r)
{
    return "\"binning\": " + std::to_string(r.binning) + ", \"depth\": " + std::to_string(r.depth) +
           ", \"activeLines\": " + std::to_string(r.activeLines) +
           ", \"gainA\": " + std::to_string(r.gainA) + ", \"gainB\": " + std::to_string(r.gainB) +
           ", \"vrefA\": " + std::to_string(r.vrefA) + ", \"vrefB\": " + std::to_string(r.vrefB);
}

} // namespace

std::string FormatState(const StateSnapshot &s)
{
    std::string out = "{\n  \"registers\": {" + RegisterFields(s.registers) + "},\n";
    out += "  \"pages\": {";
    // Still true after the loop when there are no pages; the object then closes as {} on the same
    // line.
    bool first = true;
    for (const auto &[number, page] : s.pages) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "    \"" + std::to_string(number) + "\": {" + RegisterFields(page.registers) +
               ", \"tapA\": " + Number(page.tapA) + ", \"tapB\": " + Number(page.tapB) + "}";
    }
    out += first ? "},\n" : "\n  },\n";
    out += "  \"light\": {\"switch\": " + std::to_string(s.lightSwitch ? 1 : 0) +
           ", \"level\": " + std::to_string(s.lightLevel) + "},\n";
    out += "  \"node127\": {\"setting2030\": " + Number(s.setting2030) +
           ", \"setting2010\": " + std::to_string(s.setting2010) + "},\n";
    out += "  \"log\": [";
    for (size_t i = 0; i < s.log.size(); ++i)
        out += (i ? ",\n    " : "\n    ") + JsonString(s.log[i]);
    out += s.log.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string FormatReady(const ReadyInfo &r)
{
    std::string out = "{\"serial\": " + JsonString(r.serial) +
                      ", \"frames\": " + JsonString(r.frames) + ", \"bridges\": [";
    for (size_t i = 0; i < r.bridges.size(); ++i)
        out += (i ? ", " : "") + std::string("{\"mac\": ") + JsonString(r.bridges[i].first) +
               ", \"endpoint\": " + JsonString(r.bridges[i].second) + "}";
    return out + "]}\n";
}

// error must not be null: it is written on each failure and left alone on success.
bool WriteFileAtomically(const std::string &path, const std::string &content, std::string *error)
{
    // The temporary stays in path's directory because rename can't cross file systems, and the
    // process id keeps two processes from sharing one.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may accept just part of the data, so done advances by what it took. A signal that
    // interrupts it before any byte went out leads to a retry.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "cannot write " + temp + ": " + std::strerror(errno);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so it is checked before the rename; otherwise
    // damaged content could replace a good file.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

StateWriter::StateWriter(std::string path, std::function<StateSnapshot()> snapshot,
                         std::chrono::milliseconds interval)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), interval_(interval)
{
}

StateWriter::~StateWriter()
{
    Stop();
}

void StateWriter::Start()
{
    WriteNow();
    thread_ = std::thread([this] { Run(); });
}

void StateWriter::MarkChanged()
{
    {
        // Set under the lock so that Run can't miss the change between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        dirty_ = true;
    }
    wake_.notify_one();
}

void StateWriter::Stop()
{
    {
        // Without a running thread there is nothing to end, so the destructor may follow an
        // explicit Stop without a second final write.
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return;
        stop_ = true;
    }
    wake_.notify_one();
    // mutex_ must be free here, since Run has to take it again before it can see stop_ and return.
    // Run leaves without writing pending changes; the WriteNow below covers them.
    thread_.join();
    WriteNow();
}

uint64_t StateWriter::Writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

void StateWriter::WriteNow()
{
    // The snapshot is taken after the dirty flag was cleared, so a change
    // that lands during the write marks the state dirty again.
    std::string error;
    if (!WriteFileAtomically(path_, FormatState(snapshot_()), &error))
        std::fprintf(stderr, "tapcal-sim: %s\n", error.c_str());
    std::lock_guard lock(mutex_);
    ++writes_;
}

// After a write, MarkChanged can't cut the pause short, because that wait tests stop_ alone. With
// the default 50 ms, changes at 10, 20 and 45 ms into the pause give one write at its end.
void StateWriter::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return dirty_ || stop_; });
        if (stop_)
            return;
        dirty_ = false;
        lock.unlock();
        WriteNow();
        lock.lock();
        // Changes during the interval collect into one write after it.
        wake_.wait_for(lock, interval_, [this] { return stop_; });
        if (stop_)
            return;
    }
}

} // namespace sim
