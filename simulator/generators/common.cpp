/*
 * Maps grey levels through the sensor settings and writes a frame's number into its pixels, where
 * it can be read back. The settings become a table of 256 levels, so applying them costs one
 * lookup per pixel. The functions keep no state and work on a caller's buffer of kFrameBytes. The
 * counter has to be burned after the settings are applied: at configC 8 the strip's dark level 16
 * would become 121, and readCounter would return -1.
 */
#include "simulator/generators/generator.h"

#include "simulator/detmath.h"

#include <cstring>

namespace morva {

// Integer arithmetic in a fixed order: exposure, contrast, brightness. Level 55 with configC 8,
// configA 50 and configB 50 goes to 142, then 149, then 169.
SettingsTable::SettingsTable(const FrameContext& context)
{
    const int32_t a = clampInt(context.configA, 0, 100);
    const int32_t b = clampInt(context.configB, 0, 100);
    const int32_t c = clampInt(context.configC, 1, 8);
    for (int32_t v = 0; v < 256; ++v) {
        // Exposure: darkness scaled by (17 - c) / 16, rounded to nearest.
        int32_t x = 255 - ((255 - v) * (17 - c) * 2 + 16) / 32;
        // Contrast around 128 by (100 + a) / 100, rounded half away from zero.
        const int32_t d = (x - 128) * (100 + a);
        // Integer division cuts toward zero, so a negative d is negated before rounding to keep
        // both sides of 128 alike: with configA 50, level 127 becomes 126 and 129 becomes 130.
        x = 128 + (d >= 0 ? (d + 50) / 100 : -((-d + 50) / 100));
        // Brightness: up to 40 levels.
        x += (b * 2) / 5;
        map[v] = toByte(x);
    }
}

void applySettings(uint8_t* frame, const FrameContext& context)
{
    // Neutral settings give a table that maps each level to itself, so skipping it changes no
    // byte.
    if (context.configA == 0 && context.configB == 0 && context.configC == 1) return;
    const SettingsTable table(context);
    for (int i = 0; i < kFrameBytes; ++i) frame[i] = table.map[frame[i]];
}

namespace {

// 5 x 7 digits, one byte per row, bit 4 the leftmost column.
const uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

constexpr int kStripRows = 4;
constexpr int kBitWidth = 4;

} // namespace

void burnCounter(uint8_t* frame, uint32_t number)
{
    // 32 bits of 4 pixels cover columns 0 to 127; the picture stays visible to the right of the
    // strip.
    for (int bit = 0; bit < 32; ++bit) {
        const uint8_t level = ((number >> (31 - bit)) & 1u) != 0 ? 240 : 16;
        for (int y = 0; y < kStripRows; ++y) std::memset(frame + y * kWidth + bit * kBitWidth, level, kBitWidth);
    }
    // Decimal digits, 3x scale, dark on a white box at rows 6..32.
    char text[11];
    int n = 0;
    uint32_t v = number;
    // Digits come out lowest first. The loop body runs before its test so that 0 still yields one
    // digit, and ten digits are enough for the largest 32-bit number.
    do {
        text[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 10);
    const int scale = 3;
    // Each digit takes 6 x 3 = 18 columns including its gap, plus 3 for the left margin: ten
    // digits need 183 of the 248 columns.
    const int boxW = n * 6 * scale + scale;
    const int boxH = 7 * scale + 2 * scale;
    const int x0 = 2;
    const int y0 = kStripRows + 2;
    for (int y = 0; y < boxH && y0 + y < kHeight; ++y) {
        for (int x = 0; x < boxW && x0 + x < kWidth; ++x) frame[(y0 + y) * kWidth + x0 + x] = 245;
    }
    for (int i = 0; i < n; ++i) {
        // Reads the text backwards to draw the highest digit first: 205 is stored as 5, 0, 2.
        const uint8_t* glyph = kDigits[text[n - 1 - i] - '0'];
        for (int gy = 0; gy < 7; ++gy) {
            for (int gx = 0; gx < 5; ++gx) {
                if ((glyph[gy] & (0x10 >> gx)) == 0) continue;
                for (int sy = 0; sy < scale; ++sy) {
                    for (int sx = 0; sx < scale; ++sx) {
                        const int x = x0 + scale + (i * 6 + gx) * scale + sx;
                        const int y = y0 + scale + gy * scale + sy;
                        if (x < kWidth && y < kHeight) frame[y * kWidth + x] = 20;
                    }
                }
            }
        }
    }
}

int64_t readCounter(const uint8_t* frame)
{
    uint32_t number = 0;
    for (int bit = 0; bit < 32; ++bit) {
        int32_t sum = 0;
        for (int y = 0; y < kStripRows; ++y) {
            for (int x = 0; x < kBitWidth; ++x) sum += frame[y * kWidth + bit * kBitWidth + x];
        }
        // Averaging the 16 pixels of a bit tolerates small changes. A mean above 200 is a 1, up to
        // 56 a 0, and one between them means no strip. The 64-bit result keeps -1 apart from the
        // number 0xFFFFFFFF.
        const int32_t mean = sum / (kStripRows * kBitWidth);
        if (mean > 200) number |= 1u << (31 - bit);
        else if (mean > 56) return -1;
    }
    return number;
}

} // namespace morva
