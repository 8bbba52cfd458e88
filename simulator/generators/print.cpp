#include "simulator/generators/print.h"

#include "simulator/detmath.h"

#include <map>
#include <mutex>

namespace morva {

namespace {

constexpr int kBins = 32;          // quantised ridge orientations over 180 degrees
constexpr int kRadius = 6;         // Gabor kernel 13 x 13
constexpr int kTaps = (2 * kRadius + 1) * (2 * kRadius + 1);
constexpr int kIterations = 6;
constexpr double kPeriod = 9.5;    // ridge to ridge at 500 dpi
constexpr double kSigma = 4.0;

// Oriented Gabor kernels in fixed point (4096 = unit response to a ridge
// wave of the kernel's own orientation and period), zero mean.
struct GaborBank {
    int16_t w[kBins][kTaps];
    GaborBank()
    {
        for (int b = 0; b < kBins; ++b) {
            const double theta = kPi * b / kBins;
            const double s = detSin(theta);
            const double c = detCos(theta);
            double raw[kTaps];
            double wave[kTaps];
            double mean = 0.0;
            int t = 0;
            for (int dy = -kRadius; dy <= kRadius; ++dy) {
                for (int dx = -kRadius; dx <= kRadius; ++dx, ++t) {
                    const double n = -dx * s + dy * c; // across the ridges
                    wave[t] = detCos(2.0 * kPi * n / kPeriod);
                    raw[t] = detExp(-(dx * dx + dy * dy) / (2.0 * kSigma * kSigma)) * wave[t];
                    mean += raw[t];
                }
            }
            mean /= kTaps;
            double gain = 0.0;
            for (t = 0; t < kTaps; ++t) {
                raw[t] -= mean;
                gain += raw[t] * wave[t];
            }
            for (t = 0; t < kTaps; ++t) w[b][t] = static_cast<int16_t>(roundInt(raw[t] / gain * 4096.0));
        }
    }
};

const GaborBank& gaborBank()
{
    static const GaborBank bank;
    return bank;
}

} // namespace

// The ridges are grown the way synthetic-print generators do it: start from
// random noise and filter it repeatedly, every pixel with the Gabor kernel
// of the local ridge orientation, clipping after each pass. Ridges line up
// with the orientation field, and ridge endings and bifurcations appear
// where the noise put them. The orientation field is the zero-pole model of
// one core and one delta (a loop):
//   theta(z) = theta0 + (arg(z - core) - arg(z - delta)) / 2.
RidgeField::RidgeField(uint32_t seed)
{
    Rng rng(0x5EED0000ull ^ (static_cast<uint64_t>(seed) << 20) ^ seed);
    coreX = kWidth / 2 + rng.range(-22, 22);
    coreY = 118 + rng.range(-18, 18);
    const bool deltaLeft = (rng.next() & 1) != 0;
    deltaX = coreX + (deltaLeft ? -1 : 1) * rng.range(70, 100);
    deltaY = coreY + rng.range(95, 125);
    const double theta0 = (rng.unit() - 0.5) * 0.3;

    const int w = kFieldWidth;
    const int h = kFieldHeight;
    std::vector<uint8_t> bin(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double fx = x - kMargin;
            const double fy = y - kMargin;
            double theta = theta0 + 0.5 * (detAtan2(fy - coreY, fx - coreX) - detAtan2(fy - deltaY, fx - deltaX));
            theta -= kPi * std::floor(theta / kPi); // 0 .. pi
            int b = roundInt(theta / kPi * kBins);
            if (b >= kBins) b -= kBins;
            bin[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(b);
        }
    }

    std::vector<int16_t> cur(static_cast<size_t>(w) * h);
    std::vector<int16_t> next(cur.size());
    for (int16_t& v : cur) v = static_cast<int16_t>(rng.range(-1024, 1024));

    const GaborBank& bank = gaborBank();
    for (int it = 0; it < kIterations; ++it) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int16_t* k = bank.w[bin[static_cast<size_t>(y) * w + x]];
                int64_t acc = 0;
                int t = 0;
                for (int dy = -kRadius; dy <= kRadius; ++dy) {
                    const int yy = y + dy;
                    if (yy < 0 || yy >= h) {
                        t += 2 * kRadius + 1;
                        continue;
                    }
                    const int16_t* row = &cur[static_cast<size_t>(yy) * w];
                    for (int dx = -kRadius; dx <= kRadius; ++dx, ++t) {
                        const int xx = x + dx;
                        if (xx >= 0 && xx < w) acc += static_cast<int32_t>(k[t]) * row[xx];
                    }
                }
                // Gain 2, then clip: the pattern settles into saturated ridges.
                const int64_t v = acc / 2048;
                next[static_cast<size_t>(y) * w + x] = static_cast<int16_t>(v > 1024 ? 1024 : (v < -1024 ? -1024 : v));
            }
        }
        cur.swap(next);
    }

    // A 3 x 3 blur rounds the clipped ridges into a skin-like profile.
    _ridges.assign(cur.size(), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int32_t sum = 0;
            int32_t n = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx;
                    const int yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                    sum += cur[static_cast<size_t>(yy) * w + xx];
                    ++n;
                }
            }
            _ridges[static_cast<size_t>(y) * w + x] = static_cast<int16_t>(sum / n);
        }
    }
}

std::shared_ptr<const RidgeField> RidgeField::forSeed(uint32_t seed)
{
    static std::mutex lock;
    static std::map<uint32_t, std::shared_ptr<const RidgeField>> cache;
    std::lock_guard<std::mutex> g(lock);
    auto it = cache.find(seed);
    if (it != cache.end()) return it->second;
    auto field = std::make_shared<const RidgeField>(seed);
    if (cache.size() >= 8) cache.clear();
    cache[seed] = field;
    return field;
}

Finger::Finger(uint32_t seed, uint32_t noiseTenths) : _seed(seed), _noise16(static_cast<int32_t>(noiseTenths * 16 / 10))
{
    Rng rng(0xF1A6E500ull ^ seed);
    _centerX = kWidth / 2 + rng.range(-8, 8);
    _centerY = 162 + rng.range(-8, 8);
    _axisX = 106 + rng.range(-6, 6);
    _axisY = 140 + rng.range(-6, 6);
    _tilt = rng.range(-120, 120); // about +-7 degrees
}

void Finger::render(uint8_t* frame, const Contact& contact, uint32_t index)
{
    if (contact.present && !_field) {
        // Built on first use: tests that only queue frames never pay for it.
        _field = RidgeField::forSeed(_seed);
    }
    const int32_t cosT = 1024 - (_tilt * _tilt) / 2048; // cos of a small angle
    const int32_t ax = _axisX * contact.scale / 1024;
    const int32_t ay = _axisY * contact.scale / 1024;
    const int32_t cx = _centerX + contact.shiftX;
    const int32_t cy = _centerY + contact.shiftY;
    constexpr int32_t kCornerD2 = (kWidth / 2) * (kWidth / 2) + (kHeight / 2) * (kHeight / 2);
    // Uneven illumination: brightest a little left of centre, darker towards
    // the corners and the right edge.
    const int32_t litX = kWidth / 2 - 30;
    const int32_t litY = kHeight / 2 - 10;

    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int32_t lx = x - litX;
            const int32_t ly = y - litY;
            int32_t level16 = 226 * 16 - (lx * lx + ly * ly) * 22 * 16 / kCornerD2 - x * 8 * 16 / kWidth;

            if (contact.present && ax > 0 && ay > 0) {
                const int32_t dx = x - cx;
                const int32_t dy = y - cy;
                const int32_t u = (dx * cosT + dy * _tilt) / 1024;
                const int32_t v = (-dx * _tilt + dy * cosT) / 1024;
                // r2 = (u/ax)^2 + (v/ay)^2 in units of 1/1024.
                const int32_t r2 = (u * u * 1024) / (ax * ax) + (v * v * 1024) / (ay * ay);
                if (r2 < 1024) {
                    // Pressure falls off as 1 - r^4 towards the contact edge.
                    const int32_t p = contact.pressure * (1024 - r2 * r2 / 1024) / 1024;
                    const int32_t ridge = _field->at(x - contact.shiftX, y - contact.shiftY);
                    // Light pressure lets only the ridge crests touch.
                    const int32_t ink = clampInt(ridge + 80 - (1024 - p) * 6 / 5, 0, 1024);
                    level16 -= ink * 168 * 16 / 1024 + p * 7 * 16 / 1024;
                }
            }
            const uint32_t pixel = static_cast<uint32_t>(y * kWidth + x);
            level16 += noise16(hash32(_seed, 0xF00D, pixel), 12) * 16; // fixed-pattern noise
            int32_t level = (level16 + 8) / 16;
            if (_noise16 > 0) level += noise16(hash32(_seed ^ 0xA5A5A5A5u, index, pixel), _noise16);
            frame[pixel] = toByte(level);
        }
    }
}

void PrintGenerator::render(uint8_t* frame, const FrameContext& context)
{
    Contact contact;
    contact.present = true;
    _finger.render(frame, contact, context.index);
    applySettings(frame, context);
}

void EmptyGenerator::render(uint8_t* frame, const FrameContext& context)
{
    _finger.render(frame, Contact{}, context.index);
    applySettings(frame, context);
}

void LowContrastGenerator::render(uint8_t* frame, const FrameContext& context)
{
    Contact contact;
    contact.present = true;
    _finger.render(frame, contact, context.index);
    for (int i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(70 + (frame[i] * 116 + 127) / 255);
    applySettings(frame, context);
}

PlacementGenerator::Phase PlacementGenerator::phaseOf(uint32_t index, uint32_t* step) const
{
    const Timeline& t = _timeline;
    const uint64_t cycle = static_cast<uint64_t>(t.empty) + t.settle + t.steady + t.lift;
    uint64_t i = cycle == 0 ? 0 : index % cycle;
    if (i < t.empty) { *step = static_cast<uint32_t>(i); return Phase::Empty; }
    i -= t.empty;
    if (i < t.settle) { *step = static_cast<uint32_t>(i); return Phase::Settle; }
    i -= t.settle;
    if (i < t.steady) { *step = static_cast<uint32_t>(i); return Phase::Steady; }
    i -= t.steady;
    *step = static_cast<uint32_t>(i);
    return Phase::Lift;
}

void PlacementGenerator::render(uint8_t* frame, const FrameContext& context)
{
    uint32_t step = 0;
    const Phase phase = phaseOf(context.index, &step);
    Contact contact;
    contact.present = phase != Phase::Empty;
    if (phase == Phase::Settle) {
        // The finger slides in, flattens and presses harder.
        const int32_t q = static_cast<int32_t>((step + 1) * 1024 / _timeline.settle);
        contact.scale = 640 + 384 * q / 1024;
        contact.pressure = 720 + 304 * q / 1024;
        contact.shiftX = 14 * (1024 - q) / 1024;
        contact.shiftY = -22 * (1024 - q) / 1024;
    } else if (phase == Phase::Lift) {
        const int32_t q = static_cast<int32_t>((step + 1) * 1024 / (_timeline.lift + 1));
        contact.scale = 1024 - 400 * q / 1024;
        contact.pressure = 1024 - 900 * q / 1024;
        contact.shiftY = 14 * q / 1024;
    }
    _finger.render(frame, contact, context.index);
    applySettings(frame, context);
    if (phase == Phase::Settle) {
        // Exposure control hunting as the finger lands: alternately under-
        // and over-exposed, into the disjoint bands 0..120 and 135..255, so
        // that no two successive settling frames look alike.
        const bool dark = (step & 1u) == 0;
        for (int i = 0; i < kFrameBytes; ++i) {
            frame[i] = dark ? static_cast<uint8_t>(frame[i] * 120 / 255) : static_cast<uint8_t>(135 + frame[i] * 120 / 255);
        }
    }
}

} // namespace morva
