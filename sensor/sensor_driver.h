// Binding of the sensor driver library and typed calls on its sensor object.
// The caller serialises all calls (the Scanner holds its sensor mutex).
#pragma once

#include "platform/platform.h"
#include "sensor/bridge/driver_host.h"
#include "sensor/isensor.h"

#include <cstdint>
#include <string>

namespace zel {

// True on a thread that is inside a call into the driver (an operation, the
// factory or the destroy function): a driver that calls back into the
// library from there is told apart by it.
bool insideDriverCall();

// Marks the calling thread as inside the driver for its lifetime.
class DriverCallMark {
public:
    DriverCallMark();
    ~DriverCallMark();
    DriverCallMark(const DriverCallMark&) = delete;
    DriverCallMark& operator=(const DriverCallMark&) = delete;
};

// Drives the sensor object in this process, or through the driver host
// (chooseDriverPlacement, at each bind: the setting ZEL32_DRIVER_HOST=1, or
// a 32-bit driver in a 64-bit process): then a host that was lost is
// started again by the next open.
class SensorDriver {
public:
    SensorDriver() = default;
    ~SensorDriver() { unbind(); }
    SensorDriver(const SensorDriver&) = delete;
    SensorDriver& operator=(const SensorDriver&) = delete;

    // Unbinds, loads the driver library and creates the sensor object
    // through its factory. False when the library, the factory or the
    // object cannot be had; the library may then stay loaded until unbind.
    bool bind();
    // The same in this process whatever the setting (the driver host's own
    // binding): the driver at `file`, or searched by name when it is empty.
    bool bindHere(const std::string& file = std::string());
    // Destroys the sensor object (when the driver exports its destroy
    // function) and unloads the library.
    void unbind();

    // No further call reaches the driver: a thread was ended inside one of
    // its calls, so its state, locks included, is unknown. Unbinding then
    // only unloads the library.
    void abandon() { _abandoned = true; }

    bool hasSensor() const { return _sensor != nullptr || _host != nullptr; }
    bool hasLibrary() const { return _library != nullptr; }
    bool hosted() const { return _host != nullptr; }

    // Over the driver host, while a stop or teardown is in progress: an
    // operation that stays unanswered past `ms` ends the host and fails, so
    // that a Grab that never returns cannot hold the stop. Nothing in process.
    // May be called while another thread is inside an operation.
    void boundCalls(uint32_t ms)
    {
        if (_host != nullptr) _host->boundCalls(ms);
    }
    void unboundCalls()
    {
        if (_host != nullptr) _host->unboundCalls();
    }

    // One call each; a slot the driver left empty answers 1 (failure).
    int32_t open();
    int32_t prepareGrab();
    int32_t getSettings(SensorSettings* settings);
    int32_t setFrameSize(int32_t width, int32_t height);
    int32_t setConfigA(int32_t value);
    int32_t setConfigB(int32_t value);
    int32_t setConfigC(int32_t value);
    int32_t completeSetup();
    // The driver's acquisition switch: false starts acquisition, true stops
    // it. Callers say which through the two names below.
    int32_t setAcquisition(bool stop);
    int32_t startAcquisition() { return setAcquisition(false); }
    int32_t stopAcquisition() { return setAcquisition(true); }
    int32_t grab(uint8_t* buffer);
    int32_t tune();
    int32_t close();

private:
    // Calls one slot of the operation table; a slot the driver left empty
    // answers 1, so a half-filled table can never be called through null.
    template <typename Op, typename... Args>
    int32_t call(Op ISensorOps::*slot, Args... args)
    {
        if (_sensor == nullptr || _abandoned || _sensor->ops->*slot == nullptr) return 1;
        DriverCallMark mark;
        return (_sensor->ops->*slot)(_sensor, args...);
    }

    // One operation over the driver host; failedAnswer when it is lost.
    int32_t remote(int32_t op, int32_t failedAnswer, int32_t a = 0, int32_t b = 0, SensorSettings* settings = nullptr,
                   uint8_t* frame = nullptr);

    ISensor* _sensor = nullptr;
    platform::Library* _library = nullptr;
    DriverHost* _host = nullptr;
    bool _abandoned = false;
};

// Bounds the driver's operations for its lifetime (see boundCalls).
class SensorCallBound {
public:
    SensorCallBound(SensorDriver& driver, uint32_t ms) : _driver(driver) { _driver.boundCalls(ms); }
    ~SensorCallBound() { _driver.unboundCalls(); }
    SensorCallBound(const SensorCallBound&) = delete;
    SensorCallBound& operator=(const SensorCallBound&) = delete;

private:
    SensorDriver& _driver;
};

} // namespace zel
