// zelcap replay-check, the run: the planned calls made on the library,
// whose driver is the simulated scanner replaying the session, and their
// statuses and delivered frames compared with the recording
// (replay_run.cpp).
#pragma once

#include "tools/replay_plan.h"

#include <string>
#include <vector>

namespace zelcap {
namespace replay {

// What a run found. Each difference is printed on standard output as it
// is found, with its line in the log.
struct Findings {
    int differences = 0;
    // True when the driver calls could not be checked.
    bool unchecked = false;
    int captures = 0;
    int framesCompared = 0;
};

// Runs `steps` through the library (ZelInit first, ZelDone at the end),
// reading the recorded frames from the session folder `folder`.
Findings run(const std::string& folder, const std::vector<Step>& steps);

} // namespace replay
} // namespace zelcap
