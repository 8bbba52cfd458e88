// The simulated driver's state: the call log, the configuration it reads and
// the record's reset.
#include "simulator/driver_state.h"

#include <cstdio>
#include <set>

namespace morva {

void report(const std::vector<std::string>& messages)
{
    static std::set<std::string>& reported = *new std::set<std::string>;
    for (const std::string& m : messages) {
        if (!reported.insert(m).second) continue;
        std::fputs(m.c_str(), stderr);
        std::fputc('\n', stderr);
    }
}

SimConfig DriverState::currentConfig()
{
    std::vector<std::string> messages;
    SimConfig config = configFromEnvironment(&messages);
    for (const auto& kv : overrides) {
        std::string message;
        if (!applyConfig(config, kv.first, kv.second, &message)) messages.push_back(message);
    }
    report(messages);
    return config;
}

void DriverState::rebuildSimulation()
{
    if (simulation) simulation->reconfigure(currentConfig());
    else simulation = std::make_unique<Simulation>(currentConfig());
    report(simulation->takeMessages());
}

void DriverState::reset()
{
    calls.clear();
    answers.clear();
    queued.clear();
    frames.clear();
    lastFrame.clear();
    factoryResult = 0;
    settings = zel::SensorSettings{};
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

} // namespace morva
