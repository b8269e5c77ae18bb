/*
 * Plays the camera's end of a serial line from a script of replies. WriteSerial takes the next
 * reply and spreads its bytes over three stores: input can be read at once, pendingLate waits for
 * a read time-out, and trailing feeds input one byte after each successful read. ReadSerial drains
 * input and moves the other two along. All state sits behind one mutex, and the port calls add to
 * a common transcript, so a test can check their order across reads and writes.
 */
#include "fakes/fake_serial.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "camera/serial_channel.h"

namespace {

struct State {
    std::mutex mutex;
    std::deque<fake_serial::Reply> script;
    std::string input;       // received, not yet read
    std::string pendingLate; // arrives with the next read time-out
    std::string trailing;    // arrives a byte after each read that took bytes
    std::vector<std::string> transcript;
    std::string written;
    std::vector<std::string> sendings;
    int flushes = 0;
    bool open = true;
    bool openResult = true;
};

State &S()
{
    static State state;
    return state;
}

} // namespace

namespace fake_serial {

void Reset()
{
    std::lock_guard lock(S().mutex);
    State &s = S();
    s.script.clear();
    s.input.clear();
    s.pendingLate.clear();
    s.trailing.clear();
    s.transcript.clear();
    s.written.clear();
    s.sendings.clear();
    s.flushes = 0;
    s.open = true;
    s.openResult = true;
}

void Script(std::vector<Reply> replies)
{
    std::lock_guard lock(S().mutex);
    S().script.assign(replies.begin(), replies.end());
}

void Arrive(const std::string &bytes)
{
    std::lock_guard lock(S().mutex);
    S().input += bytes;
}

void SetOpenResult(bool result)
{
    std::lock_guard lock(S().mutex);
    S().openResult = result;
}

std::vector<std::string> Transcript()
{
    std::lock_guard lock(S().mutex);
    return S().transcript;
}

void Note(const std::string &entry)
{
    std::lock_guard lock(S().mutex);
    S().transcript.push_back(entry);
}

std::string Written()
{
    std::lock_guard lock(S().mutex);
    return S().written;
}

std::vector<std::string> Sendings()
{
    std::lock_guard lock(S().mutex);
    return S().sendings;
}

int Flushes()
{
    std::lock_guard lock(S().mutex);
    return S().flushes;
}

bool IsOpen()
{
    std::lock_guard lock(S().mutex);
    return S().open;
}

std::string Unread()
{
    std::lock_guard lock(S().mutex);
    return S().input;
}

} // namespace fake_serial

bool OpenCameraPort()
{
    std::lock_guard lock(S().mutex);
    State &s = S();
    s.transcript.push_back("open");
    // The port's state follows the scripted result, so a refused open also closes a port that was
    // open before.
    s.open = s.openResult;
    return s.openResult;
}

int WriteSerial(const uint8_t *bytes, uint32_t count)
{
    // An empty write succeeds before anything is touched: it uses up no reply and leaves no
    // transcript entry, even on a closed port.
    if (count == 0)
        return 1;
    std::lock_guard lock(S().mutex);
    State &s = S();
    // Stays at its defaults when the script has run out: the write succeeds and no answer comes.
    fake_serial::Reply reply;
    if (!s.script.empty()) {
        reply = s.script.front();
        s.script.pop_front();
    }
    std::string text(reinterpret_cast<const char *>(bytes), count);
    // A closed port fails the write too, but the reply has already been taken from the script by
    // then.
    bool fails = !s.open || reply.writeFails;
    if (fails) {
        // Bytes that got out before the failure: with failAfter 3, a write of 5 sends 3 and a
        // write of 2 sends both, yet still fails. A closed port sends none.
        uint32_t out = s.open ? std::min(reply.failAfter, count) : 0;
        text.resize(out);
    }
    s.written += text;
    s.sendings.push_back(text);
    // Returns before the reply's bytes are queued, so a failed sending is never answered.
    if (fails) {
        s.transcript.push_back("write-fail " + text);
        return 0;
    }
    s.transcript.push_back("write " + text);
    s.input += reply.bytes;
    // Appended, not replaced: late bytes of an earlier sending may still be waiting for their
    // time-out.
    s.pendingLate += reply.late;
    s.trailing += reply.trailing;
    return 1;
}

int ReadSerial(uint8_t *buffer, uint32_t count)
{
    std::lock_guard lock(S().mutex);
    State &s = S();
    if (!s.open) {
        s.transcript.push_back("read timeout");
        return 0;
    }
    // Too few bytes: the caller gets 0 along with a partly filled buffer, and those bytes are gone
    // from the line. The transcript notes only the time-out, not the bytes taken.
    if (s.input.size() < count) {
        // The real line hands over what it has when the time-out ends.
        std::copy(s.input.begin(), s.input.end(), buffer);
        s.input.clear();
        s.transcript.push_back("read timeout");
        // Added after the copy and the clear, so this read misses the late bytes and the next one
        // finds them.
        s.input += s.pendingLate;
        s.pendingLate.clear();
        return 0;
    }
    std::copy(s.input.begin(), s.input.begin() + count, buffer);
    std::string got = s.input.substr(0, count);
    s.input.erase(0, count);
    s.transcript.push_back((count == 1 ? "read " : "read" + std::to_string(count) + " ") + got);
    // One byte for each successful read, whatever its size: with trailing "XY", a read of 4 bytes
    // makes X readable and the read after it Y.
    if (!s.trailing.empty()) {
        s.input += s.trailing.front();
        s.trailing.erase(0, 1);
    }
    return 1;
}

uint32_t SerialInputWaiting()
{
    std::lock_guard lock(S().mutex);
    return S().open ? static_cast<uint32_t>(S().input.size()) : 0;
}

int FlushSerial()
{
    std::lock_guard lock(S().mutex);
    S().transcript.push_back("flush");
    ++S().flushes;
    return S().open ? 1 : 0;
}

int DiscardSerialInput()
{
    std::lock_guard lock(S().mutex);
    State &s = S();
    if (!s.input.empty())
        s.transcript.push_back("discard " + s.input);
    // Only input is emptied; pendingLate and trailing are kept and can still arrive afterwards.
    s.input.clear();
    return s.open ? 1 : 0;
}

void CloseCameraPort()
{
    std::lock_guard lock(S().mutex);
    S().transcript.push_back("close");
    S().open = false;
}
