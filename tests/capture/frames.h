// Test frames of 248 x 292 bytes with known properties.
#pragma once

#include "zel32.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeltest {

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

using Frame = std::vector<uint8_t>;

inline Frame uniformFrame(uint8_t level) { return Frame(kFrameBytes, level); }

// Strong texture and a spread of grey levels, with no symmetry that an
// orientation could hide: never blank.
inline Frame texturedFrame(uint32_t seed = 0)
{
    Frame f(kFrameBytes);
    for (int y = 0; y < ZEL_FRAME_HEIGHT; ++y) {
        for (int x = 0; x < ZEL_FRAME_WIDTH; ++x) {
            const uint32_t v = (static_cast<uint32_t>(x) * 7u + static_cast<uint32_t>(y) * 3u + seed * 11u) % 160u;
            f[static_cast<std::size_t>(y) * ZEL_FRAME_WIDTH + x] = static_cast<uint8_t>(20 + v + ((x + y) % 2) * 40);
        }
    }
    return f;
}

} // namespace zeltest
