// The work area of the geometric correction: the scratch arena its
// temporary buffers come from, the working interpolation table it reads, and
// the column plan, vertical setup and cell schedule it keeps from one warp to
// the next. The library has one, libraryWorkArea(), remade by every device
// initialisation and released when the library is unloaded; the processors
// of the current device use it, and the warp is handed it explicitly. Tests
// make their own.
//
// Not thread-safe: it must never serve two warps at the same time.
#pragma once

#include "imaging/warp.h"
#include "imaging/warp_plan.h"

#include <cstdint>

namespace zel {

constexpr uint32_t kWorkAreaSize = 16384;

class WorkArea {
public:
    // Empty: no block (an arena of size 0) and the built-in table as the
    // working table.
    WorkArea();
    // Frees the block.
    ~WorkArea();
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;

    // Replaces the arena's block with a fresh zero-filled one of arenaBytes
    // and prepares the working interpolation table for a weight sum of 1024.
    // False when the block cannot be had; the arena is then empty (size 0)
    // rather than pointing at nothing with room to spare. The kept column
    // plan stays: it is rebuilt whenever it does not match.
    bool init(uint32_t arenaBytes = kWorkAreaSize);
    // Frees the block and empties the arena.
    void release();

    Arena arena;
    InterpolationTable interpolation;
    KeptColumnPlan keptPlan;
    KeptSchedule keptSchedule;
};

// The library's own work area.
WorkArea& libraryWorkArea();

} // namespace zel
