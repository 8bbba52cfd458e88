// The AVX2 forms of the imaging kernels. Compiled for AVX2 alone: nothing
// here runs unless the vector level has it (kernels::vectorLevel), and nothing
// from a shared header is instantiated here but static helpers, of which
// each file has its own copy, so no AVX2 code can stand in for a function
// that other files call.
#include "imaging/simd/simd.h"

#include "imaging/raster.h"
#include "imaging/warp_plan.h"

#include <immintrin.h>

#include <cstring>

#include <type_traits>

namespace zel {
namespace avx2 {

namespace {

// The linear stretch of a LevelMap with span > 0 on bytes, 32 at a time,
// by its multiply-high constants (kernels::LevelMap::magic).
struct ByteStretch {
    ByteStretch()
        : black(_mm256_setzero_si256()), span(black), low(black), magic(black), shift(_mm_setzero_si128())
    {
    }
    explicit ByteStretch(const kernels::LevelMap& map)
        : black(_mm256_set1_epi8(static_cast<char>(map.black))),
          span(_mm256_set1_epi8(static_cast<char>(map.span))),
          low(_mm256_set1_epi8(static_cast<char>(map.magicLow))),
          magic(_mm256_set1_epi16(static_cast<int16_t>(map.magic))),
          shift(_mm_cvtsi32_si128(map.magicShift))
    {
    }
    __m256i black, span, low, magic;
    __m128i shift;
};

// The stretch of 32 levels of at most 250. d = L - B, clamped to 0..span
// by a saturating subtraction and a minimum, goes into the high byte of a
// 16-bit lane beside the constant low byte; one multiply-high and a shift
// give the quotient floor((255 d + half) / span). d = span, from the white
// point on, reads 250 instead; only there is the quotient 255.
inline __m256i stretchLevels(__m256i x, const ByteStretch& c)
{
    const __m256i d = _mm256_min_epu8(_mm256_subs_epu8(x, c.black), c.span);
    const __m256i lo = _mm256_srl_epi16(_mm256_mulhi_epu16(_mm256_unpacklo_epi8(c.low, d), c.magic), c.shift);
    const __m256i hi = _mm256_srl_epi16(_mm256_mulhi_epu16(_mm256_unpackhi_epi8(c.low, d), c.magic), c.shift);
    const __m256i q = _mm256_packus_epi16(lo, hi);
    if (simd::kSixteenRegisters) {
        // One blend on d, which is ready early.
        return _mm256_blendv_epi8(q, _mm256_set1_epi8(static_cast<char>(kWhite)), _mm256_cmpeq_epi8(d, c.span));
    }
    // With the eight vector registers of 32-bit x86 d does not stay in one
    // until then: 255 becomes 250 by a compare, a mask and a subtraction.
    const __m256i top = _mm256_cmpeq_epi8(q, _mm256_set1_epi8(static_cast<char>(-1)));
    return _mm256_sub_epi8(q, _mm256_and_si256(top, _mm256_set1_epi8(5)));
}

// The same for any 32 levels: those above 250 keep their value.
inline __m256i stretchAny(__m256i x, const ByteStretch& c)
{
    const __m256i above = _mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8(static_cast<char>(251))), x);
    return _mm256_blendv_epi8(stretchLevels(x, c), x, above);
}

// length >= 32 bytes from run on set to the bytes of v.
inline void fillRun(uint8_t* run, uint32_t length, __m256i v)
{
    for (uint32_t k = 0; k + 32 < length; k += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + k), v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + length - 32), v);
}

// Swaps reversed 32-byte blocks from both ends while 64 bytes or more lie
// between them; each block, as it is stored, is also handed to
// landed(position, block).
// The 32 bytes at p in reverse order: loaded with their two 16-byte halves
// swapped, so that one shuffle within each half reverses them.
inline __m256i reversedBlock(const uint8_t* p, __m256i order)
{
    const __m256i swapped = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 1);
    return _mm256_shuffle_epi8(swapped, order);
}

inline __m256i reversalOrder()
{
    return _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                            5, 4, 3, 2, 1, 0);
}

template <typename Landed>
inline void swapReversedBlocks(uint8_t* bytes, uint32_t& i, uint32_t& j, const Landed& landed)
{
    const __m256i order = reversalOrder();
    uint32_t lo = i;  // locals: the stores may alias the caller's positions
    uint32_t hi = j;
    while (hi - lo >= 64) {
        const __m256i newLower = reversedBlock(bytes + hi - 32, order);
        const __m256i newUpper = reversedBlock(bytes + lo, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + lo), newLower);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + hi - 32), newUpper);
        landed(lo, newLower);
        landed(hi - 32, newUpper);
        lo += 32;
        hi -= 32;
    }
    i = lo;
    j = hi;
}

// The horizontal pass of one source row through a grouped plan: two groups
// of eight pixels per step, one in each 128-bit lane, each with one load,
// two shuffles and four multiply-adds.
//
// Each output pixel: v = 512 + sum of p[m] w[m], with w = 64 h + l; the
// two halves of the sum are formed in 16 bits as A = sum h p and
// B = sum l p, and the pixel is floor(v / 1024) = (A + (B >> 6) + 8) >> 4
// (splitWeight; 512 is 8 times 64), the last step one rounding
// multiply-high by 2048, clamped to 0..250 by the saturating pack and a
// minimum.
struct HorizontalAvx2 {
    HorizontalAvx2() : sixteenth(_mm256_set1_epi16(2048)), noData(_mm256_set1_epi8(static_cast<char>(kWhite))) {}
    __m256i sixteenth;
    __m256i noData;
};

// The sixteen pixels of a pair of groups in 16-bit lanes, before the clamp.
inline __m256i groupWords(const uint8_t* line, const GroupPair& gp, const HorizontalAvx2& c)
{
    // Both load offsets in one read (x86 is little-endian): on x86-64 one
    // load fewer per group pair, which measured about 1 µs off the chain.
    uint64_t loads;
    std::memcpy(&loads, gp.load, sizeof loads);
    const int32_t load0 = static_cast<int32_t>(static_cast<uint32_t>(loads));
    const int32_t load1 = static_cast<int32_t>(static_cast<uint32_t>(loads >> 32));
    const __m256i window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + load0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + load1)), 1);
    const __m256i taps01 =
        _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.shuffles[0])));
    const __m256i taps23 =
        _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.shuffles[1])));
    const __m256i a = _mm256_add_epi16(
        _mm256_maddubs_epi16(taps01, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[0]))),
        _mm256_maddubs_epi16(taps23, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[1]))));
    const __m256i b = _mm256_add_epi16(
        _mm256_maddubs_epi16(taps01, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[2]))),
        _mm256_maddubs_epi16(taps23, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[3]))));
    return _mm256_mulhrs_epi16(_mm256_add_epi16(a, _mm256_srli_epi16(b, 6)), c.sixteenth);
}

// The plan's fields come as arguments, read once: the byte stores may
// alias them.
inline void horizontalRow(const uint8_t* line, const GroupPair* pairs, uint32_t rowPairs, uint32_t pairCount,
                          uint8_t* out, const HorizontalAvx2& c)
{
    // Two pairs, 32 columns in a row, per step: one pack, whose lanes then
    // hold the columns in order, and one store.
    const GroupPair* gp = pairs;
    const GroupPair* const rowEnd = pairs + rowPairs;
    for (; gp != rowEnd; gp += 2) {
        const __m256i packed = _mm256_packus_epi16(groupWords(line, gp[0], c), groupWords(line, gp[1], c));
        const __m256i bytes = _mm256_min_epu8(packed, c.noData);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + gp[0].start[0]), bytes);
    }
    for (const GroupPair* const end = pairs + pairCount; gp != end; ++gp) {
        const __m256i w = groupWords(line, *gp, c);
        __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
        bytes = _mm_min_epu8(bytes, _mm256_castsi256_si128(c.noData));
        if (gp->start[1] == gp->start[0] + 8) {
            // Adjacent groups: one store.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + gp->start[0]), bytes);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + gp->start[0]), bytes);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + gp->start[1]), _mm_unpackhi_epi64(bytes, bytes));
        }
    }
}

// Constants of verticalLevel: the weights in byte pairs and the linear
// stretch: its multiply-high constants, or for crossed points (0 up to the white
// point, 250 from it on) the white point in 16-bit lanes
// (kernels::LevelMap::Lanes), compared before the clamp.
struct VerticalAvx2 {
    __m256i h01, h23, l01, l23, whiteLess1;
    ByteStretch bytes;  // when stretched and not crossed
};

// What a vertical block does with its sums: clamp them, clamp and stretch
// them, or compare them with crossed points.
enum class VerticalOut { kClamp, kStretch, kCrossed };

// Thirty-two columns in 16-bit lanes, with the weights split into bytes
// (splitWeight): per column v = 512 + sum of w[m] p[m] over four ring lines,
// formed as A = sum h p and B = sum l p, pixel floor(v / 1024) =
// (A + (B >> 6) + 8) >> 4, the only rounding, as one rounding multiply-high
// by 2048. The clamp to 0..250 is the saturating pack (below 0 gives 0) and
// a byte minimum (from 250 on gives 250); a stretch then maps the clamped
// bytes, except for crossed points, which compare the sums before the clamp.
template <VerticalOut Out>
inline __m256i verticalBytes(__m256i r0, __m256i r1, __m256i r2, __m256i r3, const VerticalAvx2& c)
{
    // One half of the lanes' columns after the other, so that few values
    // are live at once (eight vector registers on 32-bit x86).
    auto half = [&](__m256i ab, __m256i cd) {
        const __m256i a = _mm256_add_epi16(_mm256_maddubs_epi16(ab, c.h01), _mm256_maddubs_epi16(cd, c.h23));
        const __m256i b = _mm256_add_epi16(_mm256_maddubs_epi16(ab, c.l01), _mm256_maddubs_epi16(cd, c.l23));
        return _mm256_mulhrs_epi16(_mm256_add_epi16(a, _mm256_srli_epi16(b, 6)), _mm256_set1_epi16(2048));
    };
    const __m256i xLo = half(_mm256_unpacklo_epi8(r0, r1), _mm256_unpacklo_epi8(r2, r3));
    const __m256i xHi = half(_mm256_unpackhi_epi8(r0, r1), _mm256_unpackhi_epi8(r2, r3));
    if (Out == VerticalOut::kCrossed) {
        const __m256i white = _mm256_set1_epi16(kWhite);
        return _mm256_packus_epi16(_mm256_and_si256(_mm256_cmpgt_epi16(xLo, c.whiteLess1), white),
                                   _mm256_and_si256(_mm256_cmpgt_epi16(xHi, c.whiteLess1), white));
    }
    const __m256i bytes = _mm256_min_epu8(_mm256_packus_epi16(xLo, xHi), _mm256_set1_epi8(static_cast<char>(kWhite)));
    return Out == VerticalOut::kStretch ? stretchLevels(bytes, c.bytes) : bytes;
}

template <VerticalOut Out>
inline void verticalBlock(const uint8_t* const lines[4], uint32_t at, uint8_t* out, const VerticalAvx2& c)
{
    auto line = [&](int m) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[m] + at)); };
    const __m256i bytes = verticalBytes<Out>(line(0), line(1), line(2), line(3), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), bytes);
}

// The same for sixteen columns, in the low lane, for a row's tail.
template <VerticalOut Out>
inline void verticalHalfBlock(const uint8_t* const lines[4], uint32_t at, uint8_t* out, const VerticalAvx2& c)
{
    auto line = [&](int m) {
        return _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[m] + at)));
    };
    const __m256i bytes = verticalBytes<Out>(line(0), line(1), line(2), line(3), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm256_castsi256_si128(bytes));
}

// Sets the stretch constants of c that linearMap (or none) asks for and
// calls run with the matching VerticalOut as a type's value.
template <typename Run>
inline void byOutput(const kernels::LevelMap* linearMap, VerticalAvx2& c, const Run& run)
{
    if (linearMap == nullptr) {
        run(std::integral_constant<VerticalOut, VerticalOut::kClamp>());
    } else if (linearMap->lanes.crossed) {
        c.whiteLess1 = _mm256_set1_epi16(linearMap->lanes.whiteLess1);
        run(std::integral_constant<VerticalOut, VerticalOut::kCrossed>());
    } else {
        c.bytes = ByteStretch(*linearMap);
        run(std::integral_constant<VerticalOut, VerticalOut::kStretch>());
    }
}

// The blocks of a row of n >= 32 columns: block(k) for 32 columns from k,
// left to right, then a tail that ends at the last column: half(n - 16) for
// up to 16 columns left, else block(n - 32). The horizontal pass's column
// plan ends its rows the same way (planColumns), so that each ring line is
// read back in the blocks that stored it.
template <typename Block, typename Half>
inline void forEachBlock(uint32_t n, const Block& block, const Half& half)
{
    uint32_t k = 0;
    for (; k + 32 <= n; k += 32) block(k);
    if (k + 16 >= n) {
        if (k < n) half(n - 16);
    } else {
        block(n - 32);
    }
}

template <VerticalOut Out>
inline void verticalRow(const uint8_t* const lines[4], uint32_t n, uint8_t* out, const VerticalAvx2& c)
{
    forEachBlock(
        n, [&](uint32_t k) { verticalBlock<Out>(lines, k, out, c); },
        [&](uint32_t k) { verticalHalfBlock<Out>(lines, k, out, c); });
}

// The linear stretch of a row of n >= 32 levels of at most 250 from in to
// out, in the blocks that verticalRow stored them in.
inline void stretchRow(const uint8_t* in, uint32_t n, uint8_t* out, const ByteStretch& c)
{
    forEachBlock(
        n,
        [&](uint32_t k) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), stretchLevels(x, c));
        },
        [&](uint32_t k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
            const __m256i y = stretchLevels(_mm256_castsi128_si256(x), c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_castsi256_si128(y));
        });
}

} // namespace

void reverseBlocks(uint8_t* bytes, uint32_t& i, uint32_t& j)
{
    swapReversedBlocks(bytes, i, j, [](uint32_t, __m256i) {});
}

void reverseAndMap(const kernels::LevelMap& map, uint8_t* bytes, uint8_t* mapped, uint32_t& i, uint32_t& j)
{
    const ByteStretch c(map);
    swapReversedBlocks(bytes, i, j, [&](uint32_t at, __m256i block) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(mapped + at), stretchAny(block, c));
    });
}

void mapLinear(const kernels::LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n, uint32_t& i)
{
    const ByteStretch c(map);
    uint32_t k = i;  // a local: the stores may alias the caller's position
    for (; k + 32 <= n; k += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + k), stretchAny(x, c));
    }
    i = k;
}

void mapReversed(const kernels::LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n, uint32_t& i)
{
    const ByteStretch c(map);
    const __m256i order = reversalOrder();
    uint32_t k = i;  // a local: the stores may alias the caller's position
    for (; k + 32 <= n; k += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + k),
                            stretchAny(reversedBlock(source + n - 32 - k, order), c));
    }
    i = k;
}

void fillRuns(uint8_t* first, uint32_t pitch, uint32_t runs, uint32_t length, uint8_t value)
{
    const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
    for (uint8_t* run = first; runs > 0; --runs, run += pitch) fillRun(run, length, v);
}

// The texture filter on 32 values per step from the loads at k, k + 2 and
// k + 4, by byte multiply-adds of neighbouring pixel pairs: the values at
// k + 2 j take the weights (-1, -2) and (6, -2) of two pairs less the pixel
// k + 2 j + 4, those at k + 2 j + 1 the weights (-2, 6) and (-2, -1) less
// the pixel k + 2 j + 1, so each 16-bit lane holds 6 p2 - 2 (p1 + p3) -
// (p0 + p4) of one value, and f is that >> 3 (arithmetic shift, the
// filter's only rounding). f^2 goes into 32-bit sums, wrapping modulo 2^32
// like the plain sums; f itself into 16-bit sums (at most 384 per block),
// moved into 32-bit ones every 64 blocks. A last block overlaps the one
// before it, the values counted already masked out, so that no value is
// left to the narrower forms.
namespace {

// textureSums, calling each(at) after every whole block of the 32 values
// (and pixels) from at on. Always inlined, so that the sums stay in
// registers beside each's work.
template <typename EachBlock>
__attribute__((always_inline)) inline void textureSumsWith(const uint8_t* row, uint32_t count, uint32_t& k,
                                                           uint32_t& sum, uint32_t& squares, const EachBlock& each)
{
    if (count < k + 32) return;
    auto pair = [](int8_t first, int8_t second) {
        return _mm256_set1_epi16(
            static_cast<int16_t>((static_cast<uint16_t>(static_cast<uint8_t>(second)) << 8) | static_cast<uint8_t>(first)));
    };
    const __m256i even0 = pair(-1, -2);
    const __m256i even2 = pair(6, -2);
    const __m256i odd2 = pair(-2, 6);
    const __m256i odd4 = pair(-2, -1);
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sums = _mm256_setzero_si256();
    __m256i squareSums = _mm256_setzero_si256();
    __m256i shortSums = _mm256_setzero_si256();
    // The filtered values of the block at at, even and odd ones, those
    // outside keepEven and keepOdd zeroed.
    auto block = [&](uint32_t at, __m256i keepEven, __m256i keepOdd) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at));
        const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at + 2));
        const __m256i x4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at + 4));
        const __m256i e = _mm256_sub_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(x0, even0), _mm256_maddubs_epi16(x2, even2)),
                                           _mm256_and_si256(x4, lowBytes));
        const __m256i o = _mm256_sub_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(x2, odd2), _mm256_maddubs_epi16(x4, odd4)),
                                           _mm256_srli_epi16(x0, 8));
        const __m256i fe = _mm256_and_si256(_mm256_srai_epi16(e, 3), keepEven);
        const __m256i fo = _mm256_and_si256(_mm256_srai_epi16(o, 3), keepOdd);
        shortSums = _mm256_add_epi16(shortSums, _mm256_add_epi16(fe, fo));
        squareSums = _mm256_add_epi32(squareSums, _mm256_add_epi32(_mm256_madd_epi16(fe, fe), _mm256_madd_epi16(fo, fo)));
    };
    auto flush = [&] {
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(shortSums, ones));
        shortSums = _mm256_setzero_si256();
    };
    const __m256i all = _mm256_set1_epi16(-1);
    uint32_t at = k;
    uint32_t blocks = 0;
    for (; at + 32 <= count; at += 32) {
        block(at, all, all);
        each(at);
        if (++blocks == 64) {
            flush();
            blocks = 0;
        }
    }
    if (at < count) {
        // Value 2 j (even lanes) and 2 j + 1 (odd lanes) of the last block
        // count when they lie at or after at.
        const uint32_t last = count - 32;
        const __m256i before = _mm256_set1_epi16(static_cast<int16_t>(at - last - 1));
        const __m256i evenIndex = _mm256_setr_epi16(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m256i oddIndex = _mm256_add_epi16(evenIndex, ones);
        block(last, _mm256_cmpgt_epi16(evenIndex, before), _mm256_cmpgt_epi16(oddIndex, before));
        at = count;
    }
    flush();
    k = at;
    uint32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums);
    for (uint32_t lane : lanes) sum += lane;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), squareSums);
    for (uint32_t lane : lanes) squares += lane;
}

inline void countEight(const uint8_t* pixels, uint32_t part[4][256])
{
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, pixels, 4);
    std::memcpy(&b, pixels + 4, 4);
    counting::raiseEight(a, b, part);
}

} // namespace

void textureSums(const uint8_t* row, uint32_t count, uint32_t& k, uint32_t& sum, uint32_t& squares)
{
    textureSumsWith(row, count, k, sum, squares, [](uint32_t) {});
}

void countAndTextureSums(const uint8_t* row, uint32_t width, uint32_t part[4][256], uint32_t& sum, uint32_t& squares)
{
    // The whole blocks run from pixel 0 on, 32 apart, while they lie within
    // the width - 4 values; the pixels after them are counted afterwards.
    uint32_t k = 0;
    textureSumsWith(row, width - 4u, k, sum, squares, [row, part](uint32_t at) {
        for (uint32_t j = 0; j < 32; j += 8) countEight(row + at + j, part);
    });
    uint32_t counted = (width - 4u) / 32u * 32u;
    for (; counted + 8 <= width; counted += 8) countEight(row + counted, part);
    for (; counted < width; ++counted) ++part[0][row[counted]];
}

void horizontalGroups(const uint8_t* line, const ColumnPlan& plan, uint8_t* out)
{
    horizontalRow(line, plan.pairs, plan.rowPairs, plan.pairCount, out, HorizontalAvx2());
}

// Every operation stays within its 128-bit lane, so each lane computes what
// the SSE2 form does for 16 columns.
void verticalLevel(const uint8_t* const lines[4], const int16_t pairs[4], uint32_t n, uint8_t* out,
                   const kernels::LevelMap* linearMap)
{
    VerticalAvx2 c{};
    c.h01 = _mm256_set1_epi16(pairs[0]);
    c.h23 = _mm256_set1_epi16(pairs[1]);
    c.l01 = _mm256_set1_epi16(pairs[2]);
    c.l23 = _mm256_set1_epi16(pairs[3]);
    // The line pointers as locals: the stores to out may alias the caller's array.
    const uint8_t* const local[4] = {lines[0], lines[1], lines[2], lines[3]};
    byOutput(linearMap, c, [&](auto out_) { verticalRow<decltype(out_)::value>(local, n, out, c); });
}

namespace {

template <VerticalOut Out>
void sweepRows(const AlignedSweep& sweep, const ColumnPlan& plan, const VerticalSetup& setup, VerticalAvx2& v)
{
    const HorizontalAvx2 h;
    const GroupPair* const pairs = plan.pairs;
    const uint32_t rowPairs = plan.rowPairs;
    const uint32_t pairCount = plan.pairCount;
    const uint32_t width = sweep.width;
    const uint32_t ringLines = sweep.ringLines;
    uint8_t* const ring = sweep.ring;
    const uint8_t* source = sweep.source;
    uint8_t* destination = sweep.destination;
    uint32_t row = 0;  // destination rows written
    uint32_t writeLine = 0;
    const __m256i side = _mm256_set1_epi8(static_cast<char>(sweep.sideValue));
    for (uint32_t s = 0; s < sweep.sourceRows; ++s) {
        horizontalRow(source, pairs, rowPairs, pairCount, ring + writeLine * width, h);
        source += sweep.sourcePitch;
        if (++writeLine == ringLines) writeLine = 0;
        for (uint32_t done = sweep.completes[s]; done > 0; --done, ++row) {
            const int16_t* w = setup.pairs[sweep.phases[row]];
            v.h01 = _mm256_set1_epi16(w[0]);
            v.h23 = _mm256_set1_epi16(w[1]);
            v.l01 = _mm256_set1_epi16(w[2]);
            v.l23 = _mm256_set1_epi16(w[3]);
            const uint8_t* lines[4];
            uint32_t line = sweep.firstLines[row];
            for (int m = 0; m < 4; ++m) {
                lines[m] = ring + line * width;
                if (++line == ringLines) line = 0;
            }
            if (Out == VerticalOut::kStretch) {
                // Clamped into the line buffer, then stretched: fused, the
                // stretch's constants would not stay in registers.
                verticalRow<VerticalOut::kClamp>(lines, width, sweep.lineBuffer, v);
                stretchRow(sweep.lineBuffer, width, destination, v.bytes);
            } else {
                verticalRow<Out>(lines, width, destination, v);
            }
            if (sweep.sideRun > 0 && row + 1 < sweep.destinationRows) fillRun(destination + width, sweep.sideRun, side);
            destination += sweep.destinationPitch;
        }
    }
}

} // namespace

void sweepAligned(const AlignedSweep& sweep, const ColumnPlan& plan, const VerticalSetup& setup,
                  const kernels::LevelMap* linearMap)
{
    VerticalAvx2 v{};
    byOutput(linearMap, v, [&](auto out) { sweepRows<decltype(out)::value>(sweep, plan, setup, v); });
}

} // namespace avx2
} // namespace zel
