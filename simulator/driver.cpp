// The simulated sensor driver: the sensor object, its operation table, the
// factory and destroy exports, and the control functions that tests use to
// script answers and read the call log.
#include "sensor/isensor.h"
#include "simulator/morva_control.h"
#include "simulator/sim_config.h"
#include "simulator/simulation.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#  define MORVA_EXPORT extern "C" __declspec(dllexport)
#else
#  define MORVA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using zel::ISensor;
using zel::ISensorOps;
using zel::SensorSettings;

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

struct SimSensor {
    ISensor base; // first, so the object pointer is the ISensor pointer
    bool open;
    bool acquiring;
};

using Clock = std::chrono::steady_clock;

// Prints each message once per process: the environment is read again for
// every new sensor object, and its findings (a bad value, a playback file
// skipped) would otherwise repeat. Callers hold the driver's lock; like the
// driver state, the record is never destroyed.
void report(const std::vector<std::string>& messages)
{
    static std::set<std::string>& reported = *new std::set<std::string>;
    for (const std::string& m : messages) {
        if (!reported.insert(m).second) continue;
        std::fputs(m.c_str(), stderr);
        std::fputc('\n', stderr);
    }
}

// The call log: the most recent kCapacity calls, oldest first, so that a
// long run of the simulator stays flat in memory.
class CallRing {
public:
    static constexpr size_t kCapacity = 8192;

    void push(const MorvaCall& call)
    {
        if (_calls.size() < kCapacity) {
            _calls.push_back(call);
            return;
        }
        _calls[_next] = call;
        _next = (_next + 1) % kCapacity;
    }
    size_t size() const { return _calls.size(); }
    const MorvaCall& at(size_t index) const { return _calls[(_next + index) % _calls.size()]; }
    void clear()
    {
        _calls.clear();
        _next = 0;
    }

private:
    std::vector<MorvaCall> _calls;
    size_t _next = 0; // the oldest call once the ring is full
};

// All driver state; guarded by `lock` because the library calls Grab from
// its worker thread while tests read the log from theirs.
struct DriverState {
    std::mutex lock;
    std::condition_variable changed;
    CallRing calls;
    std::map<int32_t, int32_t> answers;
    std::map<int32_t, std::deque<int32_t>> queued;
    std::deque<std::vector<uint8_t>> frames;
    std::vector<uint8_t> lastFrame;
    int32_t factoryResult = 0;
    SensorSettings settings{};
    int32_t objectsAlive = 0;
    int32_t grabsAnswered = 0;
    uint32_t framesServed = 0;
    bool holdGrabs = false;
    // Hooks by operation, each with its context.
    std::map<int32_t, std::pair<MorvaSimHook, void*>> hooks;
    // The simulated scanner: environment settings read by the factory, with
    // the settings of MorvaSimConfigure on top (kept until reset).
    std::vector<std::pair<std::string, std::string>> overrides;
    std::unique_ptr<morva::Simulation> simulation;
    Clock::time_point created = Clock::now();

    // Defaults, the environment, then the overrides; messages to stderr.
    morva::SimConfig currentConfig()
    {
        std::vector<std::string> messages;
        morva::SimConfig config = morva::configFromEnvironment(&messages);
        for (const auto& kv : overrides) {
            std::string message;
            if (!morva::applyConfig(config, kv.first, kv.second, &message)) messages.push_back(message);
        }
        report(messages);
        return config;
    }

    void rebuildSimulation()
    {
        if (simulation) simulation->reconfigure(currentConfig());
        else simulation = std::make_unique<morva::Simulation>(currentConfig());
        report(simulation->takeMessages());
    }

    void reset()
    {
        calls.clear();
        answers.clear();
        queued.clear();
        frames.clear();
        lastFrame.clear();
        factoryResult = 0;
        settings = SensorSettings{};
        settings.words[zel::kSettingConfigC] = 1;
        grabsAnswered = 0;
        framesServed = 0;
        holdGrabs = false;
        hooks.clear();
        overrides.clear();
        simulation.reset();
        rebuildSimulation();
        created = Clock::now();
        changed.notify_all();
    }
};

// Never destroyed: the library's worker thread may still grab while the
// process runs its exit handlers.
DriverState& state()
{
    static DriverState* s = [] {
        DriverState* created = new DriverState;
        created->reset();
        return created;
    }();
    return *s;
}

void record(int32_t op, std::initializer_list<int32_t> args)
{
    MorvaCall call{};
    call.op = op;
    for (int32_t a : args) {
        if (call.argCount < MORVA_MAX_CALL_ARGS) call.args[call.argCount++] = a;
    }
    state().calls.push(call);
}

// Scripted answer of op (queued first, then the standing one); false when
// none is scripted. Caller holds the lock.
bool scriptedAnswer(int32_t op, int32_t* answer)
{
    DriverState& s = state();
    auto q = s.queued.find(op);
    if (q != s.queued.end() && !q->second.empty()) {
        *answer = q->second.front();
        q->second.pop_front();
        return true;
    }
    auto a = s.answers.find(op);
    if (a == s.answers.end()) return false;
    *answer = a->second;
    return true;
}

// The recorded answer of a call while the session scene replays a session
// folder; false in every other scene. Caller holds the lock.
bool replayed(int32_t op, std::initializer_list<int32_t> args, int32_t* answer, uint8_t* frame = nullptr,
              int32_t* settings = nullptr)
{
    morva::SessionReplay* session = state().simulation->session();
    if (session == nullptr) return false;
    *answer = session->answer(op, args.begin(), static_cast<int>(args.size()), frame, settings);
    return true;
}

// Scripted answer of op, else the replayed one, else `fallback`. Caller holds the lock.
int32_t answerFor(int32_t op, std::initializer_list<int32_t> args, int32_t fallback)
{
    int32_t answer = fallback;
    if (!scriptedAnswer(op, &answer)) replayed(op, args, &answer);
    return answer;
}

morva::FrameContext settingsContext()
{
    const SensorSettings& w = state().settings;
    morva::FrameContext context;
    context.configA = w.words[zel::kSettingConfigA];
    context.configB = w.words[zel::kSettingConfigB];
    context.configC = w.words[zel::kSettingConfigC];
    return context;
}

SimSensor* sim(ISensor* self) { return reinterpret_cast<SimSensor*>(self); }

// Calls the hook of op, if any, without the driver's lock.
void runHook(int32_t op)
{
    std::pair<MorvaSimHook, void*> hook{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> g(state().lock);
        auto h = state().hooks.find(op);
        if (h != state().hooks.end()) hook = h->second;
    }
    if (hook.first != nullptr) hook.first(op, hook.second);
}

int32_t ZEL_CALL opUnused(ISensor*) { return -1; }

int32_t ZEL_CALL opOpen(ISensor* self, int32_t a, int32_t b)
{
    runHook(MORVA_OP_OPEN);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_OPEN, {a, b});
    int32_t answer = 0;
    if (!scriptedAnswer(MORVA_OP_OPEN, &answer) && !replayed(MORVA_OP_OPEN, {a, b}, &answer)) {
        answer = state().simulation->openAnswer();
    }
    if (answer == 0) sim(self)->open = true;
    return answer;
}

int32_t ZEL_CALL opPrepareGrab(ISensor*)
{
    runHook(MORVA_OP_PREPARE_GRAB);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_PREPARE_GRAB, {});
    return answerFor(MORVA_OP_PREPARE_GRAB, {}, 0);
}

int32_t ZEL_CALL opGetSettings(ISensor*, SensorSettings* settings)
{
    runHook(MORVA_OP_GET_SETTINGS);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_GET_SETTINGS, {0});
    *settings = state().settings;
    int32_t answer = 0;
    if (!scriptedAnswer(MORVA_OP_GET_SETTINGS, &answer) &&
        replayed(MORVA_OP_GET_SETTINGS, {1}, &answer, nullptr, settings->words)) {
        state().settings = *settings;
    }
    return answer;
}

int32_t ZEL_CALL opSetFrameSize(ISensor*, int32_t width, int32_t height)
{
    runHook(MORVA_OP_SET_FRAME_SIZE);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_SET_FRAME_SIZE, {width, height});
    return answerFor(MORVA_OP_SET_FRAME_SIZE, {width, height}, 0);
}

int32_t setConfig(int32_t op, int word, int which, int32_t value)
{
    runHook(op);
    std::lock_guard<std::mutex> g(state().lock);
    record(op, {value});
    int32_t answer = 0;
    if (!scriptedAnswer(op, &answer) && !replayed(op, {value}, &answer)) answer = state().simulation->settingAnswer(which);
    if (answer == 0) state().settings.words[word] = value;
    return answer;
}

int32_t ZEL_CALL opSetConfigA(ISensor*, int32_t v) { return setConfig(MORVA_OP_SET_CONFIG_A, zel::kSettingConfigA, 0, v); }
int32_t ZEL_CALL opSetConfigB(ISensor*, int32_t v) { return setConfig(MORVA_OP_SET_CONFIG_B, zel::kSettingConfigB, 1, v); }
int32_t ZEL_CALL opSetConfigC(ISensor*, int32_t v) { return setConfig(MORVA_OP_SET_CONFIG_C, zel::kSettingConfigC, 2, v); }

int32_t ZEL_CALL opCompleteSetup(ISensor*, int32_t value)
{
    runHook(MORVA_OP_COMPLETE_SETUP);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_COMPLETE_SETUP, {value});
    return answerFor(MORVA_OP_COMPLETE_SETUP, {value}, 0);
}

int32_t ZEL_CALL opSetAcquisition(ISensor* self, int32_t a, int32_t stop)
{
    runHook(MORVA_OP_SET_ACQUISITION);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_SET_ACQUISITION, {a, stop});
    sim(self)->acquiring = (stop == 0);
    return answerFor(MORVA_OP_SET_ACQUISITION, {a, stop}, 0);
}

// Precedence: a scripted answer, then queued frames, then the simulation.
int32_t ZEL_CALL opGrab(ISensor*, uint8_t* buffer, int32_t a, int32_t b, int32_t c)
{
    runHook(MORVA_OP_GRAB);
    DriverState& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    s.changed.wait(g, [&] { return !s.holdGrabs; });
    record(MORVA_OP_GRAB, {0, a, b, c});
    int32_t answer = 0;
    const bool scripted = scriptedAnswer(MORVA_OP_GRAB, &answer);
    const bool queuedFrame = !s.frames.empty() || !s.lastFrame.empty();
    if (scripted || queuedFrame) {
        if (answer == 0) {
            if (!s.frames.empty()) {
                s.lastFrame = std::move(s.frames.front());
                s.frames.pop_front();
            }
            if (!s.lastFrame.empty()) std::memcpy(buffer, s.lastFrame.data(), kFrameBytes);
            else s.simulation->renderNext(buffer, settingsContext());
        }
    } else if (replayed(MORVA_OP_GRAB, {buffer != nullptr ? 1 : 0, a, b, c}, &answer, buffer)) {
        // The recorded answer and frame.
    } else {
        // Meant for the driver host: the process ends as in a crash, with
        // no answer, no exit handlers and no unloading.
        if (s.simulation->crashDue()) std::_Exit(morva::kCrashExitCode);
        const uint32_t delay = s.simulation->grabDelayMs();
        if (delay > 0) {
            // A slow sensor: wait without holding the driver's lock.
            g.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            g.lock();
        }
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.created).count());
        answer = s.simulation->grab(buffer, settingsContext(), now);
    }
    if (answer == 0) ++s.framesServed;
    ++s.grabsAnswered;
    s.changed.notify_all();
    return answer;
}

int32_t ZEL_CALL opTune(ISensor*)
{
    runHook(MORVA_OP_TUNE);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_TUNE, {});
    return answerFor(MORVA_OP_TUNE, {}, 0);
}

int32_t ZEL_CALL opClose(ISensor* self)
{
    runHook(MORVA_OP_CLOSE);
    std::lock_guard<std::mutex> g(state().lock);
    record(MORVA_OP_CLOSE, {});
    sim(self)->open = false;
    sim(self)->acquiring = false;
    return answerFor(MORVA_OP_CLOSE, {}, 0);
}

const ISensorOps kOps = {
    opUnused, opOpen, opUnused, opPrepareGrab, opGetSettings, opUnused, opUnused, opSetFrameSize,
    opSetConfigA, opSetConfigB, opUnused, opCompleteSetup, opUnused, opSetConfigC, opUnused, opUnused,
    opSetAcquisition, opUnused, opUnused, opUnused, opUnused, opGrab, opUnused, opUnused, opTune, opClose,
};

} // namespace

MORVA_EXPORT int32_t ZEL_CALL CreateISensor(int32_t* slot, ISensor** sensor)
{
    DriverState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(MORVA_OP_CREATE, {});
    if (slot != nullptr) *slot = 0;
    if (s.factoryResult != 0) return s.factoryResult;
    // A new sensor object reads the environment afresh and starts its scene
    // and frame clock from the beginning.
    s.simulation.reset();
    s.rebuildSimulation();
    s.created = Clock::now();
    int32_t failure = 0;
    if (!replayed(MORVA_OP_CREATE, {}, &failure)) failure = s.simulation->factoryAnswer();
    if (failure != 0) return failure;
    SimSensor* object = new SimSensor{{&kOps}, false, false};
    ++s.objectsAlive;
    *sensor = &object->base;
    return 0;
}

MORVA_EXPORT int32_t ZEL_CALL DestroySensor(ISensor* sensor)
{
    DriverState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    record(MORVA_OP_DESTROY, {});
    if (sensor == nullptr) return 1;
    int32_t recorded = 0;
    replayed(MORVA_OP_DESTROY, {}, &recorded); // the object goes whatever the recording answered
    delete sim(sensor);
    --s.objectsAlive;
    return 0;
}

extern "C" MORVA_SIM_API void MorvaSimReset(void)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().reset();
}

extern "C" MORVA_SIM_API void MorvaSimSetAnswer(int32_t op, int32_t answer)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().answers[op] = answer;
}

extern "C" MORVA_SIM_API void MorvaSimQueueAnswers(int32_t op, const int32_t* answers, int32_t count)
{
    std::lock_guard<std::mutex> g(state().lock);
    for (int32_t i = 0; i < count; ++i) state().queued[op].push_back(answers[i]);
}

extern "C" MORVA_SIM_API void MorvaSimClearAnswers(void)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().answers.clear();
    state().queued.clear();
    state().factoryResult = 0;
}

extern "C" MORVA_SIM_API void MorvaSimSetFactoryResult(int32_t result)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().factoryResult = result;
}

extern "C" MORVA_SIM_API void MorvaSimSetSettings(const int32_t* words10)
{
    std::lock_guard<std::mutex> g(state().lock);
    std::memcpy(state().settings.words, words10, sizeof(state().settings.words));
}

extern "C" MORVA_SIM_API void MorvaSimGetSettings(int32_t* words10)
{
    std::lock_guard<std::mutex> g(state().lock);
    std::memcpy(words10, state().settings.words, sizeof(state().settings.words));
}

extern "C" MORVA_SIM_API void MorvaSimQueueFrame(const uint8_t* pixels)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().frames.emplace_back(pixels, pixels + kFrameBytes);
}

extern "C" MORVA_SIM_API int32_t MorvaSimCallCount(void)
{
    std::lock_guard<std::mutex> g(state().lock);
    return static_cast<int32_t>(state().calls.size());
}

extern "C" MORVA_SIM_API int32_t MorvaSimGetCall(int32_t index, MorvaCall* call)
{
    std::lock_guard<std::mutex> g(state().lock);
    if (index < 0 || static_cast<size_t>(index) >= state().calls.size()) return 1;
    *call = state().calls.at(static_cast<size_t>(index));
    return 0;
}

extern "C" MORVA_SIM_API void MorvaSimClearCalls(void)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().calls.clear();
    state().grabsAnswered = 0;
}

extern "C" MORVA_SIM_API int32_t MorvaSimObjectsAlive(void)
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().objectsAlive;
}

extern "C" MORVA_SIM_API void MorvaSimHoldGrabs(int32_t hold)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().holdGrabs = hold != 0;
    state().changed.notify_all();
}

extern "C" MORVA_SIM_API void MorvaSimSetHook(int32_t op, MorvaSimHook hook, void* context)
{
    std::lock_guard<std::mutex> g(state().lock);
    if (hook == nullptr) state().hooks.erase(op);
    else state().hooks[op] = {hook, context};
}

extern "C" MORVA_SIM_API int32_t MorvaSimWaitForGrabs(int32_t count, uint32_t timeoutMs)
{
    DriverState& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    const bool reached = s.changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                            [&] { return s.grabsAnswered >= count; });
    return reached ? 0 : 1;
}

extern "C" MORVA_SIM_API int32_t MorvaSimConfigure(const char* key, const char* value)
{
    DriverState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (key == nullptr) return 1;
    const std::string name(key, strnlen(key, 256));
    bool known = false;
    for (const std::string& k : morva::configKeys()) known = known || k == name;
    if (!known) {
        report({"morva simulator: unknown setting \"" + name.substr(0, 64) + "\"; ignored"});
        return 1;
    }
    for (auto it = s.overrides.begin(); it != s.overrides.end();) {
        it = it->first == name ? s.overrides.erase(it) : it + 1;
    }
    bool valid = true;
    if (value != nullptr) {
        const std::string text(value, strnlen(value, 8192));
        morva::SimConfig probe;
        valid = morva::applyConfig(probe, name, text, nullptr);
        s.overrides.emplace_back(name, text);
    }
    s.rebuildSimulation();
    return valid ? 0 : 1;
}

extern "C" MORVA_SIM_API int32_t MorvaSimLastFrameNumber(void)
{
    std::lock_guard<std::mutex> g(state().lock);
    return static_cast<int32_t>(state().simulation->lastIndex());
}

extern "C" MORVA_SIM_API int32_t MorvaSimSessionDepartures(uint32_t* firstLine)
{
    std::lock_guard<std::mutex> g(state().lock);
    const morva::SessionReplay* session = state().simulation->session();
    if (session == nullptr) return -1;
    if (firstLine != nullptr) *firstLine = session->firstDepartureLine();
    return static_cast<int32_t>(session->departures());
}
