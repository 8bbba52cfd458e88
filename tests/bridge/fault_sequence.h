// One fixed sequence of calls whose statuses are compared in process and
// through the driver host, under each of the simulated driver's faults.
#pragma once

#include "zel32.h"

#include <cstdint>
#include <vector>

namespace zeltest {

// Single captures only, and grab faults that strike every grab: whether the
// worker grabs once more between a capture's frame and its halt is a
// matter of pace, so a fault every n grabs is left out.
inline std::vector<int> statusesOfTheSequence()
{
    std::vector<int> statuses;
    std::vector<uint8_t> image(256 * 292);
    uint16_t a = 0, b = 0, c = 0;
    statuses.push_back(ZelInit());
    statuses.push_back(ZelSetConfig(10, 20, 3));
    for (int i = 0; i < 4; ++i) statuses.push_back(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST));
    statuses.push_back(ZelSetConfig(30, 40, 5));
    statuses.push_back(ZelGetConfig(&a, &b, &c));
    statuses.push_back(a * 10000 + b * 100 + c);
    statuses.push_back(ZelTune(0));
    statuses.push_back(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST));
    statuses.push_back(ZelStopCapture());
    statuses.push_back(ZelDone());
    return statuses;
}

} // namespace zeltest
