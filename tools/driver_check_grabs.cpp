// zelcap driver-check, level 2: grabs as the library's worker makes them,
// their answers and the bytes they write, grabs from a second thread, and
// then the stack after every call and the timing of the calls.
#include "tools/driver_check.h"

#include "tools/driver_call.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zelcap {
namespace driver_check {

// Gives back Grab's answer alone; what PrepareGrab answers is dropped. Both go through call(),
// which times them apart, so the Grab figures in checkStackAndTiming leave the preparation out.
int32_t Checker::grabOnce(uint8_t* buffer)
{
    call(kPrepareGrab, {});
    return call(kGrab, {reinterpret_cast<intptr_t>(buffer), zel::kGrabArgument, 0, 0});
}

// A buffer with guard bytes around the frame, each a value of its own so
// that a write of any value shows.
class GuardedFrame {
public:
    // One block holds guard, frame and guard, so a write just outside the frame lands in memory
    // the test owns. The vector starts zeroed, so the frame is defined even where fill() is not
    // called.
    GuardedFrame() : _bytes(kGuardBytes + kFrameBytes + kGuardBytes)
    {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            _bytes[i] = guardValue(i);
            // The shift of 97 keeps the two guards different at each index: the front starts 11,
            // 48, the back 16, 53. A copy of one over the other would show.
            _bytes[kGuardBytes + kFrameBytes + i] = guardValue(i + 97);
        }
    }
    uint8_t* frame() { return _bytes.data() + kGuardBytes; }
    void fill(uint8_t value) { std::memset(frame(), value, kFrameBytes); }
    // "" when the guards are untouched, else where the first change is.
    std::string guardDamage() const
    {
        // Runs outwards from the frame, so the changed byte nearest to it is named: i = 63 reads
        // as 1 byte before. The decrement inside the test ends the unsigned count at 0 without
        // wrapping.
        for (size_t i = kGuardBytes; i-- > 0;) {
            if (_bytes[i] != guardValue(i)) return std::to_string(kGuardBytes - i) + " byte(s) before the frame";
        }
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (_bytes[kGuardBytes + kFrameBytes + i] != guardValue(i + 97)) {
                // Counts from the frame's start: with i = 0 and a frame of 72416 bytes, this reads
                // "byte 72416 (1 past the frame's end)".
                return "byte " + std::to_string(kFrameBytes + i) + " (" + std::to_string(i + 1) + " past the frame's end)";
            }
        }
        return "";
    }
    // True when the row still equals the fill, whether the driver skipped it or wrote that same
    // value; one match alone therefore proves nothing.
    bool lastRowIs(uint8_t value) const
    {
        const uint8_t* row = _bytes.data() + kGuardBytes + kFrameBytes - ZEL_FRAME_WIDTH;
        return std::all_of(row, row + ZEL_FRAME_WIDTH, [value](uint8_t b) { return b == value; });
    }
    bool allOneValue() const
    {
        const uint8_t* f = _bytes.data() + kGuardBytes;
        return std::all_of(f, f + kFrameBytes, [f](uint8_t b) { return b == f[0]; });
    }

private:
    // The cast keeps the low eight bits: i = 7 gives 270, stored as 14. As 37 is odd, the 64
    // values of one guard are all different.
    static uint8_t guardValue(size_t i) { return static_cast<uint8_t>(i * 37 + 11); }
    std::vector<uint8_t> _bytes;
};

// Makes just the last two of the four steps that the reopening in the loop makes, so the sensor
// must come here open and with its frame size set.
void Checker::checkGrabs()
{
    call(kCompleteSetup, {0});
    call(kSetAcquisition, {0, 0});
    GuardedFrame buffer;
    int frames = 0, notYet = 0, lost = 0, failedDevice = 0, other = 0, grabs = 0, constant = 0;
    int shortFrames = 0;
    bool lastShort = false;
    std::string firstOther, damage;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kGrabWindowMs);
    // Time counts only once thirty grabs are made: at one second a grab the loop still makes all
    // thirty, well past the ten-second window, unless twenty frames come sooner.
    while (frames < kFramesWanted && (grabs < kLeastGrabs || Clock::now() < until)) {
        // The fill changes with each grab, so a last row that is truly black, and looks untouched
        // over 0x00, shows as written over 0xFF.
        const uint8_t fill = (grabs % 2 == 0) ? 0x00 : 0xFF;
        buffer.fill(fill);
        const int32_t a = grabOnce(buffer.frame());
        ++grabs;
        // Keeps the first damage found. The guards are not restored between grabs, so later passes
        // would find the same bytes again.
        if (damage.empty()) damage = buffer.guardDamage();
        if (a == 0) {
            ++frames;
            const bool isShort = buffer.lastRowIs(fill);
            // Two frames in a row, over both fills, that left the last row alone.
            if (isShort && lastShort) ++shortFrames;
            lastShort = isShort;
            if (buffer.allOneValue()) ++constant;
        } else if (a == zel::kGrabNoFrameA) {
            ++notYet;
        } else if (a == zel::kGrabNoFrameB) {
            ++lost;
        } else if (a == -1) {
            ++failedDevice;
        } else {
            // grabs is already raised, so the first grab is named as 1.
            if (other++ == 0) firstOther = "grab " + std::to_string(grabs) + " answered " + std::to_string(a);
        }
        if (zel::grabFailed(a)) {
            // The library closes the sensor after a failed grab and opens it
            // again for the next capture.
            call(kClose, {});
            // A sensor that does not open again ends the loop early; the frames counted so far are
            // still judged below.
            if (call(kOpen, {0, 0}) != 0) break;
            call(kSetFrameSize, {ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT});
            call(kCompleteSetup, {0});
            call(kSetAcquisition, {0, 0});
        }
        // The pause comes on top of the time spent in the calls, so the real pace is somewhat
        // slower than 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kGrabPaceMs)));
    }
    call(kSetAcquisition, {0, 1});

    // Answers of -1 and unexpected ones are left out, so the three counts can add up to less than
    // the grabs.
    const std::string tally = std::to_string(frames) + " frames in " + std::to_string(grabs) + " grabs (" +
                              std::to_string(notYet) + " answered 57, " + std::to_string(lost) + " answered 58)";
    if (other > 0) {
        report(Verdict::kFail, "Grab answers 0, 57 or 58",
               "expected 0, 57, 58 (or -1 for a failed device); " + firstOther + ", " + std::to_string(other) + " of " +
                   std::to_string(grabs) + " grabs answered something else (the library takes it for a lost sensor)");
    } else {
        report(Verdict::kOk, "Grab answers 0, 57 or 58", tally);
    }
    if (failedDevice > 0) {
        report(Verdict::kWarn, "Grab reports no failed device",
               std::to_string(failedDevice) + " grabs answered -1 (a failed device; the library closes the sensor)");
    }
    // No frame fails, 1 to 19 warn, and 20 pass.
    if (frames == 0) {
        report(Verdict::kFail, "Grab delivers frames",
               "expected a frame within " + std::to_string(kGrabWindowMs / 1000) + " s; " + tally);
    } else if (frames < kFramesWanted) {
        report(Verdict::kWarn, "Grab delivers frames",
               "expected " + std::to_string(kFramesWanted) + " frames within " + std::to_string(kGrabWindowMs / 1000) +
                   " s; " + tally);
    } else {
        report(Verdict::kOk, "Grab delivers frames", std::to_string(frames) + " frames");
    }
    if (lost > 0) {
        report(Verdict::kWarn, "no frames lost", std::to_string(lost) + " of " + std::to_string(grabs) + " grabs answered 58");
    }
    if (!damage.empty()) {
        report(Verdict::kFail, "Grab writes only its frame",
               "expected the guard bytes around the 248 x 292 buffer untouched; Grab wrote " + damage);
    } else {
        report(Verdict::kOk, "Grab writes only its frame", "the guard bytes around the buffer are untouched");
    }
    // A single frame gets no verdict here, since the test needs two frames to compare.
    if (frames > 1 && shortFrames > 0) {
        report(Verdict::kFail, "Grab writes the whole frame",
               "answered 0 but left the frame's last row as it was: it writes less than 248 x 292 bytes");
    } else if (frames > 1) {
        report(Verdict::kOk, "Grab writes the whole frame", "the last row is written");
    }
    // Some blank frames are accepted; the check fails when none differs. A driver that answers 0
    // and writes nothing is caught here, as the buffer still holds its fill throughout.
    if (frames > 0 && constant == frames) {
        report(Verdict::kFail, "frames are images", "every frame is one value throughout");
    } else if (frames > 0) {
        report(Verdict::kOk, "frames are images", "not all one value");
    }
}

// Looks at the answers alone: the buffer is neither refilled nor inspected, and the sensor is not
// reopened after a failed grab. It relies on the sensor being open already.
void Checker::checkSecondThread()
{
    call(kSetAcquisition, {0, 0});
    int frames = 0, valid = 0;
    std::string firstOther;
    std::thread worker([&] {
        GuardedFrame buffer;
        for (int i = 0; i < kSecondThreadGrabs; ++i) {
            const int32_t a = grabOnce(buffer.frame());
            if (a == 0) ++frames;
            if (!zel::grabFailed(a)) ++valid;
            else if (firstOther.empty()) firstOther = "grab " + std::to_string(i + 1) + " answered " + std::to_string(a);
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kGrabPaceMs)));
        }
    });
    // The worker writes the captured counters and the call records without a lock; this thread
    // touches them again only after the join.
    worker.join();
    call(kSetAcquisition, {0, 1});
    // One failed grab in twenty is enough to fail, and firstOther is then set. Frames are not
    // required: twenty answers of 57 pass.
    if (valid < kSecondThreadGrabs) {
        report(Verdict::kFail, "grabs from a second thread",
               "expected 0, 57 or 58 as on the first thread; " + firstOther);
    } else {
        report(Verdict::kOk, "grabs from a second thread",
               std::to_string(frames) + " frames in " + std::to_string(kSecondThreadGrabs) + " grabs");
    }
}

// Calls nothing in the driver: it judges what earlier calls left in _unbalanced and the timings,
// so it belongs after the other checks.
void Checker::checkStackAndTiming()
{
    if (!driverCallMeasuresStack()) {
        report(Verdict::kOk, "the stack after every call", "this build has one calling convention");
    } else if (!_unbalanced.empty()) {
        report(Verdict::kFail, "the stack after every call",
               "expected the standard calling convention (stdcall: the driver takes its arguments off the stack); " +
                   _unbalanced + ": the driver was built with the C calling convention (cdecl)");
    } else {
        report(Verdict::kOk, "the stack after every call", "balanced (the standard calling convention)");
    }
    std::string slow;
    double longest = _factoryTiming.longest();
    for (const Operation& op : session::kOps) {
        // The table test also protects the index, as _timing has just kTableSlots entries and the
        // log knows operations beyond them.
        if (inTable(op)) longest = std::max(longest, _timing[op.op].longest());
    }
    for (const Operation& op : session::kOps) {
        if (!inTable(op)) continue;
        const Timing& t = _timing[op.op];
        // Grab is left out because its time is judged against the pace below. An operation that
        // was not called has a longest time of 0 and is not listed.
        if (op.op != kGrab && t.longest() > 1000) slow += std::string(slow.empty() ? "" : ", ") + op.name;
    }
    if (!slow.empty()) {
        report(Verdict::kWarn, "calls return promptly", "over 1 s inside " + slow + " (the library waits at most " +
                                                              std::to_string(kHungMs / 1000) + " s for the sensor)");
    } else {
        report(Verdict::kOk, "calls return promptly", "the longest call took " + number(longest) + " ms");
    }
    const Timing& grab = _timing[kGrab];
    // Without recorded grabs the median would be 0 and pass the pace check, so nothing is reported
    // then.
    if (_level >= 2 && !grab.ms.empty()) {
        const std::string figures =
            "median " + number(grab.median()) + " ms, longest " + number(grab.longest()) + " ms";
        // The median lets a few slow grabs through: of twenty times it takes the eleventh
        // smallest, so nine above 10 ms pass and ten warn.
        if (grab.median() > kGrabPaceMs) {
            report(Verdict::kWarn, "Grab keeps the 10 ms pace",
                   figures + ": the library's worker grabs every 10 ms, so frames come slower");
        } else {
            report(Verdict::kOk, "Grab keeps the 10 ms pace", figures);
        }
    }
}

} // namespace driver_check
} // namespace zelcap
