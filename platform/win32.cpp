// Windows backend of the platform layer: the kernel's own services.
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace zel {
namespace platform {

// Each opaque handle is the kernel handle itself, except the thread, which
// also carries the module reference that its trampoline gives back.
struct Thread {
    HANDLE handle;
    ThreadBody body;
    void* argument;
    HMODULE pin;
};

namespace {

HANDLE h(const void* p) { return const_cast<void*>(p); }

HMODULE thisModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&thisModule), &module);
    return module;
}

// The thread holds a reference to our module from its creation on and
// drops it in the same call that ends the thread, so the module can never
// be unloaded while the thread still runs its code.
DWORD WINAPI trampoline(LPVOID raw)
{
    Thread* t = static_cast<Thread*>(raw);
    const DWORD result = t->body(t->argument);
    HMODULE pin = t->pin;
    if (pin != nullptr) FreeLibraryAndExitThread(pin, result);
    return result;
}

} // namespace

Library* loadLibrary(const char* windowsName)
{
    // First the folder of the module that holds this code (Zel32.dll).
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(thisModule(), path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        char* slash = std::strrchr(path, '\\');
        const size_t nameLength = std::strlen(windowsName);
        if (slash != nullptr && static_cast<size_t>(slash + 1 - path) + nameLength < MAX_PATH) {
            std::memcpy(slash + 1, windowsName, nameLength + 1);
            HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (module != nullptr) return reinterpret_cast<Library*>(module);
        }
    }
    // Then the application's folder and the system folders; never the
    // current directory, so a planted file cannot run inside the caller.
    HMODULE module = LoadLibraryExA(windowsName, nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    return reinterpret_cast<Library*>(module);
}

Library* loadLibraryFile(const char* path)
{
    return reinterpret_cast<Library*>(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void* findSymbol(Library* library, const char* name)
{
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void freeLibrary(Library* library)
{
    if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

Thread* startThread(ThreadBody body, void* argument)
{
    Thread* t = new (std::nothrow) Thread;
    if (t == nullptr) return nullptr;
    t->body = body;
    t->argument = argument;
    t->pin = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&trampoline), &t->pin);
    t->handle = CreateThread(nullptr, 0, trampoline, t, 0, nullptr);
    if (t->handle == nullptr) {
        if (t->pin != nullptr) FreeLibrary(t->pin);
        delete t;
        return nullptr;
    }
    return t;
}

bool raiseToTimeCritical(Thread* thread)
{
    return thread != nullptr && SetThreadPriority(thread->handle, THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

bool threadEnded(Thread* thread)
{
    return thread == nullptr || WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0;
}

bool waitThread(Thread* thread, uint32_t timeoutMs)
{
    return thread == nullptr || WaitForSingleObject(thread->handle, timeoutMs) == WAIT_OBJECT_0;
}

void closeThread(Thread* thread)
{
    if (thread == nullptr) return;
    // A thread that has not ended still reads its record; it is left to it.
    const bool ended = WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0;
    CloseHandle(thread->handle);
    if (ended) delete thread;
}

Event* createEvent()
{
    return static_cast<Event*>(static_cast<void*>(CreateEventA(nullptr, FALSE, FALSE, nullptr)));
}

void signalEvent(Event* event) { SetEvent(h(event)); }
void resetEvent(Event* event) { ResetEvent(h(event)); }

bool waitEvent(Event* event, uint32_t timeoutMs)
{
    return WaitForSingleObject(h(event), timeoutMs) == WAIT_OBJECT_0;
}

void closeEvent(Event* event)
{
    if (event != nullptr) CloseHandle(h(event));
}

Mutex* createMutex()
{
    return static_cast<Mutex*>(static_cast<void*>(CreateMutexA(nullptr, FALSE, nullptr)));
}

bool lockMutex(Mutex* mutex) { return WaitForSingleObject(h(mutex), INFINITE) != WAIT_ABANDONED; }
LockResult lockMutexFor(Mutex* mutex, uint32_t timeoutMs)
{
    const DWORD waited = WaitForSingleObject(h(mutex), timeoutMs);
    if (waited == WAIT_TIMEOUT) return LockResult::kTimedOut;
    return waited == WAIT_ABANDONED ? LockResult::kAbandoned : LockResult::kLocked;
}

void unlockMutex(Mutex* mutex) { ReleaseMutex(h(mutex)); }

void closeMutex(Mutex* mutex)
{
    if (mutex != nullptr) CloseHandle(h(mutex));
}

bool atProcessExit(void (*)()) { return true; }

bool atForkInChild(void (*)()) { return true; }

// Sleep(n) ends on a timer tick, 15.6 ms apart unless some program has
// raised the system's timer resolution: a 10 ms grab pause would last
// 15.6 ms and hold continuous capture near 64 frames per second. A
// high-resolution waitable timer (Windows 10, version 1803 on) ends when
// its time is up, without touching the system-wide resolution; each pause
// makes its own, so that threads never share one. Where the system offers
// none, the timer resolution is raised to 1 ms only while capture runs
// (beginFinePauses), through timeBeginPeriod of the system's winmm.dll,
// loaded only then.
namespace {

// CreateWaitableTimerExW's documented flag, missing from older headers.
constexpr DWORD kHighResolutionTimer = 0x00000002;

HANDLE createPauseTimer()
{
    return CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_MODIFY_STATE | SYNCHRONIZE);
}

bool highResolutionTimers()
{
    static const bool offered = [] {
        HANDLE timer = createPauseTimer();
        if (timer == nullptr) return false;  // older systems refuse the flag
        CloseHandle(timer);
        return true;
    }();
    return offered;
}

bool timerPause(uint32_t milliseconds)
{
    HANDLE timer = createPauseTimer();
    if (timer == nullptr) return false;
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * milliseconds;  // relative, in units of 100 ns
    const bool waited =
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 && WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(timer);
    return waited;
}

// The raised resolution of the fallback. winmm stays loaded once loaded:
// the last end may come from the library's unload notification, where
// FreeLibrary must not be called.
using TimePeriodFn = UINT(WINAPI*)(UINT);
constexpr UINT kFineTickMs = 1;
LONG finePauseUsers = 0;

TimePeriodFn timePeriodFunction(const char* name)
{
    static const HMODULE winmm = LoadLibraryExA("winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return winmm != nullptr ? reinterpret_cast<TimePeriodFn>(reinterpret_cast<void*>(GetProcAddress(winmm, name)))
                            : nullptr;
}

} // namespace

void sleepMs(uint32_t milliseconds)
{
    if (milliseconds != 0 && highResolutionTimers() && timerPause(milliseconds)) return;
    Sleep(milliseconds);
}

void beginFinePauses()
{
    if (highResolutionTimers()) return;
    if (InterlockedIncrement(&finePauseUsers) != 1) return;
    if (TimePeriodFn begin = timePeriodFunction("timeBeginPeriod")) begin(kFineTickMs);
}

void endFinePauses()
{
    if (highResolutionTimers()) return;
    if (InterlockedDecrement(&finePauseUsers) != 0) return;
    if (TimePeriodFn end = timePeriodFunction("timeEndPeriod")) end(kFineTickMs);
}

} // namespace platform
} // namespace zel
