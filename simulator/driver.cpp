// The simulated sensor driver: the sensor object, its operation table, and
// the factory and destroy exports. Each operation answers what a test
// scripted, else what a replayed session recorded, else what the simulated
// scanner makes of it. The control functions for tests are in
// driver_controls.cpp, the state that both share in driver_state.h.
#include "sensor/isensor.h"
#include "simulator/driver_state.h"
#include "simulator/morva_control.h"
#include "simulator/simulation.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#if defined(_WIN32)
#  define MORVA_EXPORT extern "C" __declspec(dllexport)
#else
#  define MORVA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using morva::Clock;
using morva::DriverState;
using morva::record;
using morva::state;
using zel::ISensor;
using zel::ISensorOps;
using zel::SensorSettings;

struct SimSensor {
    ISensor base; // first, so the object pointer is the ISensor pointer
    bool open;
    bool acquiring;
};

// Scripted answer of op (queued first, then the standing one); false when
// none is scripted. Caller holds the lock.
bool scriptedAnswer(int32_t op, int32_t* answer)
{
    return state().answers.take(op, answer);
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
        std::lock_guard<morva::ControlLock> g(state().lock);
        auto h = state().hooks.find(op);
        if (h != state().hooks.end()) hook = h->second;
    }
    if (hook.first != nullptr) hook.first(op, hook.second);
}

int32_t ZEL_CALL opUnused(ISensor*) { return -1; }

int32_t ZEL_CALL opOpen(ISensor* self, int32_t a, int32_t b)
{
    runHook(MORVA_OP_OPEN);
    std::lock_guard<morva::ControlLock> g(state().lock);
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
    std::lock_guard<morva::ControlLock> g(state().lock);
    record(MORVA_OP_PREPARE_GRAB, {});
    return answerFor(MORVA_OP_PREPARE_GRAB, {}, 0);
}

int32_t ZEL_CALL opGetSettings(ISensor*, SensorSettings* settings)
{
    runHook(MORVA_OP_GET_SETTINGS);
    std::lock_guard<morva::ControlLock> g(state().lock);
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
    std::lock_guard<morva::ControlLock> g(state().lock);
    record(MORVA_OP_SET_FRAME_SIZE, {width, height});
    return answerFor(MORVA_OP_SET_FRAME_SIZE, {width, height}, 0);
}

int32_t setConfig(int32_t op, int word, int which, int32_t value)
{
    runHook(op);
    std::lock_guard<morva::ControlLock> g(state().lock);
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
    std::lock_guard<morva::ControlLock> g(state().lock);
    record(MORVA_OP_COMPLETE_SETUP, {value});
    return answerFor(MORVA_OP_COMPLETE_SETUP, {value}, 0);
}

int32_t ZEL_CALL opSetAcquisition(ISensor* self, int32_t a, int32_t stop)
{
    runHook(MORVA_OP_SET_ACQUISITION);
    std::lock_guard<morva::ControlLock> g(state().lock);
    record(MORVA_OP_SET_ACQUISITION, {a, stop});
    sim(self)->acquiring = (stop == 0);
    return answerFor(MORVA_OP_SET_ACQUISITION, {a, stop}, 0);
}

// Precedence: a scripted answer, then queued frames, then the simulation.
int32_t ZEL_CALL opGrab(ISensor*, uint8_t* buffer, int32_t a, int32_t b, int32_t c)
{
    runHook(MORVA_OP_GRAB);
    DriverState& s = state();
    std::unique_lock<morva::ControlLock> g(s.lock);
    s.lock.wait(g, [&] { return s.holdGrabs == 0; });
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
            if (!s.lastFrame.empty()) std::memcpy(buffer, s.lastFrame.data(), morva::kFrameBytes);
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
    s.control.lastFrameNumber = static_cast<int32_t>(s.simulation->lastIndex());
    s.lock.notifyAll();
    return answer;
}

int32_t ZEL_CALL opTune(ISensor*)
{
    runHook(MORVA_OP_TUNE);
    std::lock_guard<morva::ControlLock> g(state().lock);
    record(MORVA_OP_TUNE, {});
    return answerFor(MORVA_OP_TUNE, {}, 0);
}

int32_t ZEL_CALL opClose(ISensor* self)
{
    runHook(MORVA_OP_CLOSE);
    std::lock_guard<morva::ControlLock> g(state().lock);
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
    std::lock_guard<morva::ControlLock> g(s.lock);
    record(MORVA_OP_CREATE, {});
    if (slot != nullptr) *slot = 0;
    if (s.factoryResult != 0) return s.factoryResult;
    // A new sensor object reads the environment afresh and starts its scene
    // and frame clock from the beginning.
    s.simulation.reset();
    s.rebuildSimulation();
    s.created = Clock::now();
    s.control.lastFrameNumber = -1;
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
    std::lock_guard<morva::ControlLock> g(s.lock);
    record(MORVA_OP_DESTROY, {});
    if (sensor == nullptr) return 1;
    int32_t recorded = 0;
    replayed(MORVA_OP_DESTROY, {}, &recorded); // the object goes whatever the recording answered
    delete sim(sensor);
    --s.objectsAlive;
    return 0;
}
