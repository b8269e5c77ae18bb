#include "calibration/tap_sampling.h"

#include <cstdint>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "camera/pause.h"
#include "platform/corapi/corapi.h"

namespace {

constexpr int REGION_ROWS = 10;
constexpr uint32_t FRAME_PAUSE_MS = 10;

// A band of columns, rows centreRow to centreRow + 9.
struct Region {
    int32_t firstColumn;
    int32_t columns;
};

// Sums one region of one buffer. Samples are unsigned: bytes at depth 8,
// 16-bit words at every other depth.
template <typename Sample>
int32_t SumRegion(const Sample *pixels, int32_t width, int32_t centreRow, Region region)
{
    int32_t sum = 0;
    for (int32_t row = centreRow; row < centreRow + REGION_ROWS; ++row) {
        const Sample *line = pixels + static_cast<intptr_t>(row) * width;
        for (int32_t column = region.firstColumn; column < region.firstColumn + region.columns;
             ++column)
            sum += static_cast<int32_t>(line[column]);
    }
    return sum;
}

// The address of the buffer that the ring designates now, or null when there
// is nothing the library vouched for: a ring entry that names no host buffer,
// a failed query, or a query that gave no address.
const void *ReaderBufferAddress()
{
    uint32_t number = ReaderBufferNumber();
    if (number >= 3)
        return nullptr;
    void *address = nullptr;
    if (CorBufferGetPrm(hHostBufferMono[number], CORBUFFER_PRM_ADDRESS, &address) != CORSTATUS_OK)
        return nullptr;
    return address;
}

// Whether a band of columns (absolute), over the 10 rows from the middle
// one, lies inside an image of width x height.
bool Fits(Region region, int32_t width, int32_t height)
{
    return width > 0 && height > 0 && region.firstColumn >= 0 &&
           region.firstColumn + region.columns <= width && height / 2 + REGION_ROWS <= height;
}

// The regions relative to the centre column: tap A's window and column, tap
// B's column.
constexpr Region A_WINDOW{-10, 10};
constexpr Region A_COLUMN{-1, 1};
constexpr Region B_COLUMN{0, 1};

// Runs one measurement over frames frames: region a always, region b when
// given. The sums stay integers; the only floating-point step is the final
// division. Frames that could not be read are left out of the average.
void Measure(int frames, Region a, const Region *b, double *resultA, double *resultB)
{
    const int32_t width = imageWidth;
    const int32_t height = imageHeight;
    const bool byteSamples = pixelDepth == 8;
    const int32_t centreColumn = width / 2;
    const int32_t centreRow = height / 2;
    a.firstColumn += centreColumn;
    Region bAbs = b != nullptr ? Region{b->firstColumn + centreColumn, b->columns} : Region{};

    // The regions must lie inside the image; the geometry comes from the
    // acquisition set-up, but a too-small image must not send us past the
    // buffer's end.
    const bool fits = Fits(a, width, height) && (b == nullptr || Fits(bAbs, width, height));

    int32_t sumA = 0;
    int32_t sumB = 0;
    int framesRead = 0;
    for (int frame = 0; frame < frames; ++frame) {
        PauseMilliseconds(FRAME_PAUSE_MS);
        WatchFrames(ClockMilliseconds());
        if (!fits)
            continue;
        const void *address = ReaderBufferAddress();
        if (address == nullptr)
            continue;
        if (byteSamples) {
            const auto *pixels = static_cast<const uint8_t *>(address);
            sumA += SumRegion(pixels, width, centreRow, a);
            if (b != nullptr)
                sumB += SumRegion(pixels, width, centreRow, bAbs);
        } else {
            const auto *pixels = static_cast<const uint16_t *>(address);
            sumA += SumRegion(pixels, width, centreRow, a);
            if (b != nullptr)
                sumB += SumRegion(pixels, width, centreRow, bAbs);
        }
        ++framesRead;
    }

    // 1000.0 (depth 8) or 4000.0 over all frames; scaled to the frames read.
    const double intensityDivisor = byteSamples ? 1000.0 : 4000.0;
    const double divisor = intensityDivisor * framesRead / frames;
    *resultA = framesRead > 0 ? static_cast<double>(sumA) / divisor : 0.0;
    if (resultB != nullptr)
        *resultB = framesRead > 0 ? static_cast<double>(sumB) / divisor : 0.0;
}

} // namespace

double MeasureATapWindow()
{
    double a = 0.0;
    Measure(10, A_WINDOW, nullptr, &a, nullptr);
    return a;
}

double MeasureATapColumn()
{
    double a = 0.0;
    Measure(100, A_COLUMN, nullptr, &a, nullptr);
    return a;
}

TapIntensities MeasureTapColumns()
{
    TapIntensities result{0.0, 0.0};
    Measure(100, A_COLUMN, &B_COLUMN, &result.tapA, &result.tapB);
    return result;
}

bool TapRegionsFit()
{
    const int32_t centreColumn = imageWidth / 2;
    for (Region region : {A_WINDOW, A_COLUMN, B_COLUMN}) {
        region.firstColumn += centreColumn;
        if (!Fits(region, imageWidth, imageHeight))
            return false;
    }
    return true;
}
