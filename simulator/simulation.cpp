/*
 * Turns a configuration into a frame source and answers the driver's calls from it. Construction
 * and reconfigure both go through build, which picks the generator and, for the session scene,
 * tries to load a replay. Each grab then passes the stall check, the frame clock, the drop and the
 * failure check before it renders. The counters outlive a reconfigure, so new fault settings are
 * measured against frames and Grabs already counted.
 */
#include "simulator/simulation.h"

#include "simulator/detmath.h"
#include "simulator/generators/patterns.h"
#include "simulator/generators/playback.h"
#include "simulator/generators/print.h"

namespace morva {

std::unique_ptr<FrameGenerator> makeGenerator(const SimConfig& c, std::vector<std::string>* messages)
{
    // A case that breaks out ends at the print below, so the result is never null.
    switch (c.scene) {
    case Scene::Print: break;
    case Scene::Session: break; // answered by the SessionReplay; the print stands in
    case Scene::Placement:
        return std::make_unique<PlacementGenerator>(
            c.seed, c.noise, PlacementGenerator::Timeline{c.emptyFrames, c.settleFrames, c.steadyFrames, c.liftFrames},
            c.impression);
    case Scene::Empty: return std::make_unique<EmptyGenerator>(c.seed, c.noise);
    case Scene::Grid: return std::make_unique<GridGenerator>();
    case Scene::Ramp: return std::make_unique<RampGenerator>();
    case Scene::Level: return std::make_unique<LevelGenerator>(c.level, c.texture);
    case Scene::LowContrast: return std::make_unique<LowContrastGenerator>(c.seed, c.noise, c.impression);
    case Scene::Playback: {
        if (c.playbackDir.empty()) {
            messages->push_back("morva simulator: MORVA_SIM_SCENE=playback needs MORVA_SIM_PLAYBACK_DIR; showing the print");
            break;
        }
        auto playback = std::make_unique<PlaybackGenerator>(c.playbackDir, c.playbackRefuseSize, messages);
        if (playback->frameCount() == 0) {
            messages->push_back("morva simulator: no usable PGM or BMP frames in \"" + c.playbackDir +
                                "\"; showing the print");
            break;
        }
        return playback;
    }
    }
    return std::make_unique<PrintGenerator>(c.seed, c.noise, c.impression);
}

Simulation::Simulation(const SimConfig& config) : _config(config)
{
    _openRefusalsLeft = config.openRefusals;
    build();
}

void Simulation::reconfigure(const SimConfig& config)
{
    // Refusals already used up stay used when some other key changes: with 2 configured and 1
    // spent, 1 remains.
    if (config.openRefusals != _config.openRefusals) _openRefusalsLeft = config.openRefusals;
    _config = config;
    build();
}

void Simulation::build()
{
    // Built for the session scene too, so that render has a generator when the replay is unusable.
    _generator = makeGenerator(_config, &_messages);
    _session.reset();
    if (_config.scene != Scene::Session) return;
    if (_config.sessionDir.empty()) {
        _messages.push_back("morva simulator: MORVA_SIM_SCENE=session needs MORVA_SIM_SESSION_DIR; showing the print");
        return;
    }
    _session = std::make_unique<SessionReplay>(_config.sessionDir, _config.sessionTiming, &_messages);
    if (!_session->usable()) _session.reset();
}

std::vector<std::string> Simulation::takeMessages()
{
    std::vector<std::string> out;
    out.swap(_messages);
    return out;
}

int32_t Simulation::openAnswer()
{
    if (_config.faultsOff || _openRefusalsLeft == 0) return 0;
    // A negative count is never decremented, so it refuses every Open.
    if (_openRefusalsLeft > 0) --_openRefusalsLeft;
    return 1;
}

int32_t Simulation::settingAnswer(int which) const
{
    if (_config.faultsOff) return 0;
    // A mask of 5 refuses settings 0 and 2 and accepts 1.
    return (_config.refusedSettings & (1u << which)) != 0 ? 1 : 0;
}

int32_t Simulation::factoryAnswer() const { return _config.faultsOff ? 0 : _config.factoryFailure; }

uint32_t Simulation::grabDelayMs() const { return _config.faultsOff ? 0 : _config.grabDelayMs; }

bool Simulation::crashDue()
{
    // Counts even with faults off. The test is for equality, so a crashGrab at or below the
    // current count never fires.
    ++_grabsSeen;
    return !_config.faultsOff && _config.crashGrab > 0 && _grabsSeen == static_cast<uint32_t>(_config.crashGrab);
}

void Simulation::render(uint8_t* frame, const FrameContext& settings, uint32_t index)
{
    FrameContext context = settings;
    context.index = index;
    _generator->render(frame, context);
    if (_config.counter) burnCounter(frame, index);
}

int32_t Simulation::grab(uint8_t* frame, const FrameContext& settings, uint64_t nowMs)
{
    const bool faults = !_config.faultsOff;
    if (faults && _config.stallAfter >= 0 && _delivered >= static_cast<uint32_t>(_config.stallAfter)) return kNotYet;

    uint32_t index = _nextIndex;
    if (_config.periodMs > 0) {
        // Frame n is due at n periods; a late Grab gets the newest due frame.
        const uint64_t due = nowMs / _config.periodMs;
        // With a period of 50, a Grab at 120 ms gets frame 2; one at 130 ms must wait, as frame 3
        // is due at 150.
        if (due < _nextIndex) return kNotYet;
        index = static_cast<uint32_t>(due);
    }
    // Advanced before the faults: a lost or failed frame uses up its number. Otherwise, without a
    // period, a dropped index would hash the same and be dropped forever.
    _nextIndex = index + 1;

    if (faults && _config.dropPercent > 0 && hash32(_config.seed, index, 0xD809) % 100 < _config.dropPercent) {
        return kDropped;
    }
    // With 9, nine delivered frames precede each failure; drops do not count. With 0 the test
    // always holds.
    if (faults && _config.grabFailEvery >= 0 && _sinceFailure >= static_cast<uint32_t>(_config.grabFailEvery)) {
        _sinceFailure = 0;
        return _config.grabFailCode;
    }
    render(frame, settings, index);
    ++_delivered;
    ++_sinceFailure;
    return 0;
}

void Simulation::renderNext(uint8_t* frame, const FrameContext& settings)
{
    render(frame, settings, _nextIndex);
    // May run ahead of the clock, so a later timed grab can answer kNotYet until it catches up.
    ++_nextIndex;
    ++_delivered;
    ++_sinceFailure;
}

} // namespace morva
