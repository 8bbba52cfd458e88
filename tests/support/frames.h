// Test frames of every suite: sensor frames as plain bytes with known
// properties, and images filled with a fingerprint-like ridge pattern with
// noise, with random levels, or with a chosen sampled histogram.
#pragma once

#include "imaging/histo.h"
#include "imaging/image.h"
#include "zel32.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace zel {
namespace testing {

// xorshift32: the same sequence on every platform.
struct Rng {
    explicit Rng(uint32_t seed) : state(seed != 0 ? seed : 0x9E3779B9u) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return next() % n; }
    uint32_t state;
};

inline void fillRandom(uint8_t* pixels, uint32_t count, uint32_t seed, uint32_t lo = 0, uint32_t hi = 255)
{
    Rng rng(seed);
    for (uint32_t i = 0; i < count; ++i) pixels[i] = static_cast<uint8_t>(lo + rng.below(hi - lo + 1));
}

inline void fillRandom(Image& image, uint32_t seed, uint32_t lo = 0, uint32_t hi = 255)
{
    fillRandom(image.pixels(), image.byteCount(), seed, lo, hi);
}

// Dark ridges on a grey ground inside an ellipse, bright (up to 255) around
// it, with noise; the seed moves the centre, the ridge period and the contrast.
inline void fillFingerprint(Image& image, uint32_t seed)
{
    Rng rng(seed);
    const double cx = image.width() * (0.4 + 0.2 * (rng.below(1000) / 1000.0));
    const double cy = image.height() * (0.4 + 0.2 * (rng.below(1000) / 1000.0));
    const double period = 7.0 + 4.0 * (rng.below(1000) / 1000.0);
    const double depth = 40.0 + rng.below(80);
    const double ground = 120.0 + rng.below(70);
    const double rx = image.width() * 0.42;
    const double ry = image.height() * 0.45;
    for (uint32_t y = 0; y < image.height(); ++y) {
        for (uint32_t x = 0; x < image.width(); ++x) {
            const double dx = (x - cx) / rx;
            const double dy = (y - cy) / ry;
            const double r = std::sqrt(dx * dx + dy * dy);
            const double angle = std::atan2(dy, dx);
            const double ridge = std::sin(2.0 * 3.14159265358979 * (r * 60.0 + 0.8 * angle) / period * 6.0);
            double v = r < 1.0 ? ground + depth * ridge : 246.0 + (r - 1.0) * 20.0;
            v += static_cast<double>(rng.below(17)) - 8.0;
            if (v < 0) v = 0;
            if (v > 255) v = 255;
            image.pixels()[y * image.width() + x] = static_cast<uint8_t>(v);
        }
    }
}

// An image whose sample() gives exactly these counts (level, count): the
// samples go into the rows that sample() visits, one row in ten. When the
// total has no factor that fits, the last row is padded with level 255,
// which the stretch never looks at.
inline std::unique_ptr<Image> imageWithHistogram(const std::vector<std::pair<int, uint32_t>>& counts)
{
    std::vector<uint8_t> samples;
    for (const auto& c : counts) samples.insert(samples.end(), c.second, static_cast<uint8_t>(c.first));
    uint32_t total = static_cast<uint32_t>(samples.size());
    if (total < 3) {
        samples.resize(3, 255);
        total = 3;
    }
    uint32_t rows = 0;
    for (uint32_t r = 3; r <= 6553 && rows == 0; ++r) {
        if (total % r == 0 && total / r <= 65535) rows = r;
    }
    if (rows == 0) {
        rows = total / 60000 + 3;
        while ((total + rows - 1) / rows > 65535) ++rows;
        samples.resize(((total + rows - 1) / rows) * rows, 255);
    }
    const uint32_t width = static_cast<uint32_t>(samples.size()) / rows;
    auto image = std::make_unique<Image>(static_cast<uint16_t>(width), static_cast<uint16_t>(rows * 10));
    std::memset(image->pixels(), 255, image->byteCount());
    for (uint32_t r = 0; r < rows; ++r) {
        std::memcpy(image->pixels() + (5 + 10 * r) * width, samples.data() + r * width, width);
    }
    image->histo()->sample(*image);
    return image;
}

} // namespace testing
} // namespace zel

namespace zeltest {

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

using Frame = std::vector<uint8_t>;

inline Frame uniformFrame(uint8_t level) { return Frame(kFrameBytes, level); }

// Strong texture and a spread of grey levels, with no symmetry that an
// orientation could hide: never blank.
inline Frame texturedFrame(uint32_t seed = 0)
{
    Frame f(kFrameBytes);
    for (int y = 0; y < ZEL_FRAME_HEIGHT; ++y) {
        for (int x = 0; x < ZEL_FRAME_WIDTH; ++x) {
            const uint32_t v = (static_cast<uint32_t>(x) * 7u + static_cast<uint32_t>(y) * 3u + seed * 11u) % 160u;
            f[static_cast<std::size_t>(y) * ZEL_FRAME_WIDTH + x] = static_cast<uint8_t>(20 + v + ((x + y) % 2) * 40);
        }
    }
    return f;
}

} // namespace zeltest
