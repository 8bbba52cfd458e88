// zelcap replay-check, the plan: the application's calls that explain a
// recorded session's log, read back from the driver calls the library made
// for them (replay_plan.cpp).
#pragma once

#include "session/session_log.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelcap {
namespace replay {

// One call of the application's, as the log shows it.
struct Step {
    enum Kind { Init, SetConfig, GetConfig, Tune, Capture, Continuous, Stop };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    uint32_t line = 0;
    int expect = 0;
    uint16_t config[3] = {0, 0, 1};
    std::vector<std::string> frames; // Capture: the frames it may deliver
    bool refusedOpen = false;        // Capture: the sensor refused to open
    bool doubleStart = false;        // Continuous: its first capture started acquisition again
    // Continuous: one segment per start of acquisition; a segment that
    // ends in a failure ends with a capture answering 1.
    struct Segment {
        uint32_t line = 0;
        std::vector<std::string> frames;
        bool fails = false;
    };
    std::vector<Segment> segments;
};

// The application's calls that explain the log (which holds at least one
// call); false with a message for a log that the library cannot have written.
bool plan(const std::vector<session::Call>& calls, std::vector<Step>* steps, std::string* error);

} // namespace replay
} // namespace zelcap
