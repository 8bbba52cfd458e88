#include "imaging/kernels.h"

#include "imaging/histo.h"
#include "imaging/simd.h"
#include "imaging/texture_meter.h"

#include <cstring>

namespace zel {
namespace kernels {

bool vectorized()
{
    return ZEL_SSE2 != 0;
}

namespace {
VectorLevel detectLevel()
{
#if ZEL_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kAvx2;
    return kSse2;
#elif ZEL_SSE2
    return kSse2;
#else
    return kPlainLoops;
#endif
}

VectorLevel levelLimit = kAvx2;
} // namespace

VectorLevel vectorLevel()
{
    static const VectorLevel detected = detectLevel();
    return detected < levelLimit ? detected : levelLimit;
}

void limitVectorLevel(VectorLevel highest)
{
    levelLimit = highest;
}

#if ZEL_X86_DISPATCH
namespace {
// Swaps reversed 32-byte blocks from both ends while they do not meet.
ZEL_TARGET_AVX2 void reverseBlocksAvx2(uint8_t* bytes, uint32_t& i, uint32_t& j)
{
    const __m256i order = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                           10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    while (j - i >= 64) {
        const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
        const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + j - 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + i),
                            _mm256_permute4x64_epi64(_mm256_shuffle_epi8(upper, order), 0x4E));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + j - 32),
                            _mm256_permute4x64_epi64(_mm256_shuffle_epi8(lower, order), 0x4E));
        i += 32;
        j -= 32;
    }
}
} // namespace
#endif

ZEL_VECTOR_FUNCTION void reverseBytes(uint8_t* bytes, uint32_t n)
{
    uint32_t i = 0;
    uint32_t j = n;  // one past the upper block
#if ZEL_X86_DISPATCH
    if (vectorLevel() >= kAvx2) reverseBlocksAvx2(bytes, i, j);
#endif
#if ZEL_SSE2
    while (j - i >= 32 && vectorLevel() >= kSse2) {
        const __m128i lower = simd::load(bytes + i);
        const __m128i upper = simd::load(bytes + j - 16);
        simd::store(bytes + i, simd::reverse(upper));
        simd::store(bytes + j - 16, simd::reverse(lower));
        i += 16;
        j -= 16;
    }
#endif
    while (j - i >= 2) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[j - 1];
        bytes[j - 1] = t;
        ++i;
        --j;
    }
}

void countRows(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows, uint32_t* histogram)
{
    // Four partial histograms, so that runs of equal levels do not wait on
    // one counter.
    uint32_t part[4][256];
    std::memset(part, 0, sizeof part);
    const uint8_t* row = first;
    for (uint32_t r = 0; r < rows; ++r, row += stride) {
        uint32_t k = 0;
        for (; k + 8 <= width; k += 8) {
            uint32_t a;
            uint32_t b;
            std::memcpy(&a, row + k, 4);
            std::memcpy(&b, row + k + 4, 4);
            ++part[0][a & 0xFF];
            ++part[1][(a >> 8) & 0xFF];
            ++part[2][(a >> 16) & 0xFF];
            ++part[3][a >> 24];
            ++part[0][b & 0xFF];
            ++part[1][(b >> 8) & 0xFF];
            ++part[2][(b >> 16) & 0xFF];
            ++part[3][b >> 24];
        }
        for (; k < width; ++k) ++part[0][row[k]];
    }
    for (int level = 0; level < 256; ++level) {
        histogram[level] = part[0][level] + part[1][level] + part[2][level] + part[3][level];
    }
}

#if ZEL_X86_DISPATCH
namespace {
// The texture filter for sixteen values per step from k on, while they lie
// below count: f = (6 p2 - 2 (p1 + p3) - (p0 + p4)) >> 3 (arithmetic shift,
// the filter's only rounding) in 16-bit lanes; f and f^2 are added into the
// sums in 32-bit lanes, wrapping modulo 2^32 like the plain sums.
ZEL_TARGET_AVX2 inline __m256i sixteenWords(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

ZEL_TARGET_AVX2 void textureSumsAvx2(const uint8_t* row, uint32_t count, uint32_t& k, uint32_t& sum,
                                     uint32_t& squares)
{
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sums = _mm256_setzero_si256();
    __m256i squareSums = _mm256_setzero_si256();
    for (; k + 16 <= count; k += 16) {
        const __m256i centre = _mm256_mullo_epi16(sixteenWords(row + k + 2), _mm256_set1_epi16(6));
        const __m256i inner = _mm256_slli_epi16(_mm256_add_epi16(sixteenWords(row + k + 1), sixteenWords(row + k + 3)), 1);
        const __m256i outer = _mm256_add_epi16(sixteenWords(row + k), sixteenWords(row + k + 4));
        const __m256i f = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_sub_epi16(centre, inner), outer), 3);
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(f, ones));
        squareSums = _mm256_add_epi32(squareSums, _mm256_madd_epi16(f, f));
    }
    uint32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums);
    for (uint32_t lane : lanes) sum += lane;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), squareSums);
    for (uint32_t lane : lanes) squares += lane;
}
} // namespace
#endif

ZEL_VECTOR_FUNCTION uint32_t textureRowVariance(const uint8_t* row, uint32_t width)
{
    // Filtered value at k + 2: (6 p[k+2] - 2 (p[k+1] + p[k+3]) - (p[k] + p[k+4])) >> 3,
    // within -192..191. Sums wrap modulo 2^32 exactly as the plain form's do.
    const uint32_t count = width - 4u;  // filtered values; the four end zeros add nothing
    uint32_t sum = 0;
    uint32_t squares = 0;
    uint32_t k = 0;
#if ZEL_X86_DISPATCH
    if (vectorLevel() >= kAvx2) textureSumsAvx2(row, count, k, sum, squares);
#endif
#if ZEL_SSE2
    const uint32_t vectorEnd = vectorLevel() >= kSse2 ? count : 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sums = zero;
    __m128i squareSums = zero;
    for (; k + 8 <= vectorEnd; k += 8) {
        const __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k)), zero);
        const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 1)), zero);
        const __m128i p2 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 2)), zero);
        const __m128i p3 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 3)), zero);
        const __m128i p4 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k + 4)), zero);
        const __m128i centre = _mm_mullo_epi16(p2, _mm_set1_epi16(6));
        const __m128i inner = _mm_slli_epi16(_mm_add_epi16(p1, p3), 1);
        const __m128i outer = _mm_add_epi16(p0, p4);
        const __m128i f = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(centre, inner), outer), 3);
        sums = _mm_add_epi32(sums, _mm_madd_epi16(f, ones));
        squareSums = _mm_add_epi32(squareSums, _mm_madd_epi16(f, f));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    sum += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), squareSums);
    squares += lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; k < count; ++k) {
        int32_t s = 0;
        for (int i = 0; i < 5; ++i) s += row[k + i] * textureKernel[i];
        const int32_t f = s >> 3;
        sum += static_cast<uint32_t>(f);
        squares += static_cast<uint32_t>(f * f);
    }
    return varianceFromSums(width, sum, squares);
}

uint8_t LevelMap::linearLevel(uint32_t level, uint32_t black, uint32_t white)
{
    if (level > 250) return static_cast<uint8_t>(level);
    if (level >= white) return 250;
    if (level <= black) return 0;
    const uint32_t span = white - black;
    return static_cast<uint8_t>(((level - black) * 255u + span / 2u) / span);
}

LevelMap::LevelMap(const Histo& histo) : LevelMap(histo.equalContrast(), histo.blackPoint(), histo.whitePoint())
{
}

LevelMap::LevelMap(const uint8_t* levels, uint8_t blackPoint, uint8_t whitePoint)
    : table(levels), linear(levels != nullptr), black(blackPoint), white(whitePoint), span(0), half(0), reciprocal(0)
{
    span = white > black ? static_cast<uint16_t>(white - black) : 0;
    half = static_cast<uint16_t>(span / 2u);
    reciprocal = span >= 2 ? static_cast<uint16_t>(65536u / span) : 65535;
    for (uint32_t level = 0; level < 256 && linear; ++level) {
        linear = table[level] == linearLevel(level, black, white);
    }
}

ZEL_VECTOR_FUNCTION void mapBytes(const LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n)
{
    uint32_t i = 0;
#if ZEL_SSE2
    if (map.linear && vectorLevel() >= kSse2) {
        const simd::LinearStretch c(map);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i x = simd::load(source + i);
            const __m128i lo = simd::stretch(_mm_unpacklo_epi8(x, zero), c);
            const __m128i hi = simd::stretch(_mm_unpackhi_epi8(x, zero), c);
            simd::store(destination + i, _mm_packus_epi16(lo, hi));
        }
    }
#endif
    const uint8_t* table = map.table;
    for (; i < n; ++i) destination[i] = table[source[i]];
}

} // namespace kernels
} // namespace zel
