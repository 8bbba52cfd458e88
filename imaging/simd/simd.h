// The vector forms of the imaging kernels, one file per instruction set,
// each compiled with that set's flags: sse2.cpp and avx2.cpp (what the
// processor offers is asked in kernels.cpp). Only kernels.cpp
// and warp_fast.cpp call them, each after reading the vector level once; a
// function of a set runs only when the level has it. Each gives the same
// bytes as the scalar loop beside its caller.
//
// Functions that continue a scalar loop take its position and sums by
// reference and leave them where the scalar loop goes on. Every load and
// store is unaligned: an application's buffer, a row of a 248-pixel frame
// and an arena block after the first may start anywhere. The images' own
// pixels and the arena start on a cache line (image.cpp, work_area.cpp),
// and the column plans on 32 bytes (warp_plan.h), only so that their
// blocks do not straddle lines.
#pragma once

#include "imaging/level_map.h"

#include <cstdint>

namespace zel {

struct AlignedSweep;
struct ColumnPlan;
struct VerticalSetup;

namespace simd {
// x86-64 has sixteen vector and general registers, 32-bit x86 eight (seven
// general ones free): a few kernels keep more values live only with sixteen.
constexpr bool kSixteenRegisters = sizeof(void*) == 8;
} // namespace simd

namespace counting {
// Raises the counters of the eight levels of the little-endian words a and
// b (eight pixels in a row) in four partial histograms, byte k in part
// k % 4, so that runs of equal levels do not wait on one counter. Static:
// every file that uses it has its own copy, so the AVX2 file's copy never
// stands in for the plain one.
static inline void raiseEight(uint32_t a, uint32_t b, uint32_t part[4][256])
{
    ++part[0][a & 0xFF];
    ++part[1][(a >> 8) & 0xFF];
    ++part[2][(a >> 16) & 0xFF];
    ++part[3][a >> 24];
    ++part[0][b & 0xFF];
    ++part[1][(b >> 8) & 0xFF];
    ++part[2][(b >> 16) & 0xFF];
    ++part[3][b >> 24];
}
} // namespace counting

namespace sse2 {
// Swaps reversed 16-byte blocks from both ends while 32 bytes or more lie
// between i and j.
void reverseBlocks(uint8_t* bytes, uint32_t& i, uint32_t& j);
// The texture filter's sums for eight values per step from k on, while they
// lie below count.
void textureSums(const uint8_t* row, uint32_t count, uint32_t& k, uint32_t& sum, uint32_t& squares);
// The linear stretch of map for sixteen bytes per step from i on, while they
// lie below n.
void mapLinear(const kernels::LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n, uint32_t& i);
// runs runs of length bytes, pitch bytes apart from first on, set to value.
void fillRuns(uint8_t* first, uint32_t pitch, uint32_t runs, uint32_t length, uint8_t value);
// The horizontal pass through a plan, n >= 16 columns.
void horizontalPlanned(const uint8_t* line, const ColumnPlan& plan, uint32_t n, uint8_t* out);
// The vertical pass of n >= 16 columns at one position: four ring lines,
// one weight row, stretched through linearMap unless it is null.
void verticalLevel(const uint8_t* const lines[4], const int16_t* weights, uint32_t n, uint8_t* out,
                   const kernels::LevelMap* linearMap);
} // namespace sse2

namespace avx2 {
// As in sse2, with 32-byte blocks while 64 bytes or more lie between i and j.
void reverseBlocks(uint8_t* bytes, uint32_t& i, uint32_t& j);
// reverseBlocks that also writes each reversed block through the linear
// stretch of map (span > 0) into mapped, at the same place.
void reverseAndMap(const kernels::LevelMap& map, uint8_t* bytes, uint8_t* mapped, uint32_t& i, uint32_t& j);
// As in sse2, 32 bytes per step, for a map with span > 0.
void mapLinear(const kernels::LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n, uint32_t& i);
// destination[k] = the linear stretch of map (span > 0) of source[n - 1 - k],
// 32 bytes per step from i on, while they lie below n.
void mapReversed(const kernels::LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n, uint32_t& i);
// As in sse2, for runs of 32 bytes or more.
void fillRuns(uint8_t* first, uint32_t pitch, uint32_t runs, uint32_t length, uint8_t value);
// As in sse2, 32 values per step, and every value up to count when there
// are 32 or more from k on.
void textureSums(const uint8_t* row, uint32_t count, uint32_t& k, uint32_t& sum, uint32_t& squares);
// textureSums over the width - 4 values of a row of width >= 36 pixels from
// 0 on, with every pixel of the row counted into the four partial
// histograms on the way (counting::raiseEight): the scalar counting runs
// between the vector blocks instead of in a pass of its own.
void countAndTextureSums(const uint8_t* row, uint32_t width, uint32_t part[4][256], uint32_t& sum, uint32_t& squares);
// The horizontal pass through a grouped plan.
void horizontalGroups(const uint8_t* line, const ColumnPlan& plan, uint8_t* out);
// The vertical pass of n >= 32 columns with one phase's weights split into
// byte pairs (VerticalSetup::pairs, which must split: VerticalSetup::splits).
void verticalLevel(const uint8_t* const lines[4], const int16_t pairs[4], uint32_t n, uint8_t* out,
                   const kernels::LevelMap* linearMap);
// A whole cell of standing edges from its schedule: every source row
// through a grouped plan into the ring, every destination row from the ring
// with the weights of its phase (which must split), stretched through
// linearMap unless it is null. At least 32 columns.
void sweepAligned(const AlignedSweep& sweep, const ColumnPlan& plan, const VerticalSetup& setup,
                  const kernels::LevelMap* linearMap);
} // namespace avx2

} // namespace zel
