// Test patterns: pictures whose every pixel a test can predict.
#pragma once

#include "simulator/generators/generator.h"

#include <map>

namespace morva {

// Dark lines on white every 16 pixels (every 64th line wider) and a solid
// block in the top-left corner, so that a flip or a turn cannot hide.
class GridGenerator : public FrameGenerator {
public:
    void render(uint8_t* frame, const FrameContext& context) override;
};

// A left-to-right ramp from 10 to 240 over the upper two thirds and eight
// grey steps from top to bottom in the lower third.
class RampGenerator : public FrameGenerator {
public:
    void render(uint8_t* frame, const FrameContext& context) override;
};

// One grey level everywhere, optionally with a fine texture whose measure
// (the library's blank-test measure, after the settings) is exactly `texture`
// where the pattern allows it, else the closest value below.
class LevelGenerator : public FrameGenerator {
public:
    LevelGenerator(uint32_t level, uint32_t texture) : _level(level), _texture(texture) {}
    void render(uint8_t* frame, const FrameContext& context) override;
    // The measure that the rendered rows actually have for these settings.
    uint32_t measureFor(const FrameContext& context);

private:
    struct Row {
        uint8_t pixels[kWidth];
        uint32_t measure;
    };
    const Row& rowFor(const FrameContext& context);

    uint32_t _level;
    uint32_t _texture;
    std::map<uint32_t, Row> _rows; // by settings
};

} // namespace morva
