// The geometric correction over arbitrary meshes, images and arena sizes: the
// vector warp answers as the reference warp does and writes the same bytes, also
// when it maps its output through a level table; the reference warp leaves the
// arena as it found it.
#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/warp.h"
#include "imaging/work_area.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstring>
#include <vector>

namespace {

struct ScratchBlock {
    explicit ScratchBlock(uint32_t size) : bytes(size + 1u)
    {
        arena = zel::Arena{bytes.data(), bytes.data(), size, size};
    }
    std::vector<uint8_t> bytes;
    zel::Arena arena;
};

// A coordinate mostly inside 0..limit, sometimes just outside it.
uint16_t near(zelfuzz::Input& in, uint32_t limit) { return static_cast<uint16_t>(in.below(limit + 8)); }

zel::MeshCell cellFrom(zelfuzz::Input& in, uint16_t srcW, uint16_t srcH, uint16_t dstW, uint16_t dstH)
{
    zel::MeshCell c{};
    c.left = near(in, dstW);
    c.top = near(in, dstH);
    c.right = static_cast<uint16_t>(c.left + in.below(dstW + 4u));
    c.bottom = static_cast<uint16_t>(c.top + in.below(dstH + 4u));
    c.topLeftX = near(in, srcW);
    c.topLeftY = near(in, srcH);
    c.topRightX = near(in, srcW);
    c.topRightY = near(in, srcH);
    c.bottomLeftX = near(in, srcW);
    c.bottomLeftY = near(in, srcH);
    c.bottomRightX = near(in, srcW);
    c.bottomRightY = near(in, srcH);
    if (in.below(2) == 0) {
        // Edges that stand still: the vector warp takes such a cell whole.
        c.topRightY = c.topLeftY;
        c.bottomRightY = c.bottomLeftY;
        c.bottomLeftX = c.topLeftX;
        c.bottomRightX = c.topRightX;
    }
    return c;
}

// The vector warp's work area: its column plan is kept from one input to the
// next, as the library keeps it from one frame to the next.
zel::WorkArea fastWork;
zel::InterpolationTable workingInterpolation;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zel::initInterpolation(workingInterpolation, 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelfuzz::Input in(data, size);
    zel::kernels::limitVectorLevel(static_cast<zel::kernels::VectorLevel>(in.below(3)));
    const uint16_t srcW = static_cast<uint16_t>(4 + in.below(300));
    const uint16_t srcH = static_cast<uint16_t>(4 + in.below(300));
    const uint16_t dstW = static_cast<uint16_t>(1 + in.below(300));
    const uint16_t dstH = static_cast<uint16_t>(1 + in.below(300));
    zel::WarpMesh mesh{};
    mesh.cellCount = static_cast<uint16_t>(1 + in.below(4));
    for (int i = 0; i < mesh.cellCount; ++i) mesh.cells[i] = cellFrom(in, srcW, srcH, dstW, dstH);
    const uint32_t arenaBytes = in.below(20000);
    const uint8_t mapKind = static_cast<uint8_t>(in.below(3)); // none, linear stretch, arbitrary table
    const uint8_t black = static_cast<uint8_t>(in.below(251));
    const uint8_t white = static_cast<uint8_t>(in.below(251));
    uint8_t table[256];
    for (uint32_t level = 0; level < 256; ++level) {
        table[level] = mapKind == 1 ? zel::kernels::LevelMap::linearLevel(level, black, white) : in.byte();
    }
    const std::vector<uint8_t> pixels = in.fill(static_cast<size_t>(srcW) * srcH);

    zel::Image source(srcW, srcH);
    zel::Image byReference(dstW, dstH);
    zel::Image fast(dstW, dstH);
    zel::Image ones(dstW, dstH);
    if (!source.valid() || !byReference.valid() || !fast.valid() || !ones.valid()) return 0;
    std::memcpy(source.pixels(), pixels.data(), pixels.size());
    std::memset(byReference.pixels(), 0, byReference.byteCount());
    std::memset(fast.pixels(), 0, fast.byteCount());
    std::memset(ones.pixels(), 1, ones.byteCount());

    ScratchBlock referenceScratch(arenaBytes);
    const bool referenceOk = zel::warpImage(source, byReference, referenceScratch.arena, mesh, workingInterpolation);
    zelfuzz::check(referenceScratch.arena.remaining == arenaBytes &&
                       referenceScratch.arena.cursor == referenceScratch.bytes.data(),
                   "the reference warp gives its arena back");
    ScratchBlock onesScratch(arenaBytes);
    zelfuzz::check(zel::warpImage(source, ones, onesScratch.arena, mesh, workingInterpolation) == referenceOk,
                   "the reference warp answers alike on any background");

    const zel::kernels::LevelMap map(table, black, white);
    // A block of exactly arenaBytes (none for 0, which leaves the same empty arena).
    fastWork.init(arenaBytes);
    const bool fastOk = zel::warpImageFast(source, fast, fastWork, mesh, mapKind == 0 ? nullptr : &map);
    zelfuzz::check(fastOk == referenceOk, "the vector warp succeeds and fails as the reference warp");
    zelfuzz::check(fastWork.arena.remaining == fastWork.arena.size, "the vector warp gives its arena back");
    for (uint32_t i = 0; i < byReference.byteCount(); ++i) {
        // Written by the warp: the same on a background of 0 and of 1.
        const bool written = byReference.pixels()[i] == ones.pixels()[i];
        const uint8_t level = byReference.pixels()[i];
        const uint8_t expected = !written ? 0 : mapKind == 0 ? level : table[level];
        zelfuzz::check(fast.pixels()[i] == expected, "the vector warp writes what the reference warp writes");
    }

    // The same source still to be turned by 180 degrees, read as turned
    // where the warp can: the same pixels, the frame left as it is.
    zel::Image unturned(srcW, srcH);
    zel::Image turnedRead(dstW, dstH);
    if (!unturned.valid() || !turnedRead.valid()) return 0;
    unturned.copyFrom(source);
    unturned.rotate180();
    const std::vector<uint8_t> unturnedBytes(unturned.pixels(), unturned.pixels() + unturned.byteCount());
    std::memset(turnedRead.pixels(), 0, turnedRead.byteCount());
    if (zel::warpTurnedImageFast(unturned, turnedRead, fastWork, mesh, mapKind == 0 ? nullptr : &map)) {
        zelfuzz::check(fastOk, "the turned read succeeds only where the vector warp does");
        zelfuzz::check(std::memcmp(turnedRead.pixels(), fast.pixels(), fast.byteCount()) == 0,
                       "the turned read writes what the vector warp writes");
    }
    zelfuzz::check(fastWork.arena.remaining == fastWork.arena.size, "the turned read gives its arena back");
    zelfuzz::check(std::memcmp(unturned.pixels(), unturnedBytes.data(), unturnedBytes.size()) == 0,
                   "the turned read leaves the frame as it is");
    zel::kernels::limitVectorLevel(zel::kernels::kAvx2);
    return 0;
}
