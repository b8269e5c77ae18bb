#include "fakes/fake_tap_measurements.h"

#include <deque>
#include <mutex>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/tap_sampling.h"
#include "camera/pause.h"
#include "fakes/fake_pause.h"

namespace {
template <typename T> struct Queue {
    std::deque<T> values;
    T last{};
    T Next(int &overReads)
    {
        if (values.empty()) {
            ++overReads;
            return last;
        }
        last = values.front();
        values.pop_front();
        return last;
    }
};
struct State {
    std::mutex mutex;
    Queue<double> window;
    Queue<double> column;
    Queue<std::pair<double, double>> columns;
    int overReads = 0;
    int calls = 0;
    int framesUntil = -1;
    std::function<void(const std::string &)> hook;
};
State &S()
{
    static State state;
    return state;
}

// A scripted measurement lasts as long as the real one; its frame, when the
// frames have not stopped, completes in its last 10 ms, between the last two
// looks of the frame watch, as the sampling's looks would see a live camera.
void Notify(const char *name, uint64_t milliseconds)
{
    fake_pause::AdvanceClock(milliseconds - 10);
    WatchFrames(ClockMilliseconds());
    {
        std::lock_guard lock(S().mutex);
        if (S().framesUntil < 0 || S().calls < S().framesUntil)
            bufferStatus[0].frameCount.fetch_add(1);
        ++S().calls;
    }
    fake_pause::AdvanceClock(10);
    WatchFrames(ClockMilliseconds());
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard lock(S().mutex);
        hook = S().hook;
    }
    if (hook)
        hook(name);
}
} // namespace

namespace fake_tap_measurements {

void Reset()
{
    std::lock_guard lock(S().mutex);
    S().window = {};
    S().column = {};
    S().columns = {};
    S().overReads = 0;
    S().calls = 0;
    S().framesUntil = -1;
    S().hook = nullptr;
}

void ScriptWindow(std::vector<double> values)
{
    std::lock_guard lock(S().mutex);
    S().window.values.insert(S().window.values.end(), values.begin(), values.end());
}

void ScriptColumn(std::vector<double> values)
{
    std::lock_guard lock(S().mutex);
    S().column.values.insert(S().column.values.end(), values.begin(), values.end());
}

void ScriptColumns(std::vector<std::pair<double, double>> values)
{
    std::lock_guard lock(S().mutex);
    S().columns.values.insert(S().columns.values.end(), values.begin(), values.end());
}

int Remaining()
{
    std::lock_guard lock(S().mutex);
    return static_cast<int>(S().window.values.size() + S().column.values.size() +
                            S().columns.values.size());
}

int OverReads()
{
    std::lock_guard lock(S().mutex);
    return S().overReads;
}

void SetHook(std::function<void(const std::string &)> hook)
{
    std::lock_guard lock(S().mutex);
    S().hook = std::move(hook);
}

void StopFramesAfter(int calls)
{
    std::lock_guard lock(S().mutex);
    S().framesUntil = calls;
}

} // namespace fake_tap_measurements

double MeasureATapWindow()
{
    Notify("window", 100);
    std::lock_guard lock(S().mutex);
    return S().window.Next(S().overReads);
}

double MeasureATapColumn()
{
    Notify("column", 1000);
    std::lock_guard lock(S().mutex);
    return S().column.Next(S().overReads);
}

TapIntensities MeasureTapColumns()
{
    Notify("columns", 1000);
    std::lock_guard lock(S().mutex);
    auto [a, b] = S().columns.Next(S().overReads);
    return TapIntensities{a, b};
}
