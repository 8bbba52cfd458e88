// The simulated driver's state: the call log, the configuration it reads and
// the record's reset.
#include "simulator/driver_state.h"

#include <cstdio>
#include <set>

namespace morva {

void report(const std::vector<std::string>& messages)
{
    // Allocated once and never freed, so a thread that still reports while the process exits does
    // not meet a destroyed set.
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
    // Overrides are applied after the environment and so win over it. One that is refused adds its
    // message and the rest are still applied.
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

// Most members are references into the block, so a write through them lands in the record itself,
// which other processes see when it is shared. The block must outlive this object.
DriverState::DriverState(ControlBlock& block, bool shared)
    : control(block), sharedControl(shared), lock(block.lock), calls(block.calls), answers(block.answers),
      factoryResult(block.factoryResult), settings(block.settings), objectsAlive(block.objectsAlive),
      grabsAnswered(block.grabsAnswered), framesServed(block.framesServed), holdGrabs(block.holdGrabs)
{
}

void DriverState::resetLocal()
{
    frames.clear();
    lastFrame.clear();
    hooks.clear();
    overrides.clear();
    // Dropping the simulation makes rebuildSimulation create a new one instead of reconfiguring
    // the old. The overrides must be cleared before that, because currentConfig reads them.
    simulation.reset();
    rebuildSimulation();
    created = Clock::now();
}

void DriverState::reset()
{
    control.resetScript();
    resetLocal();
    // Comes last so that woken threads test their conditions against the state after the reset.
    lock.notifyAll();
}

DriverState& state()
{
    static DriverState* s = [] {
        bool fresh = true;
        bool shared = false;
        ControlBlock* block = openControlBlock(&fresh, &shared);
        DriverState* created = new DriverState(*block, shared);
        // Setup must go through `created`: a call to state() from inside this initializer would
        // enter the initialization of the same static again.
        std::lock_guard<ControlLock> g(created->lock);
        // A process that joins a control section keeps what the others
        // scripted there.
        if (fresh) created->reset();
        else created->resetLocal();
        return created;
    }();
    return *s;
}

void record(int32_t op, std::initializer_list<int32_t> args)
{
    MorvaCall call{};
    call.op = op;
    for (int32_t a : args) {
        // Arguments beyond MORVA_MAX_CALL_ARGS are dropped, so argCount never passes the end of
        // args; unused places stay zero from the initializer.
        if (call.argCount < MORVA_MAX_CALL_ARGS) call.args[call.argCount++] = a;
    }
    state().calls.push(call);
}

} // namespace morva
