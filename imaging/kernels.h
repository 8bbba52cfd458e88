// Vector forms of the per-pixel work of the imaging layer, on bare pixel
// rows: they know no picture type. Each gives the same bytes as the reference
// form that it replaces (Image's reference functions, Histo::sampleReference,
// TextureMeter::measureReference, warpImage); the tests hold them to that on
// random and realistic frames.
//
// Each kernel reads the vector level once (vectorLevel, imaging/vector_level.h)
// and runs the form of that level: the scalar loops here, or the SSE2 or AVX2
// forms in imaging/simd/, each compiled for its own instruction set. Nothing
// here allocates, and nothing here keeps state: every table is constant.
#pragma once

#include "imaging/frame_rules.h"
#include "imaging/level_map.h"
#include "imaging/vector_level.h"

#include <cstdint>

namespace zel {
namespace kernels {

// Reverses n bytes in place.
void reverseBytes(uint8_t* bytes, uint32_t n);

// Sets runs runs of length bytes to value, the first at first, each pitch
// bytes after the one before.
void fillRuns(uint8_t* first, uint32_t pitch, uint32_t runs, uint32_t length, uint8_t value);

// Adds the levels of rows rows of width pixels, stride bytes apart, to a
// cleared 256-bin histogram.
void countRows(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows, uint32_t* histogram);

// The scatter (rules::scatterFromSums) of the texture filter output of one
// row of width >= 4 pixels, over width values (the four end zeros among
// them), and its variance.
uint32_t textureRowScatter(const uint8_t* row, uint32_t width);
inline uint32_t textureRowVariance(const uint8_t* row, uint32_t width)
{
    return rules::varianceFromScatter(width, textureRowScatter(row, width));
}
// The largest textureRowScatter of rows rows of width >= 4 pixels, stride
// bytes apart; 0 for no row.
uint32_t largestTextureScatter(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows);
// countRows and largestTextureScatter of the same rows (width >= 4) at once:
// fills the cleared histogram and returns the largest scatter.
uint32_t countRowsAndLargestScatter(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows,
                                    uint32_t* histogram);

// The multiply-high constants of LevelMap for a span of 1..255, packed as
// magic | magicShift << 16 | magicLow << 20 | 1 << 31.
uint32_t stretchMagic(uint32_t span);

// The 256 levels in order: the identity table.
const uint8_t* identityLevels();

// out[L] = LevelMap::linearLevel(L, black, white) for the 256 levels L.
void linearTable(uint8_t black, uint8_t white, uint8_t* out);

// destination[i] = map(source[i]) for n bytes; source may equal destination.
void mapBytes(const LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n);

// Reverses n bytes in place and writes them, mapped, to mapped (another
// buffer of n bytes): the same bytes as reverseBytes, then mapBytes, in one
// pass over the bytes where the vector level allows.
void reverseAndMap(const LevelMap& map, uint8_t* bytes, uint8_t* mapped, uint32_t n);

// destination[i] = map(source[n - 1 - i]) for n bytes of two separate
// buffers, source left as it is, where the vector level has a form for map
// (AVX2, a linear stretch with span > 0). False, nothing written, otherwise.
bool mapReversed(const LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n);

} // namespace kernels
} // namespace zel
