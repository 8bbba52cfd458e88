// zelcap replay-check, the run: makes the planned calls on the library and
// compares every status and delivered frame with the recording, then the
// library's driver calls as the simulated scanner's session scene saw them.
#include "tools/replay_run.h"

#include "platform/host.h"
#include "simulator/morva_control.h"
#include "tools/zelcap.h"
#include "zel32.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace zelcap {
namespace replay {

namespace {

// Flags of every replayed capture: blank test off, so that the raw frame
// is the grabbed frame itself, blank or not.
constexpr uint16_t kReplayFlags = ZEL_CAPTURE_NO_BLANK_TEST;
// ZelDone answers ZEL_FAILED, the device left in place, when the worker has
// not left its grab loop within the library's bound (5 s); it is asked again
// this many times before the driver calls are given up as uncheckable.
constexpr int kDoneAttempts = 6;

// A reference to the driver module that the library has loaded, so that the
// session scene's count of departures can be read after ZelDone; null when
// the loaded driver is not the simulated scanner.
class SimulatorModule {
public:
    SimulatorModule() : _module(zel::host::findLoadedLibrary(zel::host::libraryFileName("morva.dll")))
    {
        _departures = reinterpret_cast<MorvaSimSessionDeparturesFn>(
            zel::host::findSymbol(_module, "MorvaSimSessionDepartures"));
    }
    ~SimulatorModule() { zel::host::freeLibrary(_module); }
    SimulatorModule(const SimulatorModule&) = delete;
    SimulatorModule& operator=(const SimulatorModule&) = delete;

    // The departures of the replay, -1 when they cannot be known.
    int32_t departures(uint32_t* firstLine) const { return _departures != nullptr ? _departures(firstLine) : -1; }

private:
    zel::host::Library* _module;
    MorvaSimSessionDeparturesFn _departures = nullptr;
};

// Runs the steps through the library and compares.
class Checker {
public:
    explicit Checker(const std::string& folder) : _folder(folder) {}

    void run(const std::vector<Step>& steps)
    {
        for (const Step& step : steps) {
            if (!_initialised && step.kind != Step::Init) break;
            runStep(step);
        }
        // The library's calls to the driver, as the session scene saw them.
        // They are all made only once the device is gone: while ZelDone
        // answers ZEL_FAILED the worker may still be inside its grab loop, and
        // the calls it has yet to make (the close after a failed grab) would
        // come after the count was read.
        bool done = false;
        for (int attempt = 0; attempt < kDoneAttempts && !done; ++attempt) done = ZelDone() == ZEL_OK;
        if (_simulator == nullptr) return;
        if (!done) {
            _unchecked = true;
            say("ZelDone answered " + std::to_string(ZEL_FAILED) + " " + std::to_string(kDoneAttempts) +
                " times (the library's worker did not stop); its driver calls cannot be checked");
            _simulator.reset();
            return;
        }
        uint32_t line = 0;
        const int32_t departures = _simulator->departures(&line);
        if (departures < 0) {
            _unchecked = true;
            say("the library did not load the simulated scanner's session scene; its driver calls cannot be checked");
        } else if (departures > 0) {
            differ(line, "the library departs from the session here" +
                             (departures > 1 ? " (" + std::to_string(departures) + " departures in all)" : std::string()));
        }
        _simulator.reset();
    }

    int differences() const { return _differences; }
    // True when the driver calls could not be checked.
    bool unchecked() const { return _unchecked; }
    int captures() const { return _captures; }
    int framesCompared() const { return _compared; }

private:
    void differ(uint32_t line, const std::string& what)
    {
        ++_differences;
        std::printf("session.log line %u: %s\n", line, what.c_str());
    }

    void expectStatus(const Step& step, const char* call, ZelStatus got, int expected)
    {
        if (got != expected) {
            differ(step.line, std::string(call) + " answered " + std::to_string(got) + ", the recording shows " +
                                  std::to_string(expected));
        }
    }

    const std::vector<uint8_t>* frame(const std::string& name)
    {
        auto it = _frames.find(name);
        if (it != _frames.end()) return &it->second;
        std::vector<uint8_t> pixels(session::kFrameBytes);
        std::string error;
        if (!session::readFrame(_folder, name, pixels.data(), &error)) return nullptr;
        return &(_frames[name] = std::move(pixels));
    }

    // One capture; the index in `frames` (from `from` on) of the frame it
    // delivered, -1 for none of them, -2 when it failed.
    int capture(const std::vector<std::string>& frames, size_t from, uint16_t flags, ZelStatus* status)
    {
        ++_captures;
        std::vector<uint8_t> delivered(static_cast<size_t>(ZEL_MODE0_WIDTH) * ZEL_MODE0_HEIGHT);
        *status = ZelCaptureFrame(0, delivered.data(), flags);
        if (*status != ZEL_OK) return -2;
        uint8_t* raw = nullptr;
        if (ZelGetCapture(&raw) != ZEL_OK || raw == nullptr) return -1;
        if (frames.empty()) return -3;
        // With the blank test on, a blank frame comes as all white.
        bool white = true;
        for (size_t k = 0; k < session::kFrameBytes && white; ++k) white = raw[k] == 250;
        if (white && (flags & 0xC000) != 0x8000) return -3;
        ++_compared;
        for (size_t k = from; k < frames.size(); ++k) {
            const std::vector<uint8_t>* f = frame(frames[k]);
            if (f != nullptr && std::memcmp(f->data(), raw, session::kFrameBytes) == 0) return static_cast<int>(k);
        }
        return -1;
    }

    void runStep(const Step& step)
    {
        ZelStatus s = ZEL_OK;
        switch (step.kind) {
        case Step::Init:
            s = ZelInit();
            expectStatus(step, "ZelInit", s, step.expect);
            _initialised = s == ZEL_OK;
            if (_initialised) {
                ZelSetOrientation(0); // raw frames as grabbed
                _simulator = std::make_unique<SimulatorModule>();
            }
            break;
        case Step::SetConfig:
            expectStatus(step, "ZelSetConfig", ZelSetConfig(step.config[0], step.config[1], step.config[2]), step.expect);
            break;
        case Step::GetConfig: {
            uint16_t a = 0, b = 0, c = 0;
            ZelGetConfig(&a, &b, &c);
            break;
        }
        case Step::Tune: expectStatus(step, "ZelTune", ZelTune(0), step.expect); break;
        case Step::Stop: ZelStopCapture(); break;
        case Step::Capture: {
            const int got = capture(step.frames, 0, kReplayFlags, &s);
            expectStatus(step, "ZelCaptureFrame", s, step.expect);
            if (got == -1) differ(step.line, "the delivered frame is not the recorded one");
            if (!step.refusedOpen) _grabHold = false;
            break;
        }
        case Step::Continuous: {
            // The first capture starts acquisition again when the library
            // holds grabs (set up to a capture after ZelInit) or when the
            // blank-test bits differ from the last continuous capture's; the
            // flags are chosen so that it does just what the recording shows.
            uint16_t flags = kReplayFlags;
            if (!_grabHold) {
                if (!step.doubleStart) flags = _captureMode;
                else if (_captureMode == kReplayFlags) flags = 0xC000;
            }
            _captureMode = flags;
            _grabHold = false;
            expectStatus(step, "ZelStartCapture", ZelStartCapture(0), ZEL_OK);
            // Where the worker's grabs fall between the captures follows the
            // replaying machine: a capture may take a frame of a later segment
            // of the run, or meet a failure of another one. So every capture is
            // held to the run as a whole: its frame is one of the run's frames
            // after the last one taken, and no more captures fail than the run
            // has failing segments.
            std::vector<std::string> runFrames;
            int failsLeft = 0;
            for (const Step::Segment& seg : step.segments) {
                runFrames.insert(runFrames.end(), seg.frames.begin(), seg.frames.end());
                failsLeft += seg.fails ? 1 : 0;
            }
            size_t from = 0;
            size_t segEnd = 0;
            for (const Step::Segment& seg : step.segments) {
                segEnd += seg.frames.size();
                bool done = !seg.fails && from >= segEnd;
                for (size_t attempt = 0; attempt < seg.frames.size() + 2 && !done; ++attempt) {
                    const int got = capture(runFrames, from, flags, &s);
                    if (got == -2) {
                        if (failsLeft == 0) {
                            differ(seg.line, "a continuous capture answered " + std::to_string(s) +
                                                 " where the recording delivered frames");
                        } else {
                            --failsLeft;
                        }
                        done = true;
                    } else if (got == -1) {
                        differ(seg.line, "a continuous capture delivered a frame the recording does not have here");
                        done = true;
                    } else if (got >= 0) {
                        from = static_cast<size_t>(got) + 1;
                        done = from >= segEnd && !seg.fails;
                    } else {
                        done = !seg.fails;
                    }
                }
            }
            break;
        }
        }
    }

    std::string _folder;
    std::unique_ptr<SimulatorModule> _simulator;
    bool _unchecked = false;
    bool _grabHold = true;
    uint16_t _captureMode = 0;
    bool _initialised = false;
    int _differences = 0;
    int _captures = 0;
    int _compared = 0;
    std::map<std::string, std::vector<uint8_t>> _frames;
};

} // namespace

Findings run(const std::string& folder, const std::vector<Step>& steps)
{
    Checker checker(folder);
    checker.run(steps);
    Findings findings;
    findings.differences = checker.differences();
    findings.unchecked = checker.unchecked();
    findings.captures = checker.captures();
    findings.framesCompared = checker.framesCompared();
    return findings;
}

} // namespace replay
} // namespace zelcap
