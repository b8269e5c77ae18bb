// The virtual camera's sensor: registers, light and the frames they make.
//
// Intensities are kept on the 8-bit scale (0 to 255); 10-bit frames carry
// four times the value (0 to 1023). Tap A is the left half of every line,
// tap B the right half. Time is passed in (seconds of a steady clock) so
// that the model can be driven without waiting.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace sim {

// The camera's registers as the serial commands set them.
struct Registers {
    int binning = 0;       // ":SMB=" value: 0 none, 4 two by two
    int depth = 8;         // bits per sample: 8 (":DDP=0") or 10 (":DDP=1")
    int activeLines = 480; // ":ADS=" value
    int gainA = 0x042;
    int gainB = 0x042;
    int vrefA = 0;
    int vrefB = 0;
    bool operator==(const Registers &) const = default;
};

// A written camera page: the registers and the noise-free intensities of the
// two centre columns at that moment.
struct Page {
    Registers registers;
    double tapA = 0.0;
    double tapB = 0.0;
};

struct ModelParams {
    double tapMismatchPct = 2.0; // tap B's response relative to tap A's
    double noise = 0.5;          // Gaussian noise, standard deviation in 8-bit counts
    double fullScale = 340.0;    // response at full light, gain 0x042, field centre
    double gainStepPct = 0.5;    // response change per gain code
    double darkBase = 0.4;       // dark level at reference-voltage code 0
    double darkStep = 0.35;      // dark level rise per reference-voltage code
    double creepFraction = 0.01; // share of a light change that arrives slowly
    double creepTime = 1.0;      // its time constant, seconds
    double fieldFallOff = 0.2;   // loss of response in the corners of the field
    bool darkStuck = false;      // no reference-voltage code moves the dark level
    int darkStuckFromPage = 0;   // darkStuck from the writing of this page on (0: never)
    uint64_t seed = 1;
};

struct Geometry {
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t depth = 8;
};

enum class Tap { A, B };

class SensorModel {
  public:
    static constexpr int kSensorWidth = 640;
    static constexpr int kSensorLines = 480;

    explicit SensorModel(ModelParams params);

    const ModelParams &Params() const { return params_; }

    Registers GetRegisters() const;
    void SetRegisters(const Registers &registers);
    Geometry GetGeometry() const;
    static Geometry GeometryOf(const Registers &registers);

    // The light as the light source was last told: switch and level.
    void SetLight(bool on, uint16_t level, double now);
    bool LightOn() const;
    uint16_t LightLevel() const;
    // What the sensor sees now, on the 0 to 65535 scale, creep included.
    double EffectiveLight(double now) const;

    // Noise-free, clipped value of one pixel on the 8-bit scale.
    double PixelValue(uint32_t row, uint32_t column, double now) const;
    // Noise-free mean over rows h/2 to h/2+9 of the column next to the centre
    // line on the tap's side (w/2-1 for A, w/2 for B).
    double CentreColumnMean(Tap tap, double now) const;
    // Stores the current registers and centre intensities in page 1 to 4.
    Page WritePage(int page, double now);
    std::map<int, Page> Pages() const;

    // Renders one frame: geometry and depth from the registers in force now,
    // samples 1 byte (8-bit) or 2 bytes little-endian (10-bit), rows top to
    // bottom. The vector's storage is reused.
    Geometry Render(double now, std::vector<uint8_t> *pixels);

  private:
    struct TapLaw {
        double dark;     // 8-bit counts
        double response; // 8-bit counts at full light, field 1
    };
    TapLaw LawOf(const Registers &registers, Tap tap) const;
    double Field(uint32_t row, uint32_t column, const Geometry &geometry) const;
    double EffectiveLightLocked(double now) const;
    double ValueLocked(const Registers &registers, uint32_t row, uint32_t column,
                       double light) const;
    double ColumnMeanLocked(const Registers &registers, Tap tap, double light) const;
    void PrepareField(const Geometry &geometry);

    ModelParams params_;

    mutable std::mutex mutex_;
    Registers registers_;
    bool lightOn_ = false;
    uint16_t lightLevel_ = 0;
    double commanded_ = 0.0; // light the sensor heads for (0 while off)
    double deficit_ = 0.0;   // part of the changes not arrived yet, at deficitTime_
    double deficitTime_ = 0.0;
    std::map<int, Page> pages_;

    // Render state: used by one rendering thread at a time.
    std::mutex renderMutex_;
    std::vector<float> noise_; // unit Gaussian samples, read from a random offset per frame
    std::mt19937_64 frameRandom_;
    Geometry fieldGeometry_{0, 0, 0};
    std::vector<float> field_;
    std::vector<int32_t> rowValues_;
    std::vector<uint16_t> rowWords_;
};

} // namespace sim
