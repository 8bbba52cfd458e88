/*
 * Draws three still test pictures: a grid, a ramp with grey steps, and a single level with
 * optional texture. None of them looks at the frame number, so equal settings give equal frames.
 * The grid and the ramp draw light values and then pass them through applySettings. The level
 * generator instead works the settings into one row, keeps that row in a cache by settings, and
 * copies it down the frame.
 */
#include "simulator/generators/patterns.h"

#include "imaging/frame_rules.h"
#include "simulator/detmath.h"

#include <cstring>

namespace morva {

void GridGenerator::render(uint8_t* frame, const FrameContext& context)
{
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Columns and rows 0 to 2, 64 to 66 and so on are wide lines. They also match the
            // 16-pixel rule at their first pixel, so the wide case has to be tested first.
            const bool major = (x % 64) < 3 || (y % 64) < 3;
            const bool minor = (x % 16) == 0 || (y % 16) == 0;
            uint8_t v = 220;
            if (major) v = 30;
            else if (minor) v = 70;
            // Marker: an L-shaped block near the top-left corner.
            if ((x >= 20 && x < 44 && y >= 20 && y < 76) || (x >= 20 && x < 76 && y >= 20 && y < 44)) v = 0;
            frame[y * kWidth + x] = v;
        }
    }
    applySettings(frame, context);
}

void RampGenerator::render(uint8_t* frame, const FrameContext& context)
{
    // With 292 rows the ramp covers rows 0 to 193. Dividing by kWidth - 1 makes the last column
    // exactly 240, and the steps below run from 20 to 230 in jumps of 30.
    const int split = kHeight * 2 / 3;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t v;
            if (y < split) v = static_cast<uint8_t>(10 + x * 230 / (kWidth - 1));
            else v = static_cast<uint8_t>(20 + ((y - split) * 8 / (kHeight - split)) * 30);
            frame[y * kWidth + x] = v;
        }
    }
    applySettings(frame, context);
}

const LevelGenerator::Row& LevelGenerator::rowFor(const FrameContext& context)
{
    // Clamped as in SettingsTable, so settings that give the same table share a row. The factors
    // keep the three values apart: 50, 20 and 3 give 50020003.
    const uint32_t key = static_cast<uint32_t>(clampInt(context.configA, 0, 100)) * 1000000u +
                         static_cast<uint32_t>(clampInt(context.configB, 0, 100)) * 1000u +
                         static_cast<uint32_t>(clampInt(context.configC, 1, 8));
    auto it = _rows.find(key);
    if (it != _rows.end()) return it->second;
    // Bounds the cache. Clearing it invalidates references returned earlier, so a row must be used
    // before the next call of rowFor.
    if (_rows.size() > 64) _rows.clear();

    const SettingsTable table(context);
    Row best{};
    // The flat row is the starting point and the whole answer when no texture is asked for.
    std::memset(best.pixels, table.map[_level & 0xFF], sizeof(best.pixels));
    best.measure = zel::rules::textureRowVariance(best.pixels, kWidth);
    if (_texture > 0) {
        // Alternating level +-a over m columns from column 4 on: search the
        // smallest amplitude and span whose measure is the target, else
        // keep the closest one below it.
        Row trial{};
        bool exact = false;
        for (int a = 1; a <= 127 && !exact; ++a) {
            // The span grows by two columns so that raised and lowered pixels stay equal in
            // number; the widest one covers columns 4 to 243.
            for (int m = 2; m <= kWidth - 8 && !exact; m += 2) {
                for (int x = 0; x < kWidth; ++x) {
                    int32_t v = static_cast<int32_t>(_level);
                    if (x >= 4 && x < 4 + m) v += ((x & 1) == 0) ? a : -a;
                    trial.pixels[x] = table.map[toByte(v)];
                }
                // Measured after the table, since the settings change the amplitude that ends up
                // in the frame.
                trial.measure = zel::rules::textureRowVariance(trial.pixels, kWidth);
                // Only a strictly larger measure replaces the best row, so among equals the
                // smallest amplitude wins. An exact hit ends both loops.
                if (trial.measure <= _texture && trial.measure > best.measure) best = trial;
                exact = best.measure == _texture;
            }
        }
    }
    return _rows.emplace(key, best).first->second;
}

uint32_t LevelGenerator::measureFor(const FrameContext& context) { return rowFor(context).measure; }

void LevelGenerator::render(uint8_t* frame, const FrameContext& context)
{
    const Row& row = rowFor(context);
    // The row has already been through the settings table; calling applySettings here would apply
    // the settings twice.
    for (int y = 0; y < kHeight; ++y) std::memcpy(frame + y * kWidth, row.pixels, kWidth);
}

} // namespace morva
