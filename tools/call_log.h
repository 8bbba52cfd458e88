// zelcap -v: every library call of info and capture logged on standard error.
#pragma once

#include "platform/host.h"

#include "zel32.h"

#include <functional>
#include <string>

namespace zelcap {

// With -v, every library call is logged on standard error: when it began
// (seconds since zelcap started), the call, its status and how long it took.
struct CallLog {
    bool on = false;
    double startedMs = 0;
};
extern CallLog callLog;

// One line of the log: `call` answered `answer`, from beganMs to endedMs
// (nowMs() times), with what it handed back in `detail` ("" for nothing).
void logCall(const std::string& call, const std::string& answer, double beganMs, double endedMs,
             const std::string& detail);

// "1 (ZEL_FAILED)".
std::string statusText(ZelStatus status);

// Makes one library call, logged with -v; `describe` tells what the call
// handed back (only asked when the call succeeded and the log is on).
template <typename Call>
ZelStatus traced(const std::string& call, Call&& run, const std::function<std::string()>& describe = nullptr)
{
    if (!callLog.on) return run();
    const double began = zel::host::nowMs();
    const ZelStatus status = run();
    const double ended = zel::host::nowMs();
    logCall(call, statusText(status), began, ended, status == ZEL_OK && describe ? describe() : "");
    return status;
}

} // namespace zelcap
