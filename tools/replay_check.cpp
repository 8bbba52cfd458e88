// zelcap replay-check: runs a recorded session's capture pattern through
// the library against the simulated scanner's replay of that session and
// reports whether the statuses and the delivered frames match.
#include "tools/zelcap.h"

#include "session/session_log.h"
#include "simulator/morva_control.h"
#include "zel32.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelcap {

namespace {

using session::Call;

// Flags of every replayed capture: blank test off, so that the raw frame
// is the grabbed frame itself, blank or not.
constexpr uint16_t kReplayFlags = ZEL_CAPTURE_NO_BLANK_TEST;
// Damaged frame files named one by one, then counted.
constexpr int kMaxFrameMessages = 20;
// ZelDone answers ZEL_FAILED, the device left in place, when the worker has
// not left its grab loop within the library's bound (5 s); it is asked again
// this many times before the driver calls are given up as uncheckable.
constexpr int kDoneAttempts = 6;

const char* const kUsage =
    "usage: zelcap replay-check [--timing] SESSION-FOLDER\n"
    "  Replays a recorded session through the library (the simulated scanner's\n"
    "  session scene) with the capture pattern read from its log, and reports\n"
    "  whether every status and delivered frame matches the recording.\n"
    "  --timing   each replayed call lasts as long as it did when recorded\n"
    "exit codes: 0 match, 2 bad arguments, 8 the session folder cannot be used\n"
    "(or holds no frame that could be compared), 9 the replay differs from the\n"
    "recording.\n";

void setVariable(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

// A reference to the driver module that the library has loaded, so that the
// session scene's count of departures can be read after ZelDone; null when
// the loaded driver is not the simulated scanner.
class SimulatorModule {
public:
    SimulatorModule()
    {
#if defined(_WIN32)
        HMODULE module = nullptr;
        if (GetModuleHandleExA(0, "morva.dll", &module)) _module = module;
        if (_module != nullptr) {
            _departures = reinterpret_cast<MorvaSimSessionDeparturesFn>(
                reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(_module), "MorvaSimSessionDepartures")));
        }
#else
        _module = dlopen("libmorva.so", RTLD_NOW | RTLD_NOLOAD);
        if (_module != nullptr) {
            _departures = reinterpret_cast<MorvaSimSessionDeparturesFn>(dlsym(_module, "MorvaSimSessionDepartures"));
        }
#endif
    }
    ~SimulatorModule()
    {
        if (_module == nullptr) return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(_module));
#else
        dlclose(_module);
#endif
    }
    SimulatorModule(const SimulatorModule&) = delete;
    SimulatorModule& operator=(const SimulatorModule&) = delete;

    // The departures of the replay, -1 when they cannot be known.
    int32_t departures(uint32_t* firstLine) const { return _departures != nullptr ? _departures(firstLine) : -1; }

private:
    void* _module = nullptr;
    MorvaSimSessionDeparturesFn _departures = nullptr;
};

// One call of the application's, as the log shows it.
struct Step {
    enum Kind { Init, SetConfig, GetConfig, Tune, Capture, Continuous, Stop };
    explicit Step(Kind k) : kind(k) {}
    Kind kind;
    uint32_t line = 0;
    int expect = 0;
    uint16_t config[3] = {0, 0, 1};
    std::vector<std::string> frames; // Capture: the frames it may deliver
    bool refusedOpen = false;        // Capture: the sensor refused to open
    bool doubleStart = false;        // Continuous: its first capture started acquisition again
    // Continuous: one segment per start of acquisition; a segment that
    // ends in a failure ends with a capture answering 1.
    struct Segment {
        uint32_t line = 0;
        std::vector<std::string> frames;
        bool fails = false;
    };
    std::vector<Segment> segments;
};

bool failingGrab(const Call& c) { return c.op == session::kGrab && c.answer != 0 && c.answer != 57 && c.answer != 58; }

class Planner {
public:
    // The library's worker is the thread that grabs; every other thread is
    // the application's.
    explicit Planner(const std::vector<Call>& calls) : _calls(calls)
    {
        for (const Call& c : calls) {
            if (c.op == session::kPrepareGrab || c.op == session::kGrab) {
                _worker = c.thread;
                break;
            }
        }
    }

    // The application's calls that explain the log; false with a message
    // for a log that the library cannot have written.
    bool plan(std::vector<Step>* steps, std::string* error)
    {
        const size_t n = _calls.size();
        if (_calls[0].op != session::kCreate) {
            *error = "session.log line " + std::to_string(_calls[0].line) + ": a session begins with CreateISensor";
            return false;
        }
        Step init{Step::Init};
        init.line = _calls[0].line;
        size_t i = nextApp(0);
        if (_calls[0].answer != 0 || (i < n && _calls[i].op == session::kOpen && _calls[i].answer != 0)) {
            init.expect = ZEL_FAILED;
            steps->push_back(init);
            return true;
        }
        steps->push_back(init);
        while (i < n && !(isApp(i) && (_calls[i].op == session::kClose || _calls[i].op == session::kDestroy))) ++i;
        if (i < n && _calls[i].op == session::kClose) ++i;

        while (i < n) {
            const Call& c = _calls[i];
            if (!isApp(i)) {
                ++i;
                continue;
            }
            Step step{Step::Stop};
            step.line = c.line;
            switch (c.op) {
            case session::kOpen:
                if (c.answer != 0) {
                    step.kind = Step::Capture;
                    step.expect = ZEL_FAILED;
                    step.refusedOpen = true;
                    steps->push_back(step);
                    ++i;
                } else {
                    i = reopen(i, steps);
                }
                break;
            case session::kSetConfigA:
            case session::kSetConfigB:
            case session::kSetConfigC:
                step.kind = Step::SetConfig;
                std::memcpy(step.config, _config, sizeof _config);
                while (i < n && isApp(i) && isSetting(_calls[i].op)) {
                    step.config[settingIndex(_calls[i].op)] = static_cast<uint16_t>(_calls[i].args[0]);
                    if (_calls[i].answer != 0) step.expect = ZEL_FAILED;
                    ++i;
                }
                std::memcpy(_config, step.config, sizeof _config);
                steps->push_back(step);
                break;
            case session::kGetSettings:
                step.kind = Step::GetConfig;
                steps->push_back(step);
                ++i;
                break;
            case session::kTune:
                step.kind = Step::Tune;
                step.expect = c.answer != 0 ? ZEL_FAILED : ZEL_OK;
                steps->push_back(step);
                ++i;
                break;
            case session::kSetAcquisition:
                if (c.args[1] == 0) {
                    i = acquisition(i, steps);
                } else {
                    ++i;
                }
                break;
            case session::kClose:
                steps->push_back(step);
                ++i;
                break;
            case session::kDestroy: i = n; break;
            default: ++i; break;
            }
        }
        return true;
    }

private:
    bool isApp(size_t i) const { return _calls[i].thread != _worker; }
    static bool isSetting(int32_t op)
    {
        return op == session::kSetConfigA || op == session::kSetConfigB || op == session::kSetConfigC;
    }
    static int settingIndex(int32_t op) { return op == session::kSetConfigA ? 0 : op == session::kSetConfigB ? 1 : 2; }

    size_t nextApp(size_t i) const
    {
        size_t j = i + 1;
        while (j < _calls.size() && !isApp(j)) ++j;
        return j;
    }

    // A reopen that succeeded: the settings it sends are the stored ones,
    // set while the sensor was closed. Returns the index after it.
    size_t reopen(size_t i, std::vector<Step>* steps)
    {
        uint16_t sent[3] = {_config[0], _config[1], _config[2]};
        size_t j = nextApp(i);
        while (j < _calls.size() && isApp(j) &&
               (isSetting(_calls[j].op) || _calls[j].op == session::kSetFrameSize)) {
            if (isSetting(_calls[j].op)) sent[settingIndex(_calls[j].op)] = static_cast<uint16_t>(_calls[j].args[0]);
            j = nextApp(j);
        }
        if (j < _calls.size() && _calls[j].op == session::kCompleteSetup) j = nextApp(j);
        if (std::memcmp(sent, _config, sizeof sent) != 0 && !_inContinuous) {
            Step step{Step::SetConfig};
            step.line = _calls[i].line;
            std::memcpy(step.config, sent, sizeof sent);
            steps->push_back(step);
            std::memcpy(_config, sent, sizeof sent);
        }
        return j;
    }

    // The worker's grabs from acquisition start i to the application's next call.
    Step::Segment segment(size_t i, size_t* end) const
    {
        Step::Segment s;
        s.line = _calls[i].line;
        size_t j = i + 1;
        for (; j < _calls.size() && !isApp(j); ++j) {
            const Call& c = _calls[j];
            if (c.op == session::kGrab && c.answer == 0 && c.frame != "-") s.frames.push_back(c.frame);
            if (failingGrab(c)) s.fails = true;
        }
        *end = j;
        return s;
    }

    bool stopAt(size_t j) const
    {
        return j < _calls.size() && _calls[j].op == session::kSetAcquisition && _calls[j].args[1] == 1;
    }

    bool startAt(size_t j) const
    {
        return j < _calls.size() && _calls[j].op == session::kSetAcquisition && _calls[j].args[1] == 0;
    }

    size_t acquisition(size_t i, std::vector<Step>* steps)
    {
        // Continuous capture started right after a reopen starts acquisition
        // twice: ZelStartCapture, then its first capture.
        bool continuous = false;
        while (nextApp(i) == i + 1 && startAt(i + 1)) {
            ++i;
            continuous = true;
        }
        const bool doubleStart = continuous;
        size_t j = 0;
        Step::Segment first = segment(i, &j);
        size_t grabbed = 0;
        for (size_t k = i + 1; k < j; ++k) grabbed += _calls[k].op == session::kGrab && _calls[k].answer == 0;
        // A single capture ends soon after its first frame, or at a failure
        // without one; continuous capture goes on grabbing until its stop,
        // which closes the sensor at once.
        const size_t after = stopAt(j) ? nextApp(j) : _calls.size();
        const bool stopAndClose = after < _calls.size() && _calls[after].op == session::kClose;
        continuous = continuous || (grabbed >= 1 && first.fails) || (grabbed >= 3 && stopAndClose);
        if (!continuous) {
            Step step{Step::Capture};
            step.line = _calls[i].line;
            step.frames = first.frames;
            if (grabbed >= 1 && stopAt(j)) return steps->push_back(step), j + 1;
            step.expect = ZEL_FAILED;
            steps->push_back(step);
            return j;
        }
        // Continuous capture: segments until the stop.
        Step run{Step::Continuous};
        run.line = _calls[i].line;
        run.doubleStart = doubleStart;
        run.segments.push_back(first);
        _inContinuous = true;
        while (run.segments.back().fails && j < _calls.size() && _calls[j].op == session::kOpen) {
            if (_calls[j].answer != 0) {
                Step::Segment refused;
                refused.line = _calls[j].line;
                refused.fails = true;
                run.segments.push_back(refused);
                j = nextApp(j);
                continue;
            }
            j = reopen(j, steps);
            if (!startAt(j)) break;
            run.segments.push_back(segment(j, &j));
        }
        _inContinuous = false;
        steps->push_back(run);
        if (stopAt(j)) {
            Step stop{Step::Stop};
            stop.line = _calls[j].line;
            steps->push_back(stop);
            j = nextApp(j);
            if (j < _calls.size() && _calls[j].op == session::kClose) j = nextApp(j);
        }
        return j;
    }

    const std::vector<Call>& _calls;
    uint32_t _worker = ~0u;
    uint16_t _config[3] = {0, 0, 1};
    bool _inContinuous = false;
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

int replayCheck(int argc, char** argv)
{
    bool timing = false;
    std::string folder;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--timing") {
            timing = true;
        } else if (!arg.empty() && arg[0] == '-') {
            say("unknown option \"" + arg + "\"");
            std::fputs(kUsage, stderr);
            return kExitUsage;
        } else if (folder.empty()) {
            folder = arg;
        } else {
            say("replay-check takes one session folder");
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    if (folder.empty()) {
        say("replay-check needs a session folder");
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }

    session::Log log;
    std::string error;
    if (!session::readLog(folder, &log, &error)) {
        say("\"" + folder + "\": " + error);
        return kExitSessionUnusable;
    }
    if (!log.damage.empty()) {
        say("\"" + folder + "\" is damaged: " + log.damage);
        return kExitSessionUnusable;
    }
    if (log.version < 2) {
        say("session.log is format version " + std::to_string(log.version) +
            ", whose frames carry no checksum: the frame files cannot be checked against the recording");
    }
    // Every frame file, against the checksum written when it was recorded.
    int damagedFrames = 0;
    for (const Call& c : log.calls) {
        std::vector<uint8_t> pixels(session::kFrameBytes);
        if (c.frame.empty() || c.frame == "-" || session::readFrame(folder, c, pixels.data(), &error)) continue;
        if (++damagedFrames <= kMaxFrameMessages) {
            say("\"" + folder + "\" is damaged: " + error + " (session.log line " + std::to_string(c.line) + ")");
        }
    }
    if (damagedFrames > 0) {
        if (damagedFrames > kMaxFrameMessages) {
            say(std::to_string(damagedFrames - kMaxFrameMessages) + " more damaged frame files");
        }
        return kExitSessionUnusable;
    }
    std::vector<Step> steps;
    if (!Planner(log.calls).plan(&steps, &error)) {
        say("\"" + folder + "\": " + error);
        return kExitSessionUnusable;
    }
    if (!log.ended) say("the log has no end line (the recording was cut short); checking what it has");

    setVariable("MORVA_SIM_SCENE", "session");
    setVariable("MORVA_SIM_SESSION_DIR", folder.c_str());
    setVariable("MORVA_SIM_SESSION_TIMING", timing ? "on" : "off");
    Checker checker(folder);
    checker.run(steps);
    // A match is claimed only when the statuses, the frames and the driver
    // calls were all compared and none differs.
    std::string verdict;
    int exit = kExitOk;
    if (checker.differences() > 0) {
        verdict = std::to_string(checker.differences()) + (checker.differences() == 1 ? " difference" : " differences") +
                  ": the replay differs from the recording";
        exit = kExitReplayDiffers;
    } else if (checker.unchecked()) {
        verdict = "the driver calls could not be checked: no match is claimed";
        exit = kExitSessionUnusable;
    } else if (checker.framesCompared() == 0) {
        verdict = "statuses match, but no frame could be compared: no match is claimed";
        exit = kExitSessionUnusable;
    } else {
        verdict = "statuses and frames match the recording";
    }
    std::printf("%zu recorded calls, %d captures replayed, %d frames compared: %s\n", log.calls.size(),
                checker.captures(), checker.framesCompared(), verdict.c_str());
    std::fflush(stdout);
    return exit;
}

} // namespace zelcap
