// Cost of rendering one frame of the virtual sensor, the bulk of what the
// virtual camera spends per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/sensor_model.h"

namespace {

void RenderFrame(benchmark::State &state)
{
    sim::SensorModel model{sim::ModelParams{}};
    sim::Registers r;
    r.depth = static_cast<int>(state.range(0));
    r.binning = static_cast<int>(state.range(1));
    r.activeLines = r.binning ? 240 : 480;
    model.SetRegisters(r);
    model.SetLight(true, 45000, 0.0);
    std::vector<uint8_t> pixels;
    double now = 1.0;
    for (auto _ : state) {
        model.Render(now, &pixels);
        benchmark::DoNotOptimize(pixels.data());
        now += 0.005;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

} // namespace

BENCHMARK(RenderFrame)->ArgNames({"depth", "binning"})->Args({10, 0})->Args({8, 0})->Args({10, 4});
