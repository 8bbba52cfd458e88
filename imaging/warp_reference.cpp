// The reference warp: one pixel at a time, straight from the fixed-point
// equations. It is the reference that the fast warp is tested against, and
// its cell loop and border fill serve both.
#include "imaging/warp.h"

#include "imaging/kernels.h"
#include "imaging/raster.h"
#include "imaging/warp_passes.h"

#include <cstring>

namespace zel {

void horizontalPass(const HorizontalSpan& span, const InterpolationTable& table, const uint8_t* sourceLine,
                    uint8_t* out)
{
    const uint32_t n = static_cast<uint32_t>(span.right - span.left);
    EvenSteps steps(static_cast<uint16_t>(span.endX - span.startX), n);
    uint32_t pos = span.startX % 16u;
    const uint8_t* base = sourceLine + static_cast<uint16_t>(span.startX - span.originX) / 16u;
    for (uint32_t k = 0; k < n; ++k) {
        const int16_t* w = table.weights[pos % 16u];
        const uint8_t* p = base + pos / 16u - 1;
        const int32_t v = 512 + p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3];
        steps.advance(pos);
        out[k] = pixelValue(v);
    }
}

void verticalPass(const VerticalSpan& span, const RingLayout& layout, const InterpolationTable& table,
                  const uint8_t* ring, uint8_t* out)
{
    const uint32_t n = static_cast<uint32_t>(span.right - span.left);
    const bool down = span.endY >= span.startY;
    EvenSteps steps(down ? span.endY - span.startY : span.startY - span.endY, n);
    uint32_t off = 0;
    const int32_t rel = span.startY - span.ringTopY;
    for (uint32_t k = 0; k < n; ++k) {
        const int32_t p = down ? rel + static_cast<int32_t>(off) : rel - static_cast<int32_t>(off);
        const int16_t* w = table.weights[p % 16];
        int32_t lines[4];
        tapLines(p, layout.oldestLine, layout.ringLines, lines);
        int32_t v = 512;
        for (int m = 0; m < 4; ++m) v += w[m] * ring[lines[m] * layout.lineLength + static_cast<int32_t>(k)];
        steps.advance(off);
        out[k] = pixelValue(v);
    }
}

bool warpCell(const MeshCell& cell, const CellImages& images, const InterpolationTable& table, Arena& arena)
{
    const CellWindow window = cellWindow(cell);
    CellState state(cell);
    uint8_t* lineBuffer = arenaAlloc(arena, static_cast<uint32_t>(maxOf(window.copyWidth, state.dw)));
    uint8_t* ring = arenaAlloc(arena, static_cast<uint32_t>(window.ringLines * state.dw));
    if (lineBuffer == nullptr || ring == nullptr) return false;

    auto horizontal = [&](const Ring& r) {
        std::memcpy(lineBuffer, images.srcPixels + r.srcRow * images.srcPitch + window.xStart,
                    static_cast<size_t>(window.copyWidth));
        horizontalPass(HorizontalSpan{static_cast<uint16_t>(window.xStart * 16), state.xL, state.xR, cell.left,
                                      cell.right},
                       table, lineBuffer, ring + r.writeLine * state.dw);
    };
    auto vertical = [&](const Ring& r, int32_t dstRow) {
        verticalPass(VerticalSpan{static_cast<uint16_t>(r.ringTop * 16), state.yL, state.yR, cell.left, cell.right},
                     RingLayout{static_cast<uint16_t>(r.oldestLine), static_cast<uint16_t>(state.dw),
                                static_cast<uint16_t>(r.ringLines)},
                     table, ring, lineBuffer);
        std::memcpy(images.dstPixels + dstRow * images.dstPitch + cell.left, lineBuffer,
                    static_cast<size_t>(state.dw));
    };
    sweepCell<false>(cell, window, state, horizontal, vertical);
    return true;
}

bool fillBorder(Raster& destination, Arena& arena, const Arena& saved, int minLeft, int minTop, int maxRight,
                int maxBottom, uint8_t value, bool sidesWritten)
{
    const int pitch = destination.width();  // rows without gaps
    const int height = destination.height();
    // The fill row is only claimed: a warp fails alike whether or not its
    // border could be filled from a row.
    if (arenaAlloc(arena, static_cast<uint32_t>(pitch)) == nullptr) {
        arena = saved;
        return false;
    }
    arena = saved;
    // Clamped for a mesh without cells, which leaves the bounds at their
    // start values; any fitting cell lies inside the image.
    minTop = minOf(minTop, height);
    maxBottom = minOf(maxBottom, height);
    minLeft = minOf(minLeft, pitch);
    maxRight = minOf(maxRight, pitch);
    uint8_t* pixels = destination.pixels();
    const size_t bytes = static_cast<size_t>(height) * static_cast<size_t>(pitch);
    if (maxBottom <= minTop) {
        std::memset(pixels, value, bytes);  // no row between the top and the bottom border
        return true;
    }
    // Row by row the border is one run from the right side of a row to the
    // left side of the next: the top rows and the first left side, a run of
    // pitch - maxRight + minLeft bytes between each two rows of the box,
    // and the last right side with the bottom rows.
    const size_t boxTop = static_cast<size_t>(minTop) * static_cast<size_t>(pitch);
    const size_t head = boxTop + static_cast<size_t>(minLeft);
    const size_t tail = static_cast<size_t>(maxBottom - 1) * static_cast<size_t>(pitch) + static_cast<size_t>(maxRight);
    // The runs above and below the box through the same vector fill: the C
    // library's own fill is not always a fast one (that of Wine's msvcrt).
    kernels::fillRuns(pixels, 0, 1, static_cast<uint32_t>(head), value);
    if (!sidesWritten) {
        kernels::fillRuns(pixels + boxTop + maxRight, static_cast<uint32_t>(pitch),
                          static_cast<uint32_t>(maxBottom - 1 - minTop), static_cast<uint32_t>(pitch - maxRight + minLeft),
                          value);
    }
    kernels::fillRuns(pixels + tail, 0, 1, static_cast<uint32_t>(bytes - tail), value);
    return true;
}

bool warpImage(const Raster& source, Raster& destination, Arena& arena, const WarpMesh& mesh,
               const InterpolationTable& table)
{
    const CellImages images{source.pixels(), source.width(), destination.pixels(), destination.width()};
    auto warp = [&](const MeshCell& cell) { return warpCell(cell, images, table, arena); };
    return warpCells(source, destination, arena, mesh, warp, kWhite);
}

} // namespace zel
