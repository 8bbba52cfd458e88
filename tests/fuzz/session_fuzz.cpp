// The session log reader on any text a session folder may hold: it either
// refuses the log with a message or gives calls that name only frame files
// of the one pattern (with their checksums from version 2 on), with the
// arguments their operation takes.
#include "session/session_log.h"
#include "tests/fuzz/fuzz_input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    session::Log log;
    std::string error;
    if (!session::parseLog(text, &log, &error)) {
        zelfuzz::check(!error.empty(), "a refused log gets a message");
        return 0;
    }
    zelfuzz::check(log.version >= session::kOldestVersion && log.version <= session::kVersion,
                   "only the versions this build knows are read");
    zelfuzz::check(!log.calls.empty() && log.calls.size() <= session::kMaxCalls, "a read log has calls, within the bound");
    uint32_t line = 0;
    for (const session::Call& c : log.calls) {
        const session::OpInfo* info = session::opInfo(c.op);
        zelfuzz::check(info != nullptr && c.argCount == info->argCount, "a known operation with its arguments");
        zelfuzz::check(c.frame.empty() || c.frame == "-" || session::isFrameName(c.frame), "frame names of the pattern");
        const bool recordedFrame = !c.frame.empty() && c.frame != "-";
        zelfuzz::check(c.hasChecksum == (recordedFrame && log.version >= 2),
                       "a recorded frame has its checksum from version 2 on");
        zelfuzz::check(c.line > line, "calls in the order of their lines");
        line = c.line;
        session::describeCall(c.op, c.args, c.argCount);
    }
    return 0;
}
