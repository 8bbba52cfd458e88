// Frame generators of the simulated scanner: one class per kind of picture
// behind one small interface. A generator fills a whole 248 x 292 frame for a
// given frame number and the sensor's current settings; the same inputs give
// the same bytes on every platform.
#pragma once

#include "zel32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morva {

constexpr int kWidth = ZEL_FRAME_WIDTH;
constexpr int kHeight = ZEL_FRAME_HEIGHT;
constexpr int kFrameBytes = kWidth * kHeight;

struct FrameContext {
    uint32_t index = 0;  // frame number since the sensor object was created
    int32_t configA = 0; // 0..100: contrast
    int32_t configB = 0; // 0..100: brightness
    int32_t configC = 1; // 1..8: exposure
};

class FrameGenerator {
public:
    virtual ~FrameGenerator() = default;
    virtual void render(uint8_t* frame, const FrameContext& context) = 0;
};

// The settings as the sensor applies them to light values: exposure
// (configC 1 neutral, 8 longest) brightens the darks, contrast (configA 0
// neutral, 100 doubles it) spreads levels around 128, brightness (configB 0
// neutral, 100 adds 40 levels) lifts everything. Neutral settings leave every
// level unchanged.
struct SettingsTable {
    uint8_t map[256];
    explicit SettingsTable(const FrameContext& context);
};
void applySettings(uint8_t* frame, const FrameContext& context);

// Burns the frame number into the frame: a strip of 32 bits along the top
// 4 rows (bit 31 first, 4 pixels per bit, 16 for 0 and 240 for 1) and the
// decimal number in large digits below it.
void burnCounter(uint8_t* frame, uint32_t number);
// Reads the strip back; -1 when the strip is not there.
int64_t readCounter(const uint8_t* frame);

} // namespace morva
