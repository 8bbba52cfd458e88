// The rules by which the library judges a grabbed frame, written once: the
// grey level that means white, the texture measure and threshold of the
// blank test, and the histogram distance and run of the stable-frame wait.
// The pipeline and the imaging layer judge frames with them; zelcap's live
// view and the simulator, which must agree with the library, include this
// file too. It therefore stays header-only and includes nothing but the
// standard library: constants and scalar formulas on plain values.
#pragma once

#include <cstdint>

namespace zel {
namespace rules {

// The grey level that means white, no data: blank frames, the geometric
// correction's border and the top of the contrast stretch.
constexpr uint8_t kWhite = 250;

// ---- Blank test ----------------------------------------------------------

// Texture threshold for the first sensor setting: 60 - configA below 40,
// 20 from there on. A frame whose texture measure lies below it is blank.
constexpr uint16_t kBlankKnee = 40;
constexpr uint32_t kBlankBase = 60;
constexpr uint32_t kBlankFloor = 20;

constexpr uint32_t blankThreshold(uint16_t configA)
{
    return configA < kBlankKnee ? kBlankBase - configA : kBlankFloor;
}
constexpr bool isBlank(uint32_t texture, uint16_t configA) { return texture < blankThreshold(configA); }

// ---- Texture measure -----------------------------------------------------
// The largest sample variance, over a sample of rows, of the row high-pass
// filtered with the kernel below.

// The filter, a high-pass whose weights sum to 0: an even area gives 0.
constexpr int16_t kTextureKernel[5] = {-1, -2, 6, -2, -1};

// One filtered value: the kernel sum at pixels p[0..4] shifted right by 3
// as a signed value (divided by 8, rounded toward minus infinity). The sum
// lies within -1530..1530, the value within -192..191.
inline int32_t textureTap(const uint8_t* p)
{
    int32_t sum = 0;
    for (int i = 0; i < 5; ++i) sum += p[i] * kTextureKernel[i];
    return sum >> 3;  // arithmetic shift
}

// The scatter n Q - S^2 of n values with sum S and sum of squares Q, and
// the sample variance (n Q - S^2) / (n (n - 1)), both in 32-bit arithmetic
// modulo 2^32 (exact for rows of up to 341 filtered values); the variance is
// 0 when n < 2. For one n the variance grows with the scatter, so the
// largest of several scatters gives the largest of their variances.
constexpr uint32_t scatterFromSums(uint32_t n, uint32_t sum, uint32_t squares) { return n * squares - sum * sum; }
constexpr uint32_t varianceFromScatter(uint32_t n, uint32_t scatter)
{
    return n * (n - 1u) == 0 ? 0 : scatter / (n * (n - 1u));
}
constexpr uint32_t varianceFromSums(uint32_t n, uint32_t sum, uint32_t squares)
{
    return varianceFromScatter(n, scatterFromSums(n, sum, squares));
}

// The variance of one filtered row of width pixels: width values, the
// filtered ones at 2..width - 3 and a 0 at each of the four ends.
inline uint32_t textureRowVariance(const uint8_t* row, uint32_t width)
{
    uint32_t sum = 0;
    uint32_t squares = 0;
    for (uint32_t k = 0; k + 4 < width; ++k) {
        const int32_t v = textureTap(row + k);
        sum += static_cast<uint32_t>(v);
        squares += static_cast<uint32_t>(v * v);
    }
    return varianceFromSums(width, sum, squares);
}

// The rows measured: one in ten (100 / kTexturePercent rows apart), the
// first half a step down; an image under 30 rows has three, height / 3 rows
// apart. An image narrower than 4 pixels (or empty) has none and measures 0
// without a pixel read, which is what the full computation gives.
constexpr uint32_t kTexturePercent = 10;

struct TextureRows {
    uint32_t first;
    uint32_t step;
    uint32_t rows;
};

constexpr TextureRows textureRows(uint32_t width, uint32_t height)
{
    if (height == 0 || width < 4) return TextureRows{0, 0, 0};
    uint32_t step = 100u / kTexturePercent;
    uint32_t rows = height / step;
    if (rows < 3) {
        rows = 3;
        step = height / 3;
    }
    return TextureRows{step / 2, step, rows};
}

// ---- Stable-frame wait ---------------------------------------------------

// Histogram distance below which two successive frames count as alike.
constexpr uint32_t kStableThreshold = 14000;
// A frame is signalled once this many alike frames preceded it.
constexpr uint16_t kStableRun = 2;

// Sum over the 256 levels of |a - b|, each difference taken as a signed
// 32-bit value.
inline uint32_t histogramDistance(const uint32_t* a, const uint32_t* b)
{
    uint32_t sum = 0;
    for (int level = 0; level < 256; ++level) {
        const int32_t difference = static_cast<int32_t>(a[level] - b[level]);
        sum += static_cast<uint32_t>(difference < 0 ? -static_cast<int64_t>(difference) : difference);
    }
    return sum;
}
constexpr bool alike(uint32_t distance) { return distance < kStableThreshold; }

} // namespace rules
} // namespace zel
