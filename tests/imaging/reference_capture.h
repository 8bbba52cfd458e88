// A capture made one step after the other with the reference kernels, which
// the processors' results must equal: shared by the processor tests and the
// processor fuzz target.
#pragma once

#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/texture_meter.h"
#include "imaging/warp.h"

#include <cstring>
#include <vector>

namespace zel {
namespace testing {

inline void orientReference(Image& image, uint16_t code)
{
    switch (code) {
    case 1: reference::flip(image.pixels(), image.width(), image.height()); break;
    case 2: reference::mirror(image.pixels(), image.width(), image.height()); break;
    case 3: reference::rotate180(image.pixels(), image.width(), image.height()); break;
    default: break;
    }
}

// A capture one step after the other with the reference kernels: orient,
// make the delivered image (warp or copy), take the frame's histogram and
// texture state, compute the contrast, build the table, apply it.
struct ReferenceCapture {
    ReferenceCapture(const Image& grabbed, uint16_t orientation, bool correcting,
                 const std::vector<uint8_t>& deliveredBefore, uint32_t arenaBytes)
        : raw(), delivered(correcting ? 256 : 248, correcting ? 255 : 292)
    {
        raw.copyFrom(grabbed);
        orientReference(raw, orientation);
        std::memcpy(delivered.pixels(), deliveredBefore.data(), delivered.byteCount());
        if (correcting) {
            WarpMesh mesh{};
            buildMesh(mesh, 248, 292, 256, 255, builtinCalibrationGrid, GridUnits{0, 340});
            std::vector<uint8_t> block(arenaBytes);
            Arena arena{block.data(), block.data(), arenaBytes, arenaBytes};
            InterpolationTable table{};
            initInterpolation(table, 1024);
            warpImage(raw, delivered, arena, mesh, table);
            delivered.histo()->copyFrom(*raw.histo());
            delivered.meter()->copyFrom(*raw.meter());
        } else {
            delivered.copyFrom(raw);
        }
        delivered.histo()->computeContrast();
        delivered.histo()->buildTable();
        reference::applyTable(delivered.pixels(), delivered.byteCount(), delivered.histo()->equalContrast());
    }
    Image raw;
    Image delivered;
};

} // namespace testing
} // namespace zel
