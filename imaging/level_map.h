// A level lookup table as the kernels take it, with the constants of the
// plain linear stretch that the vector forms compute instead of looking it
// up. A plain record: the vector forms (imaging/simd/) read it, and the
// kernels (imaging/kernels.h) make it; its constructor and linearLevel live
// with them, in kernels.cpp.
#pragma once

#include <cstdint>

namespace zel {
namespace kernels {

// A level lookup table, recognised as the plain linear stretch when it is
// one: 0 up to the black point, ((L - B) * 255 + (W - B) / 2) / (W - B)
// between the points, 250 from the white point to 250, and the identity
// above 250. That is what Histo::buildTable makes, the identity palette
// being the only one; the vector code computes such a table instead of
// looking it up. Any other table is looked up.
struct LevelMap {
    LevelMap(const uint8_t* table, uint8_t black, uint8_t white);
    // The linear stretch of the two points itself.
    static uint8_t linearLevel(uint32_t level, uint32_t black, uint32_t white);

    // The stretch's constants as the 16-bit vector lanes take them, for a
    // level x that may lie below 0 or above 250 (a sum before its clamp):
    // d = min(max(x - black, 0), cap) is L - B for L = min(max(x, 0), 250)
    // clamped to 0..span, and crossed points (span 0) give 250 exactly for
    // x > whiteLess1. The same constants serve levels already in 0..250.
    struct Lanes {
        int16_t black;
        int16_t whiteLess1;
        int16_t span;
        int16_t spanLess1;
        int16_t half;
        int16_t reciprocal;
        int16_t cap;   // the largest d = L - B for a level L of at most 250
        bool crossed;  // white point at or below the black point
    };

    const uint8_t* table;
    bool linear;
    uint16_t black;
    uint16_t white;
    uint16_t span;
    uint16_t half;
    uint16_t reciprocal;  // floor(65536 / span); 65535 for a span of 1
    Lanes lanes;
    // The stretch between the points as one 16-bit multiply-high: for
    // d = L - B in 0..span, floor((255 d + half) / span) =
    // floor((256 d + magicLow) * magic / 2^16) >> magicShift, with constants
    // found for each span (every span of 1..255 has them). Set whenever
    // span > 0, whatever the table.
    uint16_t magic;
    uint8_t magicShift;
    uint8_t magicLow;
};

} // namespace kernels
} // namespace zel
