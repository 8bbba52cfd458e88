// The device object behind the exported functions: one Scanner exists while
// the library is initialised. It owns the sensor driver binding, the sensor
// mutex, the frame pipeline and the image processor of the current mode.
//
// Threads: the exported functions run on the application's thread, one
// call at a time (the exports admit one call into the device at a time);
// the pipeline's worker thread calls grabFrame and sensorLost and reads
// configA. Every call on the sensor object is made while holding
// _sensorMutex, which is held only around sensor calls and never together
// with another lock. The application's thread waits at most the wait bound
// (kSensorWaitMs unless set) for it, and for the worker to leave its grab
// loop, so that a driver whose Grab never returns cannot keep it for ever.
#pragma once

#include "pipeline/pipeline.h"
#include "platform/platform.h"
#include "sensor/isensor.h"
#include "sensor/sensor_driver.h"
#include "zel32.h"

#include <atomic>
#include <cstdint>

namespace zel {

class Processor;

// How long a call on the application's thread waits for the sensor mutex,
// and for the worker to leave its grab loop, before it answers ZEL_FAILED.
constexpr uint32_t kSensorWaitMs = 5000;
// How long a capture waits for a frame.
constexpr uint32_t kFrameWaitMs = 10000;

// Ranges of the three settings: configA and configB 0..100, configC 1..8.
constexpr int32_t kMaxConfigA = 100;
constexpr int32_t kMaxConfigB = 100;
constexpr int32_t kMinConfigC = 1;
constexpr int32_t kMaxConfigC = 8;
// A setting word's value brought into its range.
int32_t clampSetting(int word, int32_t value);

class Scanner {
public:
    Scanner();
    // Teardown: stops capture and closes the sensor, releases the sensor
    // object and the driver, then the processor, the pipeline and the mutex.
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Binds and opens the sensor, makes the work area, puts the settings to
    // their start values, starts the worker and selects mode 0, then closes
    // the sensor. 0, 1 (driver or sensor failed) or 3 (out of memory).
    ZelStatus initialise();

    // Replaces the processor for a new mode: 0, 1 (unknown mode) or 3 (the
    // processor cannot be created; the device then has none).
    ZelStatus setMode(uint16_t mode);
    ZelStatus getResolution(uint16_t unit, double* value) const;
    ZelStatus getForensicResolution(uint16_t unit, double* value) const;
    // The processor's delivered size; 0 x 0 without a processor.
    void getImageDimensions(uint16_t* width, uint16_t* height) const;
    ZelStatus setConfig(uint16_t configA, uint16_t configB, uint16_t configC);
    // ZEL_FAILED, nothing written, when the sensor stayed busy past the bound.
    ZelStatus getConfig(uint16_t* configA, uint16_t* configB, uint16_t* configC);
    // The processor's orientation; ZEL_FAILED, nothing stored or written,
    // without a processor.
    ZelStatus setOrientation(uint16_t code);
    ZelStatus getOrientation(uint16_t* code) const;

    // Capture control (scanner_capture.cpp). The operations that need a processor
    // answer ZEL_FAILED without one and touch nothing.
    ZelStatus captureFrame(uint8_t* buffer, uint16_t flags);
    ZelStatus startCapture();
    // ZEL_FAILED when the worker or the sensor stayed busy past the bound
    // (a Grab that does not return): capture is then left as it was.
    ZelStatus stopCapture();
    // Halts the worker within the bound, so that the device may be
    // destroyed; false when it is still inside its grab loop.
    bool quiesce();
    // The flag that cuts a waiting capture short, and the call that wakes
    // it (from any thread, while the capture runs).
    void watchCancel(const std::atomic<bool>* cancel) { if (_pipeline != nullptr) _pipeline->watch(cancel); }
    void wakeCapture() { if (_pipeline != nullptr) _pipeline->wake(); }
    // Shorter waits, for tests: for a frame, and for the sensor and the worker.
    void setWaits(uint32_t frameWaitMs, uint32_t sensorWaitMs)
    {
        _frameWaitMs = frameWaitMs;
        _sensorWaitMs = sensorWaitMs;
    }
    // The raw frame's pixels; ZEL_FAILED, nothing written, before the
    // processor has taken its first frame.
    ZelStatus getCapture(uint8_t** pixels) const;
    ZelStatus getForensicImage(uint8_t* buffer);
    ZelStatus tune();
    // Histogram dump of the raw frame (0), the delivered image (1) or the
    // forensic image (2). ZEL_FAILED, nothing written, when there is no such
    // image; ZEL_OK also when the file cannot be written.
    ZelStatus dump(const char* fileName, uint32_t imageType) const;

    // Worker thread: one grab into a kFrameWidth x kFrameHeight-byte buffer
    // (kGrabFrame, kGrabNoFrame or kGrabFailed; while the grab hold is set,
    // kGrabNoFrame without calling the sensor), and the close after a
    // failure. The worker sits out the grab pause after each grab.
    int16_t grabFrame(uint8_t* buffer);
    void sensorLost();

    // The first sensor setting, read by the worker for its blank threshold.
    uint16_t configA() const { return static_cast<uint16_t>(_configA.load()); }

    const char* frameGrabberName() const { return _frameGrabberName; }
    const char* version() const { return _version; }
    uint16_t mode() const { return _mode; }

    // For tests and accounting.
    const Pipeline* pipeline() const { return _pipeline; }
    const Processor* processor() const { return _processor; }

private:
    // Holds _sensorMutex around one group of sensor calls. When the mutex
    // comes back abandoned, the system ended the worker inside a sensor call
    // (process exit on Windows); the driver may be stuck on its own locks,
    // so no further call is made on it.
    // The application's thread waits at most the wait bound: held() tells
    // whether the mutex was had (the worker's hold waits without limit).
    class SensorHold {
    public:
        explicit SensorHold(Scanner& scanner) : SensorHold(scanner, scanner._sensorWaitMs) {}
        SensorHold(Scanner& scanner, uint32_t timeoutMs) : _lock(scanner._sensorMutex, timeoutMs)
        {
            if (_lock.abandoned()) scanner._sensor.abandon();
        }
        bool held() const { return _lock.held(); }

    private:
        platform::MutexLock _lock;
    };

    // Applies one setting: sends it unless the sensor is closed, stores it
    // either way. 0, or 1 when the sensor refused it.
    ZelStatus applySetting(int word, uint16_t value);
    void storeSetting(int word, int32_t value);
    // Puts the settings held for the next reopen back over what a query read.
    void restoreHeldSettings();
    // Opens a closed sensor and sends it the frame size and the three
    // stored settings; false when it refuses to open.
    bool reopenSensor();
    // Closes an open sensor and pauses kClosePauseMs; nothing when closed.
    // False when the sensor mutex was not had within timeoutMs.
    bool closeSensor(uint32_t timeoutMs);
    // A new processor for the mode, or null.
    static Processor* createProcessor(uint16_t mode);
    // Hands the processor's raw frame back to the pipeline, then destroys it.
    void destroyProcessor();
    FrameSource frameSource();

    // The capture state, drawn once. Three fields make it: _sensorClosed,
    // _continuous and _grabHold (while set, the worker's grabs answer "no
    // frame" without calling the sensor). The worker grabs only between a
    // restart and a halt of the pipeline. Every change:
    //
    //   sensor  capture     hold     event                next
    //   ------  ----------  -------  -------------------  ---------------------------------
    //   -       -           -        ZelInit              closed  single      hold
    //   closed  any         any      ZelCaptureFrame      open    (same)      hold, then:
    //   open    single      any      ZelCaptureFrame      open    single      no hold
    //                                                     (start, restart, take, stop, halt)
    //   open    continuous  hold     ZelCaptureFrame      open    continuous  no hold (start, restart)
    //   open    continuous  no hold  ZelCaptureFrame      unchanged; start and restart when
    //                                                     the blank-test bits changed
    //   closed  single      any      ZelStartCapture      open    continuous  (same) (start, restart)
    //   closed  continuous  any      ZelStartCapture      open    continuous  hold (after a loss)
    //   open    single      any      ZelStartCapture      open    continuous  (same) (start, restart)
    //   any     continuous  any      ZelStopCapture       closed  single      (same) (halt, stop)
    //   open    single      any      ZelStopCapture       closed  single      (same)
    //   open    any         any      grab failed          closed  (same)      (same); the worker
    //                                                     has left its grab loop
    //
    // Beside each field: the threads that touch it. "app" is the
    // application's thread that calls the exports, "worker" the pipeline's.
    Pipeline* _pipeline;                   // app; the worker runs inside it
    SensorDriver _sensor;                  // app and worker, under _sensorMutex
    SensorSettings _sensorSettings{};      // app
    const char* _frameGrabberName;         // fixed
    const char* _version;                  // fixed
    uint16_t _mode = 0;                    // app
    double _resolution[2];                 // app
    double _forensicResolution[2];         // app
    bool _forensicValid = false;           // app
    bool _continuous = false;              // app
    std::atomic<bool> _sensorClosed{false};  // app; the worker sets it on a failed grab
    platform::Mutex* _sensorMutex = nullptr; // app and worker
    Processor* _processor = nullptr;       // app
    uint16_t _captureMode = 0;             // app: blank-test bits of the last continuous capture
    std::atomic<bool> _grabHold{true};     // app writes, the worker reads
    // configA as last stored, for the worker thread, which must not read
    // _sensorSettings while the application's thread rewrites it (app
    // writes, the worker reads).
    std::atomic<int32_t> _configA{0};
    // Settings accepted while the sensor was closed, by word (bit w of
    // _heldWords: word w of _heldSettings). ZelGetConfig reports what the
    // sensor reads back, but these still reach the sensor at its next reopen.
    SensorSettings _heldSettings{};  // app
    uint32_t _heldWords = 0;         // app
    uint32_t _frameWaitMs = kFrameWaitMs;    // app
    uint32_t _sensorWaitMs = kSensorWaitMs;  // app
};

// The current device, null while uninitialised: library-wide, set and read
// by the exports inside their call gate (one call at a time). (The count of process attachments lives in
// library/process.cpp.)
Scanner* currentScanner();
void setCurrentScanner(Scanner* scanner);
// At the end of a Windows process the system has ended every other thread
// before the library's detach notification: a call that one of them had
// inside the device, or waiting for it, is forgotten, so that the teardown
// does not wait for it (defined with the exports).
void forgetCallsOfEndedThreads();
// Closes the exports' call gate for good, at the library's last detach
// notification, after its final teardown.
void closeCallGate();

} // namespace zel
