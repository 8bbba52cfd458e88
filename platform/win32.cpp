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
void unlockMutex(Mutex* mutex) { ReleaseMutex(h(mutex)); }

void closeMutex(Mutex* mutex)
{
    if (mutex != nullptr) CloseHandle(h(mutex));
}

bool atProcessExit(void (*)()) { return true; }

void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

} // namespace platform
} // namespace zel
