// The scriptable part of the simulated driver's state, in one record of
// fixed layout: scripted answers, the factory's result, the settings record,
// grab holds, the call log and the counters that tests read.
//
// In a process of its own the record is private memory. When the setting
// MORVA_SIM_CONTROL names a control section, the record lives in a shared
// memory section of that name instead, so that a test can script and read a
// driver that runs in another process: the library's driver host, which
// inherits the test's environment and loads the same driver module. The test
// drives its own copy of the module with the usual control functions, and
// both copies work on the one record, under a process-shared lock.
//
// Only what a plain record can carry crosses: hooks (function pointers),
// queued frames, MorvaSimConfigure and the simulated scanner itself stay in
// each process (the scanner follows the environment, which the host
// inherits). The library and its bridge know nothing of this.
//
// The first process to open the section creates it (open only to its user),
// fills it in and removes its name when it exits; later ones map it as it
// is, so a new host sees what the test scripted before it started. A process
// that dies holding the lock (a host ended in the middle of a call) leaves it
// to the next taker, who makes the record consistent and goes on. Sections
// are POSIX shared memory, the lock a robust process-shared mutex. On Windows
// the section is a named file mapping over the paging file, the lock a named
// mutex and the wake-up a named event beside it (their handles are this
// process's, so they stay outside the record); the mapping goes with its last
// handle. The record has one layout in the i686 and the x64 builds, so that
// a 64-bit test scripts the 32-bit driver in the host.
#pragma once

#include "sensor/isensor.h"
#include "simulator/morva_control.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if !defined(_WIN32)
#  include <pthread.h>
#endif

namespace morva {

// The call log: the most recent kCapacity calls, oldest first, so that a
// long run of the simulator stays flat in memory.
class CallRing {
public:
    static constexpr uint32_t kCapacity = 8192;

    void push(const MorvaCall& call)
    {
        if (_count < kCapacity) {
            _calls[_count++] = call;
            return;
        }
        _calls[_next] = call;
        _next = (_next + 1) % kCapacity;
    }
    size_t size() const { return _count; }
    const MorvaCall& at(size_t index) const { return _calls[(_next + index) % _count]; }
    void clear()
    {
        _count = 0;
        _next = 0;
    }

private:
    // Fixed-width fields, so that 32- and 64-bit builds lay the record out alike.
    MorvaCall _calls[kCapacity];
    uint32_t _count = 0;
    uint32_t _next = 0; // the oldest call once the ring is full
};

// Scripted answers by operation: a standing one and a queue in front of it.
class ScriptedAnswers {
public:
    static constexpr int kSlots = 40;      // operations 0..31, then 100 and up
    static constexpr int kQueueDepth = 256; // queued answers per operation

    void set(int32_t op, int32_t answer);
    // False when the queue of op is full (the answer is dropped).
    bool enqueue(int32_t op, int32_t answer);
    // The queued answer first, then the standing one; false when none.
    bool take(int32_t op, int32_t* answer);
    void clear();

private:
    static int slot(int32_t op);

    struct Queue {
        int32_t values[kQueueDepth];
        int32_t head;
        int32_t count;
    };
    int32_t _standing[kSlots];
    uint8_t _hasStanding[kSlots];
    Queue _queued[kSlots];
};

// The lock and the wake-up of the record; process-shared in a section.
class ControlLock {
public:
    void init(bool shared);
    void lock();
    void unlock();
    // Wakes every waiter of wait(); caller holds the lock.
    void notifyAll();
    // Waits (lock held, as by std::unique_lock) until pred holds or, with a
    // limit, the limit passes; answers pred().
    template <typename Pred>
    bool waitFor(std::unique_lock<ControlLock>& held, std::chrono::milliseconds limit, Pred pred)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            waitUntil(held, end);
        }
        return true;
    }
    template <typename Pred>
    void wait(std::unique_lock<ControlLock>& held, Pred pred)
    {
        while (!pred()) waitUntil(held, std::chrono::steady_clock::time_point::max());
    }

private:
    void waitUntil(std::unique_lock<ControlLock>& held, std::chrono::steady_clock::time_point end);

#if defined(_WIN32)
    // The mutex and the event are handles of this process (one record per
    // process): the named ones of the section, or without a section a mutex
    // and a condition of the process. The record holds the count of changes,
    // which tells a waiter whether the event it woke on is news to it.
    uint32_t _changes;
#else
    pthread_mutex_t _mutex;
    pthread_cond_t _changed;
#endif
};

struct ControlBlock {
    static constexpr uint32_t kMagic = 0x4d534331; // "MSC1"; set last, once filled in

    uint32_t magic;
    uint32_t size; // sizeof(ControlBlock) of the creator, so builds that differ do not mix
    ControlLock lock;
    ScriptedAnswers answers;
    CallRing calls;
    int32_t factoryResult;
    zel::SensorSettings settings;
    int32_t objectsAlive;
    int32_t grabsAnswered;
    uint32_t framesServed;
    int32_t holdGrabs;
    // Frame number of the newest simulated frame, kept here for a test whose
    // driver runs elsewhere.
    int32_t lastFrameNumber;

    // The scriptable defaults; caller holds the lock.
    void resetScript();
};

// The fields are fixed-width and 4-byte aligned, so that the i686 and the x64
// drivers lay the record out alike; the size and offsets are pinned.
static_assert(sizeof(MorvaCall) == 24, "MorvaCall layout");
static_assert(sizeof(CallRing) == 24 * CallRing::kCapacity + 8, "CallRing layout");
static_assert(sizeof(ScriptedAnswers) == 41480, "ScriptedAnswers layout");
static_assert(sizeof(zel::SensorSettings) == 40, "SensorSettings layout");
#if defined(_WIN32)
static_assert(sizeof(ControlLock) == 4, "ControlLock layout");
static_assert(alignof(ControlBlock) == 4, "ControlBlock alignment");
static_assert(offsetof(ControlBlock, lock) == 8, "ControlBlock layout");
static_assert(offsetof(ControlBlock, answers) == 12, "ControlBlock layout");
static_assert(offsetof(ControlBlock, calls) == 41492, "ControlBlock layout");
static_assert(offsetof(ControlBlock, factoryResult) == 238108, "ControlBlock layout");
static_assert(offsetof(ControlBlock, settings) == 238112, "ControlBlock layout");
static_assert(offsetof(ControlBlock, objectsAlive) == 238152, "ControlBlock layout");
static_assert(offsetof(ControlBlock, holdGrabs) == 238164, "ControlBlock layout");
static_assert(offsetof(ControlBlock, lastFrameNumber) == 238168, "ControlBlock layout");
static_assert(sizeof(ControlBlock) == 238172, "ControlBlock layout");
#endif

// The record of this process: in the section MORVA_SIM_CONTROL names, else
// private. `fresh` tells whether this process made it (and so must fill it
// in); messages go to standard error.
ControlBlock* openControlBlock(bool* fresh, bool* shared);

} // namespace morva
