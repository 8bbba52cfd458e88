#include "simulator/generators/print.h"

#include "simulator/detmath.h"

#include <map>
#include <mutex>

namespace morva {

namespace {

constexpr int kBins = 32;          // quantised ridge orientations over 180 degrees
constexpr int kRadius = 6;         // Gabor kernel 13 x 13
constexpr int kSide = 2 * kRadius + 1;
constexpr int kTaps = kSide * kSide;
constexpr int kRow = 16;           // a kernel row padded with zero taps to a vector's width
constexpr int kIterations = 14;

// Oriented Gabor kernels in fixed point (4096 = unit response to a ridge
// wave of the kernel's own orientation and period), zero mean. Each row of
// 13 taps is followed by 3 zero taps.
struct GaborBank {
    int16_t w[kBins][kSide][kRow] = {};
    explicit GaborBank(double period)
    {
        const double sigma = period * 0.42;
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
                    wave[t] = detCos(2.0 * kPi * n / period);
                    raw[t] = detExp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma)) * wave[t];
                    mean += raw[t];
                }
            }
            mean /= kTaps;
            double gain = 0.0;
            for (t = 0; t < kTaps; ++t) {
                raw[t] -= mean;
                gain += raw[t] * wave[t];
            }
            for (t = 0; t < kTaps; ++t) w[b][t / kSide][t % kSide] = static_cast<int16_t>(roundInt(raw[t] / gain * 4096.0));
        }
    }
};

// Grows ridges over a w x h field of orientation bins: kIterations rounds
// of each pixel's own oriented kernel over its 13 x 13 window, gain 2,
// clipped. `a` and `b` hold the field with a zero border of kRadius (and
// kRow - kSide spare values at the end); the result is in `a` after an even
// number of rounds. Arithmetic on buffers that no other thread sees before
// the finger is published under its cache's lock: it is left out of the
// thread sanitizer's instrumentation, whose 700 million checked reads made
// one finger take seconds.
__attribute__((noinline, no_sanitize("thread"))) void growRidges(const GaborBank& bank, const uint8_t* bin, int w, int h,
                                                                 int16_t* a, int16_t* b)
{
    const int pw = w + 2 * kRadius;
    int16_t* cur = a;
    int16_t* next = b;
    for (int it = 0; it < kIterations; ++it) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* bins = bin + static_cast<size_t>(y) * w;
            int16_t* out = next + static_cast<size_t>(y + kRadius) * pw + kRadius;
            for (int x = 0; x < w; ++x) {
                const int16_t(*k)[kRow] = bank.w[bins[x]];
                const int16_t* window = cur + static_cast<size_t>(y) * pw + x;
                // |acc| stays below 1024 times the kernel's absolute sum
                // (a few ten thousand): 32 bits hold it.
                int32_t acc = 0;
                for (int dy = 0; dy < kSide; ++dy) {
                    const int16_t* row = window + static_cast<size_t>(dy) * pw;
                    for (int dx = 0; dx < kRow; ++dx) acc += static_cast<int32_t>(k[dy][dx]) * row[dx];
                }
                // Gain 2, then clip: the pattern settles into saturated ridges.
                const int32_t v = acc / 2048;
                out[x] = static_cast<int16_t>(v > 1024 ? 1024 : (v < -1024 ? -1024 : v));
            }
        }
        int16_t* t = cur;
        cur = next;
        next = t;
    }
}

struct Singularity {
    double x, y;
};

// Smooth noise in 0..1024 over the finger's skin (1/256 pixel
// coordinates): hashed values on a grid 8 pixels apart, interpolated.
int32_t dryPatch(uint32_t seed, int32_t key, int32_t x256, int32_t y256)
{
    constexpr int32_t kCell = 8 * 256;
    const int32_t gx = (x256 + (1 << 20)) / kCell; // offset keeps the cells positive
    const int32_t gy = (y256 + (1 << 20)) / kCell;
    const int32_t fx = ((x256 + (1 << 20)) % kCell) / 8; // 0..255
    const int32_t fy = ((y256 + (1 << 20)) % kCell) / 8;
    auto corner = [&](int32_t cx, int32_t cy) {
        return static_cast<int32_t>(hash32(seed ^ 0xD27u, static_cast<uint64_t>(key) << 32 | static_cast<uint32_t>(cy),
                                           static_cast<uint32_t>(cx)) % 1025u);
    };
    const int32_t top = corner(gx, gy) * (256 - fx) + corner(gx + 1, gy) * fx;
    const int32_t bottom = corner(gx, gy + 1) * (256 - fx) + corner(gx + 1, gy + 1) * fx;
    return (top * (256 - fy) + bottom * fy) / 65536;
}

Rng masterRng(uint32_t seed) { return Rng(0x5EED0000ull ^ (static_cast<uint64_t>(seed) << 20) ^ seed); }

// The first draws of a master finger: its pattern class and ridge period.
void drawClass(Rng& rng, PatternClass* pattern, int32_t* periodTenths)
{
    const uint32_t draw = rng.below(100);
    *pattern = draw < 30 ? PatternClass::LeftLoop
             : draw < 60 ? PatternClass::RightLoop
             : draw < 86 ? PatternClass::Whorl
             : draw < 94 ? PatternClass::TentedArch
                         : PatternClass::Arch;
    *periodTenths = rng.range(80, 118);
}

} // namespace

PatternClass RidgeField::patternOf(uint32_t seed, int32_t* periodTenths)
{
    Rng rng = masterRng(seed);
    PatternClass pattern;
    int32_t period;
    drawClass(rng, &pattern, &period);
    if (periodTenths != nullptr) *periodTenths = period;
    return pattern;
}

const char* patternName(PatternClass pattern)
{
    switch (pattern) {
    case PatternClass::LeftLoop: return "left-loop";
    case PatternClass::RightLoop: return "right-loop";
    case PatternClass::Whorl: return "whorl";
    case PatternClass::TentedArch: return "tented-arch";
    case PatternClass::Arch: return "arch";
    }
    return "?";
}

// The ridges are grown the way synthetic-print generators do it: start from
// random noise and filter it repeatedly, every pixel with the Gabor kernel
// of the local ridge orientation, clipping after each pass. Ridges line up
// with the orientation field, and ridge endings and bifurcations appear
// where the noise put them, so every seed has its own minutiae. The
// orientation field is the zero-pole model of the pattern's cores and deltas:
//   theta(z) = theta0 + (sum arg(z - core) - sum arg(z - delta)) / 2,
// with an arch's field bent without singular points.
RidgeField::RidgeField(uint32_t seed)
{
    Rng rng = masterRng(seed);
    drawClass(rng, &pattern, &periodTenths);
    coreX = kWidth / 2 + rng.range(-36, 36);
    coreY = 112 + rng.range(-30, 30);
    const double theta0 = (rng.unit() - 0.5) * 0.6;
    std::vector<Singularity> cores;
    std::vector<Singularity> deltas;
    switch (pattern) {
    case PatternClass::LeftLoop:
    case PatternClass::RightLoop: {
        const int side = pattern == PatternClass::LeftLoop ? 1 : -1;
        deltaX = coreX + side * rng.range(56, 116);
        deltaY = coreY + rng.range(80, 140);
        cores.push_back({static_cast<double>(coreX), static_cast<double>(coreY)});
        deltas.push_back({static_cast<double>(deltaX), static_cast<double>(deltaY)});
        break;
    }
    case PatternClass::Whorl: {
        const int gap = rng.range(10, 26);
        const int lean = rng.range(-12, 12);
        cores.push_back({static_cast<double>(coreX - gap / 2), static_cast<double>(coreY - lean)});
        cores.push_back({static_cast<double>(coreX + gap / 2), static_cast<double>(coreY + lean)});
        deltaX = coreX - rng.range(80, 110);
        deltaY = coreY + rng.range(95, 130);
        deltas.push_back({static_cast<double>(deltaX), static_cast<double>(deltaY)});
        deltas.push_back({static_cast<double>(coreX + rng.range(80, 110)), static_cast<double>(coreY + rng.range(95, 130))});
        break;
    }
    case PatternClass::TentedArch:
        coreY += 30;
        deltaX = coreX + rng.range(-6, 6);
        deltaY = coreY + rng.range(34, 56);
        cores.push_back({static_cast<double>(coreX), static_cast<double>(coreY)});
        deltas.push_back({static_cast<double>(deltaX), static_cast<double>(deltaY)});
        break;
    case PatternClass::Arch:
        coreY += 40;
        deltaX = coreX;
        deltaY = coreY;
        break;
    }
    const double archBend = 0.55 + rng.unit() * 0.5;
    const double archWidth = 90.0 + rng.unit() * 50.0;
    // A finger's own bend of the flow: a few slow waves added to the
    // orientation, so that fingers of one class still differ in every
    // ridge's course (and so in where its minutiae fall).
    constexpr int kWaves = 3;
    double waveAmp[kWaves], waveKx[kWaves], waveKy[kWaves], wavePhase[kWaves];
    for (int i = 0; i < kWaves; ++i) {
        waveAmp[i] = 0.20 + rng.unit() * 0.24;
        const double direction = rng.unit() * 2.0 * kPi;
        const double wavelength = 180.0 + rng.unit() * 220.0;
        waveKx[i] = 2.0 * kPi * detCos(direction) / wavelength;
        waveKy[i] = 2.0 * kPi * detSin(direction) / wavelength;
        wavePhase[i] = rng.unit() * 2.0 * kPi;
    }

    const int w = kFieldWidth;
    const int h = kFieldHeight;
    std::vector<uint8_t> bin(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double fx = x - kMargin;
            const double fy = y - kMargin;
            double theta = theta0;
            for (int i = 0; i < kWaves; ++i) theta += waveAmp[i] * detSin(waveKx[i] * fx + waveKy[i] * fy + wavePhase[i]);
            for (const Singularity& c : cores) theta += 0.5 * detAtan2(fy - c.y, fx - c.x);
            for (const Singularity& d : deltas) theta -= 0.5 * detAtan2(fy - d.y, fx - d.x);
            if (pattern == PatternClass::Arch) {
                // Ridges rise over the middle and fall away on both sides.
                const double ux = (fx - coreX) / archWidth;
                const double vy = (fy - coreY) / (1.6 * archWidth);
                theta += -archBend * ux * detExp(-(ux * ux + vy * vy) / 2.0);
            }
            theta -= kPi * std::floor(theta / kPi); // 0 .. pi
            int b = roundInt(theta / kPi * kBins);
            if (b >= kBins) b -= kBins;
            bin[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(b);
        }
    }

    // The grown pattern lives in buffers with a zero border of the kernel's
    // radius, so that every pixel's 13 x 13 window is read without bounds
    // checks: taps outside the field read 0, as if left out. A window row is
    // read 16 wide (the zero taps meet the next 3 values, and the last row
    // reads into 3 spare values at the end).
    const int pw = w + 2 * kRadius;
    const int ph = h + 2 * kRadius;
    std::vector<int16_t> cur(static_cast<size_t>(pw) * ph + kRow - kSide, 0);
    std::vector<int16_t> next(cur.size(), 0);
    // Sparse seeds: the ridges grow out of scattered points, which leaves
    // about as many minutiae as a fingertip of this size has (dense noise
    // leaves many more, and fingers alike in them).
    for (int y = 0; y < h; ++y) {
        int16_t* row = &cur[static_cast<size_t>(y + kRadius) * pw + kRadius];
        for (int x = 0; x < w; ++x) row[x] = rng.below(400) == 0 ? static_cast<int16_t>(rng.range(-1024, 1024)) : 0;
    }

    const GaborBank bank(periodTenths / 10.0);
    growRidges(bank, bin.data(), w, h, cur.data(), next.data());
    if (kIterations % 2 != 0) cur.swap(next);

    // A 3 x 3 blur rounds the clipped ridges into a skin-like profile.
    _ridges.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int32_t sum = 0;
            int32_t n = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx;
                    const int yy = y + dy;
                    if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                    sum += cur[static_cast<size_t>(yy + kRadius) * pw + xx + kRadius];
                    ++n;
                }
            }
            _ridges[static_cast<size_t>(y) * w + x] = static_cast<int16_t>(sum / n);
        }
    }
}

int32_t RidgeField::sample(int32_t x256, int32_t y256) const
{
    const int32_t x0 = x256 >> 8; // floor, also for negative coordinates
    const int32_t y0 = y256 >> 8;
    const int32_t fx = x256 & 255;
    const int32_t fy = y256 & 255;
    const int32_t top = at(x0, y0) * (256 - fx) + at(x0 + 1, y0) * fx;
    const int32_t bottom = at(x0, y0 + 1) * (256 - fx) + at(x0 + 1, y0 + 1) * fx;
    return (top * (256 - fy) + bottom * fy) / 65536;
}

Impression Impression::of(uint32_t seed, uint32_t number)
{
    Impression m;
    m.number = number;
    if (number == 0) return m;
    Rng rng(0x1A9E55100ull ^ (static_cast<uint64_t>(seed) << 32) ^ number);
    m.angleTenths = rng.range(-150, 150);
    m.shiftX = rng.range(-20, 20);
    m.shiftY = rng.range(-20, 20);
    m.warpTenths = rng.range(10, 45);
    m.warpPhase = rng.range(0, 1023);
    m.pressure = rng.range(860, 1180);
    m.moisture = rng.range(-600, 700);
    m.contactX = rng.range(-14, 14);
    m.contactY = rng.range(-16, 16);
    m.contactScale = rng.range(860, 1024);
    m.noiseTenths = rng.range(0, 30);
    return m;
}

std::string Impression::describe() const
{
    return "angle_tenths=" + std::to_string(angleTenths) + " shift_x=" + std::to_string(shiftX) +
           " shift_y=" + std::to_string(shiftY) + " warp_tenths=" + std::to_string(warpTenths) +
           " warp_phase=" + std::to_string(warpPhase) + " pressure=" + std::to_string(pressure) +
           " moisture=" + std::to_string(moisture) + " contact_x=" + std::to_string(contactX) +
           " contact_y=" + std::to_string(contactY) + " contact_scale=" + std::to_string(contactScale) +
           " noise_tenths=" + std::to_string(noiseTenths);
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
    _axisX = 98 + rng.range(-10, 10);
    _axisY = 130 + rng.range(-10, 10);
    _tilt = rng.range(-120, 120); // about +-7 degrees
}

void Finger::render(uint8_t* frame, const Contact& contact, const Impression& impression, uint32_t index)
{
    if (contact.present && !_field) {
        // Built on first use: tests that only queue frames never pay for it.
        _field = RidgeField::forSeed(_seed);
    }
    const int32_t cosT = 1024 - (_tilt * _tilt) / 2048; // cos of a small angle
    const int32_t scale = contact.scale * impression.contactScale / 1024;
    const int32_t ax = _axisX * scale / 1024;
    const int32_t ay = _axisY * scale / 1024;
    // The finger turns about the centre of its contact area.
    const int32_t pivotX = _centerX + contact.shiftX + impression.shiftX;
    const int32_t pivotY = _centerY + contact.shiftY + impression.shiftY;
    const int32_t cx = pivotX + impression.contactX;
    const int32_t cy = pivotY + impression.contactY;
    const int32_t pressure = contact.pressure * impression.pressure / 1024;
    // Noise of this placement, the same in each of its frames.
    const int32_t placement16 = impression.noiseTenths * 16 / 10;
    // Rotation in 1/65536 and the skin's stretch: a smooth displacement of
    // up to warpTenths / 10 pixels that grows away from the pivot, as skin
    // pressed down in the middle gives way at the sides.
    const double angle = impression.angleTenths * kPi / 1800.0;
    const int32_t rc = roundInt(detCos(angle) * 65536.0);
    const int32_t rs = roundInt(detSin(angle) * 65536.0);
    const double warp = impression.warpTenths / 10.0;
    const double phase = impression.warpPhase * 2.0 * kPi / 1024.0;
    // The warp's two displacement profiles, one value per row and column.
    double warpCol[kWidth];
    double warpRow[kHeight];
    for (int x = 0; x < kWidth; ++x) warpCol[x] = warp * detSin(2.0 * kPi * (x - pivotX) / 260.0 + phase);
    for (int y = 0; y < kHeight; ++y) warpRow[y] = warp * detSin(2.0 * kPi * (y - pivotY) / 300.0 - phase);
    constexpr int32_t kCornerD2 = (kWidth / 2) * (kWidth / 2) + (kHeight / 2) * (kHeight / 2);
    // Uneven illumination: brightest a little left of centre, darker towards
    // the corners and the right edge.
    const int32_t litX = kWidth / 2 - 30;
    const int32_t litY = kHeight / 2 - 10;
    // Pressure widens the ridges (more of each crest touches); moisture
    // widens them too, and dry skin breaks them where it does not touch.
    const int32_t bias = 80 + (pressure - 1024) * 3 / 2 + impression.moisture / 6;
    const int32_t dryness = impression.moisture < 0 ? -impression.moisture : 0;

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
                    // Pressure falls off as 1 - r^4 towards the contact edge,
                    // where the ridges fade out (rather than break up into
                    // fragments that a matcher would take for minutiae).
                    const int32_t fade = 1024 - r2 * r2 / 1024;
                    const int32_t p = pressure * fade / 1024;
                    // Frame point to the point of the master finger under it.
                    const int32_t px = x - pivotX;
                    const int32_t py = y - pivotY;
                    const int32_t reach = r2 < 1024 ? r2 : 1024;
                    const int32_t wx = roundInt(warpRow[y] * reach / 4.0);  // 1/256 pixel
                    const int32_t wy = roundInt(warpCol[x] * reach / 4.0);
                    const int32_t fx = static_cast<int32_t>((static_cast<int64_t>(rc) * px + static_cast<int64_t>(rs) * py) >> 8) + wx;
                    const int32_t fy = static_cast<int32_t>((static_cast<int64_t>(-rs) * px + static_cast<int64_t>(rc) * py) >> 8) + wy;
                    const int32_t ridge = _field->sample(fx + (_centerX << 8), fy + (_centerY << 8));
                    int32_t gap = 0;
                    if (dryness > 0) {
                        // Patches of dry skin, a few pixels across, lift the crests.
                        const int32_t patch = dryPatch(_seed, static_cast<int32_t>(impression.number), fx, fy);
                        gap = clampInt((patch - 1024 + dryness / 2) * 6, 0, 1100);
                    }
                    // Light pressure lets only the ridge crests touch.
                    int32_t ink = clampInt(ridge + bias - gap - (1024 - pressure) * 6 / 5, 0, 1024) * fade / 1024;
                    // Sweat pores on the crests, part of the finger (cells of
                    // 3 x 3 pixels of its skin): a fine texture along every
                    // row, whichever way the ridges run.
                    if (ridge > 500 && hash32(_seed ^ 0x9035u, static_cast<uint32_t>((fy + (1 << 20)) / 768),
                                              static_cast<uint32_t>((fx + (1 << 20)) / 768)) % 4u == 0) {
                        ink = ink / 5;
                    }
                    level16 -= ink * 168 * 16 / 1024 + p * 7 * 16 / 1024;
                }
            }
            const uint32_t pixel = static_cast<uint32_t>(y * kWidth + x);
            level16 += noise16(hash32(_seed, 0xF00D, pixel), 12) * 16; // fixed-pattern noise
            int32_t level = (level16 + 8) / 16;
            if (placement16 > 0) level += noise16(hash32(_seed ^ 0x5A5A5A5Au, impression.number, pixel), placement16);
            if (_noise16 > 0) level += noise16(hash32(_seed ^ 0xA5A5A5A5u, index, pixel), _noise16);
            frame[pixel] = toByte(level);
        }
    }
}

void PrintGenerator::render(uint8_t* frame, const FrameContext& context)
{
    Contact contact;
    contact.present = true;
    _finger.render(frame, contact, _impression, context.index);
    applySettings(frame, context);
}

void EmptyGenerator::render(uint8_t* frame, const FrameContext& context)
{
    _finger.render(frame, Contact{}, Impression{}, context.index);
    applySettings(frame, context);
}

void LowContrastGenerator::render(uint8_t* frame, const FrameContext& context)
{
    Contact contact;
    contact.present = true;
    _finger.render(frame, contact, _impression, context.index);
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
    const Timeline& t = _timeline;
    const uint64_t cycleLength = static_cast<uint64_t>(t.empty) + t.settle + t.steady + t.lift;
    const uint32_t cycle = cycleLength == 0 ? 0 : static_cast<uint32_t>(context.index / cycleLength);
    if (cycle != _cycle) {
        _cycle = cycle;
        _impression = Impression::of(_seed, _first + cycle);
    }
    _finger.render(frame, contact, _impression, context.index);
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
