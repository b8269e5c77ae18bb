#include <cstdio>

#include "run/run_driver.h"

int main()
{
    // Every line is progress that the operator (or a test waiting for a
    // prompt) reads as it happens, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return RunCalibration();
}
