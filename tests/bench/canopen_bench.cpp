// SDO round trips of TarvolenCANopen.dll on loopback, under Wine against the
// virtual instrument. Prints the median and 99th percentile of writes and
// reads of node 127, 0x2010/2. Run it through tests/with-sim:
//   tests/with-sim -- cmake/wine-run build/windows/bin/canopen_bench.exe [count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/canopen/TarvolenCANopen.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place. micros must not be empty, or size() - 1 would wrap around
// and back() would have no element; main makes at least one round.
void Report(const char *what, std::vector<double> &micros, int failures)
{
    std::sort(micros.begin(), micros.end());
    // Picks a sample by rank without interpolation: of 2000 sorted values the median is index 1000
    // and the 99th percentile index 1980, which leaves 19 values after it.
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    double sum = 0;
    for (double m : micros) {
        sum += m;
    }
    std::printf("%-6s n=%zu  median %.1f us  p99 %.1f us  max %.1f us  mean %.1f us  failed %d\n",
                what, micros.size(), at(0.5), at(0.99), micros.back(), sum / micros.size(),
                failures);
}

} // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that isn't a number, which max raises to one round.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    BridgeRecord records[127];
    const int found = CAN_EnumerateBridges(records, 127);
    if (found < 1) {
        std::printf("no bridge found (scan gave %d): run under tests/with-sim\n", found);
        return 1;
    }
    if (CAN_Connect(records[0].bridgeId) == -1) {
        std::printf("connect failed\n");
        return 1;
    }
    std::vector<double> writes, reads;
    int writeFailures = 0, readFailures = 0;
    uint32_t status = 0;
    for (int i = 0; i < count; ++i) {
        // Wraps after 65535, so round 65536 writes 0 again.
        const uint16_t value = static_cast<uint16_t>(i);
        auto start = Clock::now();
        writeFailures += CAN_SDOWrite(127, 0x2010, 2, &value, 2, &status) == 1 ? 0 : 1;
        writes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        uint16_t back = 0;
        start = Clock::now();
        // A read also fails when it returns something other than the value just written, so the
        // write has to come first in each round. Failed calls keep their times in the samples.
        readFailures +=
            CAN_SDORead(127, 0x2010, 2, &back, 2, &status) == 1 && back == value ? 0 : 1;
        reads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("SDO round trips on loopback through bridge %s\n", std::getenv("TAPCAL_CAN_SCAN"));
    Report("write", writes, writeFailures);
    Report("read", reads, readFailures);
    return writeFailures + readFailures == 0 ? 0 : 1;
}
