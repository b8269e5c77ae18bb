// corapi.dll under load: 640 x 480 frames of 16-bit samples (10-bit depth)
// at 200 per second into three MONO16 buffers, as the program sets them up.
// A frame server thread in this process sends the frames over loopback TCP
// and notes when the last byte of each frame was handed to the socket; the
// callback notes when it ran. Prints frames sent, received and lost, and the
// time from a frame's last byte to its callback (median, 99th percentile,
// maximum).
//
//   corapi_bench.exe [seconds]   (default 10)
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/corapi/corapi.h"
#include "platform/corapi/frame_wire.h"

namespace {

constexpr uint32_t kWidth = 640, kHeight = 480, kDepth = 10;
constexpr double kRate = 200.0;

// Seconds from the performance counter. The sending thread and the callback both use this clock,
// so their times can be subtracted from each other.
double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// main sizes both vectors before the server thread starts. After that the threads store into
// separate elements and nothing is resized, so no lock is needed; main reads the results once the
// thread is joined and the transfer is stopped.
std::vector<double> lastByte;   // by sequence number
std::vector<double> callbackAt; // by sequence number, 0 when none came
std::atomic<uint32_t> callbacks{0};

CORSTATUS CORAPI_CALL Callback(void *, uint32_t, uint32_t sequence)
{
    double t = Now();
    // A number beyond the planned frames has no slot and leaves no time, but it still adds to
    // callbacks.
    if (sequence < callbackAt.size())
        callbackAt[sequence] = t;
    ++callbacks;
    return 0;
}

// Serves `frames` frames to the first client, paced from a steady clock.
void Serve(SOCKET listener, uint32_t frames, std::atomic<uint32_t> *sent)
{
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET)
        return;
    // Room for 4 MiB, about six frames of 640 x 480 x 2 = 614400 bytes, so a short delay in the
    // receiver needn't hold up the pacing.
    int size = 4 << 20;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&size), sizeof size);
    const uint32_t payload = corapi::FramePayloadBytes(kWidth, kHeight, kDepth);
    std::vector<uint8_t> frame(corapi::kFrameHeaderBytes + payload);
    auto period = std::chrono::duration<double>(1.0 / kRate);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < frames; ++n) {
        // Each deadline is the previous one plus 5 ms, not the current time plus 5 ms. A late
        // frame is therefore followed sooner by the next, and delays don't add up over the run.
        std::this_thread::sleep_until(next);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        corapi::FrameHeader h{kWidth, kHeight, kDepth, n, payload};
        corapi::EncodeFrameHeader(h, frame.data());
        uint16_t *samples = reinterpret_cast<uint16_t *>(frame.data() + corapi::kFrameHeaderBytes);
        // Changing one sample in 64 keeps the work per frame small. The mask holds values within
        // 10 bits, and n makes them vary between frames: i = 64 in frame 1000 gives 1064 & 1023 =
        // 40.
        for (uint32_t i = 0; i < kWidth * kHeight; i += 64)
            samples[i] = static_cast<uint16_t>((i + n) & 1023);
        size_t off = 0;
        // send may take part of the frame, so the loop goes on from off until the last byte is
        // handed over.
        while (off < frame.size()) {
            int k = send(client, reinterpret_cast<const char *>(frame.data() + off),
                         static_cast<int>(frame.size() - off), 0);
            if (k <= 0) {
                closesocket(client);
                return;
            }
            off += static_cast<size_t>(k);
        }
        // Stored before sent goes up, so each slot below sent holds a time.
        lastByte[n] = Now();
        ++*sent;
    }
    Sleep(500); // let the last frames arrive before the link closes
    closesocket(client);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // Written as a negation so that NaN is refused too, as its comparisons are false. The limit of
    // 3600 s keeps the run to 720000 frames.
    if (!(seconds > 0 && seconds <= 3600)) {
        std::fprintf(stderr, "usage: corapi_bench [seconds]\n");
        return 2;
    }
    const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
    lastByte.assign(frames, 0.0);
    callbackAt.assign(frames, 0.0);

    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname reads back which one, for the
    // endpoint below.
    addr.sin_port = 0;
    int len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::fprintf(stderr, "corapi_bench: cannot listen on loopback\n");
        return 1;
    }
    std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    SetEnvironmentVariableA("TAPCAL_FRAME_LINK", endpoint.c_str());

    std::atomic<uint32_t> sent{0};
    std::thread server(Serve, listener, frames, &sent);

    CORSERVER host = CorManGetLocalServer(), board = 0;
    CORCAM cam = 0;
    CORVIC vic = 0;
    CORACQ acq = 0;
    CORBUFFER buffers[3] = {};
    CORXFER xfer = 0;
    uint32_t context[3] = {0, 1, 2};
    // The chain stops at the first failing call. The output format is set after the CVI file is
    // loaded so that the load can't replace it, and CorAcqSetPrms then passes both parameter sets
    // to the acquisition.
    bool ok = CorManOpen() == 0 && CorManGetServerByName("X64-CL_Express_1", &board) == 0 &&
              CorCamNew(host, &cam) == 0 && CorVicNew(host, &vic) == 0 &&
              CorAcqGetHandle(board, 0, &acq) == 0 && CorAcqGetPrms(acq, vic, cam, 1) == 0 &&
              CorCamLoad(cam, "x64tm6740Nd_10_x.CCA") == 0 &&
              CorVicLoad(vic, "x64tm6740Nd_10_x.CVI") == 0 &&
              CorVicSetPrm(vic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO16) == 0 &&
              CorAcqSetPrms(acq, vic, cam, 1) == 0;
    for (int i = 0; ok && i < 3; ++i) {
        ok = CorBufferNew(host, kWidth, kHeight, CORDATA_FORMAT_MONO16,
                          CORBUFFER_VAL_TYPE_CONTIGUOUS, &buffers[i]) == 0 &&
             (i == 0 ? CorXferNew(board, acq, buffers[0], nullptr, &xfer)
                     : CorXferAppend(xfer, acq, buffers[i], nullptr)) == 0 &&
             CorXferRegisterCallback(xfer, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, Callback,
                                     &context[i]) == 0;
    }
    ok = ok && CorXferStart(xfer, CORXFER_CONTINUOUS) != 0; // not connected yet: refused
    ok = ok && CorXferConnect(xfer) == 0 && CorXferStart(xfer, CORXFER_CONTINUOUS) == 0;
    if (!ok) {
        std::fprintf(stderr, "corapi_bench: set-up failed (run it beside the camera files)\n");
        closesocket(listener);
        server.detach();
        return 1;
    }
    double start = Now();
    // The thread ends after the last frame and its 500 ms wait, so elapsed is longer than the
    // sending itself.
    server.join();
    double elapsed = Now() - start;
    // The transfer is stopped and the callback removed before the buffers it uses are freed and
    // the recorded times are read.
    CorXferAbort(xfer);
    CorXferDisconnect(xfer);
    CorXferUnregisterCallback(xfer, Callback);
    CorXferFree(xfer);
    for (CORBUFFER b : buffers)
        CorBufferFree(b);
    CorAcqRelease(acq);
    CorCamFree(cam);
    CorVicFree(vic);
    CorManReleaseServer(board);
    CorManReleaseServer(host);
    closesocket(listener);

    std::vector<double> latency;
    uint32_t lost = 0;
    // Goes up to sent, not frames, because the server may stop early. A time of 0.0 marks a frame
    // whose callback never came.
    for (uint32_t n = 0; n < sent; ++n) {
        if (callbackAt[n] == 0.0)
            ++lost;
        else
            latency.push_back((callbackAt[n] - lastByte[n]) * 1e3);
    }
    std::sort(latency.begin(), latency.end());
    // Returns 0 when no frame arrived; otherwise 1000 latencies give index 990 for 0.99.
    auto pct = [&](double p) {
        return latency.empty()
                   ? 0.0
                   : latency[std::min(latency.size() - 1, static_cast<size_t>(p * latency.size()))];
    };
    std::printf("frames: %u x %u, 16-bit samples (depth %u), %.0f per second for %.1f s\n", kWidth,
                kHeight, kDepth, kRate, elapsed);
    // The rate counts the gaps between frames: 2000 frames have 1999 gaps, and over 9.995 s that
    // makes 200 per second. Using the first and last send times leaves out the closing wait.
    std::printf("sent %u, callbacks %u, lost %u (%.2f%%), achieved %.1f frames/s\n", sent.load(),
                callbacks.load(), lost, sent ? 100.0 * lost / sent : 0.0,
                sent > 1 ? (sent - 1) / (lastByte[sent - 1] - lastByte[0]) : 0.0);
    std::printf("last byte sent -> callback: median %.3f ms, 99th percentile %.3f ms, max %.3f "
                "ms\n",
                pct(0.5), pct(0.99), latency.empty() ? 0.0 : latency.back());
    return lost == 0 ? 0 : 1;
}
