#include "imaging/simd/simd.h"

namespace zel {
namespace simd {

// SSE2 is the baseline of both builds; AVX2 is asked for.
kernels::VectorLevel processorLevel()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kernels::kAvx2;
    return kernels::kSse2;
}

} // namespace simd
} // namespace zel
