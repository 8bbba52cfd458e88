// Configuration of the simulated scanner: every key with its default, parsed
// from the environment when a sensor object is created and from
// MorvaSimConfigure. A bad value is reported and replaced by the key's
// default; parsing is bounded and never fails the caller. One table holds
// every key: how its value is read, where it goes, and its line in
// docs/simulator.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morva {

enum class Scene { Print, Placement, Empty, Grid, Ramp, Level, LowContrast, Playback, Session };

struct SimConfig {
    // Picture
    Scene scene = Scene::Print;
    uint32_t seed = 1;
    uint32_t impression = 0;        // placement of the finger (placement scene: of its first cycle)
    uint32_t periodMs = 0;          // 0: a frame is ready at every Grab
    uint32_t noise = 10;            // temporal sensor noise, tenths of a grey level
    bool counter = false;           // burn the frame number into each frame
    uint32_t level = 200;           // grey of the solid-level scene
    uint32_t texture = 0;           // texture measure of the solid-level scene
    std::string playbackDir;
    bool playbackRefuseSize = false; // refuse frames of another size (else crop/pad)
    std::string sessionDir;         // the recorded session folder of the session scene
    bool sessionTiming = false;     // replayed calls last as long as recorded
    uint32_t emptyFrames = 6;       // placement timeline, in frames
    uint32_t settleFrames = 8;
    uint32_t steadyFrames = 40;
    uint32_t liftFrames = 4;
    // Faults
    bool faultsOff = false;         // overrides every fault below
    int32_t openRefusals = 0;       // -1: every Open refused; n: the next n
    int32_t grabFailEvery = -1;     // a failing Grab after every n frames (0: every Grab; -1 off)
    int32_t grabFailCode = 1;
    int32_t stallAfter = -1;        // Grab answers 57 once this many frames came (-1 off)
    uint32_t grabDelayMs = 0;
    uint32_t refusedSettings = 0;   // bit 0 configA, bit 1 configB, bit 2 configC
    int32_t factoryFailure = 0;     // answer of the factory (0 succeeds)
    uint32_t dropPercent = 0;       // share of frames lost (Grab answers 58)
    int32_t crashGrab = 0;          // the process ends at this Grab of the sensor object (0 off)
};

// The exit code of a process ended by MORVA_SIM_FAULT_CRASH_GRAB.
constexpr int kCrashExitCode = 99;

// The documentation's table that a key belongs to.
enum class KeyGroup { Scene, Fault };

// One key of the table.
struct ConfigKey {
    std::string name; // starts with "MORVA_SIM_"
    KeyGroup group;
    // What a good value is, for the message about a bad one ("a grey level
    // from 0 to 255").
    std::string expected;
    // Takes a value into its fields; false for a bad value, which leaves the
    // configuration as it was.
    std::function<bool(SimConfig&, const std::string& value)> take;
    // The key's value in a configuration as text ("" for no value): the
    // default that messages and the documentation show.
    std::function<std::string(const SimConfig&)> show;
    // Sets the key's fields to their values in `from`.
    std::function<void(SimConfig&, const SimConfig& from)> copy;
    // The documentation's line (Markdown).
    std::string meaning;
};

// Every key, in documentation order.
const std::vector<ConfigKey>& configTable();

// The keys' names, in documentation order.
const std::vector<std::string>& configKeys();

// The documentation's table of one group's keys, in Markdown, as
// docs/simulator.md holds it.
std::string documentationTable(KeyGroup group);

// Sets one key. False, with a readable message in *message, for an unknown
// key or a bad value; a bad value leaves the key at its default.
bool applyConfig(SimConfig& config, const std::string& key, const std::string& value, std::string* message);

// Defaults, then every key found in the environment. Messages about bad
// values are appended to *messages.
SimConfig configFromEnvironment(std::vector<std::string>* messages);

// Name of a scene as used in MORVA_SIM_SCENE.
const char* sceneName(Scene scene);

} // namespace morva
