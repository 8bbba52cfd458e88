// The fast warp: the cell loop of the reference warp with the passes replaced by
// the vector kernels of the chosen level (imaging/simd/), the horizontal
// pass through a column plan, and the vertical pass of a row whose position
// does not change across it in one piece, stretched on the way out when the
// output map is the linear stretch.
#include "imaging/warp.h"

#include "imaging/kernels.h"
#include "imaging/raster.h"
#include "imaging/simd/simd.h"
#include "imaging/warp_passes.h"
#include "imaging/warp_plan.h"
#include "imaging/work_area.h"

#include <cstring>

namespace zel {

namespace {

// horizontalPass through a plan, reading the copied line.
void horizontalPlanned(const uint8_t* line, const ColumnPlan& plan, uint32_t n, uint8_t* out,
                       kernels::VectorLevel level)
{
    if (plan.grouped && level >= kernels::kAvx2) {
        avx2::horizontalGroups(line, plan, out);
        return;
    }
    if (n >= 16 && level >= kernels::kSse2) {
        sse2::horizontalPlanned(line, plan, n, out);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* p = line + plan.offsets[k];
        const int16_t* w = plan.weights + 4 * k;
        out[k] = pixelValue(512 + p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]);
    }
}

// A vertical pass whose position is the same for the whole row (the cell's
// two edges at one height): four ring lines, one weight row (phase p of the
// table that setup was prepared from). With a linear map the row is
// stretched on the way out.
void verticalLevel(const uint8_t* const lines[4], const InterpolationTable& table, int phase,
                   const VerticalSetup& setup, uint32_t n, uint8_t* out, const kernels::LevelMap* linearMap,
                   kernels::VectorLevel level)
{
    if (n >= 32 && level >= kernels::kAvx2 && setup.splits[phase]) {
        avx2::verticalLevel(lines, setup.pairs[phase], n, out, linearMap);
        return;
    }
    const int16_t* w = table.weights[phase];
    if (n >= 16 && level >= kernels::kSse2) {
        sse2::verticalLevel(lines, w, n, out, linearMap);
        return;
    }
    for (uint32_t k = 0; k < n; ++k) {
        const int32_t v = 512 + w[0] * lines[0][k] + w[1] * lines[1][k] + w[2] * lines[2][k] + w[3] * lines[3][k];
        const uint8_t value = pixelValue(v);
        out[k] = linearMap != nullptr ? linearMap->table[value] : value;
    }
}

// Records the schedule of a cell of standing edges: sweepCell runs once to
// note which destination rows each source row completes, and the phase and
// first ring line of each. False, the schedule left invalid, when it does
// not fit the record.
bool recordSchedule(const MeshCell& cell, const CellWindow& window, KeptSchedule& schedule)
{
    schedule.valid = false;
    CellState state(cell);
    const uint32_t sourceRows = static_cast<uint32_t>(window.lastRow - window.yStart + 1);
    const uint32_t rows = static_cast<uint32_t>(state.dh);
    if (sourceRows > KeptSchedule::kRows || rows > KeptSchedule::kRows || window.ringLines > 255) return false;
    uint32_t fetched = 0;
    uint32_t written = 0;
    bool fits = true;
    auto horizontal = [&](const Ring&) {
        if (fetched < sourceRows) schedule.completes[fetched] = 0;
        ++fetched;
    };
    auto vertical = [&](const Ring& r, int32_t) {
        const int32_t p = state.yL - r.ringTop * 16;
        int32_t lineIndex[4];
        tapLines(p, r.oldestLine, r.ringLines, lineIndex);
        fits = fits && fetched <= sourceRows && written < rows && schedule.completes[fetched - 1] < 255;
        if (!fits) return;
        schedule.phases[written] = static_cast<uint8_t>(p % 16);
        schedule.firstLines[written] = static_cast<uint8_t>(lineIndex[0]);
        ++schedule.completes[fetched - 1];
        ++written;
    };
    sweepCell<true>(cell, window, state, horizontal, vertical);
    if (!fits || fetched > sourceRows || written != rows) return false;
    schedule.cell = cell;
    schedule.sourceRows = fetched;
    schedule.rows = rows;
    schedule.valid = true;
    return true;
}

// The border's sides, which the whole-cell form writes as it goes when the
// cell is the mesh's only one: the run from the end of each of its rows to
// the start of the next (0: not asked for), its value, and whether it did.
struct BorderSides {
    uint32_t run;
    uint8_t value;
    bool written;
};

// One cell. With turned set, images.srcPixels is a frame still to be turned
// by 180 degrees, of width x height pixels, and the cell is warped as from
// the turned frame, which only the whole-cell AVX2 form can read: false,
// nothing written, when that form does not apply.
bool warpCellFast(const MeshCell& cell, const CellImages& images, WorkArea& work, const kernels::LevelMap* map,
                  bool turned, int32_t width, int32_t height, BorderSides& sides)
{
    const InterpolationTable& table = work.interpolation;
    Arena& arena = work.arena;
    const CellWindow window = cellWindow(cell);
    CellState state(cell);
    const uint32_t dw = static_cast<uint32_t>(state.dw);
    // The same two blocks as warpCell, so that it fails exactly when warpCell
    // does; the ring first, so that it starts where the arena does.
    uint8_t* ring = arenaAlloc(arena, static_cast<uint32_t>(window.ringLines) * dw);
    uint8_t* lineBuffer = arenaAlloc(arena, static_cast<uint32_t>(maxOf(window.copyWidth, state.dw)));
    if (lineBuffer == nullptr || ring == nullptr) return false;
    const uint16_t originX = static_cast<uint16_t>(window.xStart * 16);
    // The column plan is extra: the kept one when it is large enough, else
    // one in the arena; without room for either the reference pass runs. Arena
    // blocks carry no alignment: take 31 bytes more and align to 32.
    ColumnPlan arenaPlan{};
    ColumnPlan* kept = work.keptPlan.take(originX, dw, window.copyWidth, table);
    if (kept == nullptr) {
        if (uint8_t* block = arenaAlloc(arena, planBytes(dw) + 31u)) {
            placePlan(arenaPlan, block + (32u - reinterpret_cast<uintptr_t>(block) % 32u) % 32u, dw);
        }
    }
    ColumnPlan& plan = kept != nullptr ? *kept : arenaPlan;
    const kernels::VectorLevel level = kernels::vectorLevel();
    const bool linear = map != nullptr && map->linear;
    const kernels::LevelMap* linearMap = linear ? map : nullptr;
    const VerticalSetup ownSetup = kept != nullptr ? VerticalSetup() : VerticalSetup(table);
    const VerticalSetup& setup = kept != nullptr ? work.keptPlan.setup() : ownSetup;
    // The plan for the edges' current columns, built again only when they moved.
    auto planCurrentColumns = [&] {
        if (!plan.built || plan.startX != state.xL || plan.endX != state.xR || plan.mirrored != turned) {
            planColumns(plan, originX, state.xL, state.xR, dw, window.copyWidth, table, turned);
        }
    };

    // Edges that stand still: one plan for every source row and one
    // position per destination row; the whole cell goes to the kernel in one
    // call, with the schedule kept from the last warp of the same cell.
    const bool standing =
        state.dxLeft == 0 && state.dxRight == 0 && state.tlY == state.trY && state.dyLeft == state.dyRight;
    if (standing && level >= kernels::kAvx2 && dw >= 32 && plan.offsets != nullptr && setup.allSplit &&
        (map == nullptr || linear)) {
        planCurrentColumns();
        KeptSchedule& schedule = work.keptSchedule;
        if (plan.grouped && (schedule.holds(cell) || recordSchedule(cell, window, schedule))) {
            // Turned, row y and column x lie at row height - 1 - y and
            // column width - 1 - x of the frame: the rows go upwards, each
            // read from its last column of the window on (the mirrored plan).
            const uint8_t* first =
                turned ? images.srcPixels + (height - 1 - window.yStart) * images.srcPitch +
                             (width - window.xStart - window.copyWidth)
                       : images.srcPixels + window.yStart * images.srcPitch + window.xStart;
            const AlignedSweep sweep{first,
                                     turned ? -static_cast<int32_t>(images.srcPitch) : images.srcPitch,
                                     schedule.sourceRows,
                                     ring,
                                     static_cast<uint32_t>(window.ringLines),
                                     dw,
                                     images.dstPixels + cell.top * images.dstPitch + cell.left,
                                     images.dstPitch,
                                     lineBuffer,
                                     schedule.completes,
                                     schedule.phases,
                                     schedule.firstLines,
                                     schedule.rows,
                                     sides.run,
                                     sides.value};
            avx2::sweepAligned(sweep, plan, setup, linearMap);
            sides.written = sides.run > 0;
            return true;
        }
    }
    if (turned) return false;

    auto horizontal = [&](const Ring& r) {
        // The pass reads the source row in place: the same bytes that
        // warpCell copies into its line buffer first.
        const uint8_t* sourceLine = images.srcPixels + r.srcRow * images.srcPitch + window.xStart;
        uint8_t* ringLine = ring + r.writeLine * state.dw;
        if (plan.offsets != nullptr) {
            planCurrentColumns();
            horizontalPlanned(sourceLine, plan, dw, ringLine, level);
        } else {
            horizontalPass(HorizontalSpan{originX, state.xL, state.xR, cell.left, cell.right}, table, sourceLine,
                           ringLine);
        }
    };
    auto vertical = [&](const Ring& r, int32_t dstRow) {
        uint8_t* out = images.dstPixels + dstRow * images.dstPitch + cell.left;
        if (state.yL == state.yR) {
            const int32_t p = state.yL - r.ringTop * 16;
            int32_t lineIndex[4];
            tapLines(p, r.oldestLine, r.ringLines, lineIndex);
            const uint8_t* lines[4];
            for (int m = 0; m < 4; ++m) lines[m] = ring + lineIndex[m] * state.dw;
            if (map == nullptr || linear) {
                verticalLevel(lines, table, p % 16, setup, dw, out, linearMap, level);
            } else {
                verticalLevel(lines, table, p % 16, setup, dw, lineBuffer, nullptr, level);
                kernels::mapBytes(*map, lineBuffer, out, dw);
            }
        } else {
            verticalPass(VerticalSpan{static_cast<uint16_t>(r.ringTop * 16), state.yL, state.yR, cell.left, cell.right},
                         RingLayout{static_cast<uint16_t>(r.oldestLine), static_cast<uint16_t>(state.dw),
                                    static_cast<uint16_t>(r.ringLines)},
                         table, ring, lineBuffer);
            if (map != nullptr) {
                kernels::mapBytes(*map, lineBuffer, out, dw);
            } else {
                std::memcpy(out, lineBuffer, dw);
            }
        }
    };
    sweepCell<true>(cell, window, state, horizontal, vertical);
    return true;
}

} // namespace

namespace {

bool warpFast(const Raster& source, Raster& destination, WorkArea& work, const WarpMesh& mesh,
              const kernels::LevelMap* outputMap, bool turned)
{
    const CellImages images{source.pixels(), source.width(), destination.pixels(), destination.width()};
    const uint8_t fillValue = outputMap != nullptr ? outputMap->table[kWhite] : kWhite;
    // A mesh of one cell: its rows and the box's are the same, so the sides
    // are the runs between its rows (at least 32 bytes for the vector fill).
    // Only when the border will be filled: the arena holds the fill row.
    BorderSides sides{0, fillValue, false};
    if (mesh.cellCount == 1 && mesh.cells[0].right <= destination.width() &&
        work.arena.remaining >= destination.width()) {
        const uint32_t run = destination.width() - static_cast<uint32_t>(mesh.cells[0].right - mesh.cells[0].left);
        if (run >= 32) sides.run = run;
    }
    auto warp = [&](const MeshCell& cell) {
        return warpCellFast(cell, images, work, outputMap, turned, source.width(), source.height(), sides);
    };
    return warpCells(source, destination, work.arena, mesh, warp, fillValue, &sides.written);
}

} // namespace

bool warpImageFast(const Raster& source, Raster& destination, WorkArea& work, const WarpMesh& mesh,
                   const kernels::LevelMap* outputMap)
{
    return warpFast(source, destination, work, mesh, outputMap, false);
}

bool warpTurnedImageFast(const Raster& unturned, Raster& destination, WorkArea& work, const WarpMesh& mesh,
                         const kernels::LevelMap* outputMap)
{
    return warpFast(unturned, destination, work, mesh, outputMap, true);
}

} // namespace zel
