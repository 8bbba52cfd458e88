// Replay of a recorded session folder (the `session` scene): every sensor
// operation is answered as the recording has it, in order, with the
// recorded settings records and frames, faults included, and optionally
// with each call lasting as long as it did.
//
// The library's worker grabs at its own pace, so the number of grabs
// between two calls of the application's thread may differ from the
// recording: a grab more than recorded answers "no frame yet" (57), and
// recorded grabs that the replay does not reach are passed over when they
// delivered or missed a frame (never when they failed). Any other
// difference is a departure: replay reports the first one with its place in
// the log, then carries on from the next recorded call of the same
// operation. After the last recorded call every operation answers 0 and
// Grab repeats the last recorded frame.
#pragma once

#include "session/session_log.h"

#include <cstdint>
#include <string>
#include <vector>

namespace morva {

class SessionReplay {
public:
    // Reads the folder's log; messages about a damaged or unusable log go to
    // *messages. usable() is false when nothing can be replayed.
    SessionReplay(const std::string& folder, bool timing, std::vector<std::string>* messages);

    bool usable() const { return !_log.calls.empty(); }

    // The recorded answer of one call. `frame` (248 x 292 bytes) receives the
    // frame of a Grab that delivered one, `settings` (ten words) the record of
    // a GetSettings. Pointer arguments are 1 (given) or 0 (null).
    int32_t answer(int32_t op, const int32_t* args, int argCount, uint8_t* frame, int32_t* settings);

    // For tests and tools.
    size_t position() const { return _pos; }
    size_t callCount() const { return _log.calls.size(); }
    uint32_t departures() const { return _departures; }
    uint32_t firstDepartureLine() const { return _firstDepartureLine; }
    uint32_t extraGrabs() const { return _extraGrabs; }
    uint32_t skippedGrabs() const { return _skippedGrabs; }
    // Every message reported on standard error while replaying.
    const std::vector<std::string>& reported() const { return _reported; }

private:
    static constexpr size_t kLookahead = 4096;

    bool matches(const session::Call& c, int32_t op, const int32_t* args, int argCount) const;
    int32_t apply(const session::Call& c, uint8_t* frame, int32_t* settings);
    int32_t afterEnd(int32_t op, uint8_t* frame, int32_t* settings);
    void report(const std::string& text);

    std::string _folder;
    bool _timing;
    session::Log _log;
    size_t _pos = 0;
    bool _extraGrabPending = false;
    bool _extraOpen = false; // in a reopen the recording does not have
    uint32_t _departures = 0;
    uint32_t _firstDepartureLine = 0;
    uint32_t _extraGrabs = 0;
    uint32_t _skippedGrabs = 0;
    bool _endReported = false;
    bool _frameProblemReported = false;
    std::vector<uint8_t> _lastFrame;
    bool _haveSettings = false;
    int32_t _lastSettings[10] = {};
    std::vector<std::string> _reported;
};

} // namespace morva
