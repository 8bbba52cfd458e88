// The simulated finger: a ridge pattern grown at run time from a seed, and
// the rendering of a finger in contact with the platen (pressure, position,
// sensor noise, illumination). Used by the print, low-contrast, empty-platen
// and placement scenes.
#pragma once

#include "simulator/generators/generator.h"

#include <memory>
#include <vector>

namespace morva {

// Ridge field of one finger, larger than the frame so that the finger can
// move. Values from -1024 (valley) to 1024 (ridge crest).
class RidgeField {
public:
    static constexpr int kMargin = 24;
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
    // Shared field of a seed; built once per process and seed.
    static std::shared_ptr<const RidgeField> forSeed(uint32_t seed);

    int32_t coreX, coreY, deltaX, deltaY; // singular points, frame coordinates

private:
    std::vector<int16_t> _ridges;
};

// Where and how hard the finger touches, all in fixed point.
struct Contact {
    bool present = false;
    int32_t shiftX = 0, shiftY = 0; // finger offset in pixels
    int32_t scale = 1024;           // contact ellipse size, 1024 = full
    int32_t pressure = 1024;        // 1024 = firm
};

class Finger {
public:
    Finger(uint32_t seed, uint32_t noiseTenths);
    // Renders the platen with the finger as `contact` says, with the sensor
    // noise of frame `index`. Settings are not applied.
    void render(uint8_t* frame, const Contact& contact, uint32_t index);

private:
    uint32_t _seed;
    int32_t _noise16;    // temporal noise, sixteenths of a grey level
    int32_t _centerX, _centerY, _axisX, _axisY; // full contact ellipse
    int32_t _tilt;       // ellipse rotation, sine * 1024
    std::shared_ptr<const RidgeField> _field;
};

class PrintGenerator : public FrameGenerator {
public:
    PrintGenerator(uint32_t seed, uint32_t noiseTenths) : _finger(seed, noiseTenths) {}
    void render(uint8_t* frame, const FrameContext& context) override;

private:
    Finger _finger;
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
    LowContrastGenerator(uint32_t seed, uint32_t noiseTenths) : _finger(seed, noiseTenths) {}
    void render(uint8_t* frame, const FrameContext& context) override;

private:
    Finger _finger;
};

// A person using the scanner, frame by frame: empty platen, the finger
// placed and settling (position, size and pressure change while the
// sensor's exposure control hunts), held steady, then lifted; repeating.
class PlacementGenerator : public FrameGenerator {
public:
    struct Timeline {
        uint32_t empty, settle, steady, lift;
    };
    enum class Phase { Empty, Settle, Steady, Lift };

    PlacementGenerator(uint32_t seed, uint32_t noiseTenths, const Timeline& timeline)
        : _finger(seed, noiseTenths), _timeline(timeline)
    {
    }
    void render(uint8_t* frame, const FrameContext& context) override;
    // Phase of a frame number and the position within the phase.
    Phase phaseOf(uint32_t index, uint32_t* step) const;

private:
    Finger _finger;
    Timeline _timeline;
};

} // namespace morva
