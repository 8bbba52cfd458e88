// Frames of the simulated scanner when no test has queued its own.
#pragma once

#include <cstdint>

namespace morva {

// Fills one 248 x 292 frame. `index` counts the frames served so far; the
// three settings are the sensor's current configA, configB and configC.
void renderFrame(uint8_t* frame, uint32_t index, int32_t configA, int32_t configB, int32_t configC);

} // namespace morva
