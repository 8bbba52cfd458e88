#include "imaging/vector_level.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zel {
namespace kernels {

namespace {

// The best level this processor offers. SSE2 is the baseline of both
// builds; AVX2 is asked for.
VectorLevel processorLevel()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kAvx2;
    return kSse2;
}

// The highest level that ZEL_SIMD allows: the level it names, or kAvx2 when
// it is unset or names none.
VectorLevel environmentLevel()
{
    const char* value = std::getenv("ZEL_SIMD");
    if (value == nullptr) return kAvx2;
    if (std::strcmp(value, "plain") == 0) return kPlainLoops;
    if (std::strcmp(value, "sse2") == 0) return kSse2;
    return kAvx2;
}

VectorLevel lower(VectorLevel a, VectorLevel b)
{
    return a < b ? a : b;
}

// The vector level: decided on first use from the processor and ZEL_SIMD,
// and the further limit that a test may set.
struct VectorChoice {
    VectorChoice() : decided(lower(processorLevel(), environmentLevel())), limit(kAvx2) {}

    const VectorLevel decided;
    std::atomic<int> limit;
};

VectorChoice& vectorChoice()
{
    static VectorChoice choice;
    return choice;
}

} // namespace

VectorLevel vectorLevel()
{
    VectorChoice& choice = vectorChoice();
    return lower(choice.decided, static_cast<VectorLevel>(choice.limit.load(std::memory_order_relaxed)));
}

void limitVectorLevel(VectorLevel highest)
{
    vectorChoice().limit.store(highest, std::memory_order_relaxed);
}

} // namespace kernels
} // namespace zel
