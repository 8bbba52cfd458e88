// The simulated driver's state, one record for the process: what the sensor
// object's operations (driver.cpp) answer from and what the control
// functions that tests call (driver_controls.cpp) script and read.
#pragma once

#include "sensor/isensor.h"
#include "simulator/control_block.h"
#include "simulator/morva_control.h"
#include "simulator/sim_config.h"
#include "simulator/simulation.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morva {

using Clock = std::chrono::steady_clock;

// All driver state; guarded by `lock` because the library calls Grab from
// its worker thread while tests read the log from theirs.
struct DriverState {
    DriverState(ControlBlock& block, bool shared);

    // The scriptable record: private, or shared with the other processes of
    // a control section (control_block.h).
    ControlBlock& control;
    const bool sharedControl;
    ControlLock& lock;
    CallRing& calls;
    ScriptedAnswers& answers;
    int32_t& factoryResult;
    zel::SensorSettings& settings;
    int32_t& objectsAlive;
    int32_t& grabsAnswered;
    uint32_t& framesServed;
    int32_t& holdGrabs;
    std::deque<std::vector<uint8_t>> frames;
    std::vector<uint8_t> lastFrame;
    // Hooks by operation, each with its context.
    std::map<int32_t, std::pair<MorvaSimHook, void*>> hooks;
    // The simulated scanner: environment settings read by the factory, with
    // the settings of MorvaSimConfigure on top (kept until reset).
    std::vector<std::pair<std::string, std::string>> overrides;
    std::unique_ptr<Simulation> simulation;
    Clock::time_point created = Clock::now();

    // Defaults, the environment, then the overrides; messages to stderr.
    SimConfig currentConfig();
    // Gives the simulation the current configuration (a new one when there
    // is none); its messages to stderr.
    void rebuildSimulation();
    // Everything back to the state of a freshly loaded driver.
    void reset();
    // What only this process holds, back to that state.
    void resetLocal();
};

// The driver's state; never destroyed: the library's worker thread may still
// grab while the process runs its exit handlers.
DriverState& state();

// Appends a call to the log. Caller holds the lock.
void record(int32_t op, std::initializer_list<int32_t> args);

// Prints each message once per process: the environment is read again for
// every new sensor object, and its findings (a bad value, a playback file
// skipped) would otherwise repeat. Caller holds the lock.
void report(const std::vector<std::string>& messages);

} // namespace morva
