#include "simulator/generators/session_replay.h"

#include "simulator/morva_control.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace morva {

constexpr bool sameCode(int32_t a, int32_t b) { return a == b; }
static_assert(sameCode(session::kOpen, MORVA_OP_OPEN) && sameCode(session::kGrab, MORVA_OP_GRAB) &&
                  sameCode(session::kClose, MORVA_OP_CLOSE) && sameCode(session::kCreate, MORVA_OP_CREATE) &&
                  sameCode(session::kDestroy, MORVA_OP_DESTROY),
              "session operation codes are the driver's");

namespace {

constexpr int32_t kNoFrameYet = zel::kGrabNoFrameA;

bool isGrabOp(int32_t op) { return op == session::kPrepareGrab || op == session::kGrab; }

// A recorded grab that a slower or faster worker may not repeat: it made
// no difference to the library but for the frame it may have published.
bool isPassable(const session::Call& c)
{
    return c.op == session::kPrepareGrab || (c.op == session::kGrab && !session::failedGrab(c));
}

std::string recorded(const session::Call& c) { return session::describeCall(c.op, c.args, c.argCount); }

} // namespace

SessionReplay::SessionReplay(const std::string& folder, bool timing, std::vector<std::string>* messages)
    : _folder(folder), _timing(timing)
{
    std::string error;
    if (!session::readLog(folder, &_log, &error)) {
        messages->push_back("morva simulator: the session \"" + folder + "\" cannot be replayed: " + error +
                            "; showing the print");
        _log.calls.clear();
        return;
    }
    if (!_log.damage.empty()) {
        messages->push_back("morva simulator: the session \"" + folder + "\" is damaged at " + _log.damage +
                            "; replaying the " + std::to_string(_log.calls.size()) + " calls before it");
    } else if (!_log.ended) {
        messages->push_back("morva simulator: the session \"" + folder +
                            "\" has no end line (the recording was cut short); replaying its " +
                            std::to_string(_log.calls.size()) + " calls");
    }
}

void SessionReplay::report(const std::string& text)
{
    const std::string line = "morva simulator: " + text;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    _reported.push_back(line);
}

bool SessionReplay::matches(const session::Call& c, int32_t op, const int32_t* args, int argCount) const
{
    if (c.op != op || c.argCount != argCount) return false;
    for (int i = 0; i < argCount; ++i) {
        if (c.args[i] != args[i]) return false;
    }
    return true;
}

int32_t SessionReplay::apply(const session::Call& c, uint8_t* frame, int32_t* settings)
{
    if (_timing && c.durationUs > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(c.durationUs < 60000000 ? c.durationUs : 60000000));
    }
    if (c.op == session::kGetSettings && c.hasSettings) {
        std::memcpy(_lastSettings, c.settings, sizeof _lastSettings);
        _haveSettings = true;
        if (settings != nullptr) std::memcpy(settings, c.settings, sizeof c.settings);
    }
    if (c.op == session::kGrab && c.answer == 0 && frame != nullptr) {
        std::string why;
        if (c.frame == "-") {
            why = "frames after it were not recorded (frame limit or a full disk)";
        } else {
            std::vector<uint8_t> pixels(session::kFrameBytes);
            if (session::readFrame(_folder, c, pixels.data(), &why)) _lastFrame.swap(pixels);
        }
        if (!why.empty() && !_frameProblemReported) {
            _frameProblemReported = true;
            report("session.log line " + std::to_string(c.line) + ": " + why +
                   "; such grabs deliver the frame before them (grey 250 before the first)");
        }
        if (_lastFrame.empty()) std::memset(frame, 250, session::kFrameBytes);
        else std::memcpy(frame, _lastFrame.data(), session::kFrameBytes);
    }
    if (c.op == session::kDestroy && _departures > 1) {
        report(std::to_string(_departures) + " departures from the session in all");
    }
    return c.answer;
}

int32_t SessionReplay::afterEnd(int32_t op, uint8_t* frame, int32_t* settings)
{
    if (!_endReported) {
        _endReported = true;
        const uint32_t last = _log.calls.empty() ? 0 : _log.calls.back().line;
        report("the session ends at session.log line " + std::to_string(last) + ", before this " +
               session::describeCall(op, nullptr, 0) + "; later calls answer 0 and Grab repeats the last frame");
    }
    if (op == session::kGetSettings && settings != nullptr && _haveSettings) {
        std::memcpy(settings, _lastSettings, sizeof _lastSettings);
    }
    if (op == session::kGrab && frame != nullptr) {
        if (_lastFrame.empty()) return kNoFrameYet;
        std::memcpy(frame, _lastFrame.data(), session::kFrameBytes);
    }
    return 0;
}

int32_t SessionReplay::answer(int32_t op, const int32_t* args, int argCount, uint8_t* frame, int32_t* settings)
{
    const std::vector<session::Call>& calls = _log.calls;
    // The Grab that follows an extra PrepareGrab is extra too.
    if (op == session::kGrab && _extraGrabPending) {
        _extraGrabPending = false;
        return kNoFrameYet;
    }
    if (_extraOpen) {
        if (op == session::kClose) _extraOpen = false;
        else if (_pos < calls.size() && !isGrabOp(op) && matches(calls[_pos], op, args, argCount))
            return apply(calls[_pos++], frame, settings);
        if (op == session::kGrab) return kNoFrameYet;
        if (op == session::kGetSettings && settings != nullptr && _haveSettings) {
            std::memcpy(settings, _lastSettings, sizeof _lastSettings);
        }
        return 0;
    }
    if (_pos >= calls.size()) return afterEnd(op, frame, settings);
    const session::Call& next = calls[_pos];
    if (matches(next, op, args, argCount)) {
        ++_pos;
        return apply(next, frame, settings);
    }
    // The worker grabs once more than it did while recording.
    if (isGrabOp(op) && !isGrabOp(next.op)) {
        ++_extraGrabs;
        if (op == session::kPrepareGrab) {
            _extraGrabPending = true;
            return 0;
        }
        return kNoFrameYet;
    }
    // The worker grabbed more often while recording.
    if (!isGrabOp(op) && isPassable(next)) {
        size_t k = _pos;
        while (k < calls.size() && k - _pos < kLookahead && isPassable(calls[k])) ++k;
        if (k < calls.size() && matches(calls[k], op, args, argCount)) {
            _skippedGrabs += static_cast<uint32_t>(k - _pos);
            _pos = k + 1;
            return apply(calls[k], frame, settings);
        }
    }
    // A grab failure met at another point of a continuous capture than when
    // recording: the worker's Close (right after the failed grab) came at the
    // same place, but what the library does with the closed sensor follows
    // the application's pace.
    const bool closedBefore = _pos > 1 && calls[_pos - 1].op == session::kClose && calls[_pos - 2].op == session::kGrab &&
                              !isPassable(calls[_pos - 2]);
    // The library reopens where the recording did not: the reopened sensor's
    // calls answer without moving on until the library closes it again; a call
    // the recording has next (the stop) is taken as recorded.
    if (closedBefore && op == session::kOpen && next.op != session::kOpen) {
        _extraOpen = true;
        return 0;
    }
    // The recording reopened where the library stops or destroys the closed
    // sensor: the stop (and a Close) answers 0; the destroy passes over the
    // recorded reopen.
    if (closedBefore && next.op == session::kOpen) {
        if ((op == session::kSetAcquisition && argCount == 2 && args[1] == 1) || op == session::kClose) return 0;
        if (op == session::kDestroy) {
            for (size_t k = _pos; k < calls.size() && k - _pos < kLookahead; ++k) {
                if (matches(calls[k], op, args, argCount)) {
                    _pos = k + 1;
                    return apply(calls[k], frame, settings);
                }
            }
        }
    }
    // A departure: another operation or other arguments.
    ++_departures;
    if (_departures == 1) {
        _firstDepartureLine = next.line;
        report("the library departs from the session at session.log line " + std::to_string(next.line) + " (call " +
               std::to_string(next.seq) + "): it called " + session::describeCall(op, args, argCount) +
               ", the recording has " + recorded(next) + "; replay carries on from the next recorded " +
               session::describeCall(op, nullptr, 0));
    }
    size_t sameOp = calls.size();
    for (size_t k = _pos; k < calls.size() && k - _pos < kLookahead; ++k) {
        if (matches(calls[k], op, args, argCount)) {
            _pos = k + 1;
            return apply(calls[k], frame, settings);
        }
        if (sameOp == calls.size() && calls[k].op == op) sameOp = k;
    }
    if (sameOp < calls.size()) {
        _pos = sameOp + 1;
        return apply(calls[sameOp], frame, settings);
    }
    // Nothing like it ahead: answer without moving on.
    if (op == session::kGrab) return kNoFrameYet;
    if (op == session::kGetSettings && settings != nullptr && _haveSettings) {
        std::memcpy(settings, _lastSettings, sizeof _lastSettings);
    }
    return 0;
}

} // namespace morva
