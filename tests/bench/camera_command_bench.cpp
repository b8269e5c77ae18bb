// One acknowledged camera command through the real serial channel, under
// Wine against the pseudo-terminal peer, which answers "o\r\n" to every
// carriage return. Prints milliseconds per command beside the floor that
// the protocol's 20 ms pause sets. Run from the Windows build tree:
//   python3 ../../tests/integration/serial_peer.py --
//       ../../cmake/wine-run bin/camera_command_bench.exe [commands]
// (one line).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "camera/camera_protocol.h"
#include "camera/serial_channel.h"
#include "serial_peer_link.h"

int main(int argc, char **argv)
{
    int commands = argc > 1 ? std::atoi(argv[1]) : 100;
    if (commands < 1)
        commands = 1;
    if (!serial_peer::Connect()) {
        std::fprintf(stderr, "run under tests/integration/serial_peer.py\n");
        return 2;
    }
    serial_peer::Command("RESET");
    serial_peer::Command("ANSWER " + serial_peer::Hex("o\r\n"));
    if (!OpenCameraPort())
        return 2;

    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    int acknowledged = 0;
    // One unmeasured command first: the first transfer pays for setting up.
    SendCameraCommand(":MGA=042\r", 9);
    for (int i = 0; i < commands; ++i) {
        auto start = Clock::now();
        acknowledged += SendCameraCommand(":MGA=042\r", 9);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    CloseCameraPort();
    serial_peer::Command("RESET");
    serial_peer::Disconnect();

    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms)
        sum += m;
    double mean = sum / ms.size();
    const double floorMs = 20.0;
    std::printf("commands            %d (%d acknowledged)\n", commands, acknowledged);
    std::printf("ms per command      mean %.2f  median %.2f  min %.2f  max %.2f\n", mean,
                ms[ms.size() / 2], ms.front(), ms.back());
    std::printf("floor (20 ms pause) %.2f\n", floorMs);
    std::printf("overhead above floor mean %.2f  median %.2f\n", mean - floorMs,
                ms[ms.size() / 2] - floorMs);
    return acknowledged == commands ? 0 : 1;
}
