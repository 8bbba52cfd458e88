// The simulated finger: a master finger grown at run time from a seed
// (pattern class, cores and deltas, ridge period, orientation field and the
// minutiae the growth leaves), and its impressions: each placement of the
// finger on the platen moves, turns and stretches the skin, presses with its
// own pressure and moisture and touches with its own part of the fingertip.
// Used by the print, low-contrast, empty-platen and placement scenes.
#pragma once

#include "simulator/generators/generator.h"

#include <memory>
#include <string>
#include <vector>

namespace morva {

enum class PatternClass { LeftLoop, RightLoop, Whorl, TentedArch, Arch };

const char* patternName(PatternClass pattern);

// Ridge field of one master finger, larger than the frame so that the
// finger can move and turn. Values from -1024 (valley) to 1024 (ridge crest).
class RidgeField {
public:
    static constexpr int kMargin = 56;
    static constexpr int kFieldWidth = kWidth + 2 * kMargin;
    static constexpr int kFieldHeight = kHeight + 2 * kMargin;

    explicit RidgeField(uint32_t seed);
    // Field value at frame coordinates (x, y); 0 outside the field.
    int32_t at(int x, int y) const
    {
        x += kMargin;
        y += kMargin;
        if (x < 0 || y < 0 || x >= kFieldWidth || y >= kFieldHeight) return 0;
        return _ridges[static_cast<size_t>(y) * kFieldWidth + static_cast<size_t>(x)];
    }
    // Bilinear sample at frame coordinates in 1/256 pixel.
    int32_t sample(int32_t x256, int32_t y256) const;
    // Pattern class and ridge period of a seed's finger, without growing it.
    static PatternClass patternOf(uint32_t seed, int32_t* periodTenths);
    // Shared field of a seed; built once per process and seed.
    static std::shared_ptr<const RidgeField> forSeed(uint32_t seed);

    PatternClass pattern = PatternClass::LeftLoop;
    int32_t periodTenths = 95;           // ridge to ridge, tenths of a pixel
    int32_t coreX, coreY, deltaX, deltaY; // main singular points, frame coordinates

private:
    std::vector<int16_t> _ridges;
};

// One placement of the finger on the platen, drawn from (seed, number).
// Impression 0 is the finger laid down squarely; the others move and turn
// it, stretch the skin, and vary pressure, moisture, contact and noise.
struct Impression {
    int32_t angleTenths = 0;   // rotation, tenths of a degree (about +-15 degrees)
    int32_t shiftX = 0, shiftY = 0; // displacement in pixels
    int32_t warpTenths = 0;    // non-linear skin distortion, tenths of a pixel at most
    int32_t warpPhase = 0;     // its phase, 1/1024 of a turn
    int32_t pressure = 1024;   // 1024 nominal: more widens the ridges
    int32_t moisture = 0;      // -1024 dry (broken ridges) .. 1024 wet (ridges merge)
    int32_t contactX = 0, contactY = 0; // contact area off the fingertip's centre, pixels
    int32_t contactScale = 1024; // contact area size, 1024 full
    int32_t noiseTenths = 0;   // sensor noise of this placement, tenths of a grey level
    uint32_t number = 0;       // which impression: keys its noise and dry patches

    static Impression of(uint32_t seed, uint32_t number);
    // "key=value" pairs separated by spaces, as the dataset manifest lists them.
    std::string describe() const;
};

// Where and how hard the finger touches during a placement, all in fixed point.
struct Contact {
    bool present = false;
    int32_t shiftX = 0, shiftY = 0; // finger offset in pixels
    int32_t scale = 1024;           // contact ellipse size, 1024 = full
    int32_t pressure = 1024;        // 1024 = firm
};

class Finger {
public:
    Finger(uint32_t seed, uint32_t noiseTenths);
    // Renders the platen with the finger as `contact` and `impression` say,
    // with the sensor noise of frame `index`. Settings are not applied.
    void render(uint8_t* frame, const Contact& contact, const Impression& impression, uint32_t index);

private:
    uint32_t _seed;
    int32_t _noise16;    // temporal noise, sixteenths of a grey level
    int32_t _centerX, _centerY, _axisX, _axisY; // full contact ellipse
    int32_t _tilt;       // ellipse rotation, sine * 1024
    std::shared_ptr<const RidgeField> _field;
};

class PrintGenerator : public FrameGenerator {
public:
    PrintGenerator(uint32_t seed, uint32_t noiseTenths, uint32_t impression)
        : _finger(seed, noiseTenths), _impression(Impression::of(seed, impression))
    {
    }
    void render(uint8_t* frame, const FrameContext& context) override;

private:
    Finger _finger;
    Impression _impression;
};

class EmptyGenerator : public FrameGenerator {
public:
    EmptyGenerator(uint32_t seed, uint32_t noiseTenths) : _finger(seed, noiseTenths) {}
    void render(uint8_t* frame, const FrameContext& context) override;

private:
    Finger _finger;
};

// The print squeezed into a narrow band of grey (70..186), to show the
// library's contrast stretch.
class LowContrastGenerator : public FrameGenerator {
public:
    LowContrastGenerator(uint32_t seed, uint32_t noiseTenths, uint32_t impression)
        : _finger(seed, noiseTenths), _impression(Impression::of(seed, impression))
    {
    }
    void render(uint8_t* frame, const FrameContext& context) override;

private:
    Finger _finger;
    Impression _impression;
};

// A person using the scanner, frame by frame: empty platen, the finger
// placed and settling (position, size and pressure change while the
// sensor's exposure control hunts), held steady, then lifted; repeating.
// Each placement is the next impression of the finger: cycle c shows
// impression `first` + c.
class PlacementGenerator : public FrameGenerator {
public:
    struct Timeline {
        uint32_t empty, settle, steady, lift;
    };
    enum class Phase { Empty, Settle, Steady, Lift };

    PlacementGenerator(uint32_t seed, uint32_t noiseTenths, const Timeline& timeline, uint32_t first = 0)
        : _seed(seed), _first(first), _finger(seed, noiseTenths), _timeline(timeline)
    {
    }
    void render(uint8_t* frame, const FrameContext& context) override;
    // Phase of a frame number and the position within the phase.
    Phase phaseOf(uint32_t index, uint32_t* step) const;

private:
    uint32_t _seed, _first;
    uint32_t _cycle = 0xFFFFFFFFu; // placement whose impression is in _impression
    Impression _impression;
    Finger _finger;
    Timeline _timeline;
};

} // namespace morva
