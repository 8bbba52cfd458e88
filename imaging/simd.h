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

// Newer instruction sets are used only behind a run-time check of the
// processor (kernels::vectorLevel), in functions compiled for them alone.
#if ZEL_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZEL_X86_DISPATCH 1
#include <immintrin.h>
#define ZEL_TARGET_SSSE3 __attribute__((target("ssse3")))
#define ZEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define ZEL_X86_DISPATCH 0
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
        : crossed(map.span == 0),
          black(_mm_set1_epi16(static_cast<int16_t>(map.black))),
          whiteLess1(_mm_set1_epi16(static_cast<int16_t>(map.white - 1))),
          half(_mm_set1_epi16(static_cast<int16_t>(map.half))),
          span(_mm_set1_epi16(static_cast<int16_t>(map.span))),
          spanLess1(_mm_set1_epi16(static_cast<int16_t>(map.span - 1))),
          reciprocal(_mm_set1_epi16(static_cast<int16_t>(map.reciprocal)))
    {
    }
    bool crossed;  // white point at or below the black point
    __m128i black, whiteLess1, half, span, spanLess1, reciprocal;
};

// The stretch of eight levels 0..250 held in 16-bit lanes. With d = L - B
// clamped to 0..span, N = d * 255 + half < 65536, and the quotient N / span
// is first taken as (N * reciprocal) >> 16, which is exact or one too small,
// then corrected once by the remainder. d = span gives 255, the one value
// that must read 250 (from the white point on); between the points the
// quotient stays below 255.
inline __m128i stretchLevels(__m128i x, const LinearStretch& c)
{
    const __m128i zero = _mm_setzero_si128();
    if (c.crossed) return _mm_and_si128(_mm_cmpgt_epi16(x, c.whiteLess1), _mm_set1_epi16(250));
    const __m128i d = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(x, c.black), zero), c.span);
    const __m128i n = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(255)), c.half);
    __m128i q = _mm_mulhi_epu16(n, c.reciprocal);
    const __m128i rest = _mm_sub_epi16(n, _mm_mullo_epi16(q, c.span));
    q = _mm_sub_epi16(q, _mm_cmpgt_epi16(rest, c.spanLess1));
    return _mm_sub_epi16(q, _mm_and_si128(_mm_cmpeq_epi16(q, _mm_set1_epi16(255)), _mm_set1_epi16(5)));
}

// The same for levels 0..255: above 250 the identity.
inline __m128i stretch(__m128i x, const LinearStretch& c)
{
    const __m128i above = _mm_cmpgt_epi16(x, _mm_set1_epi16(250));
    return _mm_or_si128(_mm_andnot_si128(above, stretchLevels(x, c)), _mm_and_si128(above, x));
}

} // namespace simd
} // namespace zel
#endif
