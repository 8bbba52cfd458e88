// A small sensor driver with one deliberate fault, chosen by BROKEN_FAULT
// when it is built: zelcap driver-check must name each fault. Without a
// fault it is a plain driver that hands out a gradient.
#include "sensor/isensor.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

// Builds a sensor module whose object begins with a pointer to a table of 26 function addresses;
// CreateISensor makes the object and DestroySensor frees it. BROKEN_FAULT picks at compile time
// what goes wrong: the factory's result, two table entries, the length or duration of a grab, or
// the calling convention. Left undefined it counts as 0 in the #if lines, which gives the plain
// driver.
#define FAULT_NONE 0
#define FAULT_NULL_FACTORY 1 // the factory answers 0 and hands out no object
#define FAULT_MISSING_SLOTS 2 // Grab and Tune left empty
#define FAULT_OVERRUN 3      // Grab writes one byte past the frame
#define FAULT_SLOW_GRAB 4    // Grab takes 12 s
#define FAULT_CDECL 5        // built with the C calling convention (32-bit Windows)

#if BROKEN_FAULT == FAULT_CDECL
#define BROKEN_CALL __attribute__((cdecl))
#else
#define BROKEN_CALL ZEL_CALL
#endif

#if defined(_WIN32)
#define BROKEN_EXPORT extern "C" __declspec(dllexport)
#else
#define BROKEN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

// The table pointer must stay the first member, where a C++ object with virtual methods usually
// keeps its own.
struct Sensor {
    const void* const* table;
    int32_t settings[10];
    uint8_t shade;
};

// Fills the table positions that have no behaviour here and answers 1, the same nonzero result
// setWord() gives for a refused value.
int32_t BROKEN_CALL unused(Sensor*) { return 1; }
int32_t BROKEN_CALL open(Sensor*, int32_t, int32_t) { return 0; }
int32_t BROKEN_CALL prepareGrab(Sensor*) { return 0; }
int32_t BROKEN_CALL getSettings(Sensor* s, int32_t* words)
{
    // Copies all ten words, so the caller's buffer must hold 40 bytes.
    std::memcpy(words, s->settings, sizeof s->settings);
    return 0;
}
int32_t BROKEN_CALL setFrameSize(Sensor*, int32_t, int32_t) { return 0; }
// Not in the table, hence no BROKEN_CALL. A value outside lo to hi leaves the stored word
// unchanged: setConfigC with 0 returns 1.
int32_t setWord(Sensor* s, int word, int32_t value, int32_t lo, int32_t hi)
{
    if (value < lo || value > hi) return 1;
    s->settings[word] = value;
    return 0;
}
int32_t BROKEN_CALL setConfigA(Sensor* s, int32_t v) { return setWord(s, zel::kSettingConfigA, v, 0, 100); }
int32_t BROKEN_CALL setConfigB(Sensor* s, int32_t v) { return setWord(s, zel::kSettingConfigB, v, 0, 100); }
int32_t BROKEN_CALL setConfigC(Sensor* s, int32_t v) { return setWord(s, zel::kSettingConfigC, v, 1, 8); }
int32_t BROKEN_CALL completeSetup(Sensor*, int32_t) { return 0; }
int32_t BROKEN_CALL setAcquisition(Sensor*, int32_t, int32_t) { return 0; }
// No table entry refers to this under FAULT_MISSING_SLOTS, hence maybe_unused.
[[maybe_unused]] int32_t BROKEN_CALL grab(Sensor* s, uint8_t* buffer, int32_t, int32_t, int32_t)
{
#if BROKEN_FAULT == FAULT_SLOW_GRAB
    std::this_thread::sleep_for(std::chrono::seconds(12));
#endif
    // A left-to-right ramp wrapped to 8 bits; shade grows by one per grab, so successive frames
    // differ.
    for (int i = 0; i < kFrameBytes; ++i) buffer[i] = static_cast<uint8_t>(i % ZEL_FRAME_WIDTH + s->shade);
    ++s->shade;
#if BROKEN_FAULT == FAULT_OVERRUN
    buffer[kFrameBytes] = 0;
#endif
    return 0;
}
[[maybe_unused]] int32_t BROKEN_CALL tune(Sensor*) { return 0; }
int32_t BROKEN_CALL close(Sensor*) { return 0; }

template <typename F>
const void* slot(F function)
{
    return reinterpret_cast<const void*>(function);
}

// Callers find a function by its position alone, so entries must not move. Both branches of the
// #if supply four entries, which keeps grab at 21, tune at 24 and close at 25.
const void* const kTable[26] = {
    slot(unused),        slot(open),       slot(unused),       slot(prepareGrab),
    slot(getSettings),   slot(unused),     slot(unused),       slot(setFrameSize),
    slot(setConfigA),    slot(setConfigB), slot(unused),       slot(completeSetup),
    slot(unused),        slot(setConfigC), slot(unused),       slot(unused),
    slot(setAcquisition), slot(unused),    slot(unused),       slot(unused),
    slot(unused),
#if BROKEN_FAULT == FAULT_MISSING_SLOTS
    nullptr,             slot(unused),     slot(unused),       nullptr,
#else
    slot(grab),          slot(unused),     slot(unused),       slot(tune),
#endif
    slot(close),
};

} // namespace

BROKEN_EXPORT int32_t BROKEN_CALL CreateISensor(int32_t*, void** sensor)
{
#if BROKEN_FAULT == FAULT_NULL_FACTORY
    *sensor = nullptr;
#else
    Sensor* s = new Sensor{kTable, {}, 0};
    // The other words start at 0, but that lies outside the 1 to 8 that setConfigC accepts.
    s->settings[zel::kSettingConfigC] = 1;
    *sensor = s;
#endif
    return 0;
}

// Frees what CreateISensor allocated; close() releases nothing. Deleting a null pointer does
// nothing.
BROKEN_EXPORT int32_t BROKEN_CALL DestroySensor(void* sensor)
{
    delete static_cast<Sensor*>(sensor);
    return 0;
}
