#include "sim/sensor_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Noise is read from a fixed table at a random offset per frame: a fresh
// Gaussian per pixel would cost more than the rest of the frame together.
constexpr uint32_t kNoisePeriod = 1u << 18;
constexpr uint32_t kMaxPixels = SensorModel::kSensorWidth * SensorModel::kSensorLines;
constexpr int kCentreRows = 10;

double MaxSample(int depth)
{
    return depth == 10 ? 1023.0 : 255.0;
}

double Scale(int depth)
{
    return depth == 10 ? 4.0 : 1.0;
}

} // namespace

SensorModel::SensorModel(ModelParams params)
    : params_(params), frameRandom_(params.seed ^ 0x9E3779B97F4A7C15ull)
{
    std::mt19937_64 random(params.seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    noise_.resize(kNoisePeriod + kMaxPixels);
    for (uint32_t i = 0; i < kNoisePeriod; ++i)
        noise_[i] = gauss(random);
    // The tail repeats the start so that a frame reads one contiguous run.
    for (uint32_t i = kNoisePeriod; i < noise_.size(); ++i)
        noise_[i] = noise_[i - kNoisePeriod];
}

Registers SensorModel::GetRegisters() const
{
    std::lock_guard lock(mutex_);
    return registers_;
}

void SensorModel::SetRegisters(const Registers &registers)
{
    std::lock_guard lock(mutex_);
    registers_ = registers;
}

Geometry SensorModel::GeometryOf(const Registers &registers)
{
    uint32_t bin = registers.binning == 4 ? 2 : 1;
    Geometry g;
    g.width = kSensorWidth / bin;
    uint32_t lines = kSensorLines / bin;
    g.height = std::min<uint32_t>(lines, static_cast<uint32_t>(std::max(registers.activeLines, 1)));
    g.depth = registers.depth == 10 ? 10 : 8;
    return g;
}

Geometry SensorModel::GetGeometry() const
{
    return GeometryOf(GetRegisters());
}

void SensorModel::SetLight(bool on, uint16_t level, double now)
{
    std::lock_guard lock(mutex_);
    double target = on ? static_cast<double>(level) : 0.0;
    double remaining = commanded_ - EffectiveLightLocked(now);
    deficit_ = remaining + params_.creepFraction * (target - commanded_);
    deficitTime_ = now;
    commanded_ = target;
    lightOn_ = on;
    lightLevel_ = level;
}

bool SensorModel::LightOn() const
{
    std::lock_guard lock(mutex_);
    return lightOn_;
}

uint16_t SensorModel::LightLevel() const
{
    std::lock_guard lock(mutex_);
    return lightLevel_;
}

double SensorModel::EffectiveLightLocked(double now) const
{
    double elapsed = std::max(0.0, now - deficitTime_);
    double tau = params_.creepTime > 0.0 ? params_.creepTime : 1e-9;
    double light = commanded_ - deficit_ * std::exp(-elapsed / tau);
    return std::clamp(light, 0.0, 65535.0);
}

double SensorModel::EffectiveLight(double now) const
{
    std::lock_guard lock(mutex_);
    return EffectiveLightLocked(now);
}

SensorModel::TapLaw SensorModel::LawOf(const Registers &registers, Tap tap) const
{
    int gain = tap == Tap::A ? registers.gainA : registers.gainB;
    int vref = tap == Tap::A ? registers.vrefA : registers.vrefB;
    TapLaw law;
    law.dark = params_.darkBase + (params_.darkStuck ? 0.0 : params_.darkStep * vref);
    law.response = params_.fullScale * std::pow(1.0 + params_.gainStepPct / 100.0, gain - 0x042);
    if (tap == Tap::B)
        law.response *= 1.0 + params_.tapMismatchPct / 100.0;
    return law;
}

double SensorModel::Field(uint32_t row, uint32_t column, const Geometry &geometry) const
{
    // Flat near the centre (fourth power of the radius), a gentle loss
    // towards the corners, symmetric about the centre line so that the two
    // centre columns see the same light.
    double u = (column + 0.5 - geometry.width / 2.0) / (geometry.width / 2.0);
    double v = (row + 0.5 - geometry.height / 2.0) / (geometry.height / 2.0);
    double r2 = (u * u + v * v) / 2.0;
    return 1.0 - params_.fieldFallOff * r2 * r2;
}

double SensorModel::ValueLocked(const Registers &registers, uint32_t row, uint32_t column,
                                double light) const
{
    Geometry g = GeometryOf(registers);
    Tap tap = column < g.width / 2 ? Tap::A : Tap::B;
    TapLaw law = LawOf(registers, tap);
    double value = law.dark + law.response * (light / 65535.0) * Field(row, column, g);
    return std::clamp(value, 0.0, MaxSample(g.depth) / Scale(g.depth));
}

double SensorModel::PixelValue(uint32_t row, uint32_t column, double now) const
{
    std::lock_guard lock(mutex_);
    return ValueLocked(registers_, row, column, EffectiveLightLocked(now));
}

double SensorModel::ColumnMeanLocked(const Registers &registers, Tap tap, double light) const
{
    Geometry g = GeometryOf(registers);
    uint32_t column = tap == Tap::A ? g.width / 2 - 1 : g.width / 2;
    double sum = 0.0;
    int rows = 0;
    for (uint32_t row = g.height / 2; row < g.height / 2 + kCentreRows && row < g.height; ++row) {
        sum += ValueLocked(registers, row, column, light);
        ++rows;
    }
    return rows ? sum / rows : 0.0;
}

double SensorModel::CentreColumnMean(Tap tap, double now) const
{
    std::lock_guard lock(mutex_);
    return ColumnMeanLocked(registers_, tap, EffectiveLightLocked(now));
}

Page SensorModel::WritePage(int page, double now)
{
    std::lock_guard lock(mutex_);
    double light = EffectiveLightLocked(now);
    Page p;
    p.registers = registers_;
    p.tapA = ColumnMeanLocked(registers_, Tap::A, light);
    p.tapB = ColumnMeanLocked(registers_, Tap::B, light);
    pages_[page] = p;
    // A camera whose dark level stops following its reference voltage once
    // a mode has been stored: the next mode's sweep fails.
    if (params_.darkStuckFromPage > 0 && page >= params_.darkStuckFromPage)
        params_.darkStuck = true;
    return p;
}

std::map<int, Page> SensorModel::Pages() const
{
    std::lock_guard lock(mutex_);
    return pages_;
}

void SensorModel::PrepareField(const Geometry &geometry)
{
    if (fieldGeometry_.width == geometry.width && fieldGeometry_.height == geometry.height)
        return;
    field_.resize(static_cast<size_t>(geometry.width) * geometry.height);
    for (uint32_t row = 0; row < geometry.height; ++row)
        for (uint32_t column = 0; column < geometry.width; ++column)
            field_[static_cast<size_t>(row) * geometry.width + column] =
                static_cast<float>(Field(row, column, geometry));
    fieldGeometry_ = geometry;
}

namespace {

// One run of samples of one tap: value = offset + slope * field + sigma *
// noise, clipped and rounded. Plain loops over floats and ints, so that the
// compiler vectorises them. The sanitisers stay out of these loops: their
// checks stop the vectorising and would make the sanitised build several
// times slower per frame; the bounds come from the sizes set in Render.
#define TAPCAL_SIM_HOT_LOOP __attribute__((no_sanitize("address", "undefined")))

TAPCAL_SIM_HOT_LOOP void RenderRun(const float *field, const float *noise, uint32_t count,
                                   float offset, float slope, float sigma, int32_t maxValue,
                                   int32_t *out)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Clipped as integers: a float clamp keeps the loop from vectorising
        // (NaN rules), and values below 0.5 truncate to 0 or below anyway.
        int32_t q = static_cast<int32_t>(offset + slope * field[i] + sigma * noise[i] + 0.5f);
        q = q < 0 ? 0 : q;
        q = q > maxValue ? maxValue : q;
        out[i] = q;
    }
}

TAPCAL_SIM_HOT_LOOP void PackBytes(const int32_t *values, uint32_t count, uint8_t *out)
{
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(values[i]);
}

TAPCAL_SIM_HOT_LOOP void PackWords(const int32_t *values, uint32_t count, uint16_t *out)
{
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<uint16_t>(values[i]);
}

} // namespace

Geometry SensorModel::Render(double now, std::vector<uint8_t> *pixels)
{
    Registers registers;
    double light;
    {
        std::lock_guard lock(mutex_);
        registers = registers_;
        light = EffectiveLightLocked(now);
    }
    std::lock_guard renderLock(renderMutex_);
    Geometry g = GeometryOf(registers);
    PrepareField(g);
    uint32_t bytes = g.depth == 10 ? 2 : 1;
    pixels->resize(static_cast<size_t>(g.width) * g.height * bytes);

    float scale = static_cast<float>(Scale(g.depth));
    int32_t maxValue = static_cast<int32_t>(MaxSample(g.depth));
    float sigma = static_cast<float>(params_.noise) * scale;
    TapLaw lawA = LawOf(registers, Tap::A);
    TapLaw lawB = LawOf(registers, Tap::B);
    float offsetA = static_cast<float>(lawA.dark) * scale;
    float offsetB = static_cast<float>(lawB.dark) * scale;
    float slopeA = static_cast<float>(lawA.response * light / 65535.0) * scale;
    float slopeB = static_cast<float>(lawB.response * light / 65535.0) * scale;

    uint32_t start = static_cast<uint32_t>(frameRandom_() % kNoisePeriod);
    const float *noise = noise_.data() + start;
    const float *field = field_.data();
    uint32_t half = g.width / 2;
    rowValues_.resize(g.width);
    rowWords_.resize(g.width);
    int32_t *values = rowValues_.data();
    uint8_t *out = pixels->data();
    for (uint32_t row = 0; row < g.height; ++row) {
        size_t base = static_cast<size_t>(row) * g.width;
        const float *f = field + base;
        const float *n = noise + base;
        RenderRun(f, n, half, offsetA, slopeA, sigma, maxValue, values);
        RenderRun(f + half, n + half, g.width - half, offsetB, slopeB, sigma, maxValue,
                  values + half);
        if (bytes == 1) {
            PackBytes(values, g.width, out + base);
        } else {
            // Samples go out little-endian, which is the host's order here.
            static_assert(std::endian::native == std::endian::little);
            PackWords(values, g.width, rowWords_.data());
            std::memcpy(out + base * 2, rowWords_.data(), g.width * sizeof(uint16_t));
        }
    }
    return g;
}

} // namespace sim
