// The instruction set the kernels use. Decided once, on first use: the best
// that the processor offers, lowered by the environment variable ZEL_SIMD
// (plain for the scalar loops, sse2 or avx2; read once, other values
// ignored), so that a user or a benchmark can compare the forms without
// rebuilding. Every level gives
// the same bytes; tests step through them with limitVectorLevel, which
// lowers the decided level further (kAvx2: no further limit).
//
// The decision and the limit are the imaging library's one process-wide
// choice; the limit is atomic, so any thread may read the level. Defined
// with the kernels (kernels.cpp), whose every call reads it.
#pragma once

namespace zel {
namespace kernels {

enum VectorLevel { kScalar = 0, kSse2 = 1, kAvx2 = 2 };
VectorLevel vectorLevel();
void limitVectorLevel(VectorLevel highest);

} // namespace kernels
} // namespace zel
