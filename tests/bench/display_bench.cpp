// The live display's two pixel loops on a 640 x 480 frame: the reduction of
// 16-bit samples (and the 8-bit block copy), and the mapping through
// displayLut into a bitmap section, with rows that need no padding and rows
// that do (641 wide).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "display/display_frame.h"
#include "display/display_tables.h"

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;

void BM_ReduceSixteenBit(benchmark::State &state)
{
    // The pattern stays within 10 bits, and since 37 is odd it runs through all 1024 values before
    // it repeats.
    std::vector<uint16_t> samples(kWidth * kHeight);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>((i * 37) % 1024);
    std::vector<uint8_t> out(samples.size());
    for (auto _ : state) {
        ReduceFrame(samples.data(), kWidth * kHeight, 2, out.data());
        // Together these two calls make the compiler treat the output as used, so it can't drop
        // the work being timed.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts input bytes, two per sample: 614400 for each frame.
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 2);
    state.SetItemsProcessed(state.iterations()); // frames
}
BENCHMARK(BM_ReduceSixteenBit)->Unit(benchmark::kMicrosecond);

void BM_ReduceEightBit(benchmark::State &state)
{
    // One constant value is enough here, because the time of a block copy doesn't depend on the
    // content.
    std::vector<uint8_t> samples(kWidth * kHeight, 200);
    std::vector<uint8_t> out(samples.size());
    for (auto _ : state) {
        ReduceFrame(samples.data(), kWidth * kHeight, 1, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReduceEightBit)->Unit(benchmark::kMicrosecond);

void BM_MapThroughLut(benchmark::State &state)
{
    const auto width = static_cast<int32_t>(state.range(0));
    // The tables must be filled before MapToSection looks pixels up in them; doing it ahead of the
    // loop keeps it out of the measured time.
    InitDisplayTables();
    std::vector<uint8_t> image(static_cast<size_t>(width) * kHeight);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 13);
    // Rows of a bitmap section take a multiple of 4 bytes: 640 stays 640, while 641 grows to 644.
    // The section is sized by stride, the image by width.
    int32_t stride = SectionStride(width);
    std::vector<uint8_t> section(static_cast<size_t>(stride) * kHeight);
    for (auto _ : state) {
        MapToSection(image.data(), width, kHeight, section.data(), stride);
        benchmark::DoNotOptimize(section.data());
        benchmark::ClobberMemory();
    }
    // Counts pixels without the row padding, so the rates of both widths can be compared.
    state.SetBytesProcessed(state.iterations() * width * kHeight);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapThroughLut)->Arg(kWidth)->Arg(kWidth + 1)->Unit(benchmark::kMicrosecond);

} // namespace
