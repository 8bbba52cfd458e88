#include "simulator/frames.h"

#include "zel32.h"

namespace morva {

void renderFrame(uint8_t* frame, uint32_t index, int32_t configA, int32_t configB, int32_t configC)
{
    (void)index;
    (void)configA;
    (void)configB;
    (void)configC;
    // Ridges about ten pixels apart over a soft vertical gradient.
    for (int y = 0; y < ZEL_FRAME_HEIGHT; ++y) {
        for (int x = 0; x < ZEL_FRAME_WIDTH; ++x) {
            const int ridge = ((x + y / 3) % 10) < 5 ? 60 : 0;
            frame[y * ZEL_FRAME_WIDTH + x] = static_cast<uint8_t>(90 + ridge + y / 8);
        }
    }
}

} // namespace morva
