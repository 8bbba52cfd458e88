// The plain warp: one pixel at a time, straight from the fixed-point
// equations. It is the reference that the fast warp is tested against, and
// its cell loop and border fill serve both.
#include "imaging/warp.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/simd/simd.h"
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
    if (maxBottom > minTop && kernels::vectorLevel() >= kernels::kSse2) {
        sse2::fillSides(pixels + minTop * pitch, static_cast<uint32_t>(pitch), static_cast<uint32_t>(maxBottom - minTop),
                        static_cast<uint32_t>(minLeft), static_cast<uint32_t>(maxRight), value);
    } else {
        for (int row = minTop; row < maxBottom; ++row) {
            std::memset(pixels + row * pitch, value, static_cast<size_t>(minLeft));
            std::memset(pixels + row * pitch + maxRight, value, static_cast<size_t>(pitch - maxRight));
        }
    }
    arena = saved;
    return true;
}

bool warpImage(const Image& source, Image& destination, Arena& arena, const WarpMesh& mesh,
               const InterpolationTable& table)
{
    const CellImages images{source.pixels(), source.pitch(), destination.pixels(), destination.pitch()};
    auto warp = [&](const MeshCell& cell) { return warpCell(cell, images, table, arena); };
    return warpCells(source, destination, arena, mesh, warp, kWhite);
}

} // namespace zel
