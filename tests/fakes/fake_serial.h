// A scripted serial peer: implements camera/serial_channel.h for the portable
// tests, so that the camera protocol runs against a camera whose every answer
// the test decides.
//
// - Each WriteSerial call is one sending and takes the next Reply of the
//   script; sendings beyond the script meet silence.
// - A sending that goes out makes its Reply's bytes readable; ReadSerial
//   returns them in order. A read that finds too few bytes times out (it
//   takes what there was, as the real line does, and returns 0); after that
//   time-out the Reply's late bytes arrive and are read by later reads.
// - A Reply's trailing bytes arrive while its answer is read: one after each
//   read that took bytes, so a second answer behind the first is on the
//   line by the time the first has been read, and a flood keeps coming.
// - A Reply may make its write fail after failAfter bytes.
// - SerialInputWaiting tells how many bytes have arrived and not been read
//   (it records nothing: it takes nothing off the line).
// - DiscardSerialInput throws away what was received; late bytes that have
//   not yet arrived stay on their way.
// - Everything is recorded in one transcript, in order:
//     "write <bytes>"        a sending that went out completely
//     "write-fail <bytes>"   a failed sending, with the bytes that got out
//     "read <byte>"          a read of one byte ("readN <bytes>" for N > 1)
//     "read timeout"         a read that found too few bytes
//     "flush"
//     "discard <bytes>"      received bytes thrown away unread (only when
//                            there were any)
//     "open", "close"
//   and whatever the test adds with Note() (a pause, for instance).
//
// Reset() before each test; the port starts open. A closed port fails every
// write at its first byte and every read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_serial {

struct Reply {
    std::string bytes;       // readable as soon as the sending went out
    std::string late;        // arrives after the next read time-out
    bool writeFails = false; // the sending fails ...
    uint32_t failAfter = 0;  // ... after this many bytes went out
    std::string trailing{};  // arrives a byte at a time, one after each read
};

void Reset();
void Script(std::vector<Reply> replies);
// Makes bytes readable now, as if the camera had sent them unasked.
void Arrive(const std::string &bytes);
// The result of the next OpenCameraPort calls.
void SetOpenResult(bool result);

std::vector<std::string> Transcript();
void Note(const std::string &entry);
// Every byte that went out, all sendings together.
std::string Written();
// The text of each sending that went out, in order (failed ones included,
// with the bytes that got out).
std::vector<std::string> Sendings();
int Flushes();
bool IsOpen();
// Bytes received but not yet read.
std::string Unread();

} // namespace fake_serial
