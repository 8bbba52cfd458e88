// Deterministic numbers for the simulated scanner: a small PRNG and the few
// transcendental functions the generators need, written with + - * / and
// sqrt only. Those operations are exactly rounded in IEEE double on every
// SSE2 target, so the host and the 32-bit Windows build produce identical
// frames for the same seed (the C library's sin/exp/atan2 differ between
// glibc and msvcrt in their last bits).
#pragma once

#include <cmath>
#include <cstdint>

namespace morva {

// SplitMix64: tiny, full-period, and the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : _state(seed) {}

    uint64_t next()
    {
        uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in 0 .. n-1 (n > 0); the tiny modulo bias is irrelevant here.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }
    // Uniform in lo .. hi inclusive.
    int32_t range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(below(static_cast<uint32_t>(hi - lo + 1))); }
    // Uniform double in [0, 1) from 53 random bits (exact).
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    uint64_t _state;
};

// Hash of a few integers, for noise that depends on (seed, frame, pixel)
// without keeping a generator per pixel.
inline uint32_t hash32(uint64_t a, uint64_t b, uint64_t c = 0)
{
    uint64_t z = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull ^ c * 0x94D049BB133111EBull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// Roughly Gaussian integer noise with standard deviation `sigma16`/16 grey
// levels: the sum of four uniform bytes (a triangle-of-triangles shape).
inline int32_t noise16(uint32_t h, int32_t sigma16)
{
    const int32_t s = static_cast<int32_t>(h & 0xFF) + static_cast<int32_t>((h >> 8) & 0xFF) +
                      static_cast<int32_t>((h >> 16) & 0xFF) + static_cast<int32_t>(h >> 24) - 510;
    // The sum has a standard deviation of about 147.8; scale to sigma16/16,
    // rounding half away from zero with integers only.
    const int32_t num = s * sigma16;
    const int32_t den = 148 * 16;
    return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

constexpr double kPi = 3.14159265358979323846;

// sin and cos by reduction to [-pi, pi] and a Taylor series to x^19.
inline double detSin(double x)
{
    const double k = std::floor(x / (2.0 * kPi) + 0.5);
    x -= k * (2.0 * kPi);
    const double x2 = x * x;
    double term = x;
    double sum = x;
    for (int n = 1; n <= 9; ++n) {
        term *= -x2 / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

inline double detCos(double x) { return detSin(x + kPi / 2.0); }

// exp(x) for x <= 0 (Gaussian envelopes): x = k * ln2 + r with |r| <= ln2/2,
// a Taylor series for exp(r), then an exact scaling by 2^k.
inline double detExp(double x)
{
    if (x < -700.0) return 0.0;
    constexpr double kLn2 = 0.69314718055994530942;
    const double k = std::floor(x / kLn2 + 0.5);
    const double r = x - k * kLn2;
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n <= 14; ++n) {
        term *= r / n;
        sum += term;
    }
    return std::ldexp(sum, static_cast<int>(k));
}

// atan(t) for |t| <= 1: two argument halvings t -> t / (1 + sqrt(1 + t^2))
// bring |t| below 0.2, then a Taylor series.
inline double detAtanUnit(double t)
{
    for (int i = 0; i < 2; ++i) t = t / (1.0 + std::sqrt(1.0 + t * t));
    const double t2 = t * t;
    double term = t;
    double sum = t;
    for (int n = 1; n <= 12; ++n) {
        term *= -t2;
        sum += term / (2.0 * n + 1.0);
    }
    return 4.0 * sum;
}

inline double detAtan2(double y, double x)
{
    if (x == 0.0 && y == 0.0) return 0.0;
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    double a = ay <= ax ? detAtanUnit(ay / ax) : kPi / 2.0 - detAtanUnit(ax / ay);
    if (x < 0.0) a = kPi - a;
    return y < 0.0 ? -a : a;
}

// Rounds to the nearest integer, halves away from zero.
inline int32_t roundInt(double v) { return static_cast<int32_t>(v >= 0.0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5)); }

inline int32_t clampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline uint8_t toByte(int32_t v) { return static_cast<uint8_t>(clampInt(v, 0, 255)); }

} // namespace morva
