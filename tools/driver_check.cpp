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
#include "tools/driver_check.h"

#include "platform/host.h"
#include "sensor/isensor.h"
#include "tools/driver_call.h"
#include "tools/zelcap.h"

#include <algorithm>
#include <cctype>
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

namespace driver_check {

namespace {

// The same file, told by its text: Windows paths are compared without
// regard to case or the kind of separator.
bool samePath(const std::string& a, const std::string& b)
{
    // Each pair of characters is folded before it is compared: "C:/Drivers/A.dll" and
    // "c:\drivers\a.dll" are the same file here. Neither fold changes the length, so texts of
    // different length differ at once. Only text is compared, so a relative and an absolute path
    // to one file do not match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
        char y = b[i] == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
        if (x != y) return false;
    }
    return true;
}

} // namespace

void Checker::report(Verdict verdict, const std::string& check, const std::string& detail)
{
    // Both the checks' thread and the main thread report, the latter when a call hangs, so the
    // lock guards the counts and keeps lines whole. No driver call is made here while it is held,
    // so a thread stuck in the driver does not block the main thread at this point.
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
    // Warnings do not change the exit code: 20 ok, 0 FAIL, 3 warn still returns kExitOk, while one
    // FAIL returns kExitCheckFailed.
    return _failed == 0 ? kExitOk : kExitCheckFailed;
}

// Runs one operation of _sensor by its slot number and returns the driver's answer; judging the
// answer is left to the checks. _sensor must be an object whose slot op is filled, as nothing is
// tested here. The object goes first, so after may hold at most kMaxDriverArgs - 1 = 4 values.
int32_t Checker::call(int32_t op, std::initializer_list<intptr_t> after)
{
    const char* name = opName(op);
    intptr_t args[kMaxDriverArgs] = {};
    args[0] = reinterpret_cast<intptr_t>(_sensor);
    int count = 1;
    for (intptr_t a : after) args[count++] = a;
    // The object's first word is the address of its operation table, hence the two steps: read
    // that word, then take entry op as a plain function address.
    const void* const* table = *static_cast<const void* const* const*>(_sensor);
    intptr_t left = 0;
    // enter and leave bracket the driver call so that the main thread can name a call that never
    // returns. The clock runs inside the bracket, so the watch's own work is not timed.
    _watch.enter(name);
    const Clock::time_point start = Clock::now();
    const int32_t answer = callDriver(table[op], args, count, &left);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    _watch.leave();
    _timing[op].ms.push_back(ms);
    // Only the first unbalanced call is kept. Open passes three arguments, so on 32-bit Windows a
    // driver that leaves them to the caller shows 3 * 4 = 12 bytes; where the stack is not
    // measured, left is 0.
    if (left != 0 && _unbalanced.empty()) {
        _unbalanced = std::string(name) + " left " + std::to_string(left) + " bytes on the stack";
    }
    return answer;
}

// Calls the factory directly, since there is no object yet whose table could be used, with the
// same watch, timing and stack bookkeeping as call. *sensor is cleared first, so a factory that
// answers without writing an object is seen as null by the caller.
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

// Does nothing without a destroy export or an object, so callers may pass whatever create gave
// them. The answer is not looked at; only a stack imbalance is noted.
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
    // Empty slots are gathered into one list instead of stopping at the first, and slots that
    // inTable leaves out are not looked at. Calls go straight through the table, so an empty slot
    // has to end the checks before any operation runs.
    for (const Operation& op : session::kOps) {
        if (inTable(op) && table[op.op] == nullptr) {
            empty += (empty.empty() ? "" : ", ") + std::to_string(op.op) + " (" + op.name + ")";
        }
    }
    if (!empty.empty()) {
        report(Verdict::kFail, "the operation table", "expected every slot the library calls filled; empty: " + empty);
        return false;
    }
    report(Verdict::kOk, "the operation table", "the 12 slots the library calls are filled");
    return true;
}

// Leaves _sensor set on success, closed again, for the later checks; run destroys it, also when
// the open cycles fail. Objects made before that one are destroyed here.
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
    // All cycles run even after a failure, which gives the count, while failures++ == 0 keeps the
    // detail of the first. The texts say ten, so they have to change together with kCycles.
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

// On true the sensor is open and the caller owes a kClose, which run makes; after a refused Open
// there is nothing to close. The answer to kSetFrameSize is not judged.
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
        const std::string check = std::string(opName(s.op)) + " within " + std::to_string(s.lo) + " to " + std::to_string(s.hi);
        const int32_t mid = (s.lo + s.hi) / 2;
        std::string problem;
        // The edges, their neighbours and the middle: a range of 0 to 63 tries 0, 1, 31, 62 and
        // 63. The first problem ends the row, so each setting gives one line.
        for (int32_t value : {s.lo, s.lo + 1, mid, s.hi - 1, s.hi}) {
            const int32_t a = call(s.op, {value});
            zel::SensorSettings record;
            // Filling the record with 0x5A first makes a word the driver did not write read
            // 0x5A5A5A5A (1515870810), so an untouched record cannot pass for the value just set.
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
        const std::string check = std::string(opName(s.op)) + " outside its range";
        std::string problem;
        // One step past each edge and two far values. With a range of 0 to 63, accepting 64 and
        // reading back 63 passes, reading back 64 is a warning, and a nonzero answer passes
        // whatever the record says.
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
    // A last record, read after the settings were sent their low values again, is searched for
    // words still holding the fill pattern. The answer a is only printed. The text names words 4,
    // 5 and 9, so it has to follow kSettings.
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
    // Reaching this line is the whole test: a call that stayed inside the driver would be caught
    // by the main thread's watch instead. By the order in the text, the second value of
    // SetAcquisition is 0 for start and 1 for stop.
    report(Verdict::kOk, "setup and acquisition switch", "CompleteSetup, SetAcquisition start and stop returned");
    const int32_t tuned = call(kTune, {});
    if (tuned != 0) {
        report(Verdict::kWarn, "Tune", "answered " + std::to_string(tuned) + " (ZelTune answers 1 with it)");
    } else {
        report(Verdict::kOk, "Tune", "answer 0");
    }
}

// Body of the checks' thread. Each stage is entered only if the one it builds on passed. The stack
// and timing report comes after kClose, so it can cover that call too, and it is made at level 0
// as well.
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



} // namespace driver_check

using namespace driver_check;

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
    if (zel::platform::runsOnlyInThe32BitHost(zel::platform::peMachineOfFile(driver))) {
        // The library runs such a driver in its host, and only the one it finds.
        const std::string found = driverSearch(reinterpret_cast<const void*>(&ZelInit)).found;
        // The path is made absolute first because samePath compares text only. The host loads what
        // the library finds, so going on with another file would report on the wrong driver.
        if (!samePath(absolutePath(driver), found)) {
            say("driver-check: " + driver + " is a 32-bit driver: this 64-bit zelcap checks one through the "
                "library's driver host, which loads the driver the library finds (" +
                (found.empty() ? std::string("none") : found) +
                "); put it there, or check it with the 32-bit zelcap");
            return kExitUsage;
        }
        if (!recordDir.empty()) {
            say("driver-check: --record needs the driver in this process; a 32-bit driver runs in the host");
            return kExitUsage;
        }
        return checkThroughTheHost(found, static_cast<int>(level));
    }
    std::string loaded = driver;
    if (!recordDir.empty()) {
        // The recording driver stands in for the driver and passes every
        // call on; a relative path would be taken from its own folder.
        const std::string absolute = absolutePath(driver);
        // The recorder is taken under the file name the library searches for, in a folder beside
        // the program. Both variables are set before the checks' thread starts, as that thread
        // loads the recorder.
        loaded = besideProgram(ZELCAP_RECORDER_FOLDER "/" + driverSearch(reinterpret_cast<const void*>(&ZelInit)).fileName);
        if (!setVariable("MORVA_RECORD_DRIVER", absolute.c_str()) || !setVariable("MORVA_RECORD_DIR", recordDir.c_str())) {
            say("driver-check: the recording driver's settings cannot be set");
            return kExitCheckFailed;
        }
    }
    // On the heap because a stuck call goes on using it: on that path it is never deleted, and the
    // process ends with the checks' thread still inside.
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
        // _Exit runs no destructors. Returning would destroy a std::thread that is still joinable,
        // which calls std::terminate. It need not flush the C streams either, hence the two fflush
        // calls.
        std::_Exit(code);
    }
    // After the join the checks' thread no longer touches the counts, so the summary is complete
    // and the checker may be deleted.
    checks.join();
    const int code = checker->summarise();
    // The driver stays loaded to the end of the process (it may have
    // threads of its own).
    delete checker;
    return code;
}

} // namespace zelcap
