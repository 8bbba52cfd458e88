// The pieces of zelcap driver-check that its two files share: the
// operations it calls, the verdicts, the watch on the call in progress and
// the checker itself (driver_check.cpp: the file, the factory, the settings
// and the command; driver_check_grabs.cpp: the grabs, the stack, the timing).
#pragma once

#include "platform/host.h"
#include "sensor/isensor.h"
#include "session/session_log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace zelcap {
namespace driver_check {

using zel::host::Library;

using Clock = std::chrono::steady_clock;

// A sensor call that stays this long inside the driver counts as hung in the
// library: the calls that wait for the sensor give up then. --hang-ms
// changes it for a driver on a machine much slower than the field's (an
// instrumented build).
constexpr uint32_t kHungMs = 5000;
// The library's worker grabs at this pace.
constexpr double kGrabPaceMs = 10.0;
constexpr size_t kFrameBytes = static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT;
// Bytes watched on each side of the frame buffer.
constexpr size_t kGuardBytes = 64;
// Level 2 grabs until this many frames came, or for this long.
constexpr int kFramesWanted = 20;
constexpr uint32_t kGrabWindowMs = 10000;
// ... but never fewer grabs than this, however slow the machine: what the
// driver answers in its first grabs does not depend on the time they took.
constexpr int kLeastGrabs = 30;
constexpr int kSecondThreadGrabs = 20;
constexpr int kCycles = 10;

// The operations the library calls, as the session log knows them: an
// operation's code is its slot in the table, and its argument count is what
// the checker passes after the object.
using Operation = session::OpInfo;
using session::kClose;
using session::kCompleteSetup;
using session::kGetSettings;
using session::kGrab;
using session::kOpen;
using session::kPrepareGrab;
using session::kSetAcquisition;
using session::kSetConfigA;
using session::kSetConfigB;
using session::kSetConfigC;
using session::kSetFrameSize;
using session::kTune;
constexpr int kTableSlots = 26;
// The operations of the table (the log's others are the factory's).
inline bool inTable(const Operation& op) { return op.op < kTableSlots; }
inline const char* opName(int32_t op) { return session::opInfo(op)->name; }

// The three settings: their operation, their word in the settings record,
// and their range.
struct Setting {
    int32_t op;
    int word;
    int32_t lo;
    int32_t hi;
};
constexpr Setting kSettings[] = {
    {kSetConfigA, zel::kSettingConfigA, 0, 100},
    {kSetConfigB, zel::kSettingConfigB, 0, 100},
    {kSetConfigC, zel::kSettingConfigC, 1, 8},
};

enum class Verdict { kOk, kFail, kWarn };

// The call inside the driver, as the main thread sees it.
class CallWatch {
public:
    void enter(const char* name)
    {
        std::lock_guard<std::mutex> g(_lock);
        _name = name;
        _since = Clock::now();
        _inside = true;
    }
    void leave()
    {
        std::lock_guard<std::mutex> g(_lock);
        _inside = false;
    }
    void finish()
    {
        std::lock_guard<std::mutex> g(_lock);
        _finished = true;
        _changed.notify_all();
    }
    // Waits until the checks finish (true) or a call stays inside past
    // hungMs (false, with its name).
    bool waitForEnd(uint32_t hungMs, std::string* hungCall)
    {
        std::unique_lock<std::mutex> g(_lock);
        for (;;) {
            if (_finished) return true;
            if (_inside && Clock::now() - _since >= std::chrono::milliseconds(hungMs)) {
                *hungCall = _name;
                return false;
            }
            _changed.wait_for(g, std::chrono::milliseconds(50));
        }
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    const char* _name = "";
    Clock::time_point _since;
    bool _inside = false;
    bool _finished = false;
};

// Times of one operation's calls, in milliseconds.
struct Timing {
    std::vector<double> ms;
    double median() const
    {
        if (ms.empty()) return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

inline std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f" : "%.0f", value);
    return text;
}

class Checker {
public:
    Checker(std::string driverFile, int level) : _driverFile(std::move(driverFile)), _level(level) {}
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    // All checks of the level; the main thread watches through watch().
    void run();
    CallWatch& watch() { return _watch; }
    // The summary line; the exit code follows from it.
    int summarise();
    void report(Verdict verdict, const std::string& check, const std::string& detail);

private:
    bool checkLoad();
    bool checkTable(void* sensor);
    bool checkCycles();
    bool openForCapture();
    void checkSettings();
    void checkAcquisition();
    void checkGrabs();
    void checkSecondThread();
    void checkStackAndTiming();

    // One call of an operation on _sensor; the stack and the time are kept.
    int32_t call(int32_t op, std::initializer_list<intptr_t> after);
    // The factory and the destroy function.
    int32_t create(void** sensor);
    void destroy(void* sensor);
    int32_t grabOnce(uint8_t* buffer);

    std::string _driverFile;
    int _level;
    CallWatch _watch;
    std::mutex _reportLock;
    int _ok = 0;
    int _failed = 0;
    int _warned = 0;

    Library* _library = nullptr;
    const void* _factory = nullptr;
    const void* _destroy = nullptr;
    void* _sensor = nullptr;
    // The first call of each operation that left the stack unbalanced.
    std::string _unbalanced;
    Timing _timing[kTableSlots];
    Timing _factoryTiming;
};

// The checks for a driver that this process cannot load (a 32-bit one
// under the 64-bit build), through the library's exports and its driver
// host, on the driver that the library finds (driver_check_hosted.cpp).
int checkThroughTheHost(const std::string& driver, int level);

} // namespace driver_check
} // namespace zelcap
