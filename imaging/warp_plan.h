// What the fast warp prepares ahead of the pixels: the column plan of the
// horizontal pass, the copy of it kept from one warp to the next, and the
// vertical pass's weights split into bytes. Plain records, filled by
// warp_plan.cpp and read by the vector kernels (imaging/simd/).
#pragma once

#include "imaging/warp.h"

#include <cstdint>

namespace zel {

// A weight w as 64 h + l with h = floor(w / 64) and l in 0..63, both signed
// bytes. Byte multiply-adds then form A = sum h p and B = sum l p in 16 bits,
// and with v = 64 A + B + 512, floor(v / 1024) = (A + ((B + 512) >> 6)) >> 4
// exactly: the low six bits of B + 512 cannot carry v across a multiple of
// 1024. No sum overflows as long as the split stays in bounds (splitsIntoBytes).
void splitWeight(int16_t w, int8_t& high, int8_t& low);

// True when a weight row splits into bytes without overflow for levels up
// to 255, pairs of taps and all four taps alike: always for the built-in table.
bool splitsIntoBytes(const int16_t* w);

// Where each output pixel of a horizontal pass reads: the offset of its first
// tap from the copied line's first byte and its four weights. For the AVX2
// pass the pixels also form groups of eight (the last group overlapping its
// neighbour) whose taps lie within one 16-byte load; two groups go into the
// two 128-bit lanes of one step, with the byte shuffles that lay out taps 0
// and 1, then taps 2 and 3, of the eight pixels for byte multiply-adds.
// Each pair's vectors lie on 32-byte boundaries, in one cache line each,
// when the plan's block does (kept plans and arena plans are placed so).
struct alignas(32) GroupPair {
    // Per lane: taps 0 and 1 of the eight pixels, then taps 2 and 3.
    uint8_t shuffles[2][32];
    // The weights split as 64 h + l (see splitWeight): h of taps 0 and 1,
    // h of taps 2 and 3, l of taps 0 and 1, l of taps 2 and 3, as bytes
    // beside the taps they multiply.
    int8_t weights[4][32];
    int32_t load[2];   // line offset of each group's 16-byte load
    int32_t start[2];  // first column of each group
};

struct ColumnPlan {
    int32_t* offsets;
    int16_t* weights;  // four per column
    GroupPair* pairs;
    uint32_t pairCount;
    // The leading pairs, an even number, that hold 32 columns in a row two
    // by two: groups at k and k + 16 in pair 2i, k + 8 and k + 24 in 2i + 1.
    uint32_t rowPairs;
    bool grouped;  // every group fits one load
    // The groups' loads and shuffles read the line in reverse: byte o of the
    // line as planned lies at lineLength - 1 - o of the line read (a row of
    // a frame not yet turned by 180 degrees). Offsets keep the planned order.
    bool mirrored;
    uint16_t startX;
    uint16_t endX;
    bool built;
};

// Bytes of a plan for n columns, and its layout in a block of that size,
// which must start at a multiple of 4.
uint32_t planBytes(uint32_t n);
void placePlan(ColumnPlan& plan, uint8_t* block, uint32_t n);

// Records the stepping of horizontalPass for n columns from startX to endX of
// a line of lineLength bytes starting at originX, and groups the columns
// for the AVX2 pass where they fit, for a line read as it lies or mirrored.
void planColumns(ColumnPlan& plan, uint16_t originX, uint16_t startX, uint16_t endX, uint32_t n,
                 int32_t lineLength, const InterpolationTable& table, bool mirrored = false);

// What the vertical passes share, prepared once per table rather than per
// row: for each phase the weights split into bytes (splitWeight) and paired
// as the byte multiply-adds take them.
struct VerticalSetup {
    VerticalSetup() : pairs{}, splits{}, allSplit(false) {}
    explicit VerticalSetup(const InterpolationTable& table);

    int16_t pairs[16][4];  // high of taps 0 and 1, high of 2 and 3, low of 0 and 1, low of 2 and 3
    bool splits[16];
    bool allSplit;  // every phase splits
};

// The column plan kept from one warp to the next, so that the next frame of
// the same cell, with the same edges and table, reuses it instead of
// building it again.
class KeptColumnPlan {
public:
    static constexpr uint32_t kBytes = 16384;

    // The kept plan set up for n columns of a line of lineLength bytes from
    // originX and table; marked unbuilt unless it was built for exactly
    // these. Null when n columns do not fit it.
    ColumnPlan* take(uint16_t originX, uint32_t n, int32_t lineLength, const InterpolationTable& table);
    // The vertical setup of the table of the last take, kept with it.
    const VerticalSetup& setup() const { return _setup; }

private:
    // Aligned for the AVX2 pass's 32-byte loads of shuffles and weights.
    alignas(32) uint32_t _storage[kBytes / 4];
    ColumnPlan _plan{};
    uint32_t _n = 0;
    uint16_t _originX = 0;
    int32_t _lineLength = 0;
    InterpolationTable _table = builtinInterpolation;
    VerticalSetup _setup{builtinInterpolation};
};

// A cell whose edges stand still (left and right edges upright, top and
// bottom edges level): every source row goes through one column plan and
// every destination row lies at one vertical position. The fast warp
// records the ring loop's schedule of such a cell (sweepCell) and the AVX2
// kernel runs the whole cell from it in one call.
struct AlignedSweep {
    const uint8_t* source;  // the window's first source row, at its first column
    int32_t sourcePitch;
    uint32_t sourceRows;    // rows resampled in turn into ring line (row % ringLines)
    uint8_t* ring;
    uint32_t ringLines;
    uint32_t width;         // destination columns: the ring's line length
    uint8_t* destination;   // the cell's first destination row, at its left column
    int32_t destinationPitch;
    uint8_t* lineBuffer;    // width bytes, for a row before its stretch
    const uint8_t* completes;   // per source row: destination rows written after it
    const uint8_t* phases;      // per destination row: its position's sixteenths
    const uint8_t* firstLines;  // per destination row: ring line of its first tap
    uint32_t destinationRows;
    // After each destination row but the last, the sideRun bytes from its
    // end to the next row's start are set to sideValue while the row is
    // still in cache: the border's sides when the cell is the mesh's only
    // one (0: none).
    uint32_t sideRun;
    uint8_t sideValue;
};

// The schedule of a cell of standing edges (AlignedSweep), kept from one
// warp to the next like the column plan: it depends on the cell alone.
struct KeptSchedule {
    static constexpr uint32_t kRows = 1024;

    // True when it holds the schedule of exactly this cell.
    bool holds(const MeshCell& other) const;

    bool valid = false;
    MeshCell cell{};
    uint32_t sourceRows = 0;
    uint32_t rows = 0;
    uint8_t completes[kRows];
    uint8_t phases[kRows];
    uint8_t firstLines[kRows];
};

} // namespace zel
