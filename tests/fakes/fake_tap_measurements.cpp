/*
 * Answers tap measurements from scripted queues while virtual time and frames go on as if sampling
 * took place. Each measurement first calls Notify, which moves fake_pause's clock in steps, has
 * the frames watched and runs the hook, and only then takes its value. Frames come through
 * CompleteFrames, which Reset() registers as the clock's listener, so Reset() has to run before a
 * test relies on frames. The queues, the call count and the frame settings share one mutex.
 */
#include "fakes/fake_tap_measurements.h"

#include <deque>
#include <mutex>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "calibration/tap_sampling.h"
#include "fakes/fake_pause.h"
#include "timing/pause.h"

namespace {
template <typename T> struct Queue {
    std::deque<T> values;
    T last{};
    // Hands out the front value and remembers it; an empty queue repeats the remembered one and
    // counts an over-read in the caller's counter, which all three queues share.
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
    Queue<TapIntensities> columns;
    int overReads = 0;
    int calls = 0;
    // Number of calls after which frames stop; negative means that they never do.
    int framesUntil = -1;
    uint64_t framePeriod = 5;
    bool regionsFit = true;
    std::function<void(const std::string &)> hook;
};
State &S()
{
    static State state;
    return state;
}

// Frames at every multiple of the period in (from, to], while they flow.
void CompleteFrames(uint64_t from, uint64_t to)
{
    std::lock_guard lock(S().mutex);
    // Notify raises calls only after a call's time has run, so with framesUntil 2 the first two
    // calls still get their frames and the third gets none.
    if (S().framesUntil >= 0 && S().calls >= S().framesUntil)
        return;
    const uint64_t period = S().framePeriod;
    // Counts the multiples passed, so that adjoining intervals neither lose a frame nor count it
    // twice: with period 5, from 12 to 22 gives 4 - 2 = 2 frames, at 15 and 20. The period must
    // not be 0.
    const uint64_t frames = to / period - from / period;
    bufferStatus[0].frameCount.fetch_add(static_cast<uint32_t>(frames));
}

// A scripted measurement lasts as long as the real one and looks at the
// frames every 10 ms, as the sampling does.
void Notify(const char *name, uint64_t milliseconds)
{
    for (uint64_t t = 0; t < milliseconds; t += 10) {
        // Must run without the lock held, because the advance calls CompleteFrames, which takes
        // it.
        fake_pause::AdvanceClock(10);
        WatchFrames(ClockMilliseconds());
    }
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard lock(S().mutex);
        ++S().calls;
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
    S().framePeriod = 5;
    S().regionsFit = true;
    S().hook = nullptr;
    // fake_pause::Reset() keeps this listener, so the two resets may come in either order.
    fake_pause::SetTimeListener(CompleteFrames);
}

void ScriptWindow(std::vector<double> values)
{
    std::lock_guard lock(S().mutex);
    // Appends, so several calls build up one script.
    S().window.values.insert(S().window.values.end(), values.begin(), values.end());
}

void ScriptColumn(std::vector<double> values)
{
    std::lock_guard lock(S().mutex);
    S().column.values.insert(S().column.values.end(), values.begin(), values.end());
}

void ScriptColumns(std::vector<TapIntensities> values)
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

void SetFramePeriod(uint64_t milliseconds)
{
    std::lock_guard lock(S().mutex);
    S().framePeriod = milliseconds;
}

void SetRegionsFit(bool fit)
{
    std::lock_guard lock(S().mutex);
    S().regionsFit = fit;
}

} // namespace fake_tap_measurements

bool TapRegionsFit()
{
    std::lock_guard lock(S().mutex);
    return S().regionsFit;
}

double MeasureATapWindow()
{
    // Comes before the lock, as Notify locks the same mutex itself. The hook therefore runs before
    // the value is taken and may still script the one that this call returns.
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
    return S().columns.Next(S().overReads);
}
