// The kernel services the library needs: loading the sensor driver, the
// worker thread, auto-reset events, mutexes, waits and sleeps. Declared once
// here; win32.cpp implements them with the Windows kernel, posix.cpp with
// POSIX threads and dlopen. The build picks one of the two files.
#pragma once

#include <cstdint>

namespace zel {
namespace platform {

// Opaque handles; each backend defines what they point to.
struct Library;
struct Thread;
struct Event;
struct Mutex;

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Loads a library by its Windows file name ("morva.dll"). Windows searches
// the folder of the loading module, the application's folder and the system
// folders, never the current directory; POSIX maps the name to
// lib<name>.so and uses the standard search (LD_LIBRARY_PATH, then the
// loading module's own folder). Null when it cannot be loaded.
Library* loadLibrary(const char* windowsName);
// Loads the library at `path` itself (the driver host, given the file the
// library found). Null when it cannot be loaded.
Library* loadLibraryFile(const char* path);
void* findSymbol(Library* library, const char* name);
void freeLibrary(Library* library);

// Starts a thread running body(argument) at once. While the thread runs it
// keeps the module that contains the library loaded, so the code it
// executes cannot be unmapped under it. Null when it cannot be created.
using ThreadBody = uint32_t (*)(void* argument);
Thread* startThread(ThreadBody body, void* argument);
// Raises the thread to time-critical priority; false when refused.
bool raiseToTimeCritical(Thread* thread);
// True when the thread has ended (or was ended by the system).
bool threadEnded(Thread* thread);
// Waits until the thread has ended or the time-out has passed; true when it ended.
bool waitThread(Thread* thread, uint32_t timeoutMs);
// Releases the handle; the thread itself is not affected.
void closeThread(Thread* thread);

// Auto-reset events: a signal releases one wait; signals before a wait count as one.
Event* createEvent();
void signalEvent(Event* event);
void resetEvent(Event* event);
// True when the event was signalled within the time-out (kWaitForever: no limit).
bool waitEvent(Event* event, uint32_t timeoutMs);
void closeEvent(Event* event);

// Mutexes that the owning thread may lock again (as Windows mutexes allow).
Mutex* createMutex();
// Takes the mutex; false when its last owner ended while holding it (the
// system ends other threads at process exit on Windows): the lock is taken
// all the same, but what that owner was doing was cut short.
bool lockMutex(Mutex* mutex);
// Takes the mutex unless the time-out passes first (kWaitForever: no limit).
enum class LockResult { kLocked, kAbandoned, kTimedOut };
LockResult lockMutexFor(Mutex* mutex, uint32_t timeoutMs);
void unlockMutex(Mutex* mutex);
void closeMutex(Mutex* mutex);

// Runs `handler` when the process ends normally, before the exit handlers
// registered earlier (such as those that destroy the driver's statics) and
// before libraries are unloaded. POSIX keeps other threads running during
// exit, so the worker must be stopped first; Windows stops them itself
// before the unload notification, and registers nothing.
bool atProcessExit(void (*handler)());

// Runs `handler` in the child of a fork, on its one thread, before fork
// returns there. Only the thread that forked exists in the child: threads
// of the parent, and whatever they held, are gone. Windows has no fork and
// registers nothing.
bool atForkInChild(void (*handler)());

// Sleeps for the given milliseconds; 0 yields the processor. A pause lasts
// at least its time, and on systems that need to be asked for that
// (beginFinePauses) not a timer tick longer.
void sleepMs(uint32_t milliseconds);

// Pauses of a few milliseconds last their time while capture runs: where
// the system needs it (Windows without high-resolution timers), the timer
// resolution is raised from the first begin to the matching end. Calls
// nest; called by the thread that drives capture.
void beginFinePauses();
void endFinePauses();

// Holds a mutex for the lifetime of the object. With a time-out the lock
// may not be taken: held() tells.
class MutexLock {
public:
    explicit MutexLock(Mutex* mutex) : _mutex(mutex), _held(true), _abandoned(!lockMutex(_mutex)) {}
    MutexLock(Mutex* mutex, uint32_t timeoutMs) : _mutex(mutex), _held(true), _abandoned(false)
    {
        const LockResult result = lockMutexFor(_mutex, timeoutMs);
        _held = result != LockResult::kTimedOut;
        _abandoned = result == LockResult::kAbandoned;
    }
    ~MutexLock()
    {
        if (_held) unlockMutex(_mutex);
    }
    bool held() const { return _held; }
    bool abandoned() const { return _abandoned; }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* _mutex;
    bool _held;
    bool _abandoned;
};

} // namespace platform
} // namespace zel
