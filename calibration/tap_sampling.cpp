#include "calibration/tap_sampling.h"

#include <cstdint>

#include "acquisition/frame_ring.h"
#include "acquisition/frame_watch.h"
#include "platform/corapi/corapi.h"
#include "timing/pause.h"

namespace {

constexpr int REGION_ROWS = 10;
constexpr uint32_t FRAME_PAUSE_MS = 10;

// A band of columns, rows centreRow to centreRow + 9.
struct Region {
    int32_t firstColumn;
    int32_t columns;
};

// The sum of one region of one buffer, and how many of its samples are at
// full scale.
struct RegionSum {
    int32_t sum = 0;
    int32_t atFullScale = 0;
};

// Adds one region of one buffer to *total. Samples are unsigned: bytes in a
// MONO8 buffer, 16-bit words in a MONO16 one. Counting the samples at full
// scale costs a comparison on a sample that is read anyway.
template <typename Sample>
void SumRegion(const Sample *pixels, int32_t width, int32_t centreRow, Region region,
               uint32_t fullScale, RegionSum *total)
{
    for (int32_t row = centreRow; row < centreRow + REGION_ROWS; ++row) {
        const Sample *line = pixels + static_cast<intptr_t>(row) * width;
        for (int32_t column = region.firstColumn; column < region.firstColumn + region.columns;
             ++column) {
            total->sum += static_cast<int32_t>(line[column]);
            if (line[column] >= fullScale)
                ++total->atFullScale;
        }
    }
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

// How the set-up made the host buffers: the sample size and the sample
// value at full scale.
struct SampleFormat {
    bool readable;      // a format the sampling knows: MONO8 or MONO16
    bool bytes;         // one byte per sample (MONO8), else a 16-bit word
    uint32_t fullScale; // 255 for bytes, the depth's top for words
};

// The buffers are what is read, so their sample size decides, as the set-up
// left it in bytesPerPixel: one byte for every depth up to 8 (a depth below 8
// is widened to the 8-bit scale), a word above. pixelDepth only gives the top
// of a word's range.
SampleFormat BufferSampleFormat()
{
    if (bytesPerPixel == 1)
        return {true, true, 0xFFu};
    if (bytesPerPixel == 2) {
        const uint32_t depth = pixelDepth;
        return {true, false, depth > 8 && depth < 16 ? (1u << depth) - 1u : 0xFFFFu};
    }
    return {false, false, 0};
}

// Runs one measurement over frames frames: region a always, region b when
// given. The sums stay integers; the only floating-point step is the final
// division. Frames that could not be read are left out of the average.
void Measure(int frames, Region a, const Region *b, TapIntensities *result)
{
    const int32_t width = imageWidth;
    const int32_t height = imageHeight;
    const SampleFormat format = BufferSampleFormat();
    const int32_t centreColumn = width / 2;
    const int32_t centreRow = height / 2;
    a.firstColumn += centreColumn;
    Region bAbs = b != nullptr ? Region{b->firstColumn + centreColumn, b->columns} : Region{};

    // The regions must lie inside the image; the geometry comes from the
    // acquisition set-up, but a too-small image must not send us past the
    // buffer's end.
    const bool fits =
        format.readable && Fits(a, width, height) && (b == nullptr || Fits(bAbs, width, height));

    RegionSum sumA;
    RegionSum sumB;
    int framesRead = 0;
    for (int frame = 0; frame < frames; ++frame) {
        PauseMilliseconds(FRAME_PAUSE_MS);
        WatchFrames(ClockMilliseconds());
        if (!fits)
            continue;
        const void *address = ReaderBufferAddress();
        if (address == nullptr)
            continue;
        if (format.bytes) {
            const auto *pixels = static_cast<const uint8_t *>(address);
            SumRegion(pixels, width, centreRow, a, format.fullScale, &sumA);
            if (b != nullptr)
                SumRegion(pixels, width, centreRow, bAbs, format.fullScale, &sumB);
        } else {
            const auto *pixels = static_cast<const uint16_t *>(address);
            SumRegion(pixels, width, centreRow, a, format.fullScale, &sumA);
            if (b != nullptr)
                SumRegion(pixels, width, centreRow, bAbs, format.fullScale, &sumB);
        }
        ++framesRead;
    }

    // 1000.0 (bytes) or 4000.0 (words) over all frames; scaled to the frames
    // read.
    const double intensityDivisor = format.bytes ? 1000.0 : 4000.0;
    const double divisor = intensityDivisor * framesRead / frames;
    const double samplesA = static_cast<double>(framesRead) * REGION_ROWS * a.columns;
    *result = TapIntensities{};
    if (framesRead == 0)
        return;
    result->tapA = static_cast<double>(sumA.sum) / divisor;
    result->fullScaleA = 100.0 * sumA.atFullScale / samplesA;
    if (b != nullptr) {
        const double samplesB = static_cast<double>(framesRead) * REGION_ROWS * bAbs.columns;
        result->tapB = static_cast<double>(sumB.sum) / divisor;
        result->fullScaleB = 100.0 * sumB.atFullScale / samplesB;
    }
}

} // namespace

double MeasureATapWindow()
{
    TapIntensities taps;
    Measure(10, A_WINDOW, nullptr, &taps);
    return taps.tapA;
}

double MeasureATapColumn()
{
    TapIntensities taps;
    Measure(100, A_COLUMN, nullptr, &taps);
    return taps.tapA;
}

TapIntensities MeasureTapColumns()
{
    TapIntensities taps;
    Measure(100, A_COLUMN, &B_COLUMN, &taps);
    return taps;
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
