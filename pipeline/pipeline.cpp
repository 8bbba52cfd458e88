#include "pipeline/pipeline.h"

#include "imaging/histo.h"
#include "imaging/texture_meter.h"
#include "platform/assert.h"

#include <chrono>
#include <cstring>
#include <new>

namespace zel {

namespace {

// A take on a stopped pipeline answers after this pause.
constexpr uint32_t kStoppedPauseMs = 5;

} // namespace

Pipeline::Pipeline()
    : _filling(new (std::nothrow) Image),
      _spare(new (std::nothrow) Image),
      _startEvent(platform::createEvent()),
      _mutex(platform::createMutex()),
      _frameReady(platform::createEvent()),
      _workerIdle(platform::createEvent())
{
    _latest.store(new (std::nothrow) Image);
}

Pipeline::~Pipeline()
{
    if (_finePauses) platform::endFinePauses();
    bool workerGone = true;
    if (_thread != nullptr) {
        _stop.store(true);
        _quit.store(true);
        if (!_running.load()) {
            // Idle: wake it so that it sees _quit and leaves.
            platform::resetEvent(_frameReady);
            platform::signalEvent(_startEvent);
        }
        // Wait for the thread to be gone, so that no thread of ours runs in
        // the library's code or touches this object once it is freed. A
        // thread that the system already ended (process exit) is gone at once.
        workerGone = platform::waitThread(_thread, kWorkerEndWaitMs);
        platform::closeThread(_thread);
        _thread = nullptr;
    }
    if (!workerGone) {
        // A worker that did not end may still use the ring and the events:
        // leave them to it rather than free memory under it.
        return;
    }
    delete _latest.exchange(nullptr);
    delete _filling;
    _filling = nullptr;
    delete _spare;
    _spare = nullptr;
    platform::closeEvent(_startEvent);
    platform::closeEvent(_frameReady);
    platform::closeEvent(_workerIdle);
    platform::closeMutex(_mutex);
}

bool Pipeline::valid() const
{
    const Image* latest = _latest.load();
    return latest != nullptr && latest->valid() && _filling != nullptr && _filling->valid() && _spare != nullptr &&
           _spare->valid() && _startEvent != nullptr && _mutex != nullptr && _frameReady != nullptr &&
           _workerIdle != nullptr;
}

void Pipeline::bind(const FrameSource& source)
{
    _source = source;
}

bool Pipeline::start(const FrameSource& source)
{
    ZEL_ASSERT(_thread == nullptr);
    bind(source);
    _thread = platform::startThread(&Pipeline::run, this);
    if (_thread == nullptr) return false;
    // Best effort: an unprivileged host process keeps the normal priority.
    platform::raiseToTimeCritical(_thread);
    return true;
}

uint32_t Pipeline::run(void* self)
{
    static_cast<Pipeline*>(self)->workerLoop();
    return 0;
}

namespace {
thread_local bool tWorkerThread = false;
} // namespace

bool Pipeline::onWorkerThread() { return tWorkerThread; }

void Pipeline::workerLoop()
{
    tWorkerThread = true;
    while (!_quit.load()) {
        if (platform::waitEvent(_startEvent, platform::kWaitForever)) {
            _running.store(true);
            while (!_stop.load() && !_quit.load()) grabOne();
        }
        _running.store(false);
        platform::signalEvent(_workerIdle);
    }
    _exited.store(true);
}

void Pipeline::grabOne()
{
    Image* frame = _filling; // only the worker changes _filling
    const int16_t status = _source.grabFrame(_source.context, frame->pixels());
    // The histogram and the texture depend on the pixels alone: measured
    // right after the grab, they read the frame while it is in cache. The
    // verdicts, which depend on the settings and on the newest frame at
    // publishing time, are drawn after the pause as before.
    bool measured = false;
    if (status == kGrabFrame) {
        if (_blankTest.load() != 0) {
            frame->histo()->sampleAndMeasure(*frame, *frame->meter());
            measured = true;
        } else {
            frame->histo()->sample(*frame);
        }
    }
    if (_source.grabPause != nullptr) _source.grabPause(_source.context);

    if (status == kGrabFrame) {
        uint8_t blank = 0;
        if (_blankTest.load() != 0) {
            // The blank test was switched on during the pause: measure now.
            if (!measured) frame->meter()->measure(*frame);
            blank = rules::isBlank(frame->meter()->measureValue(), _source.configA(_source.context)) ? 1 : 0;
        }
        _blank.store(blank);

        // Against the frame grabbed just before, from the worker's own copy
        // of its histogram: the consumer may hold that frame, or may have
        // given it back to be written over, so _latest is no predecessor.
        const bool stableTest = _stableTest.load() != 0;
        if (stableTest) {
            if (blank == 0 && _previousKept.load() &&
                rules::alike(frame->histo()->distance(_previousHistogram))) {
                _stableCount.store(static_cast<uint16_t>(_stableCount.load() + 1));
            } else {
                _stableCount.store(0);
            }
        }
        std::memcpy(_previousHistogram, frame->histo()->histogram(), sizeof _previousHistogram);
        _previousKept.store(true);

        bool signal = false;
        {
            platform::MutexLock hold(_mutex);
            Image* next = _latest.load();
            if (next == nullptr) {
                ZEL_ASSERT(_spare != 0);
                next = _spare;
                _spare = nullptr;
            }
            signal = !stableTest || _stableCount.load() > rules::kStableRun;
            _latest.store(frame);
            _latestParked = !signal;
            _latestBlank = blank;
            _filling = next;
        }
        // Signalled once the ring is free again, so that the consumer it
        // wakes does not find the mutex still held and sleep a second time.
        if (signal) platform::signalEvent(_frameReady);
        platform::sleepMs(0);
    } else if (status < 0) {  // kGrabFailed, or any other failure a source reports
        _stop.store(true);
        _source.sensorLost(_source.context);
        _lastGrabStatus.store(kGrabFailed);
        platform::signalEvent(_frameReady);
    }
    _lastGrabStatus.store(status < 0 ? kGrabFailed : status);
}

void Pipeline::restart(BlankTest blankTest, StableTest stableTest)
{
    // Stopped (halted, or by a device error): the worker grabs nothing until
    // this restart, so the frame it grabbed last is no predecessor of the
    // next one. A restart of a running pipeline keeps the run going.
    if (_stop.load()) _previousKept.store(false);
    _blankTest.store(static_cast<uint8_t>(blankTest));
    _stableTest.store(static_cast<uint8_t>(stableTest));
    _stop.store(false);
    if (!_finePauses) platform::beginFinePauses();
    _finePauses = true;
    platform::resetEvent(_frameReady);
    platform::signalEvent(_startEvent);
}

bool Pipeline::halt(uint32_t timeoutMs)
{
    _stop.store(true);
    // Sleeps on the idle signal rather than spinning through the grab under
    // way (it includes the 10 ms grab pause); the short wait bounds the
    // reaction to a signal that an earlier loop left. A worker that the
    // system has stopped (process exit) never clears _running; it cannot
    // touch anything any more either.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (_running.load() && !platform::threadEnded(_thread)) {
        if (timeoutMs != platform::kWaitForever && Clock::now() >= deadline) return false;
        platform::waitEvent(_workerIdle, 1);
    }
    if (_finePauses) platform::endFinePauses();
    _finePauses = false;
    return true;
}

void Pipeline::wake()
{
    platform::signalEvent(_frameReady);
}

int16_t Pipeline::stoppedResult() const
{
    return _lastGrabStatus.load() == kGrabFailed ? kTakeDeviceError : kTakeNoFrame;
}

int16_t Pipeline::takeFrame(Image** image, uint32_t timeoutMs)
{
    auto cancelled = [this] { return _cancel != nullptr && _cancel->load(); };
    if (cancelled()) return kTakeNoFrame;
    if (_stop.load()) {
        platform::sleepMs(kStoppedPauseMs);
        return stoppedResult();
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t wait = timeoutMs;
    for (;;) {
        if (!platform::waitEvent(_frameReady, wait)) break; // time-out
        if (cancelled()) return kTakeNoFrame;
        if (_stop.load()) break;
        {
            platform::MutexLock hold(_mutex);
            Image* newest = _latest.load();
            if (newest != nullptr && !_latestParked) {
                Image* given = *image;
                if (given != nullptr) {
                    ZEL_ASSERT(_spare == 0);
                    _spare = given;
                }
                *image = newest;
                ZEL_ASSERT(_spare != 0);
                _latest.store(nullptr);
                _takenBlank.store(_latestBlank);
                return kTakeFrame;
            }
        }
        // The signal belonged to a frame that an earlier take already got
        // (a rotation between that take's wake-up and its exchange): no new
        // frame yet, so wait on for the rest of the time-out.
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        wait = static_cast<uint32_t>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    // A device error during the wait wins over a time-out.
    return _stop.load() ? stoppedResult() : kTakeNoFrame;
}

void Pipeline::handBack(Image* image)
{
    if (image == nullptr) return;
    platform::MutexLock hold(_mutex);
    if (_spare == nullptr) {
        _spare = image;
        return;
    }
    // _spare is taken, so by the ring's rule _latest is empty: park the
    // image there until the next rotation makes it the fill image.
    ZEL_ASSERT(_latest.load() == 0);
    _latest.store(image);
    _latestParked = true;
}

Pipeline::RingView Pipeline::ring() const
{
    platform::MutexLock hold(_mutex);
    return RingView{_latest.load(), _filling, _spare, _latestParked};
}

} // namespace zel
