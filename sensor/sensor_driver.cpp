#include "sensor/sensor_driver.h"

#include <new>
#include <utility>

namespace zel {

namespace {
// Depth of the calling thread's calls into the driver.
thread_local int tDriverCalls = 0;
} // namespace

bool insideDriverCall() { return tDriverCalls > 0; }
DriverCallMark::DriverCallMark() { ++tDriverCalls; }
DriverCallMark::~DriverCallMark() { --tDriverCalls; }

bool SensorDriver::bind()
{
    DriverPlacement placement = chooseDriverPlacement();
    if (!placement.hosted) return bindHere();
    unbind();
    _host = new (std::nothrow) DriverHost(std::move(placement.driverFile));
    if (_host != nullptr && _host->start()) return true;
    // As without the host: no sensor object is left to tear down.
    delete _host;
    _host = nullptr;
    return false;
}

bool SensorDriver::bindHere(const std::string& file)
{
    unbind();
    {
        // Loading runs the driver's own initialisation.
        DriverCallMark mark;
        _library = file.empty() ? platform::loadLibrary(kDriverLibraryName) : platform::loadLibraryFile(file.c_str());
    }
    if (_library == nullptr) return false;
    auto factory = reinterpret_cast<SensorFactory>(platform::findSymbol(_library, kFactoryName));
    if (factory == nullptr) return false;
    int32_t slot = 0;
    ISensor* sensor = nullptr;
    int32_t created = 0;
    {
        DriverCallMark mark;
        created = factory(&slot, &sensor);
    }
    if (created != 0) return false;
    // A driver that reports success without an object, or with an object
    // that has no operation table, is as unusable as a failing factory.
    if (sensor == nullptr) return false;
    _sensor = sensor;
    return _sensor->ops != nullptr;
}

void SensorDriver::unbind()
{
    if (_host != nullptr) {
        // An abandoned host is ended without a last request.
        _host->stop(!_abandoned);
        delete _host;
        _host = nullptr;
    }
    if (_sensor != nullptr) {
        auto destroy = reinterpret_cast<SensorDestroy>(platform::findSymbol(_library, kDestroyName));
        if (destroy != nullptr && !_abandoned) {
            DriverCallMark mark;
            destroy(_sensor);
        }
        _sensor = nullptr;
    }
    if (_library != nullptr) {
        DriverCallMark mark;
        platform::freeLibrary(_library);
        _library = nullptr;
    }
}

int32_t SensorDriver::remote(int32_t op, int32_t failedAnswer, int32_t a, int32_t b, SensorSettings* settings,
                             uint8_t* frame)
{
    if (_abandoned) return failedAnswer;
    const int32_t args[4] = {a, b, 0, 0};
    return _host->call(op, failedAnswer, args, settings, frame);
}

int32_t SensorDriver::open()
{
    if (_host == nullptr) return call(&ISensorOps::Open, 0, 0);
    // A host that was lost is started again, with a new sensor object.
    if (!_host->running() && (_abandoned || !_host->start())) return 1;
    return remote(bridge::kOpOpen, 1, 0, 0);
}

int32_t SensorDriver::prepareGrab()
{
    return _host != nullptr ? remote(bridge::kOpPrepareGrab, 1) : call(&ISensorOps::PrepareGrab);
}

int32_t SensorDriver::getSettings(SensorSettings* settings)
{
    return _host != nullptr ? remote(bridge::kOpGetSettings, 1, 0, 0, settings)
                            : call(&ISensorOps::GetSettings, settings);
}

int32_t SensorDriver::setFrameSize(int32_t width, int32_t height)
{
    return _host != nullptr ? remote(bridge::kOpSetFrameSize, 1, width, height)
                            : call(&ISensorOps::SetFrameSize, width, height);
}

int32_t SensorDriver::setConfigA(int32_t value)
{
    return _host != nullptr ? remote(bridge::kOpSetConfigA, 1, value) : call(&ISensorOps::SetConfigA, value);
}

int32_t SensorDriver::setConfigB(int32_t value)
{
    return _host != nullptr ? remote(bridge::kOpSetConfigB, 1, value) : call(&ISensorOps::SetConfigB, value);
}

int32_t SensorDriver::setConfigC(int32_t value)
{
    return _host != nullptr ? remote(bridge::kOpSetConfigC, 1, value) : call(&ISensorOps::SetConfigC, value);
}

int32_t SensorDriver::completeSetup()
{
    return _host != nullptr ? remote(bridge::kOpCompleteSetup, 1, 0) : call(&ISensorOps::CompleteSetup, 0);
}

int32_t SensorDriver::setAcquisition(bool stop)
{
    return _host != nullptr ? remote(bridge::kOpSetAcquisition, 1, 0, stop ? 1 : 0)
                            : call(&ISensorOps::SetAcquisition, 0, stop ? 1 : 0);
}

// A host lost during a grab answers -1, a failed device.
int32_t SensorDriver::grab(uint8_t* buffer)
{
    return _host != nullptr ? remote(bridge::kOpGrab, -1, kGrabArgument, 0, nullptr, buffer)
                            : call(&ISensorOps::Grab, buffer, kGrabArgument, 0, 0);
}

int32_t SensorDriver::tune() { return _host != nullptr ? remote(bridge::kOpTune, 1) : call(&ISensorOps::Tune); }
int32_t SensorDriver::close() { return _host != nullptr ? remote(bridge::kOpClose, 1) : call(&ISensorOps::Close); }

} // namespace zel
