// Binary interface of the sensor driver library ("morva.dll", libmorva.so).
//
// The driver exports a factory and a destroy function. The factory hands out
// a sensor object whose first word points at a table of operations; every
// operation takes the object first, all arguments and answers are 32-bit
// (pointer-sized on the 64-bit host build), and all use the library's
// calling convention. Slots not named below are never called.
#pragma once

#include "zel32.h"

#include <cstddef>
#include <cstdint>

namespace zel {

// Ten words whose layout is the driver's; the library reads and writes only
// the three settings.
struct SensorSettings {
    int32_t words[10];
};

constexpr int kSettingConfigB = 4; // 0..100, SetConfigB
constexpr int kSettingConfigA = 5; // 0..100, SetConfigA
constexpr int kSettingConfigC = 9; // 1..8, SetConfigC

struct ISensor;

using SensorUnusedOp = int32_t(ZEL_CALL*)(ISensor* self);

// Operation table. Slot numbers are the positions in the table.
struct ISensorOps {
    SensorUnusedOp slot0;
    int32_t(ZEL_CALL* Open)(ISensor* self, int32_t a, int32_t b);                       // 1: 0 = open
    SensorUnusedOp slot2;
    int32_t(ZEL_CALL* PrepareGrab)(ISensor* self);                                      // 3: answer ignored
    int32_t(ZEL_CALL* GetSettings)(ISensor* self, SensorSettings* settings);            // 4: fills the record
    SensorUnusedOp slot5;
    SensorUnusedOp slot6;
    int32_t(ZEL_CALL* SetFrameSize)(ISensor* self, int32_t width, int32_t height);      // 7: answer ignored
    int32_t(ZEL_CALL* SetConfigA)(ISensor* self, int32_t value);                        // 8: 0 = accepted
    int32_t(ZEL_CALL* SetConfigB)(ISensor* self, int32_t value);                        // 9: 0 = accepted
    SensorUnusedOp slot10;
    int32_t(ZEL_CALL* CompleteSetup)(ISensor* self, int32_t value);                     // 11: answer ignored
    SensorUnusedOp slot12;
    int32_t(ZEL_CALL* SetConfigC)(ISensor* self, int32_t value);                        // 13: 0 = accepted
    SensorUnusedOp slot14;
    SensorUnusedOp slot15;
    int32_t(ZEL_CALL* SetAcquisition)(ISensor* self, int32_t a, int32_t stop);          // 16: 0 start, 1 stop
    SensorUnusedOp slot17;
    SensorUnusedOp slot18;
    SensorUnusedOp slot19;
    SensorUnusedOp slot20;
    int32_t(ZEL_CALL* Grab)(ISensor* self, uint8_t* buffer, int32_t a, int32_t b, int32_t c); // 21
    SensorUnusedOp slot22;
    SensorUnusedOp slot23;
    int32_t(ZEL_CALL* Tune)(ISensor* self);                                             // 24: 0 = success
    int32_t(ZEL_CALL* Close)(ISensor* self);                                            // 25: answer ignored
};

static_assert(offsetof(ISensorOps, Open) == 1 * sizeof(void*), "operation table layout");
static_assert(offsetof(ISensorOps, GetSettings) == 4 * sizeof(void*), "operation table layout");
static_assert(offsetof(ISensorOps, SetConfigC) == 13 * sizeof(void*), "operation table layout");
static_assert(offsetof(ISensorOps, SetAcquisition) == 16 * sizeof(void*), "operation table layout");
static_assert(offsetof(ISensorOps, Grab) == 21 * sizeof(void*), "operation table layout");
static_assert(offsetof(ISensorOps, Close) == 25 * sizeof(void*), "operation table layout");

struct ISensor {
    const ISensorOps* ops;
};

// Driver exports.
constexpr const char* kDriverLibraryName = "morva.dll";
constexpr const char* kFactoryName = "CreateISensor";
constexpr const char* kDestroyName = "DestroySensor";
// CreateISensor(slot, &sensor): 0 = success; the slot is not read afterwards.
using SensorFactory = int32_t(ZEL_CALL*)(int32_t* slot, ISensor** sensor);
using SensorDestroy = int32_t(ZEL_CALL*)(ISensor* sensor);

// Grab: the arguments after the buffer, and the answers that mean "no frame yet".
constexpr int32_t kGrabArgument = 300;
constexpr int32_t kGrabNoFrameA = 57;
constexpr int32_t kGrabNoFrameB = 58;
// Any other answer but 0 (a frame) is a failed device.
constexpr bool grabFailed(int32_t answer) { return answer != 0 && answer != kGrabNoFrameA && answer != kGrabNoFrameB; }

} // namespace zel
