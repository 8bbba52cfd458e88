// The SSE2 forms of the imaging kernels.
#include "imaging/simd/simd.h"

#include "imaging/raster.h"
#include "imaging/warp_plan.h"

#include <emmintrin.h>

#include <cstring>

namespace zel {
namespace sse2 {

namespace {

// Unaligned load, so kernels may start at any byte offset, as the overlapping tails do.
__m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Reads exactly four bytes and leaves the upper twelve zero. The copy through memcpy allows any
// alignment.
__m128i load32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// The 16 bytes in reverse order.
__m128i reverse(__m128i v)
{
    // Reversal from coarse to fine: 0x1B reverses the four 32-bit lanes, 0xB1 swaps the 16-bit
    // halves within each, and the shifts swap the two bytes of each half.
    v = _mm_shuffle_epi32(v, 0x1B);
    v = _mm_shufflelo_epi16(v, 0xB1);
    v = _mm_shufflehi_epi16(v, 0xB1);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// The constants of a LevelMap's linear stretch, one per 16-bit lane.
struct LinearStretch {
    explicit LinearStretch(const kernels::LevelMap::Lanes& lanes)
        : crossed(lanes.crossed),
          black(_mm_set1_epi16(lanes.black)),
          whiteLess1(_mm_set1_epi16(lanes.whiteLess1)),
          half(_mm_set1_epi16(lanes.half)),
          cap(_mm_set1_epi16(lanes.cap)),
          span(_mm_set1_epi16(lanes.span)),
          spanLess1(_mm_set1_epi16(lanes.spanLess1)),
          reciprocal(_mm_set1_epi16(lanes.reciprocal))
    {
    }
    bool crossed;
    __m128i black, whiteLess1, half, cap, span, spanLess1, reciprocal;
};

// The stretch of eight levels 0..250 held in 16-bit lanes. With d = L - B
// clamped to 0..span, N = d * 255 + half < 65536, and the quotient N / span
// is first taken as (N * reciprocal) >> 16, which is exact or one too small,
// then corrected once by the remainder. d = span gives 255, the one value
// that must read 250 (from the white point on); between the points the
// quotient stays below 255.
__m128i stretchLevels(__m128i x, const LinearStretch& c)
{
    const __m128i zero = _mm_setzero_si128();
    // The comparison gives all ones or zero per lane, so the AND yields kWhite above whiteLess1
    // and 0 elsewhere, with no division by the span.
    if (c.crossed) return _mm_and_si128(_mm_cmpgt_epi16(x, c.whiteLess1), _mm_set1_epi16(kWhite));
    const __m128i d = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(x, c.black), zero), c.cap);
    // N may exceed 32767, so these lanes are unsigned from here on; the high multiply below must
    // be the unsigned one.
    const __m128i n = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(255)), c.half);
    __m128i q = _mm_mulhi_epu16(n, c.reciprocal);
    const __m128i rest = _mm_sub_epi16(n, _mm_mullo_epi16(q, c.span));
    // A true comparison is -1, so subtracting it adds one. With d = 50, span 100, half 50 and
    // reciprocal 655, N is 12800, the first quotient 127 and the rest 100; 100 > 99 corrects it to
    // 128.
    q = _mm_sub_epi16(q, _mm_cmpgt_epi16(rest, c.spanLess1));
    return _mm_sub_epi16(q, _mm_and_si128(_mm_cmpeq_epi16(q, _mm_set1_epi16(255)), _mm_set1_epi16(5)));
}

// The same for levels 0..255: above 250 the identity.
__m128i stretch(__m128i x, const LinearStretch& c)
{
    // Lanes above kWhite still pass through stretchLevels, but the mask discards their result and
    // keeps x.
    const __m128i above = _mm_cmpgt_epi16(x, _mm_set1_epi16(kWhite));
    return _mm_or_si128(_mm_andnot_si128(above, stretchLevels(x, c)), _mm_and_si128(above, x));
}

// Puts a in the low half and b in the high half, the order in which _mm_madd_epi16 meets two
// interleaved taps. The uint16_t casts keep the sign bits of a negative a out of b: -45 and 1026
// give 0x0402FFD3.
int32_t pairWeights(int16_t a, int16_t b)
{
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) | static_cast<uint16_t>(a));
}

// Four output pixels of a horizontal pass as 32-bit sums >> 10.
inline __m128i horizontalFour(const uint8_t* line, const int32_t* offsets, const int16_t* weights)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ab = _mm_unpacklo_epi32(load32(line + offsets[0]), load32(line + offsets[1]));
    const __m128i cd = _mm_unpacklo_epi32(load32(line + offsets[2]), load32(line + offsets[3]));
    // Each 32-bit lane now holds the four neighbouring taps of one pixel, so widening puts two
    // pixels in each register, lined up with their eight weights.
    const __m128i taps = _mm_unpacklo_epi64(ab, cd);
    const __m128i first = _mm_madd_epi16(_mm_unpacklo_epi8(taps, zero),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights)));
    const __m128i second = _mm_madd_epi16(_mm_unpackhi_epi8(taps, zero),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8)));
    const __m128 f = _mm_castsi128_ps(first);
    const __m128 s = _mm_castsi128_ps(second);
    // Each multiply-add left two partial sums per pixel. 0x88 gathers the even ones of all four
    // pixels and 0xDD the odd ones, so one addition completes them in pixel order. The float casts
    // only reinterpret bits, to use a shuffle that takes two registers.
    const __m128i sums = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(f, s, 0x88)),
                                       _mm_castps_si128(_mm_shuffle_ps(f, s, 0xDD)));
    // Adding 512 before the shift by 10 rounds to nearest. The shift is arithmetic, so a negative
    // sum stays negative for the later pack to clamp to 0.
    return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(512)), 10);
}

// Reads plan entries k to k + 15 and writes as many bytes. Weights advance by 16 per four pixels
// because each column has four.
inline void horizontalSixteen(const uint8_t* line, const ColumnPlan& plan, uint32_t k, uint8_t* out)
{
    const __m128i a = horizontalFour(line, plan.offsets + k, plan.weights + 4 * k);
    const __m128i b = horizontalFour(line, plan.offsets + k + 4, plan.weights + 4 * k + 16);
    const __m128i c = horizontalFour(line, plan.offsets + k + 8, plan.weights + 4 * k + 32);
    const __m128i d = horizontalFour(line, plan.offsets + k + 12, plan.weights + 4 * k + 48);
    // The saturating packs turn negative sums into 0 and large ones into 255; the byte minimum
    // then lowers anything above kWhite to it.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    store(out + k, _mm_min_epu8(bytes, _mm_set1_epi8(static_cast<char>(kWhite))));
}

} // namespace

// Reverses the half-open range i..j from both ends inwards and moves i and j to the part still to
// be reversed, fewer than 32 bytes. From 0 and 40 it stops at 16 and 24. Needs i <= j, since the
// difference is unsigned.
void reverseBlocks(uint8_t* bytes, uint32_t& i, uint32_t& j)
{
    while (j - i >= 32) {
        // Both blocks are loaded before either is stored, as each store overwrites the other's
        // source.
        const __m128i lower = load(bytes + i);
        const __m128i upper = load(bytes + j - 16);
        store(bytes + i, reverse(upper));
        store(bytes + j - 16, reverse(lower));
        i += 16;
        j -= 16;
    }
}

// Adds to sum and squares and advances k in steps of eight; fewer than eight positions are left to
// the caller. Position k reads pixels k to k + 4, so the row must hold count + 4 pixels.
void textureSums(const uint8_t* row, uint32_t count, uint32_t& k, uint32_t& sum, uint32_t& squares)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sums = zero;
    __m128i squareSums = zero;
    for (; k + 8 <= count; k += 8) {
        const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k)), zero);
        const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 1)), zero);
        const __m128i p2 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 2)), zero);
        const __m128i p3 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 3)), zero);
        const __m128i p4 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 4)), zero);
        const __m128i centre = _mm_mullo_epi16(p2, _mm_set1_epi16(6));
        const __m128i inner = _mm_slli_epi16(_mm_add_epi16(p1, p3), 1);
        const __m128i outer = _mm_add_epi16(p0, p4);
        // The filtered sum lies in -1530..1530, so 16 bits hold it, and after the shift in
        // -192..191. The multiply-adds below widen to 32 bits, where the squares fit.
        const __m128i f = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(centre, inner), outer), 3);
        sums = _mm_add_epi32(sums, _mm_madd_epi16(f, ones));
        squareSums = _mm_add_epi32(squareSums, _mm_madd_epi16(f, f));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    // Negative lane sums are added as their unsigned 32-bit patterns, so the total is right modulo
    // 2^32.
    sum += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), squareSums);
    squares += lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Handles whole blocks of 16 from i on and leaves i at the first byte not mapped, for the caller
// to finish.
void mapLinear(const kernels::LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n, uint32_t& i)
{
    const LinearStretch c(map.lanes);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load(source + i);
        const __m128i lo = stretch(_mm_unpacklo_epi8(x, zero), c);
        const __m128i hi = stretch(_mm_unpackhi_epi8(x, zero), c);
        // Both halves are already within 0..255, so the pack only narrows them and restores the
        // byte order.
        store(destination + i, _mm_packus_epi16(lo, hi));
    }
}

void fillRuns(uint8_t* first, uint32_t pitch, uint32_t runs, uint32_t length, uint8_t value)
{
    // Each run by two stores that overlap in its middle, or by 16-byte
    // stores and a last one that ends with the run: the same pattern for
    // every run, never a byte outside it.
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    // The multiplication repeats the byte eight times without carries; the narrower patterns are
    // its truncations.
    const uint64_t v8 = 0x0101010101010101ull * value;
    const uint32_t v4 = static_cast<uint32_t>(v8);
    const uint16_t v2 = static_cast<uint16_t>(v8);
    uint8_t* run = first;
    if (length >= 16) {
        for (; runs > 0; --runs, run += pitch) {
            // The strict comparison leaves the last 1 to 16 bytes to the closing store. A length
            // of 40 is written at 0, 16 and 24, a length of 32 at 0 and 16.
            for (uint32_t k = 0; k + 16 < length; k += 16) store(run + k, v);
            store(run + length - 16, v);
        }
    } else if (length >= 8) {
        for (; runs > 0; --runs, run += pitch) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(run), v);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(run + length - 8), v);
        }
    } else if (length >= 4) {
        for (; runs > 0; --runs, run += pitch) {
            std::memcpy(run, &v4, 4);
            std::memcpy(run + length - 4, &v4, 4);
        }
    } else if (length >= 2) {
        for (; runs > 0; --runs, run += pitch) {
            std::memcpy(run, &v2, 2);
            std::memcpy(run + length - 2, &v2, 2);
        }
    } else if (length == 1) {
        for (; runs > 0; --runs, run += pitch) *run = value;
    }
}

// Needs n of at least 16, or 0, because the tail starts at n - 16. For n = 40 the blocks start at
// 0, 16 and 24, and columns 24 to 31 are written twice with the same values.
void horizontalPlanned(const uint8_t* line, const ColumnPlan& plan, uint32_t n, uint8_t* out)
{
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) horizontalSixteen(line, plan, k, out);
    if (k < n) horizontalSixteen(line, plan, n - 16, out);  // overlapping tail
}

// Blends four rows with one weight row for all n columns, then stretches the result if linearMap
// is given. As the tail starts at n - 16, n must be 0 or at least 16.
void verticalLevel(const uint8_t* const lines[4], const int16_t* w, uint32_t n, uint8_t* out,
                   const kernels::LevelMap* linearMap)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i w01 = _mm_set1_epi32(pairWeights(w[0], w[1]));
    const __m128i w23 = _mm_set1_epi32(pairWeights(w[2], w[3]));
    const __m128i rounding = _mm_set1_epi32(512);
    const __m128i white = _mm_set1_epi16(kWhite);
    // Without a map the constants come from empty lanes and are never used, as levels tests the
    // pointer first.
    const LinearStretch stretch(linearMap != nullptr ? linearMap->lanes : kernels::LevelMap::Lanes{});
    auto four = [&](__m128i ab, __m128i cd) {
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(ab, w01), _mm_madd_epi16(cd, w23));
        return _mm_srai_epi32(_mm_add_epi32(sum, rounding), 10);
    };
    auto levels = [&](__m128i x) {
        // The weighted sum can leave 0..kWhite, while stretchLevels expects levels inside it, so
        // the clamp comes first.
        x = _mm_min_epi16(_mm_max_epi16(x, zero), white);
        return linearMap != nullptr ? stretchLevels(x, stretch) : x;
    };
    auto sixteen = [&](uint32_t at) {
        const __m128i r0 = load(lines[0] + at);
        const __m128i r1 = load(lines[1] + at);
        const __m128i r2 = load(lines[2] + at);
        const __m128i r3 = load(lines[3] + at);
        // Interleaving rows 0 and 1, and rows 2 and 3, puts each column's two taps side by side,
        // as the paired weights need.
        const __m128i abLo = _mm_unpacklo_epi8(r0, r1);
        const __m128i abHi = _mm_unpackhi_epi8(r0, r1);
        const __m128i cdLo = _mm_unpacklo_epi8(r2, r3);
        const __m128i cdHi = _mm_unpackhi_epi8(r2, r3);
        const __m128i s0 = four(_mm_unpacklo_epi8(abLo, zero), _mm_unpacklo_epi8(cdLo, zero));
        const __m128i s1 = four(_mm_unpackhi_epi8(abLo, zero), _mm_unpackhi_epi8(cdLo, zero));
        const __m128i s2 = four(_mm_unpacklo_epi8(abHi, zero), _mm_unpacklo_epi8(cdHi, zero));
        const __m128i s3 = four(_mm_unpackhi_epi8(abHi, zero), _mm_unpackhi_epi8(cdHi, zero));
        // s0 to s3 hold columns 0-3, 4-7, 8-11 and 12-15, so packing them in this order restores
        // the row.
        store(out + at, _mm_packus_epi16(levels(_mm_packs_epi32(s0, s1)), levels(_mm_packs_epi32(s2, s3))));
    };
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) sixteen(k);
    if (k < n) sixteen(n - 16);  // overlapping tail, computed again from the ring
}

} // namespace sse2
} // namespace zel
