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
    uint8_t* pixels = destination.pixels();
    for (int row = 0; row < minTop; ++row) std::memcpy(pixels + row * pitch, fill, static_cast<size_t>(pitch));
    for (int row = maxBottom; row < height; ++row) std::memcpy(pixels + row * pitch, fill, static_cast<size_t>(pitch));
    for (int row = minTop; row < maxBottom; ++row) {
        std::memcpy(pixels + row * pitch, fill, static_cast<size_t>(minLeft));
        std::memcpy(pixels + row * pitch + maxRight, fill, static_cast<size_t>(pitch - maxRight));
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

// Where each output pixel of a horizontal pass reads: the offset of its first
// tap from the line's first byte and its four weights.
struct ColumnPlan {
    int32_t* offsets;
    int16_t* weights;  // four per column
    uint16_t startX;
    uint16_t endX;
    bool built;
};

void planColumns(ColumnPlan& plan, uint16_t startX, uint16_t endX, uint32_t n, const InterpolationTable& table)
{
    // The stepping of horizontalPass, recorded instead of applied.
    const uint32_t span = static_cast<uint16_t>(endX - startX);
    const uint32_t step = span / n;
    const uint32_t rest = span % n;
    uint32_t pos = startX % 16u;
    uint32_t acc = 0;
    for (uint32_t k = 0; k < n; ++k) {
        plan.offsets[k] = static_cast<int32_t>(pos / 16u) - 1;
        std::memcpy(plan.weights + 4 * k, table.weights[pos % 16u], 4 * sizeof(int16_t));
        pos += step;
        acc += rest;
        if (acc >= n) {
            ++pos;
            acc -= n;
        }
    }
    plan.startX = startX;
    plan.endX = endX;
    plan.built = true;
}

#if ZEL_SSE2
// Four output pixels of a horizontal pass as 32-bit sums >> 10.
ZEL_VECTOR_FUNCTION inline __m128i horizontalFour(const uint8_t* base, const int32_t* offsets, const int16_t* weights)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ab = _mm_unpacklo_epi32(simd::load32(base + offsets[0]), simd::load32(base + offsets[1]));
    const __m128i cd = _mm_unpacklo_epi32(simd::load32(base + offsets[2]), simd::load32(base + offsets[3]));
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

ZEL_VECTOR_FUNCTION inline void horizontalSixteen(const uint8_t* base, const ColumnPlan& plan, uint32_t k,
                                                  uint8_t* out)
{
    const __m128i a = horizontalFour(base, plan.offsets + k, plan.weights + 4 * k);
    const __m128i b = horizontalFour(base, plan.offsets + k + 4, plan.weights + 4 * k + 16);
    const __m128i c = horizontalFour(base, plan.offsets + k + 8, plan.weights + 4 * k + 32);
    const __m128i d = horizontalFour(base, plan.offsets + k + 12, plan.weights + 4 * k + 48);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    simd::store(out + k, _mm_min_epu8(bytes, _mm_set1_epi8(static_cast<char>(kNoData))));
}
#endif

// horizontalPass through a plan; base is the line byte of the pass's startX.
ZEL_VECTOR_FUNCTION void horizontalPlanned(const uint8_t* base, const ColumnPlan& plan, uint32_t n, uint8_t* out)
{
    uint32_t k = 0;
#if ZEL_SSE2
    if (n >= 16) {
        for (; k + 16 <= n; k += 16) horizontalSixteen(base, plan, k, out);
        if (k < n) horizontalSixteen(base, plan, n - 16, out);  // overlapping tail
        return;
    }
#endif
    for (; k < n; ++k) {
        const uint8_t* p = base + plan.offsets[k];
        const int16_t* w = plan.weights + 4 * k;
        out[k] = pixelValue(512 + p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]);
    }
}

// A vertical pass whose position is the same for the whole row (the cell's
// two edges at one height): four ring lines, one weight row. With a linear
// map the row is stretched on the way out.
ZEL_VECTOR_FUNCTION void verticalLevel(const uint8_t* const lines[4], const int16_t* w, uint32_t n, uint8_t* out,
                                       const kernels::LevelMap* linearMap)
{
    uint32_t k = 0;
#if ZEL_SSE2
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i w01 = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(w[1])) << 16) |
                                                                static_cast<uint16_t>(w[0])));
        const __m128i w23 = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(w[3])) << 16) |
                                                                static_cast<uint16_t>(w[2])));
        const __m128i rounding = _mm_set1_epi32(512);
        const simd::LinearStretch stretch = linearMap != nullptr ? simd::LinearStretch(*linearMap)
                                                                : simd::LinearStretch(0, 0, 0, 0, 0);
        auto four = [&](__m128i ab, __m128i cd) {
            const __m128i sum = _mm_add_epi32(_mm_madd_epi16(ab, w01), _mm_madd_epi16(cd, w23));
            return _mm_srai_epi32(_mm_add_epi32(sum, rounding), 10);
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
            __m128i lo = _mm_packs_epi32(s0, s1);
            __m128i hi = _mm_packs_epi32(s2, s3);
            if (linearMap != nullptr) {
                lo = simd::stretch(_mm_min_epi16(_mm_max_epi16(lo, zero), stretch.white), stretch);
                hi = simd::stretch(_mm_min_epi16(_mm_max_epi16(hi, zero), stretch.white), stretch);
                simd::store(out + at, _mm_packus_epi16(lo, hi));
            } else {
                simd::store(out + at,
                            _mm_min_epu8(_mm_packus_epi16(lo, hi), _mm_set1_epi8(static_cast<char>(kNoData))));
            }
        };
        for (; k + 16 <= n; k += 16) sixteen(k);
        if (k < n) sixteen(n - 16);  // overlapping tail, computed again from the ring
        return;
    }
#endif
    for (; k < n; ++k) {
        const int32_t v = 512 + w[0] * lines[0][k] + w[1] * lines[1][k] + w[2] * lines[2][k] + w[3] * lines[3][k];
        const uint8_t level = pixelValue(v);
        out[k] = linearMap != nullptr ? linearMap->table[level] : level;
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
    // The column plan is extra; without room for it the plain pass runs.
    ColumnPlan plan{nullptr, nullptr, 0, 0, false};
    // Arena blocks carry no alignment: take 3 bytes more and align to 4.
    if (uint8_t* block = arenaAlloc(arena, dw * (sizeof(int32_t) + 4 * sizeof(int16_t)) + 3u)) {
        block += (4u - reinterpret_cast<uintptr_t>(block) % 4u) % 4u;
        plan.offsets = reinterpret_cast<int32_t*>(block);
        plan.weights = reinterpret_cast<int16_t*>(block + dw * sizeof(int32_t));
    }
    const bool linear = map != nullptr && map->linear;
    const kernels::LevelMap* linearMap = linear ? map : nullptr;

    Ring r(window.yStart, window.ringLines);
    int32_t readyRow = maxOf(window.yStart + window.ringLines - 1, 0);
    int32_t dstRow = cell.top;
    const uint16_t originX = static_cast<uint16_t>(window.xStart * 16);
    while (dstRow < cell.bottom) {
        // The pass reads the source row in place: the same bytes that
        // warpCell copies into its line buffer first.
        const uint8_t* sourceLine = srcPixels + r.srcRow * srcPitch + window.xStart;
        uint8_t* ringLine = ring + r.writeLine * state.dw;
        if (plan.offsets != nullptr) {
            if (!plan.built || plan.startX != state.xL || plan.endX != state.xR) {
                planColumns(plan, state.xL, state.xR, dw, table);
            }
            horizontalPlanned(sourceLine + static_cast<uint16_t>(state.xL - originX) / 16u, plan, dw, ringLine);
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
                    verticalLevel(lines, table.weights[p % 16], dw, out, linearMap);
                } else {
                    verticalLevel(lines, table.weights[p % 16], dw, lineBuffer, nullptr);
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
            state.advance(dstRow - cell.top);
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
