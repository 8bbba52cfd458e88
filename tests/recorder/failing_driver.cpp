// A real driver that fails at every operation: each answers a failure code
// of its own and writes nothing, two positions are left empty, and there is
// no destroy function.
#include "sensor/isensor.h"

#if defined(_WIN32)
#  define DRIVER_EXPORT extern "C" __declspec(dllexport)
#else
#  define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using zel::ISensor;

int32_t ZEL_CALL unused(ISensor*) { return -1; }
int32_t ZEL_CALL open(ISensor*, int32_t, int32_t) { return 101; }
int32_t ZEL_CALL prepareGrab(ISensor*) { return 103; }
int32_t ZEL_CALL getSettings(ISensor*, zel::SensorSettings*) { return 104; }
int32_t ZEL_CALL setFrameSize(ISensor*, int32_t, int32_t) { return 107; }
int32_t ZEL_CALL setConfigA(ISensor*, int32_t) { return 108; }
int32_t ZEL_CALL setConfigB(ISensor*, int32_t) { return 109; }
int32_t ZEL_CALL setConfigC(ISensor*, int32_t) { return 113; }
int32_t ZEL_CALL setAcquisition(ISensor*, int32_t, int32_t) { return 116; }
int32_t ZEL_CALL grab(ISensor*, uint8_t*, int32_t, int32_t, int32_t) { return 121; }
int32_t ZEL_CALL close(ISensor*) { return 125; }

// CompleteSetup (11) and Tune (24) are left empty.
const zel::ISensorOps kOps = {
    unused, open, unused, prepareGrab, getSettings, unused, unused, setFrameSize,
    setConfigA, setConfigB, unused, nullptr, unused, setConfigC, unused, unused,
    setAcquisition, unused, unused, unused, unused, grab, unused, unused, nullptr, close,
};

ISensor gSensor{&kOps};

} // namespace

DRIVER_EXPORT int32_t ZEL_CALL CreateISensor(int32_t* slot, ISensor** sensor)
{
    if (slot != nullptr) *slot = 77;
    *sensor = &gSensor;
    return 0;
}
