// zelcap replay-check, the plan: walks the log's calls, tells the library's
// worker from the application's threads, and turns each run of driver calls
// back into the application's call that caused it.
#include "tools/replay_plan.h"

#include "zel32.h"

#include <cstring>

namespace zelcap {
namespace replay {

namespace {

using session::Call;

// Walks _calls by index, each helper taking an index and handing back the first one it has not
// consumed. _config carries the last settings seen in the log from step to step, so a log that
// shows only changed values still yields full three-value steps.
class Planner {
public:
    // The library's worker is the thread that grabs; every other thread is
    // the application's.
    explicit Planner(const std::vector<Call>& calls) : _calls(calls)
    {
        // The first prepare or grab names the worker. A log without either leaves _worker at ~0u,
        // a value no call is expected to carry, so its calls count as the application's.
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
        // The worker's calls may be interleaved with the opening ones, so the open that belongs to
        // Init is looked for among the application's calls only.
        size_t i = nextApp(0);
        // A failed create, or a failed open right after it, means initialisation failed: Init is
        // the whole plan and the rest of the log is not read.
        if (_calls[0].answer != 0 || (i < n && _calls[i].op == session::kOpen && _calls[i].answer != 0)) {
            init.expect = ZEL_FAILED;
            steps->push_back(init);
            return true;
        }
        steps->push_back(init);
        while (i < n && !(isApp(i) && (_calls[i].op == session::kClose || _calls[i].op == session::kDestroy))) ++i;
        // The calls up to the first application close are put down to Init, so the settings sent
        // there give no SetConfig step. A destroy is left in place, and the loop below ends on it.
        if (i < n && _calls[i].op == session::kClose) ++i;

        while (i < n) {
            const Call& c = _calls[i];
            if (!isApp(i)) {
                ++i;
                continue;
            }
            // Stop is only the starting kind: the cases below overwrite it, except the close,
            // which pushes the step as it is.
            Step step{Step::Stop};
            step.line = c.line;
            switch (c.op) {
            case session::kOpen:
                if (c.answer != 0) {
                    step.kind = Step::Capture;
                    step.expect = ZEL_FAILED;
                    // The flag tells the checker that this failed capture never reached
                    // acquisition, so its record of held grabs stays as it was.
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
                // Starting from the last known values fills in settings the run does not send.
                // With _config at {0, 0, 1}, a lone kSetConfigB of 5 gives {0, 5, 1}.
                std::memcpy(step.config, _config, sizeof _config);
                // Adjacent settings calls become one SetConfig step, and one failed answer among
                // them makes the whole step expect ZEL_FAILED. A worker's call in between ends the
                // run.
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
                // Argument 1 is 0 for a start and 1 for a stop. A stop met here was not taken up
                // by acquisition() and gives no step.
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

    // Returns _calls.size() when no application call follows, so callers compare the result with
    // the size before they index with it.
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
        // Seeded with the stored settings, so that one not sent again compares as unchanged.
        uint16_t sent[3] = {_config[0], _config[1], _config[2]};
        size_t j = nextApp(i);
        while (j < _calls.size() && isApp(j) &&
               (isSetting(_calls[j].op) || _calls[j].op == session::kSetFrameSize)) {
            if (isSetting(_calls[j].op)) sent[settingIndex(_calls[j].op)] = static_cast<uint16_t>(_calls[j].args[0]);
            j = nextApp(j);
        }
        if (j < _calls.size() && _calls[j].op == session::kCompleteSetup) j = nextApp(j);
        // The Continuous step is pushed only after its reopens have been read, so a SetConfig
        // pushed here during the run would land ahead of it. In that case _config also keeps its
        // old values, and a later reopen outside the run can still show the change.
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
            // Grabs that succeeded without a recorded frame ("-") are left out, so the list can be
            // shorter than the number of good grabs.
            if (c.op == session::kGrab && c.answer == 0 && c.frame != "-") s.frames.push_back(c.frame);
            if (session::failedGrab(c)) s.fails = true;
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

    // Reads one start of acquisition as either a single Capture or a whole Continuous run with its
    // reopens, and returns the index where plan() goes on.
    size_t acquisition(size_t i, std::vector<Step>* steps)
    {
        // Continuous capture started right after a reopen starts acquisition
        // twice: ZelStartCapture, then its first capture.
        bool continuous = false;
        // Two starts with no call of either thread between them. i moves to the last one, so the
        // segment and the line number are taken from there.
        while (nextApp(i) == i + 1 && startAt(i + 1)) {
            ++i;
            continuous = true;
        }
        // Kept apart because continuous may also become true below for other reasons, while the
        // replay needs to know about the second start itself.
        const bool doubleStart = continuous;
        size_t j = 0;
        Step::Segment first = segment(i, &j);
        size_t grabbed = 0;
        // Counts good grabs from the log rather than from first.frames, which omits those without
        // a recorded frame.
        for (size_t k = i + 1; k < j; ++k) grabbed += _calls[k].op == session::kGrab && _calls[k].answer == 0;
        // A single capture ends soon after its first frame, or at a failure
        // without one; continuous capture goes on grabbing until its stop,
        // which closes the sensor at once.
        const size_t after = stopAt(j) ? nextApp(j) : _calls.size();
        const bool stopAndClose = after < _calls.size() && _calls[after].op == session::kClose;
        // Three good grabs, a stop and a close read as continuous; two with the same ending read
        // as a single capture. One good grab followed by a failure is continuous, but a failure
        // with no good grab is a single capture that failed.
        continuous = continuous || (grabbed >= 1 && first.fails) || (grabbed >= 3 && stopAndClose);
        if (!continuous) {
            Step step{Step::Capture};
            step.line = _calls[i].line;
            step.frames = first.frames;
            // The stop belongs to the capture and is consumed with it. Otherwise the step expects
            // ZEL_FAILED and j stays on the next application call for plan() to handle.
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
        // Only a failed segment followed by an open continues the run. For example, two frames and
        // a failure, a refused open, then a good reopen and three frames up to the stop give three
        // segments: failing with two frames, failing with none, and clean with three.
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
            // Reopened but not started again: the run ends with the segments it has.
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
            // The close after the stop is consumed too; left to plan(), it would add a second Stop
            // step.
            if (j < _calls.size() && _calls[j].op == session::kClose) j = nextApp(j);
        }
        return j;
    }

    // Refers to the caller's vector, which must outlive the planner and stay unchanged while it
    // works.
    const std::vector<Call>& _calls;
    uint32_t _worker = ~0u;
    // The same starting values as Step::config, used until the log shows others.
    uint16_t _config[3] = {0, 0, 1};
    bool _inContinuous = false;
};

} // namespace

// Steps are appended to *steps without clearing it. On false nothing has been added, since the
// only failure comes before the first step.
bool plan(const std::vector<Call>& calls, std::vector<Step>* steps, std::string* error)
{
    return Planner(calls).plan(steps, error);
}

} // namespace replay
} // namespace zelcap
