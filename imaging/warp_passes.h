// The pieces of the warp that the reference and the fast form share, and
// the reference single passes, which the tests drive one at a time.
// Internal to the imaging folder: the library itself warps through warp.h
// only.
//
// Positions are in sixteenths of a pixel; a weighted sum v already holds the
// rounding term 512 (see warp.h).
#pragma once

#include "imaging/raster.h"
#include "imaging/warp.h"

#include <cstdint>

namespace zel {

inline int minOf(int a, int b) { return a < b ? a : b; }
inline int maxOf(int a, int b) { return a > b ? a : b; }

// A weighted sum that already holds the rounding term 512, as a pixel:
// never above the no-data level.
inline uint8_t pixelValue(int32_t v)
{
    if (v <= 0) return 0;
    if (v >= 256000) return kWhite;
    return static_cast<uint8_t>(v >> 10);
}

// n positions spread evenly over span sixteenths: each step moves span / n,
// and the remainder span % n is spread by error diffusion, one extra
// sixteenth whenever the accumulated remainder reaches n. Both passes and
// the column plan step this way.
class EvenSteps {
public:
    EvenSteps(uint32_t span, uint32_t n) : _step(span / n), _rest(span % n), _n(n), _acc(0) {}

    // Moves position on to the next output's.
    void advance(uint32_t& position)
    {
        position += _step;
        _acc += _rest;
        if (_acc >= _n) {
            ++position;
            _acc -= _n;
        }
    }

private:
    uint32_t _step;
    uint32_t _rest;
    uint32_t _n;
    uint32_t _acc;
};

// The ring lines of the four source rows that a vertical position p reads:
// rows p / 16 - 1 to p / 16 + 2, counted from the ring's top row, which sits
// in line oldestLine; the ring wraps after ringLines lines.
inline void tapLines(int32_t p, int32_t oldestLine, int32_t ringLines, int32_t lines[4])
{
    int32_t line = p / 16 - 1 + oldestLine;
    if (line >= ringLines) line -= ringLines;
    for (int m = 0; m < 4; ++m) {
        int32_t l = line + m;
        if (l >= ringLines) l -= ringLines;
        lines[m] = l;
    }
}

// Per-cell constants and the current edge positions, shared by both forms of
// the cell warp. Corner positions are in sixteenths of a pixel.
struct CellState {
    explicit CellState(const MeshCell& cell)
        : dw(cell.right - cell.left),
          dh(cell.bottom - cell.top),
          tlX(cell.topLeftX * 16),
          tlY(cell.topLeftY * 16),
          trX(cell.topRightX * 16),
          trY(cell.topRightY * 16),
          dxLeft(cell.bottomLeftX * 16 - tlX),
          dxRight(cell.bottomRightX * 16 - trX),
          dyLeft(static_cast<uint16_t>(cell.bottomLeftY * 16 - tlY)),
          dyRight(static_cast<uint16_t>(cell.bottomRightY * 16 - trY)),
          xL(static_cast<uint16_t>(tlX)),
          yL(static_cast<uint16_t>(tlY)),
          xR(static_cast<uint16_t>(trX)),
          yR(static_cast<uint16_t>(trY))
    {
    }

    // Edge positions for destination row top + t.
    void advance(int32_t t)
    {
        xL = static_cast<uint16_t>(tlX + dxLeft * t / dh);
        yL = static_cast<uint16_t>(tlY + static_cast<int32_t>(static_cast<uint32_t>(dyLeft) * t / dh));
        xR = static_cast<uint16_t>(trX + dxRight * t / dh);
        yR = static_cast<uint16_t>(trY + static_cast<int32_t>(static_cast<uint32_t>(dyRight) * t / dh));
    }

    // The same positions with no division for an edge that does not move
    // and one shared division for edges that move alike.
    void advanceShared(int32_t t)
    {
        const int32_t left = dxLeft == 0 ? 0 : dxLeft * t / dh;
        xL = static_cast<uint16_t>(tlX + left);
        xR = static_cast<uint16_t>(trX + (dxRight == dxLeft ? left : dxRight * t / dh));
        const int32_t down = dyLeft == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(dyLeft) * t / dh);
        yL = static_cast<uint16_t>(tlY + down);
        yR = static_cast<uint16_t>(
            trY + (dyRight == dyLeft ? down : static_cast<int32_t>(static_cast<uint32_t>(dyRight) * t / dh)));
    }

    // The last source row that the next destination row needs.
    int32_t readyRow() const { return maxOf(yL, yR) / 16 + 2; }

    int32_t dw, dh;
    int32_t tlX, tlY, trX, trY;
    int32_t dxLeft, dxRight;
    uint16_t dyLeft, dyRight;
    uint16_t xL, yL, xR, yR;
};

// Which ring lines hold which source rows. The ring keeps the ringLines most
// recent source rows; the oldest, ringTop, sits in line oldestLine.
struct Ring {
    Ring(int32_t yStart, int32_t lines)
        : ringLines(lines), srcRow(yStart), ringTop(yStart), oldestLine(0), writeLine(0), full(false)
    {
    }

    // After a source row has been resampled into writeLine.
    void next()
    {
        ++srcRow;
        if (++writeLine == ringLines) {
            writeLine = 0;
            full = true;
        }
        if (full) {
            ++ringTop;
            oldestLine = writeLine + 1 == ringLines ? 0 : writeLine + 1;
        }
    }

    int32_t ringLines;
    int32_t srcRow;
    int32_t ringTop;
    int32_t oldestLine;
    int32_t writeLine;
    bool full;
};

// The ring loop of one cell, for both forms of the warp: horizontal(ring)
// resamples source row ring.srcRow into ring line ring.writeLine;
// vertical(ring, row) writes destination row row from the ring. One source
// row may complete several destination rows, or none. The row count bounds
// the inner loop too: a cell with a flat edge would otherwise complete a row
// below its bottom. SharedDivisions picks CellState::advanceShared over
// advance (the same positions).
template <bool SharedDivisions, typename Horizontal, typename Vertical>
void sweepCell(const MeshCell& cell, const CellWindow& window, CellState& state, Horizontal horizontal,
               Vertical vertical)
{
    Ring ring(window.yStart, window.ringLines);
    int32_t readyRow = maxOf(window.yStart + window.ringLines - 1, 0);
    int32_t dstRow = cell.top;
    while (dstRow < cell.bottom) {
        horizontal(ring);
        while (dstRow < cell.bottom && ring.srcRow >= readyRow) {
            vertical(ring, dstRow);
            ++dstRow;
            if (SharedDivisions) {
                state.advanceShared(dstRow - cell.top);
            } else {
                state.advance(dstRow - cell.top);
            }
            readyRow = state.readyRow();
        }
        ring.next();
    }
}

// The white border: every row above and below the cells' bounding box, and
// the columns left and right of it in the rows between, set to value (the
// latter left alone when sidesWritten: a cell warp wrote them). False,
// nothing written, when the arena cannot hold the fill row. Either way the
// arena is reset to saved.
bool fillBorder(Raster& destination, Arena& arena, const Arena& saved, int minLeft, int minTop, int maxRight,
                int maxBottom, uint8_t value, bool sidesWritten = false);

// The cell loop of both forms: each cell is tested with cellFits and warped
// by warp(cell), its scratch released after it; then the border, without its
// sides when *sidesWritten is set by then. The arena is left as on entry.
template <typename CellWarp>
bool warpCells(const Raster& source, Raster& destination, Arena& arena, const WarpMesh& mesh, CellWarp warp,
               uint8_t fillValue, const bool* sidesWritten = nullptr)
{
    const Arena saved = arena;
    int minLeft = 65535;
    int minTop = 65535;
    int maxRight = 0;
    int maxBottom = 0;
    bool ok = true;
    for (int c = 0; c < mesh.cellCount && ok; ++c) {
        const MeshCell& cell = mesh.cells[c];
        minLeft = minOf(minLeft, cell.left);
        minTop = minOf(minTop, cell.top);
        maxRight = maxOf(maxRight, cell.right);
        maxBottom = maxOf(maxBottom, cell.bottom);
        ok = cellFits(cell, source.width(), source.height(), destination.width(), destination.height()) &&
             warp(cell);
        arena = saved;  // releases the cell's scratch memory
    }
    if (!ok) return false;
    return fillBorder(destination, arena, saved, minLeft, minTop, maxRight, maxBottom, fillValue,
                      sidesWritten != nullptr && *sidesWritten);
}

// ---------------------------------------------------------------------------
// The reference single passes (warp_reference.cpp).

// One horizontal pass: destination columns left..right - 1 of one source
// row, the first at position startX, the one after the last at endX, read
// from sourceLine, whose first byte lies at position originX.
struct HorizontalSpan {
    uint16_t originX;
    uint16_t startX;
    uint16_t endX;
    uint16_t left;
    uint16_t right;
};
void horizontalPass(const HorizontalSpan& span, const InterpolationTable& table, const uint8_t* sourceLine,
                    uint8_t* out);

// One vertical pass: destination columns left..right - 1 of one row, at
// position startY on the cell's left edge and endY on its right edge, read
// from the ring, whose top row lies at position ringTopY.
struct VerticalSpan {
    uint16_t ringTopY;
    uint16_t startY;
    uint16_t endY;
    uint16_t left;
    uint16_t right;
};
// ringLines lines of lineLength bytes; the top row sits in line oldestLine.
struct RingLayout {
    uint16_t oldestLine;
    uint16_t lineLength;
    uint16_t ringLines;
};
void verticalPass(const VerticalSpan& span, const RingLayout& layout, const InterpolationTable& table,
                  const uint8_t* ring, uint8_t* out);

// The source and destination pixels of a cell warp.
struct CellImages {
    const uint8_t* srcPixels;
    uint16_t srcPitch;
    uint8_t* dstPixels;
    uint16_t dstPitch;
};
// One cell with the reference passes; false when the arena cannot hold its
// line buffer and ring. The cell must fit the images (cellFits).
bool warpCell(const MeshCell& cell, const CellImages& images, const InterpolationTable& table, Arena& arena);

} // namespace zel
