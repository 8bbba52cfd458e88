// A driver library that exports its destroy function but no factory.
#include "sensor/isensor.h"

#if defined(_WIN32)
#  define DRIVER_EXPORT extern "C" __declspec(dllexport)
#else
#  define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

DRIVER_EXPORT int32_t ZEL_CALL DestroySensor(zel::ISensor*) { return 0; }
