#include "imaging/warp.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/simd.h"

#include <cstring>

namespace zel {

namespace {

const GridPoint builtinPoints[4] = {
    {0, 0, 1, 1},
    {488, 0, 245, 1},
    {0, 576, 1, 289},
    {488, 576, 245, 289},
};

constexpr uint8_t kNoData = 250;
constexpr int kMaxCoordinate = 4092;  // x 16 and + 3 columns still fit 16 bits

int minOf(int a, int b) { return a < b ? a : b; }
int maxOf(int a, int b) { return a > b ? a : b; }
int absOf(int a) { return a < 0 ? -a : a; }

// A weighted sum that already holds the rounding term 512, as a pixel:
// never above the no-data level.
inline uint8_t pixelValue(int32_t v)
{
    if (v <= 0) return 0;
    if (v >= 256000) return kNoData;
    return static_cast<uint8_t>(v >> 10);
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

} // namespace

const CalibrationGrid builtinCalibrationGrid = {2, 2, builtinPoints};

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

InterpolationTable workingInterpolation = builtinInterpolation;

void initInterpolation(int16_t gain)
{
    for (int p = 0; p < 16; ++p) {
        int16_t* row = workingInterpolation.weights[p];
        int16_t sum = 0;
        int largest = 0;
        for (int m = 0; m < 4; ++m) {
            row[m] = builtinInterpolation.weights[p][m];
            sum = static_cast<int16_t>(sum + row[m]);
            if (row[m] > row[largest]) largest = m;
        }
        row[largest] = static_cast<int16_t>(row[largest] + static_cast<int16_t>(gain - sum));
    }
}

uint16_t milsToPixels(uint32_t value, uint32_t dpi)
{
    return static_cast<uint16_t>((value * dpi + 500u) / 1000u);
}

bool buildMesh(WarpMesh& mesh, uint16_t srcWidth, uint16_t srcHeight, uint16_t dstWidth, uint16_t dstHeight,
               const CalibrationGrid& grid, GridUnits gridUnits)
{
    const int cellCount = (grid.rows - 1) * (grid.columns - 1);
    if (grid.rows < 2 || grid.columns < 2 || cellCount > kMaxMeshCells) {
        mesh.cellCount = 0;
        return false;
    }
    const uint32_t dpi = static_cast<uint32_t>(gridUnits.dpi);
    const GridPoint& last = grid.points[grid.rows * grid.columns - 1];
    const int extentX = milsToPixels(last.x, dpi);
    const int extentY = milsToPixels(last.y, dpi);
    bool valid = gridUnits.unitCode == 0 && extentX < dstWidth && extentY < dstHeight;
    const auto offsetX = static_cast<int16_t>(((dstWidth - 1) - extentX) / 2);
    const auto offsetY = static_cast<int16_t>(((dstHeight - 1) - extentY) / 2);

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
    w.ringLines = maxOf(absOf(cell.topLeftY - cell.topRightY), absOf(cell.bottomLeftY - cell.bottomRightY)) + 4;
    const int32_t dw = cell.right - cell.left;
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
    if (cell.right <= cell.left || cell.bottom <= cell.top) return false;
    if (cell.right > dstWidth || cell.bottom > dstHeight) return false;
    const uint16_t corners[8] = {cell.topLeftX,    cell.topLeftY,    cell.topRightX,    cell.topRightY,
                                 cell.bottomLeftX, cell.bottomLeftY, cell.bottomRightX, cell.bottomRightY};
    for (uint16_t c : corners) {
        if (c > kMaxCoordinate) return false;
    }
    if (cell.topRightX <= cell.topLeftX || cell.bottomRightX <= cell.bottomLeftX) return false;
    if (cell.bottomLeftY < cell.topLeftY || cell.bottomRightY < cell.topRightY) return false;
    const CellWindow w = cellWindow(cell);
    return w.xStart >= 0 && w.xStart + w.copyWidth <= srcWidth && w.yStart >= 0 && w.lastRow < srcHeight;
}

void horizontalPass(uint16_t originX, uint16_t startX, uint16_t endX, uint16_t left, uint16_t right,
                    const InterpolationTable& table, const uint8_t* sourceLine, uint8_t* out)
{
    const uint32_t n = static_cast<uint32_t>(right - left);
    const uint32_t span = static_cast<uint16_t>(endX - startX);
    const uint32_t step = span / n;
    const uint32_t rest = span % n;
    uint32_t pos = startX % 16u;
    uint32_t acc = 0;
    const uint8_t* base = sourceLine + static_cast<uint16_t>(startX - originX) / 16u;
    for (uint32_t k = 0; k < n; ++k) {
        const int16_t* w = table.weights[pos % 16u];
        const uint8_t* p = base + pos / 16u - 1;
        const int32_t v = 512 + p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3];
        pos += step;
        acc += rest;
        if (acc >= n) {
            ++pos;
            acc -= n;
        }
        out[k] = pixelValue(v);
    }
}

void verticalPass(uint16_t ringTopY, uint16_t startY, uint16_t endY, uint16_t left, uint16_t right,
                  const InterpolationTable& table, uint16_t oldestLine, uint16_t lineLength, uint16_t ringLines,
                  const uint8_t* ring, uint8_t* out)
{
    const uint32_t n = static_cast<uint32_t>(right - left);
    const bool down = endY >= startY;
    const uint32_t span = down ? endY - startY : startY - endY;
    const uint32_t step = span / n;
    const uint32_t rest = span % n;
    uint32_t off = 0;
    uint32_t acc = 0;
    const int32_t rel = startY - ringTopY;
    for (uint32_t k = 0; k < n; ++k) {
        const int32_t p = down ? rel + static_cast<int32_t>(off) : rel - static_cast<int32_t>(off);
        const int16_t* w = table.weights[p % 16];
        int32_t line = p / 16 - 1 + oldestLine;
        if (line >= ringLines) line -= ringLines;
        int32_t v = 512;
        for (int m = 0; m < 4; ++m) {
            int32_t l = line + m;
            if (l >= ringLines) l -= ringLines;
            v += w[m] * ring[l * lineLength + static_cast<int32_t>(k)];
        }
        off += step;
        acc += rest;
        if (acc >= n) {
            ++off;
            acc -= n;
        }
        out[k] = pixelValue(v);
    }
}

bool warpCell(const MeshCell& cell, uint16_t dstPitch, uint16_t srcPitch, const InterpolationTable& table,
              const uint8_t* srcPixels, uint8_t* dstPixels, Arena& arena)
{
    const CellWindow window = cellWindow(cell);
    CellState state(cell);
    uint8_t* lineBuffer = arenaAlloc(arena, static_cast<uint32_t>(maxOf(window.copyWidth, state.dw)));
    uint8_t* ring = arenaAlloc(arena, static_cast<uint32_t>(window.ringLines * state.dw));
    if (lineBuffer == nullptr || ring == nullptr) return false;

    Ring r(window.yStart, window.ringLines);
    int32_t readyRow = maxOf(window.yStart + window.ringLines - 1, 0);
    int32_t dstRow = cell.top;
    while (dstRow < cell.bottom) {
        std::memcpy(lineBuffer, srcPixels + r.srcRow * srcPitch + window.xStart, static_cast<size_t>(window.copyWidth));
        horizontalPass(static_cast<uint16_t>(window.xStart * 16), state.xL, state.xR, cell.left, cell.right, table,
                       lineBuffer, ring + r.writeLine * state.dw);
        // One source row may complete several destination rows, or none. The
        // row count bounds the loop too: a cell with a flat edge would
        // otherwise complete a row below its bottom.
        while (dstRow < cell.bottom && r.srcRow >= readyRow) {
            verticalPass(static_cast<uint16_t>(r.ringTop * 16), state.yL, state.yR, cell.left, cell.right, table,
                         static_cast<uint16_t>(r.oldestLine), static_cast<uint16_t>(state.dw),
                         static_cast<uint16_t>(r.ringLines), ring, lineBuffer);
            std::memcpy(dstPixels + dstRow * dstPitch + cell.left, lineBuffer, static_cast<size_t>(state.dw));
            ++dstRow;
            state.advance(dstRow - cell.top);
            readyRow = state.readyRow();
        }
        r.next();
    }
    return true;
}

namespace {

// Sets n bytes; short side borders are written with overlapping 16-byte
// stores rather than a call each.
ZEL_VECTOR_FUNCTION void fillSpan(uint8_t* p, int n, uint8_t value)
{
#if ZEL_SSE2
    if (n >= 16) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        int k = 0;
        for (; k + 16 <= n; k += 16) simd::store(p + k, v);
        if (k < n) simd::store(p + n - 16, v);
        return;
    }
#endif
    if (n > 0) std::memset(p, value, static_cast<size_t>(n));
}

// The white border: every row above and below the cells' bounding box, and
// the columns left and right of it in the rows between.
bool fillBorder(Image& destination, Arena& arena, const Arena& saved, int minLeft, int minTop, int maxRight,
                int maxBottom, uint8_t value)
{
    const int pitch = destination.pitch();
    const int height = destination.height();
    uint8_t* fill = arenaAlloc(arena, static_cast<uint32_t>(pitch));
    if (fill == nullptr) {
        arena = saved;
        return false;
    }
    std::memset(fill, value, static_cast<size_t>(pitch));
    // Clamped for a mesh without cells, which leaves the bounds at their
    // start values; any fitting cell lies inside the image.
    minTop = minOf(minTop, height);
    maxBottom = minOf(maxBottom, height);
    minLeft = minOf(minLeft, pitch);
    maxRight = minOf(maxRight, pitch);
    // Every border byte takes the prepared row's value; setting them in place
    // writes the same bytes as copying the row.
    uint8_t* pixels = destination.pixels();
    if (minTop > 0) std::memset(pixels, value, static_cast<size_t>(minTop * pitch));
    if (maxBottom < height) std::memset(pixels + maxBottom * pitch, value, static_cast<size_t>((height - maxBottom) * pitch));
    for (int row = minTop; row < maxBottom; ++row) {
        fillSpan(pixels + row * pitch, minLeft, value);
        fillSpan(pixels + row * pitch + maxRight, pitch - maxRight, value);
    }
    arena = saved;
    return true;
}

template <typename CellWarp>
bool warpCells(const Image& source, Image& destination, Arena& arena, const WarpMesh& mesh, CellWarp warp,
               uint8_t fillValue)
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
    return fillBorder(destination, arena, saved, minLeft, minTop, maxRight, maxBottom, fillValue);
}

} // namespace

bool warpImage(const Image& source, Image& destination, Arena& arena, const WarpMesh& mesh,
               const InterpolationTable& table)
{
    auto warp = [&](const MeshCell& cell) {
        return warpCell(cell, destination.pitch(), source.pitch(), table, source.pixels(), destination.pixels(), arena);
    };
    return warpCells(source, destination, arena, mesh, warp, kNoData);
}

// ---------------------------------------------------------------------------
// Vector form.

namespace {

// A weight w as 64 h + l with h = floor(w / 64) and l in 0..63, both signed
// bytes. Byte multiply-adds then form A = sum h p and B = sum l p in 16 bits,
// and with v = 64 A + B + 512, floor(v / 1024) = (A + ((B + 512) >> 6)) >> 4
// exactly: the low six bits of B + 512 cannot carry v across a multiple of
// 1024. No sum overflows as long as the split stays in bounds (splitsIntoBytes).
void splitWeight(int16_t w, int8_t& high, int8_t& low)
{
    const int h = w >= 0 ? w / 64 : -((-w + 63) / 64);
    high = static_cast<int8_t>(h);
    low = static_cast<int8_t>(w - 64 * h);
}

// True when a weight row splits into bytes without overflow for levels up
// to 255, pairs of taps and all four taps alike: always for the built-in table.
bool splitsIntoBytes(const int16_t* w)
{
    int32_t high = 0;
    int32_t low = 0;
    for (int m = 0; m < 4; ++m) {
        const int32_t h = w[m] >= 0 ? w[m] / 64 : -((-w[m] + 63) / 64);
        if (h < -128 || h > 127) return false;
        high += (h < 0 ? -h : h) * 255;
        low += (w[m] - 64 * h) * 255;
    }
    return high <= 32767 - 1024 && low <= 65535 - 512;
}

// Where each output pixel of a horizontal pass reads: the offset of its first
// tap from the copied line's first byte and its four weights. For the AVX2
// pass the pixels also form groups of eight (the last group overlapping its
// neighbour) whose taps lie within one 16-byte load; two groups go into the
// two 128-bit lanes of one step, with the byte shuffles that lay out taps 0
// and 1, then taps 2 and 3, of the eight pixels for byte multiply-adds.
struct GroupPair {
    int32_t load[2];   // line offset of each group's 16-byte load
    int32_t start[2];  // first column of each group
    // Per lane: taps 0 and 1 of the eight pixels, then taps 2 and 3.
    uint8_t shuffles[2][32];
    // The weights split as 64 h + l (see splitWeight): h of taps 0 and 1,
    // h of taps 2 and 3, l of taps 0 and 1, l of taps 2 and 3, as bytes
    // beside the taps they multiply.
    int8_t weights[4][32];
};

struct ColumnPlan {
    int32_t* offsets;
    int16_t* weights;  // four per column
    GroupPair* pairs;
    uint32_t pairCount;
    bool grouped;  // every group fits one load
    uint16_t startX;
    uint16_t endX;
    bool built;
};

int32_t pairWeights(int16_t a, int16_t b)
{
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16) | static_cast<uint16_t>(a));
}

uint32_t groupCount(uint32_t n)
{
    return (n + 7u) / 8u;
}

uint32_t planBytes(uint32_t n)
{
    const uint32_t pairs = (groupCount(n) + 1u) / 2u;
    return n * (sizeof(int32_t) + 4 * sizeof(int16_t)) + pairs * static_cast<uint32_t>(sizeof(GroupPair));
}

void placePlan(ColumnPlan& plan, uint8_t* block, uint32_t n)
{
    plan.pairCount = (groupCount(n) + 1u) / 2u;
    plan.pairs = reinterpret_cast<GroupPair*>(block);
    plan.offsets = reinterpret_cast<int32_t*>(plan.pairs + plan.pairCount);
    plan.weights = reinterpret_cast<int16_t*>(plan.offsets + n);
}

// The column plan kept from one warp to the next, so that the next frame
// of the same cell, with the same edges and table, reuses it instead of
// building it again. Library-wide and unlocked like warpArena: two warps
// never run at once.
constexpr uint32_t kKeptPlanBytes = 16384;

struct KeptPlan {
    uint32_t storage[kKeptPlanBytes / 4];
    ColumnPlan plan;
    uint32_t n;
    uint16_t originX;
    int32_t lineLength;
    InterpolationTable table;
};

KeptPlan keptPlan;

// The kept plan set up for n columns of a line of lineLength bytes from
// originX and table; marked unbuilt unless it was built for exactly these.
// Null when n columns do not fit it.
ColumnPlan* keptColumnPlan(uint16_t originX, uint32_t n, int32_t lineLength, const InterpolationTable& table)
{
    if (planBytes(n) > kKeptPlanBytes) return nullptr;
    KeptPlan& k = keptPlan;
    if (k.plan.offsets == nullptr || k.n != n || k.originX != originX || k.lineLength != lineLength ||
        std::memcmp(&k.table, &table, sizeof table) != 0) {
        placePlan(k.plan, reinterpret_cast<uint8_t*>(k.storage), n);
        k.plan.built = false;
        k.n = n;
        k.originX = originX;
        k.lineLength = lineLength;
        k.table = table;
    }
    return &k.plan;
}

void planColumns(ColumnPlan& plan, uint16_t originX, uint16_t startX, uint16_t endX, uint32_t n,
                 int32_t lineLength, const InterpolationTable& table)
{
    // The stepping of horizontalPass, recorded instead of applied.
    const uint32_t span = static_cast<uint16_t>(endX - startX);
    const uint32_t step = span / n;
    const uint32_t rest = span % n;
    const int32_t baseIndex = static_cast<uint16_t>(startX - originX) / 16;
    uint32_t pos = startX % 16u;
    uint32_t acc = 0;
    for (uint32_t k = 0; k < n; ++k) {
        plan.offsets[k] = baseIndex + static_cast<int32_t>(pos / 16u) - 1;
        std::memcpy(plan.weights + 4 * k, table.weights[pos % 16u], 4 * sizeof(int16_t));
        pos += step;
        acc += rest;
        if (acc >= n) {
            ++pos;
            acc -= n;
        }
    }
    plan.grouped = n >= 16 && lineLength >= 16;
    for (uint32_t k = 0; k < n && plan.grouped; ++k) plan.grouped = splitsIntoBytes(plan.weights + 4 * k);
    const uint32_t groups = groupCount(n);
    for (uint32_t pair = 0; pair < plan.pairCount && plan.grouped; ++pair) {
        GroupPair& gp = plan.pairs[pair];
        for (uint32_t lane = 0; lane < 2; ++lane) {
            // An odd last group shares its step with the group before it.
            uint32_t g = 2 * pair + lane;
            if (g >= groups) g = groups - 2;
            const int32_t first = static_cast<int32_t>(g * 8u < n - 8u ? g * 8u : n - 8u);
            const int32_t lo = plan.offsets[first];
            const int32_t hi = plan.offsets[first + 7] + 3;
            // The load never reaches past the copied line: near its end it starts earlier.
            const int32_t load = lo < lineLength - 16 ? lo : lineLength - 16;
            plan.grouped = plan.grouped && hi - load <= 15 && load >= 0;
            gp.load[lane] = load;
            gp.start[lane] = first;
            for (int half = 0; half < 2; ++half) {
                // Taps 2 half and 2 half + 1 of the eight pixels.
                for (int b = 0; b < 16; ++b) {
                    const int pixel = first + b / 2;
                    const int tap = 2 * half + b % 2;
                    gp.shuffles[half][16 * lane + b] = static_cast<uint8_t>(plan.offsets[pixel] + tap - load);
                    int8_t high;
                    int8_t low;
                    splitWeight(plan.weights[4 * pixel + tap], high, low);
                    gp.weights[half][16 * lane + b] = high;
                    gp.weights[2 + half][16 * lane + b] = low;
                }
            }
        }
    }
    plan.startX = startX;
    plan.endX = endX;
    plan.built = true;
}

#if ZEL_SSE2
// Four output pixels of a horizontal pass as 32-bit sums >> 10.
ZEL_VECTOR_FUNCTION inline __m128i horizontalFour(const uint8_t* line, const int32_t* offsets, const int16_t* weights)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ab = _mm_unpacklo_epi32(simd::load32(line + offsets[0]), simd::load32(line + offsets[1]));
    const __m128i cd = _mm_unpacklo_epi32(simd::load32(line + offsets[2]), simd::load32(line + offsets[3]));
    const __m128i taps = _mm_unpacklo_epi64(ab, cd);
    const __m128i first = _mm_madd_epi16(_mm_unpacklo_epi8(taps, zero),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights)));
    const __m128i second = _mm_madd_epi16(_mm_unpackhi_epi8(taps, zero),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8)));
    const __m128 f = _mm_castsi128_ps(first);
    const __m128 s = _mm_castsi128_ps(second);
    const __m128i sums = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(f, s, 0x88)),
                                       _mm_castps_si128(_mm_shuffle_ps(f, s, 0xDD)));
    return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(512)), 10);
}

ZEL_VECTOR_FUNCTION inline void horizontalSixteen(const uint8_t* line, const ColumnPlan& plan, uint32_t k,
                                                  uint8_t* out)
{
    const __m128i a = horizontalFour(line, plan.offsets + k, plan.weights + 4 * k);
    const __m128i b = horizontalFour(line, plan.offsets + k + 4, plan.weights + 4 * k + 16);
    const __m128i c = horizontalFour(line, plan.offsets + k + 8, plan.weights + 4 * k + 32);
    const __m128i d = horizontalFour(line, plan.offsets + k + 12, plan.weights + 4 * k + 48);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    simd::store(out + k, _mm_min_epu8(bytes, _mm_set1_epi8(static_cast<char>(kNoData))));
}
#endif

#if ZEL_X86_DISPATCH
// Two groups of eight pixels per step, one in each 128-bit lane: one load,
// four shuffles and four multiply-adds per lane.
ZEL_TARGET_AVX2 void horizontalGroupsAvx2(const uint8_t* line, const ColumnPlan& plan, uint8_t* out)
{
    // Each output pixel: v = 512 + sum of p[m] w[m], with w = 64 h + l; the
    // two halves of the sum are formed in 16 bits as A = sum h p and
    // B = sum l p, and the pixel is floor(v / 1024) = (A + ((B + 512) >> 6)) >> 4
    // (splitWeight), clamped to 0..250 by the saturating pack and a minimum.
    const __m256i rounding = _mm256_set1_epi16(512);
    const __m128i noData = _mm_set1_epi8(static_cast<char>(kNoData));
    // Locals, not the plan's fields: the byte stores below may alias them.
    const GroupPair* pairs = plan.pairs;
    const uint32_t pairCount = plan.pairCount;
    for (uint32_t p = 0; p < pairCount; ++p) {
        const GroupPair& gp = pairs[p];
        const __m256i window = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + gp.load[0]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + gp.load[1])), 1);
        const __m256i taps01 =
            _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.shuffles[0])));
        const __m256i taps23 =
            _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.shuffles[1])));
        const __m256i a = _mm256_add_epi16(
            _mm256_maddubs_epi16(taps01, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[0]))),
            _mm256_maddubs_epi16(taps23, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[1]))));
        const __m256i b = _mm256_add_epi16(
            _mm256_maddubs_epi16(taps01, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[2]))),
            _mm256_maddubs_epi16(taps23, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp.weights[3]))));
        const __m256i words =
            _mm256_srai_epi16(_mm256_add_epi16(a, _mm256_srli_epi16(_mm256_add_epi16(b, rounding), 6)), 4);
        __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
        bytes = _mm_min_epu8(bytes, noData);
        if (gp.start[1] == gp.start[0] + 8) {
            // Adjacent groups, all but an overlapping last one: one store.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + gp.start[0]), bytes);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + gp.start[0]), bytes);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + gp.start[1]), _mm_unpackhi_epi64(bytes, bytes));
        }
    }
}
#endif

// horizontalPass through a plan, reading the copied line.
ZEL_VECTOR_FUNCTION void horizontalPlanned(const uint8_t* line, const ColumnPlan& plan, uint32_t n, uint8_t* out,
                                           kernels::VectorLevel level)
{
    uint32_t k = 0;
#if ZEL_X86_DISPATCH
    if (plan.grouped && level >= kernels::kAvx2) {
        horizontalGroupsAvx2(line, plan, out);
        return;
    }
#endif
#if ZEL_SSE2
    if (n >= 16 && level >= kernels::kSse2) {
        for (; k + 16 <= n; k += 16) horizontalSixteen(line, plan, k, out);
        if (k < n) horizontalSixteen(line, plan, n - 16, out);  // overlapping tail
        return;
    }
#endif
    for (; k < n; ++k) {
        const uint8_t* p = line + plan.offsets[k];
        const int16_t* w = plan.weights + 4 * k;
        out[k] = pixelValue(512 + p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]);
    }
}

// What the vertical passes of one cell share, prepared once per cell rather
// than per row: for each phase the weights split into bytes (splitWeight)
// and paired as the byte multiply-adds take them, and the constants of the
// linear stretch (simd::stretchLevels).
struct VerticalSetup {
    VerticalSetup(const InterpolationTable& table, const kernels::LevelMap* linearMap)
    {
        auto bytePair = [](int8_t a, int8_t b) {
            return static_cast<int16_t>((static_cast<uint16_t>(static_cast<uint8_t>(b)) << 8) |
                                        static_cast<uint8_t>(a));
        };
        for (int p = 0; p < 16; ++p) {
            const int16_t* w = table.weights[p];
            splits[p] = splitsIntoBytes(w);
            int8_t high[4];
            int8_t low[4];
            for (int m = 0; m < 4; ++m) splitWeight(w[m], high[m], low[m]);
            pairs[p][0] = bytePair(high[0], high[1]);
            pairs[p][1] = bytePair(high[2], high[3]);
            pairs[p][2] = bytePair(low[0], low[1]);
            pairs[p][3] = bytePair(low[2], low[3]);
        }
        const kernels::LevelMap none(nullptr, 0, 0);
        const kernels::LevelMap& m = linearMap != nullptr ? *linearMap : none;
        black = static_cast<int16_t>(m.black);
        whiteLess1 = static_cast<int16_t>(m.white - 1);
        span = static_cast<int16_t>(m.span);
        spanLess1 = static_cast<int16_t>(m.span - 1);
        half = static_cast<int16_t>(m.half);
        reciprocal = static_cast<int16_t>(m.reciprocal);
        crossed = m.span == 0;
        // The vector stretch takes the level before its clamp to 250; these
        // bounds make it act as if clamped: d = L - B stops at the level 250;
        // crossed points give 250 for every level when the white point is 0
        // and for none when it lies above 250.
        const int32_t top = 250 - static_cast<int32_t>(m.black);
        cap = static_cast<int16_t>(maxOf(0, minOf(m.span, top)));
        if (m.white == 0) whiteLess1 = -32768;
        if (m.white > 250) whiteLess1 = 32767;
    }

    int16_t pairs[16][4];  // high of taps 0 and 1, high of 2 and 3, low of 0 and 1, low of 2 and 3
    bool splits[16];
    int16_t black, whiteLess1, span, spanLess1, half, reciprocal;
    int16_t cap;  // the largest d = L - B for a level L of at most 250
    bool crossed;  // white point at or below the black point
};

#if ZEL_X86_DISPATCH
// Constants of verticalLevelAvx2: the weights in pairs and the stretch of
// simd::stretchLevels, sixteen lanes at a time.
struct VerticalAvx2 {
    __m256i h01, h23, l01, l23, black, whiteLess1, span, spanLess1, half, reciprocal, cap;
    bool stretch;
    bool crossed;
};

// Sixteen levels through the linear stretch, up to its last step. x is the
// interpolated level before the pixel clamp (it may lie below 0 or above
// 250); the stretch of L = min(max(x, 0), 250) is wanted. With
// d = min(max(x - B, 0), cap), which is L - B clamped to 0..span, and
// N = 255 d + half (< 65536), q = floor(N / span), taken as
// (N * reciprocal) >> 16, which is exact or one too small, and corrected once
// by the remainder. The result is 0..254 between the points and 255 for
// d = span, the one value that must read 250; stretchBytesAvx2 makes it so
// after the pack. Crossed points give 0 up to the white point and 250 from
// it on, final already.
ZEL_TARGET_AVX2 inline __m256i stretchWordsAvx2(__m256i x, const VerticalAvx2& c)
{
    if (c.crossed) return _mm256_and_si256(_mm256_cmpgt_epi16(x, c.whiteLess1), _mm256_set1_epi16(kNoData));
    const __m256i d = _mm256_min_epi16(_mm256_max_epi16(_mm256_sub_epi16(x, c.black), _mm256_setzero_si256()), c.cap);
    const __m256i num = _mm256_add_epi16(_mm256_sub_epi16(_mm256_slli_epi16(d, 8), d), c.half);
    const __m256i q = _mm256_mulhi_epu16(num, c.reciprocal);
    const __m256i r = _mm256_sub_epi16(num, _mm256_mullo_epi16(q, c.span));
    return _mm256_sub_epi16(q, _mm256_cmpgt_epi16(r, c.spanLess1));
}

// The last step of the stretch on packed bytes: 255 reads 250.
ZEL_TARGET_AVX2 inline __m256i stretchBytesAvx2(__m256i y)
{
    const __m256i top = _mm256_cmpeq_epi8(y, _mm256_set1_epi8(static_cast<char>(-1)));
    return _mm256_sub_epi8(y, _mm256_and_si256(top, _mm256_set1_epi8(5)));
}

// Thirty-two columns in 16-bit lanes, with the weights split into bytes
// (splitWeight): per column v = 512 + sum of w[m] p[m] over four ring lines,
// formed as A = sum h p and B = sum l p, pixel floor(v / 1024) =
// (A + ((B + 512) >> 6)) >> 4, the only rounding. Without a stretch the
// clamp to 0..250 is the saturating pack (below 0 gives 0) and a byte
// minimum (from 250 on gives 250).
ZEL_TARGET_AVX2 inline void verticalBlockAvx2(const uint8_t* const lines[4], uint32_t at, uint8_t* out,
                                              const VerticalAvx2& c)
{
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[0] + at));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[1] + at));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[2] + at));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[3] + at));
    const __m256i rounding = _mm256_set1_epi16(512);
    const __m256i abLo = _mm256_unpacklo_epi8(r0, r1);
    const __m256i abHi = _mm256_unpackhi_epi8(r0, r1);
    const __m256i cdLo = _mm256_unpacklo_epi8(r2, r3);
    const __m256i cdHi = _mm256_unpackhi_epi8(r2, r3);
    const __m256i aLo = _mm256_add_epi16(_mm256_maddubs_epi16(abLo, c.h01), _mm256_maddubs_epi16(cdLo, c.h23));
    const __m256i aHi = _mm256_add_epi16(_mm256_maddubs_epi16(abHi, c.h01), _mm256_maddubs_epi16(cdHi, c.h23));
    const __m256i bLo = _mm256_add_epi16(_mm256_maddubs_epi16(abLo, c.l01), _mm256_maddubs_epi16(cdLo, c.l23));
    const __m256i bHi = _mm256_add_epi16(_mm256_maddubs_epi16(abHi, c.l01), _mm256_maddubs_epi16(cdHi, c.l23));
    const __m256i xLo = _mm256_srai_epi16(_mm256_add_epi16(aLo, _mm256_srli_epi16(_mm256_add_epi16(bLo, rounding), 6)), 4);
    const __m256i xHi = _mm256_srai_epi16(_mm256_add_epi16(aHi, _mm256_srli_epi16(_mm256_add_epi16(bHi, rounding), 6)), 4);
    __m256i bytes;
    if (!c.stretch) {
        bytes = _mm256_min_epu8(_mm256_packus_epi16(xLo, xHi), _mm256_set1_epi8(static_cast<char>(kNoData)));
    } else {
        bytes = _mm256_packus_epi16(stretchWordsAvx2(xLo, c), stretchWordsAvx2(xHi, c));
        if (!c.crossed) bytes = stretchBytesAvx2(bytes);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), bytes);
}

// verticalLevel for 32 columns per step; every operation stays within its
// 128-bit lane, so each lane computes what the SSE2 form does for 16 columns.
ZEL_TARGET_AVX2 void verticalLevelAvx2(const uint8_t* const lines[4], const VerticalSetup& setup, int phase,
                                       uint32_t n, uint8_t* out, bool stretch)
{
    VerticalAvx2 c;
    const int16_t* pair = setup.pairs[phase];
    c.h01 = _mm256_set1_epi16(pair[0]);
    c.h23 = _mm256_set1_epi16(pair[1]);
    c.l01 = _mm256_set1_epi16(pair[2]);
    c.l23 = _mm256_set1_epi16(pair[3]);
    c.black = _mm256_set1_epi16(setup.black);
    c.whiteLess1 = _mm256_set1_epi16(setup.whiteLess1);
    c.span = _mm256_set1_epi16(setup.span);
    c.spanLess1 = _mm256_set1_epi16(setup.spanLess1);
    c.half = _mm256_set1_epi16(setup.half);
    c.reciprocal = _mm256_set1_epi16(setup.reciprocal);
    c.cap = _mm256_set1_epi16(setup.cap);
    c.stretch = stretch;
    c.crossed = setup.crossed;
    uint32_t k = 0;
    for (; k + 32 <= n; k += 32) verticalBlockAvx2(lines, k, out, c);
    if (k < n) verticalBlockAvx2(lines, n - 32, out, c);  // overlapping tail, computed again from the ring
}
#endif

// A vertical pass whose position is the same for the whole row (the cell's
// two edges at one height): four ring lines, one weight row (phase p of the
// table that setup was prepared from). With a linear map the row is
// stretched on the way out.
ZEL_VECTOR_FUNCTION void verticalLevel(const uint8_t* const lines[4], const InterpolationTable& table, int phase,
                                       const VerticalSetup& setup, uint32_t n, uint8_t* out,
                                       const kernels::LevelMap* linearMap, kernels::VectorLevel level)
{
    const int16_t* w = table.weights[phase];
    uint32_t k = 0;
#if ZEL_X86_DISPATCH
    if (n >= 32 && level >= kernels::kAvx2 && setup.splits[phase]) {
        verticalLevelAvx2(lines, setup, phase, n, out, linearMap != nullptr);
        return;
    }
#else
    (void)setup;
#endif
#if ZEL_SSE2
    if (n >= 16 && level >= kernels::kSse2) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i w01 = _mm_set1_epi32(pairWeights(w[0], w[1]));
        const __m128i w23 = _mm_set1_epi32(pairWeights(w[2], w[3]));
        const __m128i rounding = _mm_set1_epi32(512);
        const __m128i noData = _mm_set1_epi16(kNoData);
        const kernels::LevelMap none(nullptr, 0, 0);
        const simd::LinearStretch stretch(linearMap != nullptr ? *linearMap : none);
        auto four = [&](__m128i ab, __m128i cd) {
            const __m128i sum = _mm_add_epi32(_mm_madd_epi16(ab, w01), _mm_madd_epi16(cd, w23));
            return _mm_srai_epi32(_mm_add_epi32(sum, rounding), 10);
        };
        auto levels = [&](__m128i x) {
            x = _mm_min_epi16(_mm_max_epi16(x, zero), noData);
            return linearMap != nullptr ? simd::stretchLevels(x, stretch) : x;
        };
        auto sixteen = [&](uint32_t at) {
            const __m128i r0 = simd::load(lines[0] + at);
            const __m128i r1 = simd::load(lines[1] + at);
            const __m128i r2 = simd::load(lines[2] + at);
            const __m128i r3 = simd::load(lines[3] + at);
            const __m128i abLo = _mm_unpacklo_epi8(r0, r1);
            const __m128i abHi = _mm_unpackhi_epi8(r0, r1);
            const __m128i cdLo = _mm_unpacklo_epi8(r2, r3);
            const __m128i cdHi = _mm_unpackhi_epi8(r2, r3);
            const __m128i s0 = four(_mm_unpacklo_epi8(abLo, zero), _mm_unpacklo_epi8(cdLo, zero));
            const __m128i s1 = four(_mm_unpackhi_epi8(abLo, zero), _mm_unpackhi_epi8(cdLo, zero));
            const __m128i s2 = four(_mm_unpacklo_epi8(abHi, zero), _mm_unpacklo_epi8(cdHi, zero));
            const __m128i s3 = four(_mm_unpackhi_epi8(abHi, zero), _mm_unpackhi_epi8(cdHi, zero));
            simd::store(out + at, _mm_packus_epi16(levels(_mm_packs_epi32(s0, s1)), levels(_mm_packs_epi32(s2, s3))));
        };
        for (; k + 16 <= n; k += 16) sixteen(k);
        if (k < n) sixteen(n - 16);  // overlapping tail, computed again from the ring
        return;
    }
#endif
    for (; k < n; ++k) {
        const int32_t v = 512 + w[0] * lines[0][k] + w[1] * lines[1][k] + w[2] * lines[2][k] + w[3] * lines[3][k];
        const uint8_t value = pixelValue(v);
        out[k] = linearMap != nullptr ? linearMap->table[value] : value;
    }
}

bool warpCellFast(const MeshCell& cell, uint16_t dstPitch, uint16_t srcPitch, const InterpolationTable& table,
                  const uint8_t* srcPixels, uint8_t* dstPixels, Arena& arena, const kernels::LevelMap* map)
{
    const CellWindow window = cellWindow(cell);
    CellState state(cell);
    const uint32_t dw = static_cast<uint32_t>(state.dw);
    // The same two blocks as warpCell, so that it fails exactly when warpCell does.
    uint8_t* lineBuffer = arenaAlloc(arena, static_cast<uint32_t>(maxOf(window.copyWidth, state.dw)));
    uint8_t* ring = arenaAlloc(arena, static_cast<uint32_t>(window.ringLines) * dw);
    if (lineBuffer == nullptr || ring == nullptr) return false;
    const uint16_t originX = static_cast<uint16_t>(window.xStart * 16);
    // The column plan is extra: the kept one when it is large enough, else
    // one in the arena; without room for either the plain pass runs. Arena
    // blocks carry no alignment: take 3 bytes more and align to 4.
    ColumnPlan arenaPlan{};
    ColumnPlan* kept = keptColumnPlan(originX, dw, window.copyWidth, table);
    if (kept == nullptr) {
        if (uint8_t* block = arenaAlloc(arena, planBytes(dw) + 3u)) {
            placePlan(arenaPlan, block + (4u - reinterpret_cast<uintptr_t>(block) % 4u) % 4u, dw);
        }
    }
    ColumnPlan& plan = kept != nullptr ? *kept : arenaPlan;
    const kernels::VectorLevel level = kernels::vectorLevel();
    const bool linear = map != nullptr && map->linear;
    const kernels::LevelMap* linearMap = linear ? map : nullptr;
    const VerticalSetup setup(table, linearMap);

    Ring r(window.yStart, window.ringLines);
    int32_t readyRow = maxOf(window.yStart + window.ringLines - 1, 0);
    int32_t dstRow = cell.top;
    while (dstRow < cell.bottom) {
        // The pass reads the source row in place: the same bytes that
        // warpCell copies into its line buffer first.
        const uint8_t* sourceLine = srcPixels + r.srcRow * srcPitch + window.xStart;
        uint8_t* ringLine = ring + r.writeLine * state.dw;
        if (plan.offsets != nullptr) {
            if (!plan.built || plan.startX != state.xL || plan.endX != state.xR) {
                planColumns(plan, originX, state.xL, state.xR, dw, window.copyWidth, table);
            }
            horizontalPlanned(sourceLine, plan, dw, ringLine, level);
        } else {
            horizontalPass(originX, state.xL, state.xR, cell.left, cell.right, table, sourceLine, ringLine);
        }
        while (dstRow < cell.bottom && r.srcRow >= readyRow) {
            uint8_t* out = dstPixels + dstRow * dstPitch + cell.left;
            if (state.yL == state.yR) {
                const int32_t p = state.yL - r.ringTop * 16;
                int32_t line = p / 16 - 1 + r.oldestLine;
                if (line >= r.ringLines) line -= r.ringLines;
                const uint8_t* lines[4];
                for (int m = 0; m < 4; ++m) {
                    int32_t l = line + m;
                    if (l >= r.ringLines) l -= r.ringLines;
                    lines[m] = ring + l * state.dw;
                }
                if (map == nullptr || linear) {
                    verticalLevel(lines, table, p % 16, setup, dw, out, linearMap, level);
                } else {
                    verticalLevel(lines, table, p % 16, setup, dw, lineBuffer, nullptr, level);
                    kernels::mapBytes(*map, lineBuffer, out, dw);
                }
            } else {
                verticalPass(static_cast<uint16_t>(r.ringTop * 16), state.yL, state.yR, cell.left, cell.right, table,
                             static_cast<uint16_t>(r.oldestLine), static_cast<uint16_t>(state.dw),
                             static_cast<uint16_t>(r.ringLines), ring, lineBuffer);
                if (map != nullptr) {
                    kernels::mapBytes(*map, lineBuffer, out, dw);
                } else {
                    std::memcpy(out, lineBuffer, dw);
                }
            }
            ++dstRow;
            state.advanceShared(dstRow - cell.top);
            readyRow = state.readyRow();
        }
        r.next();
    }
    return true;
}

} // namespace

bool warpImageFast(const Image& source, Image& destination, Arena& arena, const WarpMesh& mesh,
                   const InterpolationTable& table, const kernels::LevelMap* outputMap)
{
    auto warp = [&](const MeshCell& cell) {
        return warpCellFast(cell, destination.pitch(), source.pitch(), table, source.pixels(), destination.pixels(),
                            arena, outputMap);
    };
    const uint8_t fillValue = outputMap != nullptr ? outputMap->table[kNoData] : kNoData;
    return warpCells(source, destination, arena, mesh, warp, fillValue);
}

} // namespace zel
