// The calibration grid, the interpolation tables and the mesh of cells the
// warp works through, with each cell's source window.
#include "imaging/warp.h"

#include "imaging/warp_passes.h"

namespace zel {

namespace {

// With the 2 x 2 grid below these make a single cell. At 340 dpi, 488 and 576 become 166 and 196
// pixels, centred in 256 x 255 as columns 44 to 210 and rows 29 to 225.
const GridPoint builtinPoints[4] = {
    {0, 0, 1, 1},
    {488, 0, 245, 1},
    {0, 576, 1, 289},
    {488, 576, 245, 289},
};

// The largest value that holds: (4092 + 3) * 16 = 65520, while 4093 would give 65536 and wrap to
// 0.
constexpr int kMaxCoordinate = 4092;  // x 16 and + 3 columns still fit 16 bits

int absOf(int a) { return a < 0 ? -a : a; }

} // namespace

const CalibrationGrid builtinCalibrationGrid = {2, 2, builtinPoints};

// Each row sums to 1024, and row p is row 16 - p read backwards for p of 1 to 15; an edit has to
// keep both.
const InterpolationTable builtinInterpolation = {{
    {1, 1022, 1, 0},
    {-45, 1026, 58, -15},
    {-83, 1014, 126, -33},
    {-111, 983, 204, -52},
    {-130, 938, 288, -72},
    {-142, 881, 376, -91},
    {-146, 811, 468, -109},
    {-144, 734, 559, -125},
    {-137, 649, 649, -137},
    {-125, 559, 734, -144},
    {-109, 468, 811, -146},
    {-91, 376, 881, -142},
    {-72, 288, 938, -130},
    {-52, 204, 983, -111},
    {-33, 126, 1014, -83},
    {-15, 58, 1026, -45},
}};

// Starts from the constant table on each call, so repeated calls with different gains don't add
// up.
void initInterpolation(InterpolationTable& working, int16_t gain)
{
    for (int p = 0; p < 16; ++p) {
        int16_t* row = working.weights[p];
        int16_t sum = 0;
        int largest = 0;
        for (int m = 0; m < 4; ++m) {
            row[m] = builtinInterpolation.weights[p][m];
            sum = static_cast<int16_t>(sum + row[m]);
            if (row[m] > row[largest]) largest = m;
        }
        // The heaviest weight takes the whole difference, where it distorts least, so each row
        // sums to exactly gain. For gain 1000, row 0 turns 1022 into 998; in row 8 the first of
        // the two 649s takes it.
        row[largest] = static_cast<int16_t>(row[largest] + static_cast<int16_t>(gain - sum));
    }
}

// Rounds half up: 488 at 340 dpi is (165920 + 500) / 1000 = 166.
uint16_t milsToPixels(uint32_t value, uint32_t dpi)
{
    return static_cast<uint16_t>((value * dpi + 500u) / 1000u);
}

// A grid without cells, or with too many, leaves the mesh empty. Any other failure also returns
// false, but the cells are still filled in.
bool buildMesh(WarpMesh& mesh, uint16_t srcWidth, uint16_t srcHeight, uint16_t dstWidth, uint16_t dstHeight,
               const CalibrationGrid& grid, GridUnits gridUnits)
{
    const int cellCount = (grid.rows - 1) * (grid.columns - 1);
    if (grid.rows < 2 || grid.columns < 2 || cellCount > kMaxMeshCells) {
        mesh.cellCount = 0;
        return false;
    }
    const uint32_t dpi = static_cast<uint32_t>(gridUnits.dpi);
    // The last point stands for the whole grid's extent, which centres the grid only if its points
    // start at 0 and none lies beyond the last.
    const GridPoint& last = grid.points[grid.rows * grid.columns - 1];
    const int extentX = milsToPixels(last.x, dpi);
    const int extentY = milsToPixels(last.y, dpi);
    bool valid = gridUnits.unitCode == 0 && extentX < dstWidth && extentY < dstHeight;
    const auto offsetX = static_cast<int16_t>(((dstWidth - 1) - extentX) / 2);
    const auto offsetY = static_cast<int16_t>(((dstHeight - 1) - extentY) / 2);

    // Leaves room for one column before the point and two after it, the same margin that
    // cellWindow copies.
    auto inBounds = [&](const GridPoint& p) {
        return p.srcX >= 1 && p.srcX + 3 <= srcWidth && p.srcY >= 1 && p.srcY + 2 <= srcHeight;
    };
    mesh.cellCount = static_cast<uint16_t>(cellCount);
    int n = 0;
    for (int i = 0; i + 1 < grid.rows; ++i) {
        for (int j = 0; j + 1 < grid.columns; ++j, ++n) {
            const GridPoint& p = grid.points[i * grid.columns + j];
            const GridPoint& q = grid.points[i * grid.columns + j + 1];
            const GridPoint& r = grid.points[(i + 1) * grid.columns + j];
            const GridPoint& s = grid.points[(i + 1) * grid.columns + j + 1];
            MeshCell& cell = mesh.cells[n];
            // The target rectangle comes from two opposite corners alone, so it is always upright;
            // only the source corners can describe a slant.
            cell.left = static_cast<uint16_t>(offsetX + milsToPixels(p.x, dpi));
            cell.top = static_cast<uint16_t>(offsetY + milsToPixels(p.y, dpi));
            cell.right = static_cast<uint16_t>(offsetX + milsToPixels(s.x, dpi));
            cell.bottom = static_cast<uint16_t>(offsetY + milsToPixels(s.y, dpi));
            cell.topLeftX = p.srcX;
            cell.topLeftY = p.srcY;
            cell.topRightX = q.srcX;
            cell.topRightY = q.srcY;
            cell.bottomLeftX = r.srcX;
            cell.bottomLeftY = r.srcY;
            cell.bottomRightX = s.srcX;
            cell.bottomRightY = s.srcY;
            valid = valid && cell.topRightX <= srcWidth - 1 && cell.bottomRightX <= srcWidth - 1 &&
                    cell.bottomLeftY <= srcHeight - 1 && cell.bottomRightY <= srcHeight - 1;
            valid = valid && inBounds(p) && inBounds(q) && inBounds(r) && inBounds(s);
        }
    }
    return valid;
}

CellWindow cellWindow(const MeshCell& cell)
{
    CellWindow w;
    w.xStart = minOf(cell.topLeftX, cell.bottomLeftX) - 1;
    w.copyWidth = maxOf(cell.topRightX, cell.bottomRightX) + 3 - w.xStart;
    w.yStart = minOf(cell.topLeftY, cell.topRightY) - 1;
    // The slant of the steeper edge plus four rows: corners at rows 10 and 13 need 7 lines, from
    // row 9 to 15.
    w.ringLines = maxOf(absOf(cell.topLeftY - cell.topRightY), absOf(cell.bottomLeftY - cell.bottomRightY)) + 4;
    const int32_t dw = cell.right - cell.left;
    // One line wide enough for source or target, then the ring in target width. The built-in cell
    // takes 248 + 4 * 166 = 912 bytes.
    w.scratchBytes = static_cast<uint32_t>(maxOf(w.copyWidth, dw)) + static_cast<uint32_t>(w.ringLines * dw);
    // Source rows are fetched up to the one the ring needs full, or the one
    // the last destination row needs, whichever is later.
    w.lastRow = w.yStart + w.ringLines - 1;
    const int32_t dh = cell.bottom - cell.top;
    if (dh >= 2) {
        CellState state(cell);
        state.advance(dh - 1);
        w.lastRow = maxOf(w.lastRow, state.readyRow());
    }
    return w;
}

bool cellFits(const MeshCell& cell, uint16_t srcWidth, uint16_t srcHeight, uint16_t dstWidth, uint16_t dstHeight)
{
    // Must come before cellWindow, where a negative width would wrap in the unsigned byte count.
    if (cell.right <= cell.left || cell.bottom <= cell.top) return false;
    if (cell.right > dstWidth || cell.bottom > dstHeight) return false;
    const uint16_t corners[8] = {cell.topLeftX,    cell.topLeftY,    cell.topRightX,    cell.topRightY,
                                 cell.bottomLeftX, cell.bottomLeftY, cell.bottomRightX, cell.bottomRightY};
    for (uint16_t c : corners) {
        if (c > kMaxCoordinate) return false;
    }
    if (cell.topRightX <= cell.topLeftX || cell.bottomRightX <= cell.bottomLeftX) return false;
    // Equal rows pass here, unlike equal columns above: a source cell may be flat but not upside
    // down.
    if (cell.bottomLeftY < cell.topLeftY || cell.bottomRightY < cell.topRightY) return false;
    const CellWindow w = cellWindow(cell);
    return w.xStart >= 0 && w.xStart + w.copyWidth <= srcWidth && w.yStart >= 0 && w.lastRow < srcHeight;
}

} // namespace zel
