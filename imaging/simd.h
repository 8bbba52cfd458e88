// SSE2 helpers shared by the imaging kernels. Included only by .cpp files of
// this folder. Every load and store is unaligned: arena blocks and image rows
// carry no alignment.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define ZEL_SSE2 1
#include <emmintrin.h>
#else
#define ZEL_SSE2 0
#endif

#include "imaging/kernels.h"

#include <cstring>

// 32-bit Windows guarantees only 4-byte stack alignment to a thread's entry,
// while the compiler spills vectors to 16-byte aligned slots: functions that
// use vectors realign their own frame.
#if defined(_WIN32) && defined(__i386__) && defined(__GNUC__)
#define ZEL_VECTOR_FUNCTION __attribute__((force_align_arg_pointer))
#else
#define ZEL_VECTOR_FUNCTION
#endif

#if ZEL_SSE2
namespace zel {
namespace simd {

inline __m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

inline __m128i load32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// The 16 bytes in reverse order.
inline __m128i reverse(__m128i v)
{
    v = _mm_shuffle_epi32(v, 0x1B);
    v = _mm_shufflelo_epi16(v, 0xB1);
    v = _mm_shufflehi_epi16(v, 0xB1);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Constants of the linear stretch of a LevelMap, one per 16-bit lane.
struct LinearStretch {
    explicit LinearStretch(const kernels::LevelMap& map)
        : LinearStretch(map.black, map.white, map.span, map.half, map.reciprocal)
    {
    }
    LinearStretch(int blackPoint, int whitePoint, int spanOf, int halfOf, int reciprocalOf)
        : black(_mm_set1_epi16(static_cast<int16_t>(blackPoint))),
          whiteLess1(_mm_set1_epi16(static_cast<int16_t>(whitePoint - 1))),
          half(_mm_set1_epi16(static_cast<int16_t>(halfOf))),
          span(_mm_set1_epi16(static_cast<int16_t>(spanOf))),
          spanLess1(_mm_set1_epi16(static_cast<int16_t>(spanOf - 1))),
          reciprocal(_mm_set1_epi16(static_cast<int16_t>(reciprocalOf))),
          multiplier(_mm_set1_epi16(255)),
          white(_mm_set1_epi16(250))
    {
    }
    __m128i black, whiteLess1, half, span, spanLess1, reciprocal, multiplier, white;
};

// The stretch of eight levels 0..255 held in 16-bit lanes. Between the points
// the quotient N / span, N = (x - B) * 255 + half < 65536, is first taken as
// (N * floor(65536 / span)) >> 16, which is exact or one too small, then
// corrected once by the remainder.
inline __m128i stretch(__m128i x, const LinearStretch& c)
{
    const __m128i aboveBlack = _mm_cmpgt_epi16(x, c.black);
    const __m128i fromWhite = _mm_cmpgt_epi16(x, c.whiteLess1);
    const __m128i aboveNoData = _mm_cmpgt_epi16(x, c.white);
    const __m128i n = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(x, c.black), c.multiplier), c.half);
    __m128i q = _mm_mulhi_epu16(n, c.reciprocal);
    const __m128i rest = _mm_sub_epi16(n, _mm_mullo_epi16(q, c.span));
    q = _mm_sub_epi16(q, _mm_cmpgt_epi16(rest, c.spanLess1));
    __m128i result = _mm_and_si128(q, aboveBlack);
    result = _mm_or_si128(_mm_andnot_si128(fromWhite, result), _mm_and_si128(fromWhite, c.white));
    return _mm_or_si128(_mm_andnot_si128(aboveNoData, result), _mm_and_si128(aboveNoData, x));
}

} // namespace simd
} // namespace zel
#endif
