// The procedure's running time is its pauses. These runs put a whole
// CalibrateTaps against the camera model on the virtual clock and report:
//   pause_s   virtual time the pauses would take on the instrument
//   frames_s  host time the model spent making frames (the camera's work)
//   own_s     host time of the procedure and the sampling themselves
//   own_ppm   own_s per second of pauses, in parts per million
//   run_s     virtual time of the whole run, command exchanges included
//   fresh_ms  of it, the waits for a fresh frame after a change beyond the
//             prescribed pauses (the waits' 5 ms looks: no other pause of
//             the procedure or the sampling is 5 ms long)
//   fresh_ppm fresh_ms per run_s, in parts per million
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "acquisition/frame_ring.h"
#include "calibration/tap_balance.h"
#include "calibration/tap_sampling.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_pause.h"
#include "fakes/sim_camera.h"

namespace {

// The procedure's console lines would drown the report.
struct QuietStdout {
    int saved;
    QuietStdout()
    {
        std::fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_CalibrateTapsAgainstModel(benchmark::State &state)
{
    sim_camera::Options options;
    options.mode = state.range(0) == 8 ? 0 : 2; // 640 x 480 at 8 or 10 bits
    options.frameMs = 1000.0 / static_cast<double>(state.range(1));
    options.model.tapMismatchPct = -5.0;
    double pause = 0, frames = 0, own = 0, run = 0, fresh = 0;
    int runs = 0;
    for (auto _ : state) {
        sim_camera::Start(options);
        auto start = std::chrono::steady_clock::now();
        int result;
        {
            QuietStdout quiet;
            result = CalibrateTaps(0);
        }
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(result);
        const double hook = sim_camera::HookSeconds();
        pause += fake_pause::TotalMilliseconds() / 1000.0;
        run += sim_camera::Now() - 100.0; // the model's clock starts at 100 s
        for (uint32_t ms : fake_pause::Pauses())
            fresh += ms == 5 ? 5.0 : 0.0;
        frames += hook;
        own += wall - hook;
        ++runs;
    }
    sim_camera::Stop();
    state.counters["pause_s"] = pause / runs;
    state.counters["frames_s"] = frames / runs;
    state.counters["own_s"] = own / runs;
    state.counters["own_ppm"] = own / pause * 1e6;
    state.counters["run_s"] = run / runs;
    state.counters["fresh_ms"] = fresh / runs;
    state.counters["fresh_ppm"] = fresh / 1000.0 / run * 1e6;
}
// Depth, frames per second.
BENCHMARK(BM_CalibrateTapsAgainstModel)
    ->Args({8, 100})
    ->Args({10, 100})
    ->Args({8, 200})
    ->Args({8, 30})
    ->Args({8, 10})
    ->Args({8, 5})
    ->Args({8, 3})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond);

// One column measurement over a full-size frame, without the model: 100
// frames of 20 samples and 100 address queries of the scripted library.
void BM_MeasureTapColumns(benchmark::State &state)
{
    fake_corapi::Reset();
    fake_pause::Reset();
    imageWidth = 640;
    imageHeight = 480;
    pixelDepth = 8;
    for (uint32_t i = 0; i < 3; ++i) {
        CorBufferNew(1, 640, 480, CORDATA_FORMAT_MONO8, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                     &hHostBufferMono[i]);
        frameRing[i] = i;
    }
    for (auto _ : state) {
        TapIntensities taps = MeasureTapColumns();
        benchmark::DoNotOptimize(taps);
        state.PauseTiming(); // keeps the fake's call log from growing
        fake_corapi::Reset();
        for (uint32_t i = 0; i < 3; ++i)
            CorBufferNew(1, 640, 480, CORDATA_FORMAT_MONO8, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                         &hHostBufferMono[i]);
        state.ResumeTiming();
    }
    state.counters["pause_ms"] = 1000; // 100 pauses of 10 ms on the instrument
}
BENCHMARK(BM_MeasureTapColumns)->Unit(benchmark::kMicrosecond);

} // namespace
