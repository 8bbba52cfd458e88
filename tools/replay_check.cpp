// zelcap replay-check: runs a recorded session's capture pattern through
// the library against the simulated scanner's replay of that session and
// reports whether the statuses and the delivered frames match.
//
// This file reads the arguments and the session folder, checks every frame
// file, and gives the verdict; replay_plan.cpp turns the log into the
// application's calls and replay_run.cpp runs and compares them.
#include "platform/host.h"
#include "session/session_log.h"
#include "tools/replay_run.h"
#include "tools/replay_plan.h"
#include "tools/zelcap.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zelcap {

namespace {

using session::Call;
using zel::host::setVariable;

// Damaged frame files named one by one, then counted.
constexpr int kMaxFrameMessages = 20;

const char* const kUsage =
    "usage: zelcap replay-check [--timing] SESSION-FOLDER\n"
    "  Replays a recorded session through the library (the simulated scanner's\n"
    "  session scene) with the capture pattern read from its log, and reports\n"
    "  whether every status and delivered frame matches the recording.\n"
    "  --timing   each replayed call lasts as long as it did when recorded\n"
    "exit codes: 0 match, 2 bad arguments, 8 the session folder cannot be used\n"
    "(or holds no frame that could be compared), 9 the replay differs from the\n"
    "recording.\n";

} // namespace

int replayCheck(int argc, char** argv)
{
    bool timing = false;
    std::string folder;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--timing") {
            timing = true;
        } else if (!arg.empty() && arg[0] == '-') {
            say("unknown option \"" + arg + "\"");
            std::fputs(kUsage, stderr);
            return kExitUsage;
        } else if (folder.empty()) {
            folder = arg;
        } else {
            say("replay-check takes one session folder");
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    if (folder.empty()) {
        say("replay-check needs a session folder");
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }

    session::Log log;
    std::string error;
    if (!session::readLog(folder, &log, &error)) {
        say("\"" + folder + "\": " + error);
        return kExitSessionUnusable;
    }
    if (!log.damage.empty()) {
        say("\"" + folder + "\" is damaged: " + log.damage);
        return kExitSessionUnusable;
    }
    if (log.version < 2) {
        say("session.log is format version " + std::to_string(log.version) +
            ", whose frames carry no checksum: the frame files cannot be checked against the recording");
    }
    // Every frame file, against the checksum written when it was recorded.
    int damagedFrames = 0;
    for (const Call& c : log.calls) {
        std::vector<uint8_t> pixels(session::kFrameBytes);
        if (c.frame.empty() || c.frame == "-" || session::readFrame(folder, c, pixels.data(), &error)) continue;
        if (++damagedFrames <= kMaxFrameMessages) {
            say("\"" + folder + "\" is damaged: " + error + " (session.log line " + std::to_string(c.line) + ")");
        }
    }
    if (damagedFrames > 0) {
        if (damagedFrames > kMaxFrameMessages) {
            say(std::to_string(damagedFrames - kMaxFrameMessages) + " more damaged frame files");
        }
        return kExitSessionUnusable;
    }
    std::vector<replay::Step> steps;
    if (!replay::plan(log.calls, &steps, &error)) {
        say("\"" + folder + "\": " + error);
        return kExitSessionUnusable;
    }
    if (!log.ended) say("the log has no end line (the recording was cut short); checking what it has");

    setVariable("MORVA_SIM_SCENE", "session");
    setVariable("MORVA_SIM_SESSION_DIR", folder.c_str());
    setVariable("MORVA_SIM_SESSION_TIMING", timing ? "on" : "off");
    const replay::Findings found = replay::run(folder, steps);
    // A match is claimed only when the statuses, the frames and the driver
    // calls were all compared and none differs.
    std::string verdict;
    int exit = kExitOk;
    if (found.differences > 0) {
        verdict = std::to_string(found.differences) + (found.differences == 1 ? " difference" : " differences") +
                  ": the replay differs from the recording";
        exit = kExitReplayDiffers;
    } else if (found.unchecked) {
        verdict = "the driver calls could not be checked: no match is claimed";
        exit = kExitSessionUnusable;
    } else if (found.framesCompared == 0) {
        verdict = "statuses match, but no frame could be compared: no match is claimed";
        exit = kExitSessionUnusable;
    } else {
        verdict = "statuses and frames match the recording";
    }
    std::printf("%zu recorded calls, %d captures replayed, %d frames compared: %s\n", log.calls.size(),
                found.captures, found.framesCompared, verdict.c_str());
    std::fflush(stdout);
    return exit;
}

} // namespace zelcap
