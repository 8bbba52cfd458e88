/*
 * Runs the sensor driver in a separate child process and carries operations to it. start makes a
 * named shared section and a channel, launches the host and waits for its ready message. call then
 * sends one request and waits for the answer with the same sequence number; frames come through
 * the section, not the channel. Calls share that channel and counter without a lock here, so they
 * must not overlap, though another thread may shorten a wait with boundCalls. A failed exchange
 * ends the host and clears _child, after which call returns its failure answer until start
 * succeeds again.
 */
#include "sensor/bridge/driver_host.h"

#include "platform/pe_machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zel {

namespace {

// Waits are cut into slices so that a bound set by another thread is seen.
constexpr uint32_t kWaitSliceMs = 10;
// How long the library waits for a host that ended to be reaped.
constexpr uint32_t kReapMs = 1000;

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const char* opName(int32_t op)
{
    switch (op) {
    case bridge::kOpOpen: return "Open";
    case bridge::kOpPrepareGrab: return "PrepareGrab";
    case bridge::kOpGetSettings: return "GetSettings";
    case bridge::kOpSetFrameSize: return "SetFrameSize";
    case bridge::kOpSetConfigA: return "SetConfigA";
    case bridge::kOpSetConfigB: return "SetConfigB";
    case bridge::kOpCompleteSetup: return "CompleteSetup";
    case bridge::kOpSetConfigC: return "SetConfigC";
    case bridge::kOpSetAcquisition: return "SetAcquisition";
    case bridge::kOpGrab: return "Grab";
    case bridge::kOpTune: return "Tune";
    case bridge::kOpClose: return "Close";
    case bridge::kOpReady: return "its start";
    case bridge::kOpDestroy: return "DestroySensor";
    }
    return "an operation";
}

} // namespace

bool driverHostRequested()
{
    const char* value = std::getenv(kDriverHostSetting);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

DriverPlacement chooseDriverPlacement()
{
    DriverPlacement placement;
    placement.driverFile = platform::libraryFileFound(kDriverLibraryName);
    // The setting hosts the driver even when no file was found, leaving the path empty. Without
    // it, only a found file that runs solely in the 32-bit host is hosted.
    placement.hosted = driverHostRequested() ||
                       (!placement.driverFile.empty() &&
                        platform::runsOnlyInThe32BitHost(platform::peMachineOfFile(placement.driverFile)));
    if (!placement.hosted) placement.driverFile.clear();
    return placement;
}

void DriverHost::say(const std::string& text)
{
    _lastMessage = "zel32: " + text;
    std::fprintf(stderr, "%s\n", _lastMessage.c_str());
    std::fflush(stderr);
}

void DriverHost::boundCalls(uint32_t ms)
{
    _boundSince.store(nowMs());
    // Stored after the start time, so a waiting thread that sees the new bound does not measure it
    // from an older start.
    _boundMs.store(ms);
}

bool DriverHost::start()
{
    stop(false);
    _path = platform::ownModuleFolder() + platform::hostProgramName();
    if (!platform::fileExists(_path)) {
        say("the driver host " + _path + " is missing; the sensor driver cannot be started");
        return false;
    }
    const std::string name = platform::uniqueEndpointName("zel32-host");
    _section = platform::createSection(name, bridge::kSectionBytes);
    platform::ChannelPair pair;
    if (_section == nullptr || !platform::createChannelPair(&pair)) {
        say("the driver host's shared section or channel cannot be made");
        release();
        return false;
    }
    _channel = pair.mine;
    bridge::SectionHeader header{bridge::kSectionMark, bridge::kProtocolVersion, platform::currentProcessId(),
                                 static_cast<uint32_t>(bridge::kFrameBytes)};
    // In place before the child starts, so the host finds the mark, version and frame size as soon
    // as it opens the section.
    std::memcpy(platform::sectionMemory(_section), &header, sizeof(header));

    std::vector<std::string> arguments = {
        bridge::kSectionArgument, name, bridge::kChannelArgument, platform::channelToken(pair.theirs),
        bridge::kParentArgument, std::to_string(platform::currentProcessId())};
    if (!_driverFile.empty()) {
        arguments.push_back(bridge::kDriverArgument);
        arguments.push_back(_driverFile);
    }
    _child = platform::startChild(_path, arguments, pair.theirs);
    // The host's end is of no use here once the child is started. Keeping it open could hide the
    // host's exit, as the channel might not read as closed.
    platform::closeChannel(pair.theirs);
    if (_child == nullptr) {
        say("the driver host " + _path + " cannot be started");
        release();
        return false;
    }
    platform::watchPeer(_channel, _child);
    // The host's ready message carries sequence 0; call counts up before sending, so the first
    // request is 1.
    _sequence = 0;
    bridge::Answer ready{};
    // On failure await has already reported, ended the host and released everything.
    if (await(0, bridge::kOpReady, kHostReadyMs, &ready) != Wait::kAnswered) return false;
    // The host has the section open: from now on no other process can.
    platform::unnameSection(_section);
    if (ready.answer == bridge::kNoDriver) {
        if (_driverFile.empty()) {
            say(std::string("the driver host found no sensor driver (") + kDriverLibraryName + " with its " +
                kFactoryName + ")");
        } else {
            const platform::PeMachine machine = platform::peMachineOfFile(_driverFile);
            say("the driver host cannot load the sensor driver " + _driverFile +
                (machine == platform::PeMachine::kI386
                     ? std::string()
                     : std::string(" (") + platform::peMachineName(machine) + "; the host is a 32-bit program)"));
        }
        stop(false);
        return false;
    }
    if (ready.answer != 0) {
        stop(false);
        return false;
    }
    return true;
}

void DriverHost::stop(bool destroy)
{
    if (_child == nullptr) {
        release();
        return;
    }
    if (destroy) {
        const int32_t none[4] = {0, 0, 0, 0};
        boundCalls(kHostStopMs);
        call(bridge::kOpDestroy, 1, none);
        unboundCalls();
    }
    // Tested again because a failed destroy call has already released the child.
    if (_child != nullptr) {
        // Closing our end tells the host to end; past the bound it is ended.
        platform::closeChannel(_channel);
        _channel = nullptr;
        if (!platform::waitChild(_child, kHostStopMs).known) platform::killChild(_child);
    }
    release();
}

// Pointers are cleared so that a second run finds nothing left to close, and a null _child marks
// the host as gone for call and stop.
void DriverHost::release()
{
    platform::closeChild(_child);
    _child = nullptr;
    platform::closeChannel(_channel);
    _channel = nullptr;
    platform::closeSection(_section);
    _section = nullptr;
}

void DriverHost::fail(const std::string& what, int32_t op)
{
    // A zero wait only asks whether the host has ended. If it still runs, it is ended here and the
    // text in what is reported; if not, its exit code or signal is reported instead.
    platform::ChildEnd end = platform::waitChild(_child, 0);
    if (!end.known) {
        platform::killChild(_child);
        end = platform::waitChild(_child, kReapMs);
        say("the driver host (process " + std::to_string(platform::childId(_child)) + ") " + what + " in " +
            opName(op) + "; it was ended");
    } else {
        std::string how = end.signalled ? "was ended by signal " + std::to_string(end.code)
                                        : "ended with exit code " + std::to_string(end.code);
        say("the driver host (process " + std::to_string(platform::childId(_child)) + ") " + how + " in " +
            opName(op));
    }
    release();
}

DriverHost::Wait DriverHost::await(uint32_t sequence, int32_t op, uint32_t limitMs, bridge::Answer* answer)
{
    const int64_t begun = nowMs();
    for (;;) {
        int64_t deadline = begun + limitMs;
        const uint32_t bound = _boundMs.load();
        // Worked out anew on each slice, so a bound set mid-wait takes effect. With a limit of
        // 5000 ms and a bound of 300 set 2000 ms into the wait, the deadline moves to 2300; a
        // bound set before the wait counts from the wait's beginning.
        if (bound != 0) deadline = std::min(deadline, std::max(begun, _boundSince.load()) + bound);
        const int64_t now = nowMs();
        if (now >= deadline) {
            fail("did not answer within " + std::to_string(now - begun) + " ms", op);
            return Wait::kFailed;
        }
        const uint32_t slice = static_cast<uint32_t>(std::min<int64_t>(deadline - now, kWaitSliceMs));
        switch (platform::receiveMessage(_channel, answer, sizeof(*answer), slice)) {
        case platform::Received::kTimedOut: continue;
        case platform::Received::kClosed: {
            // Give the ended host a moment to be reaped, for its exit code.
            platform::waitChild(_child, kReapMs);
            fail("ended", op);
            return Wait::kFailed;
        }
        case platform::Received::kWrongSize: fail("sent a message of the wrong size", op); return Wait::kFailed;
        case platform::Received::kMessage: break;
        }
        // A mismatch means the two sides are out of step and later answers could be taken for the
        // wrong request, so the host is ended instead of the message being skipped.
        if (answer->mark != bridge::kAnswerMark || answer->sequence != sequence || answer->op != op) {
            fail("answered out of turn", op);
            return Wait::kFailed;
        }
        return Wait::kAnswered;
    }
}

int32_t DriverHost::call(int32_t op, int32_t failedAnswer, const int32_t (&args)[4], SensorSettings* settings,
                         uint8_t* frame)
{
    if (_child == nullptr) return failedAnswer;
    bridge::Request request{};
    request.mark = bridge::kRequestMark;
    request.sequence = ++_sequence;
    request.op = op;
    std::memcpy(request.args, args, sizeof(request.args));
    if (settings != nullptr) request.settings = *settings;
    if (!platform::sendMessage(_channel, &request, sizeof(request))) {
        // A failed send is taken as the host's end; the short wait lets fail report its exit code.
        platform::waitChild(_child, kReapMs);
        fail("ended", op);
        return failedAnswer;
    }
    bridge::Answer answer{};
    if (await(request.sequence, op, kHostAnswerMs, &answer) != Wait::kAnswered) return failedAnswer;
    // The caller's settings and frame are written only once a matching answer is in, so a failed
    // exchange leaves both untouched.
    if (settings != nullptr && op == bridge::kOpGetSettings) *settings = answer.settings;
    // Copied out before returning, since the next Grab may reuse the same place in the section.
    if (frame != nullptr && op == bridge::kOpGrab && answer.answer == 0) {
        std::memcpy(frame, static_cast<const uint8_t*>(platform::sectionMemory(_section)) + bridge::kFrameOffset,
                    bridge::kFrameBytes);
    }
    return answer.answer;
}

} // namespace zel
