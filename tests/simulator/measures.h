// The library's frame judgements, written out naively for the tests: the
// texture measure of the blank test and the histogram distance of the
// stable-frame wait, with the thresholds the library uses.
#pragma once

#include "zel32.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace simtest {

constexpr int kW = ZEL_FRAME_WIDTH;
constexpr int kH = ZEL_FRAME_HEIGHT;
constexpr uint32_t kStableThreshold = 14000;

// Max over rows 5, 15, ..., 285 of the sample variance of the row filtered
// with (-1,-2,6,-2,-1) >> 3, four zero entries at the ends included.
inline uint32_t textureMeasure(const uint8_t* frame)
{
    uint32_t best = 0;
    for (int y = 5; y < kH - 5; y += 10) {
        int32_t f[kW] = {};
        for (int k = 0; k + 4 < kW; ++k) {
            const uint8_t* p = frame + y * kW + k;
            const int32_t sum = -p[0] - 2 * p[1] + 6 * p[2] - 2 * p[3] - p[4];
            f[k + 2] = sum >> 3; // arithmetic shift: rounds toward minus infinity
        }
        uint32_t s = 0, q = 0;
        for (int i = 0; i < kW; ++i) {
            s += static_cast<uint32_t>(f[i]);
            q += static_cast<uint32_t>(f[i] * f[i]);
        }
        const uint32_t v = (static_cast<uint32_t>(kW) * q - s * s) / static_cast<uint32_t>(kW * (kW - 1));
        if (v > best) best = v;
    }
    return best;
}

inline uint32_t blankThreshold(uint32_t configA) { return configA < 40 ? 60 - configA : 20; }

inline bool isBlank(const uint8_t* frame, uint32_t configA) { return textureMeasure(frame) < blankThreshold(configA); }

inline std::vector<uint32_t> histogram(const uint8_t* frame)
{
    std::vector<uint32_t> h(256, 0);
    for (int y = 5; y < kH; y += 10) {
        for (int x = 0; x < kW; ++x) ++h[frame[y * kW + x]];
    }
    return h;
}

inline uint32_t distance(const uint8_t* a, const uint8_t* b)
{
    const std::vector<uint32_t> ha = histogram(a), hb = histogram(b);
    uint32_t d = 0;
    for (int l = 0; l < 256; ++l) d += static_cast<uint32_t>(std::abs(static_cast<int32_t>(ha[l]) - static_cast<int32_t>(hb[l])));
    return d;
}

// FNV-1a, 64 bits.
inline uint64_t checksum(const uint8_t* data, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

} // namespace simtest
