// The control functions of the simulated driver, for tests: scripted
// answers and frames, the call log, hooks, and the simulation's settings.
#include "simulator/driver_state.h"
#include "simulator/morva_control.h"
#include "simulator/sim_config.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

using morva::DriverState;
using morva::report;
using morva::state;

// state() finishes its own first-time setup, which takes and releases this same lock, before the
// guard here locks it. The reset runs under the guard because DriverState::reset expects its
// caller to hold the lock.
extern "C" MORVA_SIM_API void MorvaSimReset(void)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    state().reset();
}

extern "C" MORVA_SIM_API void MorvaSimSetAnswer(int32_t op, int32_t answer)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    state().answers.set(op, answer);
}

extern "C" MORVA_SIM_API void MorvaSimQueueAnswers(int32_t op, const int32_t* answers, int32_t count)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    // The batch goes in under one hold of the lock, so another thread that takes the lock sees
    // none of it or all that fitted. A count of zero or less never reads the array. When the queue
    // is full, the answers already added stay queued.
    for (int32_t i = 0; i < count; ++i) {
        if (!state().answers.enqueue(op, answers[i])) {
            report({"morva simulator: too many queued answers for one operation; the rest are dropped"});
            break;
        }
    }
}

extern "C" MORVA_SIM_API void MorvaSimClearAnswers(void)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    state().answers.clear();
    // The factory result is kept apart from the per-operation answers, so it has to be put back to
    // 0 by hand. Queued frames, hooks and settings keep their values here.
    state().factoryResult = 0;
}

extern "C" MORVA_SIM_API void MorvaSimSetFactoryResult(int32_t result)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    state().factoryResult = result;
}

extern "C" MORVA_SIM_API void MorvaSimSetSettings(const int32_t* words10)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    // The size comes from the destination, so the caller's array must be at least as long as
    // settings.words; a null pointer is not checked for.
    std::memcpy(state().settings.words, words10, sizeof(state().settings.words));
}

extern "C" MORVA_SIM_API void MorvaSimGetSettings(int32_t* words10)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    std::memcpy(words10, state().settings.words, sizeof(state().settings.words));
}

extern "C" MORVA_SIM_API void MorvaSimQueueFrame(const uint8_t* pixels)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    // Copies kFrameBytes bytes (248 x 292 = 72416) into a new vector, so the caller may reuse its
    // buffer after the call. The queue belongs to this process even when the control block is
    // shared.
    state().frames.emplace_back(pixels, pixels + morva::kFrameBytes);
}

extern "C" MORVA_SIM_API int32_t MorvaSimCallCount(void)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    return static_cast<int32_t>(state().calls.size());
}

extern "C" MORVA_SIM_API int32_t MorvaSimGetCall(int32_t index, MorvaCall* call)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    // The negative test comes first because the cast would turn -1 into a huge size. On a return
    // of 1, *call is left as it was.
    if (index < 0 || static_cast<size_t>(index) >= state().calls.size()) return 1;
    *call = state().calls.at(static_cast<size_t>(index));
    return 0;
}

extern "C" MORVA_SIM_API void MorvaSimClearCalls(void)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    state().calls.clear();
    // MorvaSimWaitForGrabs compares against this counter, so clearing the log also starts its
    // count again from zero.
    state().grabsAnswered = 0;
}

extern "C" MORVA_SIM_API int32_t MorvaSimObjectsAlive(void)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    return state().objectsAlive;
}

extern "C" MORVA_SIM_API void MorvaSimHoldGrabs(int32_t hold)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    state().holdGrabs = hold != 0 ? 1 : 0;
    // Threads that wait on the lock test their condition again only when woken, so a change of
    // holdGrabs has to be announced.
    state().lock.notifyAll();
}

extern "C" MORVA_SIM_API void MorvaSimSetHook(int32_t op, MorvaSimHook hook, void* context)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    // A null hook removes the entry, and a second hook for the same operation replaces the first.
    // The context is stored as a bare pointer, so it must stay valid for as long as the hook may
    // use it.
    if (hook == nullptr) state().hooks.erase(op);
    else state().hooks[op] = {hook, context};
}

extern "C" MORVA_SIM_API int32_t MorvaSimWaitForGrabs(int32_t count, uint32_t timeoutMs)
{
    DriverState& s = state();
    std::unique_lock<morva::ControlLock> g(s.lock);
    // The count is a total since the counter was last zeroed, not a number of further grabs: with
    // 3 already answered, a count of 5 is reached after two more. Returns 1 when the time runs out
    // first.
    const bool reached =
        s.lock.waitFor(g, std::chrono::milliseconds(timeoutMs), [&] { return s.grabsAnswered >= count; });
    return reached ? 0 : 1;
}

extern "C" MORVA_SIM_API int32_t MorvaSimConfigure(const char* key, const char* value)
{
    DriverState& s = state();
    std::lock_guard<morva::ControlLock> g(s.lock);
    if (key == nullptr) return 1;
    // strnlen limits how far an unterminated key is read; a longer key is cut to 256 characters
    // before it is compared.
    const std::string name(key, strnlen(key, 256));
    bool known = false;
    for (const std::string& k : morva::configKeys()) known = known || k == name;
    if (!known) {
        report({"morva simulator: unknown setting \"" + name.substr(0, 64) + "\"; ignored"});
        return 1;
    }
    // Removing the old entry first keeps at most one override per key. With a null value nothing
    // is added afterwards, so the setting falls back to the environment or the default.
    for (auto it = s.overrides.begin(); it != s.overrides.end();) {
        it = it->first == name ? s.overrides.erase(it) : it + 1;
    }
    bool valid = true;
    if (value != nullptr) {
        const std::string text(value, strnlen(value, 8192));
        morva::SimConfig probe;
        // The probe only yields the return code, hence no message pointer. The text is stored even
        // when it is refused, and rebuildSimulation then applies it again through currentConfig,
        // which reports the reason.
        valid = morva::applyConfig(probe, name, text, nullptr);
        s.overrides.emplace_back(name, text);
    }
    s.rebuildSimulation();
    return valid ? 0 : 1;
}

extern "C" MORVA_SIM_API int32_t MorvaSimLastFrameNumber(void)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    // A driver that runs in another process leaves its number in the record.
    if (state().sharedControl) return state().control.lastFrameNumber;
    return static_cast<int32_t>(state().simulation->lastIndex());
}

extern "C" MORVA_SIM_API int32_t MorvaSimSessionDepartures(uint32_t* firstLine)
{
    std::lock_guard<morva::ControlLock> g(state().lock);
    const morva::SessionReplay* session = state().simulation->session();
    // Without a session the result is -1 and *firstLine stays untouched, which differs from 0, a
    // session with no departures.
    if (session == nullptr) return -1;
    if (firstLine != nullptr) *firstLine = session->firstDepartureLine();
    return static_cast<int32_t>(session->departures());
}
