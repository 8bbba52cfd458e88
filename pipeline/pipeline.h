// The frame pipeline: a worker thread grabs frames into a ring of three
// images, judges each one blank or not and stable or not, and publishes the
// newest; the consumer (the capture operations, on behalf of the current
// image processor) takes it by exchanging it for the image it held before.
// Frames move by pointer only; no pixel is copied on either side.
//
// Threads: run() and everything it calls (the FrameSource callbacks, the
// histogram and texture measures) run on the worker thread; every public
// operation runs on the consumer's thread, one consumer at a time. The
// pipeline's mutex guards only the ring; it is never held while grabbing,
// while waiting for an event or while calling out through the FrameSource,
// so it never nests with the device's sensor mutex.
#pragma once

#include "imaging/frame_rules.h"
#include "imaging/image.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace zel {

// What the pipeline needs of the device, as plain callbacks so that the
// capture layer does not depend on the interface layer. All of them are
// called on the worker thread.
struct FrameSource {
    void* context;
    // Fills a kFrameWidth x kFrameHeight-byte buffer and answers kGrabFrame,
    // kGrabNoFrame or kGrabFailed at once, without the pause below. May
    // block for a while.
    int16_t (*grabFrame)(void* context, uint8_t* pixels);
    // Called after grabFrame answered kGrabFailed; the worker has already
    // stopped its loop.
    void (*sensorLost)(void* context);
    // The first sensor setting (0..100), read afresh for every frame.
    uint16_t (*configA)(void* context);
    // The device's pause after every grab attempt, whatever its answer (none
    // when null). The worker makes it between measuring a new frame and
    // judging and publishing it, so that the measures read the frame while
    // it is still in cache.
    void (*grabPause)(void* context) = nullptr;
};

// Answers of FrameSource::grabFrame.
constexpr int16_t kGrabFrame = 0;    // a frame was written
constexpr int16_t kGrabNoFrame = 1;  // no frame this time
constexpr int16_t kGrabFailed = -1;  // the sensor failed

// The two tests of restart, each on or off.
enum class BlankTest : uint8_t { kOff = 0, kOn = 1 };
enum class StableTest : uint8_t { kOff = 0, kOn = 1 };

// Results of takeFrame.
constexpr int16_t kTakeFrame = 0;       // a frame was exchanged
constexpr int16_t kTakeNoFrame = 1;     // time-out, or the pipeline is halted
constexpr int16_t kTakeDeviceError = -1; // the worker stopped on a sensor failure

// How long the destruction waits for the worker thread to end.
constexpr uint32_t kWorkerEndWaitMs = 5000;

class Pipeline {
public:
    // Creates the three frame images, the auto-reset events and the ring's
    // mutex; no thread yet. valid() tells whether all were obtained.
    Pipeline();
    // Tells the worker to end and waits (at most kWorkerEndWaitMs) for it
    // to leave; then frees the images, events and mutex. Must be called
    // while the worker is outside its grab loop (after halt).
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool valid() const;

    // Stores the frame source without starting a worker (tests drive
    // grabOne themselves then).
    void bind(const FrameSource& source);
    // Binds the source and starts the worker, at time-critical priority when
    // the system allows; it waits idle for the first restart. Once only.
    // False when the thread cannot be created.
    bool start(const FrameSource& source);

    // Lets the worker grab with these tests; a frame signalled before does
    // not count. The stable count, the last grab status and the ring stay;
    // after a halt (or a device error) the next frame grabbed has no
    // predecessor for the stability test (see grabOne). Until halt, the
    // system's pauses last their time (the 10 ms grab pause bounds the
    // frame rate).
    void restart(BlankTest blankTest, StableTest stableTest);
    // Stops the grab loop and returns once the worker is outside it (or has
    // ended, or never existed). The grab under way completes first. With a
    // time-out: false when the worker is still inside its loop by then (a
    // grab that does not return); the loop stays told to stop.
    void halt() { halt(platform::kWaitForever); }
    bool halt(uint32_t timeoutMs);
    // Exchanges *image (the consumer's frame, or null) for the newest frame.
    // kTakeFrame: *image is the newest frame; otherwise *image is unchanged.
    // The wait ends early, with kTakeNoFrame, once the watched flag (see
    // watch) is set and wake was called.
    int16_t takeFrame(Image** image, uint32_t timeoutMs);
    // The flag that cuts a take's wait short (null: none); read, never
    // written, by takeFrame.
    void watch(const std::atomic<bool>* cancel) { _cancel = cancel; }
    // Wakes a take that waits, from any thread; with the watched flag set
    // it returns at once.
    void wake();
    // True on the worker thread of any pipeline.
    static bool onWorkerThread();
    // Gives a consumer's frame back for good (null changes nothing).
    void handBack(Image* image);
    // Blank-test result of the frame that the last successful takeFrame
    // handed out; 1 before any. (The verdict travels with its frame: the
    // worker may have grabbed further frames since.)
    uint8_t isBlank() const { return _takenBlank.load(); }
    // Blank-test result of the most recently grabbed frame; 1 before any.
    uint8_t lastBlank() const { return _blank.load(); }

    // One grab of the worker loop. Public so that tests can run the ring
    // without a thread; never call it while a worker runs.
    //
    // With the stable wait on, every grabbed frame is judged against the
    // frame grabbed just before it, whether or not the consumer took that
    // one: a blank frame, a frame unlike its predecessor and a frame without
    // one (the first after a halt) set the count to 0, a frame alike adds 1,
    // and a frame is signalled only while the count exceeds 2 (the fourth
    // frame of a steady run at the earliest). A frame that is not signalled
    // becomes _latest all the same but is never handed out.
    void grabOne();

    // A consistent look at the ring, for tests and accounting.
    struct RingView {
        Image* latest;
        Image* filling;
        Image* spare;
        bool latestParked;
    };
    RingView ring() const;
    uint16_t stableCount() const { return _stableCount.load(); }
    int16_t lastGrabStatus() const { return _lastGrabStatus.load(); }
    bool workerRunning() const { return _running.load(); }
    bool workerExited() const { return _exited.load(); }

private:
    static uint32_t run(void* self);
    void workerLoop();
    // Result of a take that found the pipeline stopped.
    int16_t stoppedResult() const;

    FrameSource _source{};

    // The ring. Three images, each in exactly one place at every moment the
    // mutex is free: _filling always holds one (the worker writes only into
    // it, outside the mutex); the other two are in two of _latest, _spare
    // and the consumer's hand. The consumer's image is never touched by the
    // worker until it comes back through takeFrame (into _spare) or handBack.
    // _latest is written only under _mutex; it is atomic so that valid()
    // and the destruction may read it outside. When handBack finds _spare
    // occupied (the consumer gave up a frame before the worker completed
    // another, so _latest was null), the image is parked in _latest with
    // _latestParked set: the next rotation reuses it as its fill image and
    // takeFrame never hands it out as a new frame. A frame that the stable
    // wait did not signal is held back the same way, so that a consumer
    // woken for an earlier frame never takes a blank or moving one that
    // replaced it.
    std::atomic<Image*> _latest{nullptr};
    Image* _filling = nullptr;
    Image* _spare = nullptr;
    bool _latestParked = false;
    // Blank verdict of the frame in _latest (under _mutex).
    uint8_t _latestBlank = 1;

    // Set by the consumer to leave the grab loop (and by the worker on a
    // sensor failure); _quit also ends the thread.
    std::atomic<bool> _stop{false};
    std::atomic<bool> _quit{false};
    // Set by the worker while in its grab loop, and once it has ended.
    std::atomic<bool> _running{false};
    std::atomic<bool> _exited{false};
    platform::Thread* _thread = nullptr;
    platform::Event* _startEvent = nullptr;
    platform::Mutex* _mutex = nullptr;
    platform::Event* _frameReady = nullptr;
    // Auto-reset: signalled each time the worker leaves its grab loop, so
    // that halt sleeps instead of spinning through the grab under way.
    platform::Event* _workerIdle = nullptr;
    std::atomic<uint8_t> _blankTest{1};
    std::atomic<uint8_t> _stableTest{0};
    std::atomic<uint16_t> _stableCount{0};
    // The worker's copy of the histogram of the frame it grabbed last, the
    // predecessor of the next frame in the stability test (that frame itself
    // may be in the consumer's hand by then). Only the worker touches the
    // bins; _previousKept says they hold a predecessor. restart clears it
    // when the grab loop had stopped: frames on either side of a halt are
    // not successive, since the finger may have moved, lifted or changed
    // while no frame was grabbed, and the pipeline keeps no clock to tell a
    // short halt from a long one.
    uint32_t _previousHistogram[256] = {};
    std::atomic<bool> _previousKept{false};
    std::atomic<uint8_t> _blank{1};
    std::atomic<uint8_t> _takenBlank{1};
    // Result of the worker's latest grab: written by the worker, read by takeFrame.
    std::atomic<int16_t> _lastGrabStatus{0};
    // Fine pauses asked for from restart to halt (the caller's thread only).
    bool _finePauses = false;
    const std::atomic<bool>* _cancel = nullptr;
};

} // namespace zel
