// Geometric correction: maps a raw sensor frame onto a regular output grid.
//
// A CalibrationGrid pairs physical positions (thousandths of an inch) with the
// source pixels at which the sensor sees them. buildMesh turns it into
// MeshCells: axis-aligned destination rectangles, each with the four source
// positions its corners come from. The warp fills each cell with a separable
// four-tap interpolation at 1/16-pixel precision (horizontal pass per source
// row into a ring, vertical pass per destination row), then sets every pixel
// outside the cells' bounding box to 250 (white, no data).
//
// Fixed point throughout: positions carry 4 fractional bits, weights 10; a
// weighted sum v already holding the rounding term 512 gives 0 for v <= 0,
// 250 for v >= 256000 and v >> 10 otherwise, so no output exceeds 250.
//
// All scratch memory comes from an Arena and is released by writing back a
// copy of its record. The fast warp takes its arena, working interpolation
// table and kept column plan from a WorkArea (imaging/work_area.h); the
// library has one, unlocked: two warps must never run at once. The single
// passes that the tests drive one at a time are in imaging/warp_passes.h.
#pragma once

#include <cstdint>

namespace zel {

class Raster;
class WorkArea;
namespace kernels {
struct LevelMap;
}

// A fixed scratch block with a bump pointer. Invariant:
// cursor - base + remaining == size. Nothing is freed one block at a time: a
// user copies the whole record before allocating and writes the copy back to
// release everything taken since.
struct Arena {
    uint8_t* base;
    uint8_t* cursor;
    uint32_t size;
    uint32_t remaining;
};

// Takes n bytes (unaligned, not cleared) or answers null when fewer than n
// remain, changing nothing. A request of 0 bytes returns the cursor.
inline uint8_t* arenaAlloc(Arena& arena, uint32_t n)
{
    if (n > arena.remaining) return nullptr;
    uint8_t* block = arena.cursor;
    arena.cursor += n;
    arena.remaining -= n;
    return block;
}

struct GridPoint {
    uint32_t x;     // physical, thousandths of an inch
    uint32_t y;
    uint16_t srcX;  // source column, whole pixels
    uint16_t srcY;  // source row
};

// rows x columns points, row after row: point (i, j) is points[i * columns + j].
struct CalibrationGrid {
    uint16_t columns;
    uint16_t rows;
    const GridPoint* points;
};

// 0.488 x 0.576 inch seen as 244 x 288 sensor pixels (500 dpi), one cell.
extern const CalibrationGrid builtinCalibrationGrid;

struct MeshCell {
    uint16_t left;    // first destination column
    uint16_t top;     // first destination row
    uint16_t right;   // column just after the cell
    uint16_t bottom;  // row just after the cell
    uint16_t topLeftX, topLeftY;
    uint16_t topRightX, topRightY;
    uint16_t bottomLeftX, bottomLeftY;
    uint16_t bottomRightX, bottomRightY;
};

constexpr int kMaxMeshCells = 25;

struct WarpMesh {
    uint16_t cellCount;
    MeshCell cells[kMaxMeshCells];
};

// Unit code of the grid's physical positions (0: thousandths of an inch) and
// the destination resolution in dpi.
struct GridUnits {
    int32_t unitCode;
    int32_t dpi;
};

// Row p: the weights of pixels k - 1, k, k + 1, k + 2 for the position
// k + p/16; every row sums to 1024.
struct InterpolationTable {
    int16_t weights[16][4];
};

extern const InterpolationTable builtinInterpolation;

// Fills working, the table the warp reads, from the built-in table and
// corrects each row's largest weight so that the row sums to exactly gain
// (1024 in use).
void initInterpolation(InterpolationTable& working, int16_t gain);

// (value * dpi + 500) / 1000 in 32 bits, truncated to 16: thousandths of an
// inch in whole pixels at dpi, rounded half up.
uint16_t milsToPixels(uint32_t value, uint32_t dpi);

// Fills mesh from grid, centred in the destination. True when the grid's
// extent fits the destination and every corner lies within the bounds that
// the interpolation needs (1 <= srcX <= srcWidth - 3, 1 <= srcY <= srcHeight - 2);
// the cells are built in any case. A grid without cells or with more than
// kMaxMeshCells gives an empty mesh and false.
bool buildMesh(WarpMesh& mesh, uint16_t srcWidth, uint16_t srcHeight, uint16_t dstWidth, uint16_t dstHeight,
               const CalibrationGrid& grid, GridUnits gridUnits);

// The source window and scratch needs of one cell.
struct CellWindow {
    int32_t xStart;      // first source column copied
    int32_t copyWidth;   // columns copied per source row
    int32_t yStart;      // first source row read
    int32_t lastRow;     // no source row after this one is read
    int32_t ringLines;
    uint32_t scratchBytes;  // line buffer and ring
};
CellWindow cellWindow(const MeshCell& cell);

// True when warping the cell reads only pixels of a srcWidth x srcHeight
// source and writes only pixels of a dstWidth x dstHeight destination: a
// non-empty rectangle inside the destination, right-hand corners right of the
// left-hand ones, lower corners at or below the upper ones, and a source
// window inside the source.
bool cellFits(const MeshCell& cell, uint16_t srcWidth, uint16_t srcHeight, uint16_t dstWidth, uint16_t dstHeight);

// Writes destination from source, cell by cell, then the white border. False
// when a cell does not fit the images or the arena cannot hold a cell's
// scratch (the cells before it are written, the border is not) or the fill
// row (all cells written, border missing). The arena is left as on entry.
bool warpImage(const Raster& source, Raster& destination, Arena& arena, const WarpMesh& mesh,
               const InterpolationTable& table);

// The same result with vector kernels, from the work area's arena and
// working table, optionally mapping every pixel it writes, the white border
// included, through outputMap (null: no mapping). Reads and writes the pixels
// that warpImage reads and writes and fails in the same cases; it may take
// more of the arena, and uses the reference passes where the extra room is
// missing. The work area's arena is left as on entry; its kept column plan
// may be rebuilt.
bool warpImageFast(const Raster& source, Raster& destination, WorkArea& work, const WarpMesh& mesh,
                   const kernels::LevelMap* outputMap);

// warpImageFast of the source turned by 180 degrees, read from the frame
// as it is (unturned stays as it is): the same pixels, without the turn.
// Only the AVX2 form of whole cells whose edges stand still reads a frame
// so; false when some cell cannot be warped that way, after which the
// destination holds no useful pixels and the caller turns the frame and
// warps it with warpImageFast. Fails also where warpImageFast fails.
bool warpTurnedImageFast(const Raster& unturned, Raster& destination, WorkArea& work, const WarpMesh& mesh,
                         const kernels::LevelMap* outputMap);

} // namespace zel
