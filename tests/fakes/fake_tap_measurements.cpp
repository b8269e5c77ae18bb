#include "fakes/fake_tap_measurements.h"

#include <deque>
#include <mutex>

#include "calibration/tap_sampling.h"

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
    std::function<void(const std::string &)> hook;
};
State &S()
{
    static State state;
    return state;
}

void Notify(const char *name)
{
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

} // namespace fake_tap_measurements

double MeasureATapWindow()
{
    Notify("window");
    std::lock_guard lock(S().mutex);
    return S().window.Next(S().overReads);
}

double MeasureATapColumn()
{
    Notify("column");
    std::lock_guard lock(S().mutex);
    return S().column.Next(S().overReads);
}

TapIntensities MeasureTapColumns()
{
    Notify("columns");
    std::lock_guard lock(S().mutex);
    auto [a, b] = S().columns.Next(S().overReads);
    return TapIntensities{a, b};
}
