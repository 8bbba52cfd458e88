// The device object behind the exported functions: one Scanner exists while
// the library is initialised. It owns the sensor driver binding, the sensor
// mutex, the frame pipeline and the image processor of the current mode.
//
// Threads: the exported functions run on the application's thread; the
// pipeline's worker thread calls grabFrame and sensorLost and reads configA.
// Every call on the sensor object is made while holding _sensorMutex, which
// is held only around sensor calls and never together with another lock.
#pragma once

#include "platform/platform.h"
#include "sensor/isensor.h"
#include "sensor/sensor_driver.h"
#include "zel32.h"

#include <atomic>
#include <cstdint>

namespace zel {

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

    ZelStatus setMode(uint16_t mode);
    ZelStatus getResolution(uint16_t unit, double* value) const;
    ZelStatus getForensicResolution(uint16_t unit, double* value) const;
    void getImageDimensions(uint16_t* width, uint16_t* height) const;
    ZelStatus setConfig(uint16_t configA, uint16_t configB, uint16_t configC);
    void getConfig(uint16_t* configA, uint16_t* configB, uint16_t* configC);
    ZelStatus setOrientation(uint16_t code);
    ZelStatus getOrientation(uint16_t* code) const;

    // Capture control.
    ZelStatus stopCapture();

    // The first sensor setting, read by the worker for its blank threshold.
    uint16_t configA() const { return static_cast<uint16_t>(_configA.load()); }

    const char* frameGrabberName() const { return _frameGrabberName; }
    const char* version() const { return _version; }
    uint16_t mode() const { return _mode; }

private:
    // Applies one setting: sends it unless the sensor is closed, stores it
    // either way. 0, or 1 when the sensor refused it.
    ZelStatus applySetting(int word, uint16_t value);
    void storeSetting(int word, int32_t value);

    SensorDriver _sensor;
    SensorSettings _sensorSettings{};
    const char* _frameGrabberName;
    const char* _version;
    uint16_t _mode = 0;
    double _resolution[2];
    double _forensicResolution[2];
    bool _forensicValid = false;
    bool _continuous = false;
    std::atomic<bool> _sensorClosed{false};
    platform::Mutex* _sensorMutex = nullptr;
    uint16_t _captureMode = 0;
    std::atomic<bool> _grabHold{true};
    // configA as last stored, for the worker thread, which must not read
    // _sensorSettings while the application's thread rewrites it.
    std::atomic<int32_t> _configA{0};
    uint16_t _orientation = 3;
};

// Library-wide state: the current device (null while uninitialised) and the
// count of process attachments.
Scanner* currentScanner();
void setCurrentScanner(Scanner* scanner);

} // namespace zel
