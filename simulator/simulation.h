// The simulated scanner behind the sensor object: the scene of the current
// configuration, its frame clock and the fault knobs. The driver asks it for
// every answer that no test has scripted.
#pragma once

#include "simulator/generators/generator.h"
#include "simulator/generators/session_replay.h"
#include "simulator/sim_config.h"
#include "sensor/isensor.h"

#include <memory>
#include <string>
#include <vector>

namespace morva {

class Simulation {
public:
    // Answers of Grab besides 0 (a frame).
    static constexpr int32_t kNotYet = zel::kGrabNoFrameA;  // the next frame is not due yet, or the sensor stalls
    static constexpr int32_t kDropped = zel::kGrabNoFrameB; // the frame was lost

    explicit Simulation(const SimConfig& config);

    // Replaces the configuration; the frame clock and the counters go on.
    void reconfigure(const SimConfig& config);
    const SimConfig& config() const { return _config; }

    // Messages for standard error that arose since the last call.
    std::vector<std::string> takeMessages();

    // Answer of Open (0 or 1); counts a refusal down.
    int32_t openAnswer();
    // Answer of SetConfigA/B/C: which is 0, 1 or 2.
    int32_t settingAnswer(int which) const;
    // Answer of the factory.
    int32_t factoryAnswer() const;
    // Milliseconds that every Grab takes.
    uint32_t grabDelayMs() const;
    // Counts one Grab; true when it is the one that ends the process.
    bool crashDue();

    // One Grab at `nowMs` milliseconds after the sensor object was created:
    // 0 with a frame in `frame`, or 57, 58 or the configured failure code.
    int32_t grab(uint8_t* frame, const FrameContext& settings, uint64_t nowMs);
    // Renders the next frame without faults or clock (for a scripted answer 0).
    void renderNext(uint8_t* frame, const FrameContext& settings);

    // Frame number of the most recent frame, -1 before the first.
    int64_t lastIndex() const { return _nextIndex == 0 ? -1 : static_cast<int64_t>(_nextIndex) - 1; }
    uint32_t framesDelivered() const { return _delivered; }

    // The recorded session that answers every call in the session scene;
    // null in every other scene or when the session cannot be replayed.
    SessionReplay* session() { return _session.get(); }

private:
    void build();
    void render(uint8_t* frame, const FrameContext& settings, uint32_t index);

    SimConfig _config;
    std::unique_ptr<FrameGenerator> _generator;
    std::unique_ptr<SessionReplay> _session;
    std::vector<std::string> _messages;
    uint32_t _nextIndex = 0;     // frame number of the next frame
    uint32_t _delivered = 0;     // frames delivered
    uint32_t _sinceFailure = 0;  // frames delivered since the last failing Grab
    uint32_t _grabsSeen = 0;     // Grab calls that reached the simulation
    int32_t _openRefusalsLeft = 0;
};

// The generator of a configuration's scene; messages (for example about
// playback files) are appended to *messages.
std::unique_ptr<FrameGenerator> makeGenerator(const SimConfig& config, std::vector<std::string>* messages);

} // namespace morva
