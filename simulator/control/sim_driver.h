// Access to the scriptable sensor driver for test suites and benchmarks:
// loads the same driver module that the library loads and resolves its
// control functions.
#pragma once

#include "platform/host.h"
#include "simulator/morva_control.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zeltest {

class SimDriver {
public:
    // Loads the driver module; ok() tells whether every control function was found.
    SimDriver();
    // Loads the driver module of that file (one the library has loaded already,
    // say, when it is not the one beside the program).
    explicit SimDriver(const char* path);
    ~SimDriver();
    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    bool ok() const { return _ok; }

    void reset() { _reset(); }
    // One MORVA_SIM_* setting by name, as the environment gives it; 0 when taken.
    int32_t configure(const char* key, const char* value) { return _configure(key, value); }
    // The number burnt into the newest frame the simulated scanner made.
    int32_t lastFrameNumber() { return _lastFrameNumber(); }
    // Any export of the driver module by name (the factory, say); null when missing.
    void* symbol(const char* name) const;
    void setAnswer(int32_t op, int32_t answer) { _setAnswer(op, answer); }
    void queueAnswers(int32_t op, std::initializer_list<int32_t> answers);
    void setFactoryResult(int32_t result) { _setFactoryResult(result); }
    void clearAnswers() { _clearAnswers(); }
    void setSettings(const int32_t* words10) { _setSettings(words10); }
    std::vector<int32_t> settings();
    void queueFrame(const uint8_t* pixels) { _queueFrame(pixels); }
    std::vector<MorvaCall> calls();
    // Operations of the call log in order.
    std::vector<int32_t> ops();
    void clearCalls() { _clearCalls(); }
    int32_t objectsAlive() { return _objectsAlive(); }
    void holdGrabs(bool hold) { _holdGrabs(hold ? 1 : 0); }
    bool waitForGrabs(int32_t count, uint32_t timeoutMs) { return _waitForGrabs(count, timeoutMs) == 0; }
    void setHook(int32_t op, MorvaSimHook hook, void* context) { _setHook(op, hook, context); }

private:
    void resolveAll();

    zel::host::Library* _module = nullptr;
    bool _ok = false;
    MorvaSimResetFn _reset = nullptr;
    MorvaSimConfigureFn _configure = nullptr;
    MorvaSimLastFrameNumberFn _lastFrameNumber = nullptr;
    MorvaSimSetAnswerFn _setAnswer = nullptr;
    MorvaSimQueueAnswersFn _queueAnswers = nullptr;
    MorvaSimSetFactoryResultFn _setFactoryResult = nullptr;
    MorvaSimClearAnswersFn _clearAnswers = nullptr;
    MorvaSimSetSettingsFn _setSettings = nullptr;
    MorvaSimGetSettingsFn _getSettings = nullptr;
    MorvaSimQueueFrameFn _queueFrame = nullptr;
    MorvaSimCallCountFn _callCount = nullptr;
    MorvaSimGetCallFn _getCall = nullptr;
    MorvaSimClearCallsFn _clearCalls = nullptr;
    MorvaSimObjectsAliveFn _objectsAlive = nullptr;
    MorvaSimHoldGrabsFn _holdGrabs = nullptr;
    MorvaSimWaitForGrabsFn _waitForGrabs = nullptr;
    MorvaSimSetHookFn _setHook = nullptr;
};

// Readable name of an operation for failure messages.
std::string opName(int32_t op);
std::string describe(const std::vector<int32_t>& ops);

} // namespace zeltest
