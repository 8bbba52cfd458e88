// zelcap driver-check: drives a sensor driver directly, as the library
// would, and prints one line per check (ok, FAIL or warn, what was expected
// and what came back), then a summary. Level 0 loads the file and creates
// and opens the sensor; level 1 adds the settings and the acquisition
// switch; level 2 adds grabs: their answers, the bytes they write, the
// stack after every call, a second thread and the timing.
//
// The checks run on a thread of their own; the main thread watches the
// call in progress, and a call that stays inside the driver past the
// library's bound ends the check with a failure (the driver cannot be
// unloaded under it, so the process ends there).
#include "sensor/isensor.h"
#include "platform/host.h"
#include "tools/driver_call.h"
#include "tools/zelcap.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelcap {

using zel::host::absolutePath;
using zel::host::besideProgram;
using zel::host::DriverSearch;
using zel::host::driverSearch;
using zel::host::findSymbol;
using zel::host::Library;
using zel::host::loadLibrary;
using zel::host::setVariable;

namespace {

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
constexpr int kSecondThreadGrabs = 20;
constexpr int kCycles = 10;

// The operations the library calls: position in the table, name, arguments
// after the object.
struct Operation {
    int slot;
    const char* name;
    int args;
};
constexpr Operation kOpen{1, "Open", 2};
constexpr Operation kPrepareGrab{3, "PrepareGrab", 0};
constexpr Operation kGetSettings{4, "GetSettings", 1};
constexpr Operation kSetFrameSize{7, "SetFrameSize", 2};
constexpr Operation kSetConfigA{8, "SetConfigA", 1};
constexpr Operation kSetConfigB{9, "SetConfigB", 1};
constexpr Operation kCompleteSetup{11, "CompleteSetup", 1};
constexpr Operation kSetConfigC{13, "SetConfigC", 1};
constexpr Operation kSetAcquisition{16, "SetAcquisition", 2};
constexpr Operation kGrab{21, "Grab", 4};
constexpr Operation kTune{24, "Tune", 0};
constexpr Operation kClose{25, "Close", 0};
constexpr Operation kOperations[] = {kOpen,       kPrepareGrab,    kGetSettings, kSetFrameSize,
                                     kSetConfigA, kSetConfigB,     kCompleteSetup, kSetConfigC,
                                     kSetAcquisition, kGrab,       kTune,        kClose};
constexpr int kTableSlots = 26;

// The three settings: their operation, their word in the settings record,
// and their range.
struct Setting {
    Operation op;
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

std::string number(double value)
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
    int32_t call(const Operation& op, std::initializer_list<intptr_t> after);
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

void Checker::report(Verdict verdict, const std::string& check, const std::string& detail)
{
    std::lock_guard<std::mutex> g(_reportLock);
    const char* word = verdict == Verdict::kOk ? "ok" : verdict == Verdict::kFail ? "FAIL" : "warn";
    if (verdict == Verdict::kOk) ++_ok;
    else if (verdict == Verdict::kFail) ++_failed;
    else ++_warned;
    std::printf("%-4s  %s: %s\n", word, check.c_str(), detail.c_str());
    std::fflush(stdout);
}

int Checker::summarise()
{
    std::lock_guard<std::mutex> g(_reportLock);
    std::printf("summary: %d ok, %d FAIL, %d warn (level %d, %s)\n", _ok, _failed, _warned, _level, _driverFile.c_str());
    std::fflush(stdout);
    return _failed == 0 ? kExitOk : kExitCheckFailed;
}

int32_t Checker::call(const Operation& op, std::initializer_list<intptr_t> after)
{
    intptr_t args[kMaxDriverArgs] = {};
    args[0] = reinterpret_cast<intptr_t>(_sensor);
    int count = 1;
    for (intptr_t a : after) args[count++] = a;
    const void* const* table = *static_cast<const void* const* const*>(_sensor);
    intptr_t left = 0;
    _watch.enter(op.name);
    const Clock::time_point start = Clock::now();
    const int32_t answer = callDriver(table[op.slot], args, count, &left);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    _watch.leave();
    _timing[op.slot].ms.push_back(ms);
    if (left != 0 && _unbalanced.empty()) {
        _unbalanced = std::string(op.name) + " left " + std::to_string(left) + " bytes on the stack";
    }
    return answer;
}

int32_t Checker::create(void** sensor)
{
    int32_t slot = 0;
    *sensor = nullptr;
    const intptr_t args[] = {reinterpret_cast<intptr_t>(&slot), reinterpret_cast<intptr_t>(sensor)};
    intptr_t left = 0;
    _watch.enter(zel::kFactoryName);
    const Clock::time_point start = Clock::now();
    const int32_t answer = callDriver(_factory, args, 2, &left);
    _factoryTiming.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    _watch.leave();
    if (left != 0 && _unbalanced.empty()) {
        _unbalanced = std::string(zel::kFactoryName) + " left " + std::to_string(left) + " bytes on the stack";
    }
    return answer;
}

void Checker::destroy(void* sensor)
{
    if (_destroy == nullptr || sensor == nullptr) return;
    const intptr_t args[] = {reinterpret_cast<intptr_t>(sensor)};
    intptr_t left = 0;
    _watch.enter(zel::kDestroyName);
    callDriver(_destroy, args, 1, &left);
    _watch.leave();
    if (left != 0 && _unbalanced.empty()) {
        _unbalanced = std::string(zel::kDestroyName) + " left " + std::to_string(left) + " bytes on the stack";
    }
}

bool Checker::checkLoad()
{
    std::string reason;
    _library = loadLibrary(_driverFile, &reason);
    if (_library == nullptr) {
        report(Verdict::kFail, "the driver loads", "expected the file to load; the system says: " + reason);
        return false;
    }
    report(Verdict::kOk, "the driver loads", _driverFile);
    _factory = findSymbol(_library, zel::kFactoryName);
    if (_factory == nullptr) {
        report(Verdict::kFail, "the factory is exported",
               std::string("expected an export named ") + zel::kFactoryName + "; there is none");
        return false;
    }
    report(Verdict::kOk, "the factory is exported", zel::kFactoryName);
    _destroy = findSymbol(_library, zel::kDestroyName);
    if (_destroy == nullptr) {
        report(Verdict::kWarn, "the destroy function is exported",
               std::string("no export named ") + zel::kDestroyName + ": the library never frees the sensor object");
    } else {
        report(Verdict::kOk, "the destroy function is exported", zel::kDestroyName);
    }
    return true;
}

bool Checker::checkTable(void* sensor)
{
    const void* const* table = *static_cast<const void* const* const*>(sensor);
    if (table == nullptr) {
        report(Verdict::kFail, "the operation table", "the sensor object's first word is null: it has no operation table");
        return false;
    }
    std::string empty;
    for (const Operation& op : kOperations) {
        if (table[op.slot] == nullptr) {
            empty += (empty.empty() ? "" : ", ") + std::to_string(op.slot) + " (" + op.name + ")";
        }
    }
    if (!empty.empty()) {
        report(Verdict::kFail, "the operation table", "expected every slot the library calls filled; empty: " + empty);
        return false;
    }
    report(Verdict::kOk, "the operation table", "the 12 slots the library calls are filled");
    return true;
}

bool Checker::checkCycles()
{
    // The first object: the factory's answer, the object, its table.
    void* sensor = nullptr;
    const int32_t answer = create(&sensor);
    if (answer != 0) {
        report(Verdict::kFail, "the factory creates a sensor",
               "expected answer 0; answered " + std::to_string(answer) + " (ZelInit fails with it)");
        return false;
    }
    if (sensor == nullptr) {
        report(Verdict::kFail, "the factory creates a sensor", "answered 0 but handed out no object (a null sensor)");
        return false;
    }
    report(Verdict::kOk, "the factory creates a sensor", "answer 0 and an object");
    if (!checkTable(sensor)) {
        destroy(sensor);
        return false;
    }
    destroy(sensor);

    int failures = 0;
    std::string first;
    for (int i = 0; i < kCycles; ++i) {
        void* again = nullptr;
        const int32_t a = create(&again);
        if (a != 0 || again == nullptr) {
            if (failures++ == 0) first = "cycle " + std::to_string(i + 1) + " answered " + std::to_string(a) +
                                         (again == nullptr ? " with no object" : "");
        }
        destroy(again);
    }
    if (failures > 0) {
        report(Verdict::kFail, "create and destroy ten times", std::to_string(failures) + " of 10 failed; " + first);
        return false;
    }
    report(Verdict::kOk, "create and destroy ten times", "each answered 0 with an object");

    // One object for everything that follows.
    create(&_sensor);
    if (_sensor == nullptr) {
        report(Verdict::kFail, "create the sensor for the checks", "the factory handed out no object this time");
        return false;
    }
    int refused = 0;
    std::string answers;
    for (int i = 0; i < kCycles; ++i) {
        const int32_t a = call(kOpen, {0, 0});
        if (a != 0) {
            if (refused++ == 0) answers = "open " + std::to_string(i + 1) + " answered " + std::to_string(a);
        }
        call(kClose, {});
    }
    if (refused > 0) {
        report(Verdict::kFail, "open and close ten times",
               "expected Open to answer 0; " + std::to_string(refused) + " of 10 refused, " + answers);
        return false;
    }
    report(Verdict::kOk, "open and close ten times", "Open answered 0 each time");
    return true;
}

bool Checker::openForCapture()
{
    const int32_t a = call(kOpen, {0, 0});
    if (a != 0) {
        report(Verdict::kFail, "open for capture", "expected Open to answer 0; answered " + std::to_string(a));
        return false;
    }
    call(kSetFrameSize, {ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT});
    return true;
}

void Checker::checkSettings()
{
    for (const Setting& s : kSettings) {
        const std::string check = std::string(s.op.name) + " within " + std::to_string(s.lo) + " to " + std::to_string(s.hi);
        const int32_t mid = (s.lo + s.hi) / 2;
        std::string problem;
        for (int32_t value : {s.lo, s.lo + 1, mid, s.hi - 1, s.hi}) {
            const int32_t a = call(s.op, {value});
            zel::SensorSettings record;
            std::memset(&record, 0x5A, sizeof record);
            call(kGetSettings, {reinterpret_cast<intptr_t>(&record)});
            if (a != 0) {
                problem = "refused " + std::to_string(value) + " (answer " + std::to_string(a) + ")";
                break;
            }
            if (record.words[s.word] != value) {
                problem = "accepted " + std::to_string(value) + " but the settings record's word " + std::to_string(s.word) +
                          " reads " + std::to_string(record.words[s.word]);
                break;
            }
        }
        if (problem.empty()) {
            report(Verdict::kOk, check, "every value accepted and read back, the edges included");
        } else {
            report(Verdict::kFail, check, "expected answer 0 and the value read back; " + problem);
        }
    }
    // Outside the ranges: the library never sends these, and a driver
    // should refuse them or keep within its range.
    for (const Setting& s : kSettings) {
        const std::string check = std::string(s.op.name) + " outside its range";
        std::string problem;
        for (int32_t value : {s.lo - 1, s.hi + 1, -1000, 100000}) {
            const int32_t a = call(s.op, {value});
            zel::SensorSettings record;
            std::memset(&record, 0x5A, sizeof record);
            call(kGetSettings, {reinterpret_cast<intptr_t>(&record)});
            const int32_t read = record.words[s.word];
            if (a == 0 && (read < s.lo || read > s.hi)) {
                problem = "accepted " + std::to_string(value) + " and reads back " + std::to_string(read);
                break;
            }
        }
        // Back to a value within the range for what follows.
        call(s.op, {s.lo});
        if (problem.empty()) {
            report(Verdict::kOk, check, "refused, or kept within the range");
        } else {
            report(Verdict::kWarn, check, "expected a refusal or a value kept within the range; " + problem +
                                              " (the library never sends it)");
        }
    }
    zel::SensorSettings record;
    std::memset(&record, 0x5A, sizeof record);
    const int32_t a = call(kGetSettings, {reinterpret_cast<intptr_t>(&record)});
    std::string unfilled;
    for (const Setting& s : kSettings) {
        if (record.words[s.word] == 0x5A5A5A5A) unfilled += (unfilled.empty() ? "" : ", ") + std::to_string(s.word);
    }
    if (!unfilled.empty()) {
        report(Verdict::kFail, "GetSettings fills the record", "words " + unfilled + " were left as they were");
    } else {
        report(Verdict::kOk, "GetSettings fills the record", "answer " + std::to_string(a) + ", words 4, 5 and 9 written");
    }
}

void Checker::checkAcquisition()
{
    // Answers are not relied on; the calls must return, and Tune answer 0.
    call(kCompleteSetup, {0});
    call(kSetAcquisition, {0, 0});
    call(kSetAcquisition, {0, 1});
    report(Verdict::kOk, "setup and acquisition switch", "CompleteSetup, SetAcquisition start and stop returned");
    const int32_t tuned = call(kTune, {});
    if (tuned != 0) {
        report(Verdict::kWarn, "Tune", "answered " + std::to_string(tuned) + " (ZelTune answers 1 with it)");
    } else {
        report(Verdict::kOk, "Tune", "answer 0");
    }
}

int32_t Checker::grabOnce(uint8_t* buffer)
{
    call(kPrepareGrab, {});
    return call(kGrab, {reinterpret_cast<intptr_t>(buffer), zel::kGrabArgument, 0, 0});
}

// A buffer with guard bytes around the frame, each a value of its own so
// that a write of any value shows.
class GuardedFrame {
public:
    GuardedFrame() : _bytes(kGuardBytes + kFrameBytes + kGuardBytes)
    {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            _bytes[i] = guardValue(i);
            _bytes[kGuardBytes + kFrameBytes + i] = guardValue(i + 97);
        }
    }
    uint8_t* frame() { return _bytes.data() + kGuardBytes; }
    void fill(uint8_t value) { std::memset(frame(), value, kFrameBytes); }
    // "" when the guards are untouched, else where the first change is.
    std::string guardDamage() const
    {
        for (size_t i = kGuardBytes; i-- > 0;) {
            if (_bytes[i] != guardValue(i)) return std::to_string(kGuardBytes - i) + " byte(s) before the frame";
        }
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (_bytes[kGuardBytes + kFrameBytes + i] != guardValue(i + 97)) {
                return "byte " + std::to_string(kFrameBytes + i) + " (" + std::to_string(i + 1) + " past the frame's end)";
            }
        }
        return "";
    }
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
    static uint8_t guardValue(size_t i) { return static_cast<uint8_t>(i * 37 + 11); }
    std::vector<uint8_t> _bytes;
};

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
    while (frames < kFramesWanted && Clock::now() < until) {
        const uint8_t fill = (grabs % 2 == 0) ? 0x00 : 0xFF;
        buffer.fill(fill);
        const int32_t a = grabOnce(buffer.frame());
        ++grabs;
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
            if (other++ == 0) firstOther = "grab " + std::to_string(grabs) + " answered " + std::to_string(a);
        }
        if (a != 0 && a != zel::kGrabNoFrameA && a != zel::kGrabNoFrameB) {
            // The library closes the sensor after a failed grab and opens it
            // again for the next capture.
            call(kClose, {});
            if (call(kOpen, {0, 0}) != 0) break;
            call(kSetFrameSize, {ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT});
            call(kCompleteSetup, {0});
            call(kSetAcquisition, {0, 0});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kGrabPaceMs)));
    }
    call(kSetAcquisition, {0, 1});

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
    if (frames > 1 && shortFrames > 0) {
        report(Verdict::kFail, "Grab writes the whole frame",
               "answered 0 but left the frame's last row as it was: it writes less than 248 x 292 bytes");
    } else if (frames > 1) {
        report(Verdict::kOk, "Grab writes the whole frame", "the last row is written");
    }
    if (frames > 0 && constant == frames) {
        report(Verdict::kFail, "frames are images", "every frame is one value throughout");
    } else if (frames > 0) {
        report(Verdict::kOk, "frames are images", "not all one value");
    }
}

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
            if (a == 0 || a == zel::kGrabNoFrameA || a == zel::kGrabNoFrameB) ++valid;
            else if (firstOther.empty()) firstOther = "grab " + std::to_string(i + 1) + " answered " + std::to_string(a);
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kGrabPaceMs)));
        }
    });
    worker.join();
    call(kSetAcquisition, {0, 1});
    if (valid < kSecondThreadGrabs) {
        report(Verdict::kFail, "grabs from a second thread",
               "expected 0, 57 or 58 as on the first thread; " + firstOther);
    } else {
        report(Verdict::kOk, "grabs from a second thread",
               std::to_string(frames) + " frames in " + std::to_string(kSecondThreadGrabs) + " grabs");
    }
}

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
    for (const Operation& op : kOperations) longest = std::max(longest, _timing[op.slot].longest());
    for (const Operation& op : kOperations) {
        const Timing& t = _timing[op.slot];
        if (op.slot != kGrab.slot && t.longest() > 1000) slow += std::string(slow.empty() ? "" : ", ") + op.name;
    }
    if (!slow.empty()) {
        report(Verdict::kWarn, "calls return promptly", "over 1 s inside " + slow + " (the library waits at most " +
                                                              std::to_string(kHungMs / 1000) + " s for the sensor)");
    } else {
        report(Verdict::kOk, "calls return promptly", "the longest call took " + number(longest) + " ms");
    }
    const Timing& grab = _timing[kGrab.slot];
    if (_level >= 2 && !grab.ms.empty()) {
        const std::string figures =
            "median " + number(grab.median()) + " ms, longest " + number(grab.longest()) + " ms";
        if (grab.median() > kGrabPaceMs) {
            report(Verdict::kWarn, "Grab keeps the 10 ms pace",
                   figures + ": the library's worker grabs every 10 ms, so frames come slower");
        } else {
            report(Verdict::kOk, "Grab keeps the 10 ms pace", figures);
        }
    }
}

void Checker::run()
{
    std::printf("zelcap driver-check: %s, level %d\n", _driverFile.c_str(), _level);
    std::fflush(stdout);
    if (checkLoad()) {
        if (checkCycles()) {
            if (_level >= 1 && openForCapture()) {
                checkSettings();
                checkAcquisition();
                if (_level >= 2) {
                    checkGrabs();
                    checkSecondThread();
                }
                call(kClose, {});
            }
            checkStackAndTiming();
        }
        destroy(_sensor);
        _sensor = nullptr;
    }
    _watch.finish();
}

} // namespace

int driverCheck(const std::vector<std::string>& args, const std::string& simulatorFile)
{
    std::string driver;
    std::string recordDir;
    uint32_t level = 2;
    uint32_t hungMs = kHungMs;
    const std::vector<Option> table = {
        {nullptr, "--driver", true, [&](const std::string& v) { driver = v; return 0; }},
        {nullptr, "--level", true,
         [&](const std::string& v) {
             return parseNumber(v.c_str(), 0, 2, &level) ? 0 : usageError("--level must be 0, 1 or 2");
         }},
        {nullptr, "--record", true, [&](const std::string& v) { recordDir = v; return 0; }},
        {nullptr, "--hang-ms", true,
         [&](const std::string& v) {
             return parseNumber(v.c_str(), 100, 600000, &hungMs) ? 0
                                                                 : usageError("--hang-ms must be a number from 100 to 600000");
         }},
    };
    if (const int rc = parseOptions(args, 2, table)) return rc;
    if (driver.empty()) driver = simulatorFile;
    if (driver.empty()) {
        const DriverSearch search = driverSearch(reinterpret_cast<const void*>(&ZelInit));
        driver = search.found;
        if (driver.empty()) {
            std::string folders;
            for (const std::string& f : search.folders) folders += (folders.empty() ? "" : ", ") + f;
            say("driver-check: no " + search.fileName + " where the library looks (" + folders +
                "); name one with --driver FILE");
            return kExitCheckFailed;
        }
    }
    std::string loaded = driver;
    if (!recordDir.empty()) {
        // The recording driver stands in for the driver and passes every
        // call on; a relative path would be taken from its own folder.
        const std::string absolute = absolutePath(driver);
        loaded = besideProgram(ZELCAP_RECORDER_FOLDER "/" + driverSearch(reinterpret_cast<const void*>(&ZelInit)).fileName);
        if (!setVariable("MORVA_RECORD_DRIVER", absolute.c_str()) || !setVariable("MORVA_RECORD_DIR", recordDir.c_str())) {
            say("driver-check: the recording driver's settings cannot be set");
            return kExitCheckFailed;
        }
    }
    Checker* checker = new Checker(loaded, static_cast<int>(level));
    if (!recordDir.empty()) checker->report(Verdict::kOk, "recording", driver + " through " + loaded + " into " + recordDir);
    std::thread checks([checker] { checker->run(); });
    std::string hung;
    if (!checker->watch().waitForEnd(hungMs, &hung)) {
        checker->report(Verdict::kFail, "calls return",
                        "expected " + hung + " to return within " + std::to_string(hungMs) +
                            " ms; it is still inside the driver (the library counts the sensor as hung)");
        const int code = checker->summarise();
        // The call never came back: the driver cannot be unloaded under it,
        // nor the checks' thread joined.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    checks.join();
    const int code = checker->summarise();
    // The driver stays loaded to the end of the process (it may have
    // threads of its own).
    delete checker;
    return code;
}

} // namespace zelcap
