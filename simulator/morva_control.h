/*
 * Control functions of the simulated sensor driver (libmorva.so, morva.dll).
 *
 * Tests load the driver module themselves (the library loads the same module
 * by name, so both see one driver) and look these functions up by name.
 * Scripted answers and queued frames take precedence over the simulated
 * scanner; everything else (scene, frame clock, faults) follows the
 * MORVA_SIM_* settings, read from the environment whenever a sensor object
 * is created and changed at run time with MorvaSimConfigure.
 */
#ifndef MORVA_CONTROL_H
#define MORVA_CONTROL_H

#include <stdint.h>

/* The driver exports the control functions below; a program that uses them
 * looks them up by name at run time through the pointer types at the end. */
#if defined(MORVA_BUILDING_DRIVER)
#  if defined(_WIN32)
#    define MORVA_SIM_API __declspec(dllexport)
#  else
#    define MORVA_SIM_API __attribute__((visibility("default")))
#  endif
#else
#  define MORVA_SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Positions of the operations in the sensor object's table. */
enum MorvaOp {
    MORVA_OP_OPEN = 1,
    MORVA_OP_PREPARE_GRAB = 3,
    MORVA_OP_GET_SETTINGS = 4,
    MORVA_OP_SET_FRAME_SIZE = 7,
    MORVA_OP_SET_CONFIG_A = 8,
    MORVA_OP_SET_CONFIG_B = 9,
    MORVA_OP_COMPLETE_SETUP = 11,
    MORVA_OP_SET_CONFIG_C = 13,
    MORVA_OP_SET_ACQUISITION = 16,
    MORVA_OP_GRAB = 21,
    MORVA_OP_TUNE = 24,
    MORVA_OP_CLOSE = 25,
    /* Pseudo-operations recorded in the call log. */
    MORVA_OP_CREATE = 100,
    MORVA_OP_DESTROY = 101
};

#define MORVA_MAX_CALL_ARGS 4

/* One recorded call: operation and its 32-bit arguments (a buffer argument
 * is recorded as 0). */
typedef struct MorvaCall {
    int32_t op;
    int32_t argCount;
    int32_t args[MORVA_MAX_CALL_ARGS];
} MorvaCall;

/* Everything back to defaults: no scripted answers, no queued frames, the
 * call log empty, factory succeeding, settings record zeroed (configC 1). */
MORVA_SIM_API void MorvaSimReset(void);
/* Every later call of op answers `answer` (until reset). */
MORVA_SIM_API void MorvaSimSetAnswer(int32_t op, int32_t answer);
/* The next `count` calls of op answer these values first, in order. */
MORVA_SIM_API void MorvaSimQueueAnswers(int32_t op, const int32_t* answers, int32_t count);
/* Drops every scripted answer, queued or standing, and the factory's, so
 * that the simulated scanner answers again; the rest stays as it is. */
MORVA_SIM_API void MorvaSimClearAnswers(void);
/* Answer of CreateISensor; a non-zero answer hands out no object. */
MORVA_SIM_API void MorvaSimSetFactoryResult(int32_t result);
MORVA_SIM_API void MorvaSimSetSettings(const int32_t* words10);
MORVA_SIM_API void MorvaSimGetSettings(int32_t* words10);
/* Frames of 248 x 292 bytes that successful Grab calls copy out in order;
 * the last queued frame repeats once the queue is drained. */
MORVA_SIM_API void MorvaSimQueueFrame(const uint8_t* pixels);
/* The call log keeps the most recent 8192 calls (older ones are dropped, so
 * that long runs stay flat); the count is of the calls kept. */
MORVA_SIM_API int32_t MorvaSimCallCount(void);
/* Copies call `index` of the log, 0 the oldest kept; 0 when it exists, 1
 * otherwise. */
MORVA_SIM_API int32_t MorvaSimGetCall(int32_t index, MorvaCall* call);
MORVA_SIM_API void MorvaSimClearCalls(void);
/* Sensor objects created and not yet destroyed. */
MORVA_SIM_API int32_t MorvaSimObjectsAlive(void);
/* While held, Grab blocks (before answering) until released. */
MORVA_SIM_API void MorvaSimHoldGrabs(int32_t hold);
/* A function that an operation calls first, on the calling thread and
 * outside the driver's lock, with the operation's position and `context`:
 * tests make a driver that calls back into the library, or one whose
 * operation never returns, with it. One hook per operation; a null hook
 * removes it; reset removes all. */
typedef void (*MorvaSimHook)(int32_t op, void* context);
MORVA_SIM_API void MorvaSimSetHook(int32_t op, MorvaSimHook hook, void* context);
/* Waits until at least `count` Grab calls have answered since the last
 * reset or clear; 0 when reached, 1 on time-out. */
MORVA_SIM_API int32_t MorvaSimWaitForGrabs(int32_t count, uint32_t timeoutMs);
/* Sets one MORVA_SIM_* setting (same keys and values as the environment) on
 * top of the environment, until reset; a null value drops the override. The
 * simulated scanner takes it at once. 0 when key and value are good; 1 for
 * an unknown key or a bad value (then the key's default applies), with a
 * message on standard error. */
MORVA_SIM_API int32_t MorvaSimConfigure(const char* key, const char* value);
/* The master finger of `seed` and its impression `impression` as the print
 * and placement scenes draw them, as "key=value" pairs separated by spaces
 * (pattern, ridge period, rotation, displacement, distortion, pressure,
 * moisture, contact, noise), NUL-terminated into text (at most size bytes,
 * cut short to fit). Answers the length of the whole description. */
MORVA_SIM_API int32_t MorvaSimDescribeImpression(uint32_t seed, uint32_t impression, char* text, int32_t size);
/* Frame number of the newest simulated frame since the sensor object was
 * created (the number MORVA_SIM_COUNTER burns in), -1 before the first. */
MORVA_SIM_API int32_t MorvaSimLastFrameNumber(void);
/* Departures of the library from the session that the session scene
 * replays (another operation or other arguments than recorded), counted
 * since the last sensor object was created and kept after it is destroyed;
 * *firstLine (when not null) gets the session.log line of the first. -1
 * when no session is replayed. */
MORVA_SIM_API int32_t MorvaSimSessionDepartures(uint32_t* firstLine);

#ifdef __cplusplus
}

/* Pointer types of the control functions, made from their declarations, so
 * that the driver, its declarations and the programs that look them up
 * cannot drift apart. */
typedef decltype(&MorvaSimReset) MorvaSimResetFn;
typedef decltype(&MorvaSimSetAnswer) MorvaSimSetAnswerFn;
typedef decltype(&MorvaSimQueueAnswers) MorvaSimQueueAnswersFn;
typedef decltype(&MorvaSimClearAnswers) MorvaSimClearAnswersFn;
typedef decltype(&MorvaSimSetFactoryResult) MorvaSimSetFactoryResultFn;
typedef decltype(&MorvaSimSetSettings) MorvaSimSetSettingsFn;
typedef decltype(&MorvaSimGetSettings) MorvaSimGetSettingsFn;
typedef decltype(&MorvaSimQueueFrame) MorvaSimQueueFrameFn;
typedef decltype(&MorvaSimCallCount) MorvaSimCallCountFn;
typedef decltype(&MorvaSimGetCall) MorvaSimGetCallFn;
typedef decltype(&MorvaSimClearCalls) MorvaSimClearCallsFn;
typedef decltype(&MorvaSimObjectsAlive) MorvaSimObjectsAliveFn;
typedef decltype(&MorvaSimHoldGrabs) MorvaSimHoldGrabsFn;
typedef decltype(&MorvaSimWaitForGrabs) MorvaSimWaitForGrabsFn;
typedef decltype(&MorvaSimConfigure) MorvaSimConfigureFn;
typedef decltype(&MorvaSimLastFrameNumber) MorvaSimLastFrameNumberFn;
typedef decltype(&MorvaSimDescribeImpression) MorvaSimDescribeImpressionFn;
typedef decltype(&MorvaSimSessionDepartures) MorvaSimSessionDeparturesFn;
typedef decltype(&MorvaSimSetHook) MorvaSimSetHookFn;
#endif

#endif /* MORVA_CONTROL_H */
