// zelcap -v: the log of the library calls.
#include "tools/call_log.h"

#include "tools/zelcap.h"

#include <cstdio>

namespace zelcap {

CallLog callLog;

void logCall(const std::string& call, const std::string& answer, double beganMs, double endedMs,
             const std::string& detail)
{
    char times[64];
    // Both times are in milliseconds and the log shows seconds since the start: a call begun at
    // 2500 with startedMs at 1000 is logged as 1.500.
    std::snprintf(times, sizeof(times), "%.3f", (beganMs - callLog.startedMs) / 1000.0);
    char took[32];
    std::snprintf(took, sizeof(took), "%.3f ms", endedMs - beganMs);
    // The detail and its colon are left out together when nothing was handed back.
    say(std::string("[") + times + " s] " + call + " -> " + answer + " in " + took +
        (detail.empty() ? "" : ": " + detail));
}

std::string statusText(ZelStatus status) { return std::to_string(status) + " (" + ZelStatusName(status) + ")"; }

} // namespace zelcap
