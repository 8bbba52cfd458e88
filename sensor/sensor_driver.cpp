#include "sensor/sensor_driver.h"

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
    unbind();
    {
        // Loading runs the driver's own initialisation.
        DriverCallMark mark;
        _library = platform::loadLibrary(kDriverLibraryName);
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

int32_t SensorDriver::open() { return call(&ISensorOps::Open, 0, 0); }
int32_t SensorDriver::prepareGrab() { return call(&ISensorOps::PrepareGrab); }
int32_t SensorDriver::getSettings(SensorSettings* settings) { return call(&ISensorOps::GetSettings, settings); }
int32_t SensorDriver::setFrameSize(int32_t width, int32_t height) { return call(&ISensorOps::SetFrameSize, width, height); }
int32_t SensorDriver::setConfigA(int32_t value) { return call(&ISensorOps::SetConfigA, value); }
int32_t SensorDriver::setConfigB(int32_t value) { return call(&ISensorOps::SetConfigB, value); }
int32_t SensorDriver::setConfigC(int32_t value) { return call(&ISensorOps::SetConfigC, value); }
int32_t SensorDriver::completeSetup() { return call(&ISensorOps::CompleteSetup, 0); }
int32_t SensorDriver::setAcquisition(bool stop) { return call(&ISensorOps::SetAcquisition, 0, stop ? 1 : 0); }
int32_t SensorDriver::grab(uint8_t* buffer) { return call(&ISensorOps::Grab, buffer, kGrabArgument, 0, 0); }
int32_t SensorDriver::tune() { return call(&ISensorOps::Tune); }
int32_t SensorDriver::close() { return call(&ISensorOps::Close); }

} // namespace zel
