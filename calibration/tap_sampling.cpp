#include "calibration/tap_sampling.h"

#include <algorithm>
#include <cmath>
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

// What the frames of one reading add up to. Samples are summed as they are
// read, with their squares, so that the reading knows how much its samples
// scatter; a frame read again is weighed again but counts as no new frame.
struct RegionSum {
    int64_t sum = 0;
    uint64_t squares = 0;
    int64_t atFullScale = 0;
};

struct Reading {
    RegionSum a;
    RegionSum b;
    // Of tap A's and tap B's samples in the same row of the same read: the
    // two taps' noise, when it is shared, cancels in their difference.
    uint64_t products = 0;
    int64_t reads = 0;         // frames read, each read of a frame counted
    int64_t frames = 0;        // distinct frames read
    int64_t readsSquared = 0;  // over distinct frames: (its reads)^2
    int64_t latestReads = 0;   // reads so far of the latest frame
    uint32_t latestBuffer = 3; // the latest frame read: its buffer (3: none yet)
    uint32_t latestCount = 0;  // ... and that buffer's frame count when read
};

// Adds one region of one buffer to *total. Samples are unsigned: bytes in a
// MONO8 buffer, 16-bit words in a MONO16 one. Counting the samples at full
// scale costs a comparison, their squares a multiply-add, on a sample that
// is read anyway.
template <typename Sample>
void SumRegion(const Sample *pixels, int32_t width, int32_t centreRow, Region region,
               uint32_t fullScale, RegionSum *total)
{
    for (int32_t row = centreRow; row < centreRow + REGION_ROWS; ++row) {
        const Sample *line = pixels + static_cast<intptr_t>(row) * width;
        for (int32_t column = region.firstColumn; column < region.firstColumn + region.columns;
             ++column) {
            const uint64_t sample = line[column];
            total->sum += static_cast<int64_t>(sample);
            total->squares += sample * sample;
            if (sample >= fullScale)
                ++total->atFullScale;
        }
    }
}

// The products of the two one-column regions, row by row.
template <typename Sample>
void SumProducts(const Sample *pixels, int32_t width, int32_t centreRow, int32_t columnA,
                 int32_t columnB, uint64_t *products)
{
    for (int32_t row = centreRow; row < centreRow + REGION_ROWS; ++row) {
        const Sample *line = pixels + static_cast<intptr_t>(row) * width;
        *products += static_cast<uint64_t>(line[columnA]) * line[columnB];
    }
}

// The buffer that the ring designates now, which frame it holds, and its
// address, or a null address when there is nothing the library vouched for:
// a ring entry that names no host buffer, a failed query, or a query that
// gave no address. The buffer's frame count tells a frame read again from
// a new one: the newest buffer is not written again for two frame times.
struct DesignatedFrame {
    const void *address = nullptr;
    uint32_t buffer = 3;
    uint32_t count = 0;
};

DesignatedFrame ReaderFrame()
{
    DesignatedFrame frame;
    const uint32_t number = ReaderBufferNumber();
    if (number >= 3)
        return frame;
    frame.buffer = number;
    frame.count = bufferStatus[number].frameCount.load(std::memory_order_acquire);
    void *address = nullptr;
    if (CorBufferGetPrm(hHostBufferMono[number], CORBUFFER_PRM_ADDRESS, &address) != CORSTATUS_OK)
        return frame;
    frame.address = address;
    return frame;
}

// Counts one read of the frame: a new frame, or the latest one again.
void CountRead(const DesignatedFrame &frame, Reading *reading)
{
    ++reading->reads;
    if (reading->frames > 0 && frame.buffer == reading->latestBuffer &&
        frame.count == reading->latestCount) {
        reading->readsSquared += 2 * reading->latestReads + 1;
        ++reading->latestReads;
        return;
    }
    ++reading->frames;
    ++reading->readsSquared;
    reading->latestReads = 1;
    reading->latestBuffer = frame.buffer;
    reading->latestCount = frame.count;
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

// How the set-up made the host buffers: the sample size, the sample value at
// full scale and the counts of a sample per count of the 8-bit scale.
struct SampleFormat {
    bool readable;      // a format the sampling knows: MONO8 or MONO16
    bool bytes;         // one byte per sample (MONO8), else a 16-bit word
    uint32_t fullScale; // 255 for bytes, the depth's top for words
    double perCount;    // 1 for bytes, 2^(depth - 8) for words
};

// The buffers are what is read, so their sample size decides, as the set-up
// left it in bytesPerPixel: one byte for every depth up to 8 (bytes are read
// as they are: a camera that sends fewer than 8 bits reads low and stores no
// page), a word above. pixelDepth gives the word's range, and so its top and
// the scale that brings it to 8 bits: a 12-bit sample read as if it had 10
// would read four times its light. A word holds no more than 16 bits,
// whatever the depth says, and a word of a depth up to 8 is on the 8-bit
// scale already.
SampleFormat BufferSampleFormat()
{
    if (bytesPerPixel == 1)
        return {true, true, 0xFFu, 1.0};
    if (bytesPerPixel == 2) {
        const uint32_t depth = std::clamp(pixelDepth, 8u, 16u);
        return {true, false, (1u << depth) - 1u, static_cast<double>(1u << (depth - 8))};
    }
    return {false, false, 0, 1.0};
}

// The variance of one sample from the sums of n samples (on the buffers'
// scale), 0 when fewer than two.
double SampleVariance(double sum, double squares, double n)
{
    if (n < 2.0)
        return 0.0;
    return std::max(0.0, (squares - sum * sum / n) / (n - 1.0));
}

// Adds one frame's regions to *reading, samples as the buffers hold them:
// region a always, region b when given, and for two single columns the
// products of their row pairs.
template <typename Sample>
void SumFrame(const Sample *pixels, int32_t width, int32_t centreRow, Region a, const Region *b,
              uint32_t fullScale, Reading *reading)
{
    SumRegion(pixels, width, centreRow, a, fullScale, &reading->a);
    if (b == nullptr)
        return;
    SumRegion(pixels, width, centreRow, *b, fullScale, &reading->b);
    if (a.columns == 1 && b->columns == 1)
        SumProducts(pixels, width, centreRow, a.firstColumn, b->firstColumn, &reading->products);
}

// Adds frames reads to *reading: region a always, region b when given. The
// sums stay integers; floating point comes only in Result. Frames that could
// not be read are left out.
void Measure(int frames, Region a, const Region *b, Reading *reading)
{
    const int32_t width = imageWidth;
    const int32_t height = imageHeight;
    const SampleFormat format = BufferSampleFormat();
    const int32_t centreColumn = width / 2;
    const int32_t centreRow = height / 2;
    a.firstColumn += centreColumn;
    Region bAbs = b != nullptr ? Region{b->firstColumn + centreColumn, b->columns} : Region{};
    const Region *bRegion = b != nullptr ? &bAbs : nullptr;

    // The regions must lie inside the image; the geometry comes from the
    // acquisition set-up, but a too-small image must not send us past the
    // buffer's end.
    const bool fits =
        format.readable && Fits(a, width, height) && (b == nullptr || Fits(bAbs, width, height));

    for (int frame = 0; frame < frames; ++frame) {
        PauseMilliseconds(FRAME_PAUSE_MS);
        WatchFrames(ClockMilliseconds());
        if (!fits)
            continue;
        const DesignatedFrame designated = ReaderFrame();
        if (designated.address == nullptr)
            continue;
        if (format.bytes)
            SumFrame(static_cast<const uint8_t *>(designated.address), width, centreRow, a, bRegion,
                     format.fullScale, reading);
        else
            SumFrame(static_cast<const uint16_t *>(designated.address), width, centreRow, a,
                     bRegion, format.fullScale, reading);
        CountRead(designated, reading);
    }
}

// One tap's figures from its sums over reads reads of its region.
struct TapFigures {
    double sum;      // of its samples, on the buffers' scale
    double samples;  // read in all
    double perRead;  // in one read of the region
    double variance; // of one sample, on the buffers' scale
    double mean;     // on the 8-bit scale
    double fullScale;
    double error; // the mean's standard error, on the 8-bit scale
};

TapFigures FiguresOf(const RegionSum &sums, int32_t columns, double reads, double spread,
                     double perCount)
{
    TapFigures f{};
    f.perRead = static_cast<double>(REGION_ROWS) * columns;
    f.samples = reads * f.perRead;
    f.sum = static_cast<double>(sums.sum);
    f.variance = SampleVariance(f.sum, static_cast<double>(sums.squares), f.samples);
    f.mean = f.sum / (f.samples * perCount);
    f.fullScale = 100.0 * static_cast<double>(sums.atFullScale) / f.samples;
    f.error = std::sqrt(f.variance / f.perRead * spread) / perCount;
    return f;
}

// The reading's means on the 8-bit scale, as the average over every read,
// and their standard errors. A frame read w times is weighed w times, so
// the mean of n distinct frames read w_1 ... w_n times has the variance of
// one frame's mean times sum(w^2) / (sum w)^2: 1 / n when each was read
// once, 1 when one frame was read throughout.
TapIntensities Result(const Reading &reading, Region a, const Region *b)
{
    TapIntensities result;
    if (reading.reads == 0)
        return result;
    const double perCount = BufferSampleFormat().perCount;
    const double reads = static_cast<double>(reading.reads);
    const double spread = static_cast<double>(reading.readsSquared) / (reads * reads);
    const TapFigures tapA = FiguresOf(reading.a, a.columns, reads, spread, perCount);
    result.tapA = tapA.mean;
    result.fullScaleA = tapA.fullScale;
    result.errorA = tapA.error;
    result.frames = static_cast<int>(reading.frames);
    if (b == nullptr)
        return result;
    const TapFigures tapB = FiguresOf(reading.b, b->columns, reads, spread, perCount);
    result.tapB = tapB.mean;
    result.fullScaleB = tapB.fullScale;
    result.errorB = tapB.error;
    if (a.columns == 1 && b->columns == 1 && tapA.samples >= 2.0) {
        // Var(B - A) = Var(A) + Var(B) - 2 Cov(A, B), over the row pairs.
        const double covariance =
            (static_cast<double>(reading.products) - tapA.sum * tapB.sum / tapA.samples) /
            (tapA.samples - 1.0);
        const double varianceDifference =
            std::max(0.0, tapA.variance + tapB.variance - 2.0 * covariance);
        result.errorDifference = std::sqrt(varianceDifference / tapA.perRead * spread) / perCount;
    } else {
        result.errorDifference = std::hypot(result.errorA, result.errorB);
    }
    return result;
}

// The reading that the latest MeasureTapColumns began, which
// MeasureMoreTapColumns adds to.
Reading columnsReading;

constexpr int WINDOW_FRAMES = 10;
constexpr int COLUMN_FRAMES = 100;

} // namespace

double MeasureATapWindow()
{
    Reading reading;
    Measure(WINDOW_FRAMES, A_WINDOW, nullptr, &reading);
    return Result(reading, A_WINDOW, nullptr).tapA;
}

double MeasureATapColumn()
{
    Reading reading;
    Measure(COLUMN_FRAMES, A_COLUMN, nullptr, &reading);
    return Result(reading, A_COLUMN, nullptr).tapA;
}

TapIntensities MeasureTapColumns()
{
    columnsReading = Reading{};
    Measure(COLUMN_FRAMES, A_COLUMN, &B_COLUMN, &columnsReading);
    return Result(columnsReading, A_COLUMN, &B_COLUMN);
}

TapIntensities MeasureMoreTapColumns()
{
    Measure(COLUMN_FRAMES, A_COLUMN, &B_COLUMN, &columnsReading);
    return Result(columnsReading, A_COLUMN, &B_COLUMN);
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
