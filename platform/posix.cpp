// POSIX backend of the platform layer: dlopen, pthreads, and events on a
// futex word (Linux) or a condition variable (elsewhere).
#include "platform/platform.h"

#include "platform/assert.h"
#include "platform/library_name.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <time.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#define ZEL_FUTEX_EVENTS 1
#else
#define ZEL_FUTEX_EVENTS 0
#endif

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* module);
extern "C" void* __dso_handle;

namespace zel {
namespace platform {

// A pthread call that cannot fail unless the program is wrong (a lock not
// held, an object not initialised): its result is checked as an invariant,
// as libusb checks it.
#define ZEL_PTHREAD_CHECK(call) ZEL_ASSERT((call) == 0)

struct Library {
    void* handle;
};

#if ZEL_FUTEX_EVENTS
// The signal is one word that waiters sleep on; a signal makes a system
// call only when some thread waits, and a wait only when it must sleep.
struct Event {
    std::atomic<uint32_t> signalled{0};
    std::atomic<uint32_t> waiters{0};  // threads inside waitEvent
};
#else
struct Event {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool signalled;
};
#endif

struct Mutex {
    pthread_mutex_t lock;
};

struct Thread {
    pthread_t thread;
    ThreadBody body;
    void* argument;
    void* pin;             // a reference to our own module, dropped when the thread is joined
    pthread_mutex_t lock;
    pthread_cond_t changed;  // ended or started changed
    bool started;            // the thread runs and has set kernelId
    bool ended;
    bool joined;
#if defined(__linux__)
    pid_t kernelId;          // the thread's own id, for setpriority
#endif
};

namespace {

#if defined(__linux__)
// The nice value of a time-critical thread.
constexpr int kTimeCriticalNice = -20;
#endif

// Absolute time on `clock` (CLOCK_MONOTONIC unless given) `ms` milliseconds from now.
timespec deadlineAfter(uint32_t ms, clockid_t clock = CLOCK_MONOTONIC)
{
    timespec t;
    clock_gettime(clock, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// With `lock` held, waits until *flag is set or the time-out has passed;
// returns the flag.
bool waitUntilSet(pthread_mutex_t* lock, pthread_cond_t* changed, const bool* flag, uint32_t timeoutMs)
{
    const timespec deadline = deadlineAfter(timeoutMs == kWaitForever ? 0 : timeoutMs);
    while (!*flag) {
        if (timeoutMs == kWaitForever) {
            ZEL_PTHREAD_CHECK(pthread_cond_wait(changed, lock));
        } else {
            const int waited = pthread_cond_timedwait(changed, lock, &deadline);
            if (waited == ETIMEDOUT) break;
            ZEL_ASSERT(waited == 0);
        }
    }
    return *flag;
}

// False when the condition cannot be made (out of resources).
bool initMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    ZEL_PTHREAD_CHECK(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    const bool made = pthread_cond_init(cond, &attr) == 0;
    ZEL_PTHREAD_CHECK(pthread_condattr_destroy(&attr));
    return made;
}

// Takes a reference to the shared object that contains this code, so that
// dlclose of the application cannot unmap it while a thread of ours runs.
void* pinOwnModule()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&pinOwnModule), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void* threadMain(void* raw)
{
    Thread* t = static_cast<Thread*>(raw);
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&t->lock));
#if defined(__linux__)
    t->kernelId = static_cast<pid_t>(syscall(SYS_gettid));
#endif
    t->started = true;
    ZEL_PTHREAD_CHECK(pthread_cond_broadcast(&t->changed));
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&t->lock));
    t->body(t->argument);
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&t->lock));
    t->ended = true;
    ZEL_PTHREAD_CHECK(pthread_cond_broadcast(&t->changed));
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&t->lock));
    return nullptr;
}

} // namespace

Library* loadLibrary(const char* windowsName)
{
    const std::string name = sharedObjectName(windowsName); // "morva.dll" -> "libmorva.so"
    // The standard search first (LD_LIBRARY_PATH, the cache, the system
    // folders), then the folder of the module that holds this code.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&pinOwnModule), &info) != 0 && info.dli_fname != nullptr) {
            std::string path(info.dli_fname);
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
                path.resize(slash + 1);
                path += name;
                handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            }
        }
    }
    if (handle == nullptr) return nullptr;
    Library* library = new (std::nothrow) Library{handle};
    if (library == nullptr) dlclose(handle);
    return library;
}

Library* loadLibraryFile(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    Library* library = new (std::nothrow) Library{handle};
    if (library == nullptr) dlclose(handle);
    return library;
}

void* findSymbol(Library* library, const char* name)
{
    return library != nullptr ? dlsym(library->handle, name) : nullptr;
}

void freeLibrary(Library* library)
{
    if (library == nullptr) return;
    dlclose(library->handle);
    delete library;
}

Thread* startThread(ThreadBody body, void* argument)
{
    Thread* t = new (std::nothrow) Thread;
    if (t == nullptr) return nullptr;
    t->body = body;
    t->argument = argument;
    t->pin = pinOwnModule();
    t->started = false;
    t->ended = false;
    t->joined = false;
    if (pthread_mutex_init(&t->lock, nullptr) != 0) {
        if (t->pin != nullptr) dlclose(t->pin);
        delete t;
        return nullptr;
    }
    if (!initMonotonicCond(&t->changed)) {
        ZEL_PTHREAD_CHECK(pthread_mutex_destroy(&t->lock));
        if (t->pin != nullptr) dlclose(t->pin);
        delete t;
        return nullptr;
    }
    if (pthread_create(&t->thread, nullptr, threadMain, t) != 0) {
        if (t->pin != nullptr) dlclose(t->pin);
        ZEL_PTHREAD_CHECK(pthread_cond_destroy(&t->changed));
        ZEL_PTHREAD_CHECK(pthread_mutex_destroy(&t->lock));
        delete t;
        return nullptr;
    }
    return t;
}

bool raiseToTimeCritical(Thread* thread)
{
    if (thread == nullptr) return false;
#if defined(__linux__)
    // Time-critical is the top of the time-sharing priorities, not a
    // real-time class: nice -20. The thread stays in the ordinary scheduler,
    // which wakes a consumer on the worker's own processor, where the frame
    // just measured is in cache, rather than on a second one that must be
    // woken too. Unprivileged processes are usually refused, and the thread
    // then keeps its priority.
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&thread->lock));
    waitUntilSet(&thread->lock, &thread->changed, &thread->started, kWaitForever);
    const pid_t id = thread->kernelId;
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&thread->lock));
    return setpriority(PRIO_PROCESS, static_cast<id_t>(id), kTimeCriticalNice) == 0;
#else
    // Without per-thread nice values: the highest round-robin priority.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    return pthread_setschedparam(thread->thread, SCHED_RR, &param) == 0;
#endif
}

bool threadEnded(Thread* thread)
{
    if (thread == nullptr) return true;
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&thread->lock));
    const bool ended = thread->ended;
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&thread->lock));
    return ended;
}

bool waitThread(Thread* thread, uint32_t timeoutMs)
{
    if (thread == nullptr) return true;
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&thread->lock));
    const bool ended = waitUntilSet(&thread->lock, &thread->changed, &thread->ended, timeoutMs);
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&thread->lock));
    if (ended && !thread->joined) {
        ZEL_PTHREAD_CHECK(pthread_join(thread->thread, nullptr));
        thread->joined = true;
    }
    return ended;
}

void closeThread(Thread* thread)
{
    if (thread == nullptr) return;
    if (thread->joined) {
        ZEL_PTHREAD_CHECK(pthread_cond_destroy(&thread->changed));
        ZEL_PTHREAD_CHECK(pthread_mutex_destroy(&thread->lock));
        if (thread->pin != nullptr) dlclose(thread->pin);
        delete thread;
    } else {
        // Still running: let it finish on its own. Its record stays
        // allocated (a few bytes) since the thread still uses it, and so
        // does the module reference that keeps its code mapped.
        ZEL_PTHREAD_CHECK(pthread_detach(thread->thread));
    }
}

#if ZEL_FUTEX_EVENTS
namespace {
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}
} // namespace

Event* createEvent()
{
    return new (std::nothrow) Event;
}

// A waiter counts itself in before it looks at the word, and the signal
// sets the word before it looks at the count (both sequentially
// consistent): either the signal sees the waiter and wakes it, or the
// waiter sees the signal; a wake that comes before the waiter sleeps finds
// the word no longer 0, and the sleep returns at once.
void signalEvent(Event* event)
{
    event->signalled.store(1);
    if (event->waiters.load() != 0) futex(&event->signalled, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void resetEvent(Event* event)
{
    event->signalled.store(0);
}

bool waitEvent(Event* event, uint32_t timeoutMs)
{
    // Auto-reset: the wait that takes the signal clears it.
    if (event->signalled.exchange(0) == 1) return true;
    if (timeoutMs == 0) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    event->waiters.fetch_add(1);
    bool got = false;
    for (;;) {
        if (event->signalled.exchange(0) == 1) {
            got = true;
            break;
        }
        timespec remaining{};
        const timespec* limit = nullptr;
        if (timeoutMs != kWaitForever) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            remaining.tv_sec = static_cast<time_t>(left / 1000000000);
            remaining.tv_nsec = static_cast<long>(left % 1000000000);
            limit = &remaining;
        }
        // Sleeps only while the word is still 0; wakes on a signal, a
        // time-out or an interruption, all of which loop back.
        futex(&event->signalled, FUTEX_WAIT_PRIVATE, 0, limit);
    }
    event->waiters.fetch_sub(1);
    return got;
}

void closeEvent(Event* event)
{
    delete event;
}
#else
Event* createEvent()
{
    Event* e = new (std::nothrow) Event;
    if (e == nullptr) return nullptr;
    if (pthread_mutex_init(&e->lock, nullptr) != 0) {
        delete e;
        return nullptr;
    }
    if (!initMonotonicCond(&e->changed)) {
        ZEL_PTHREAD_CHECK(pthread_mutex_destroy(&e->lock));
        delete e;
        return nullptr;
    }
    e->signalled = false;
    return e;
}

void signalEvent(Event* event)
{
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&event->lock));
    event->signalled = true;
    ZEL_PTHREAD_CHECK(pthread_cond_signal(&event->changed));
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&event->lock));
}

void resetEvent(Event* event)
{
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&event->lock));
    event->signalled = false;
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&event->lock));
}

bool waitEvent(Event* event, uint32_t timeoutMs)
{
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&event->lock));
    const bool got = waitUntilSet(&event->lock, &event->changed, &event->signalled, timeoutMs);
    event->signalled = false; // auto-reset: one signal releases one wait
    ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&event->lock));
    return got;
}

void closeEvent(Event* event)
{
    if (event == nullptr) return;
    ZEL_PTHREAD_CHECK(pthread_cond_destroy(&event->changed));
    ZEL_PTHREAD_CHECK(pthread_mutex_destroy(&event->lock));
    delete event;
}
#endif

Mutex* createMutex()
{
    Mutex* m = new (std::nothrow) Mutex;
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        delete m;
        return nullptr;
    }
    ZEL_PTHREAD_CHECK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
    const bool made = pthread_mutex_init(&m->lock, &attr) == 0;
    ZEL_PTHREAD_CHECK(pthread_mutexattr_destroy(&attr));
    if (!made) {
        delete m;
        return nullptr;
    }
    return m;
}

// POSIX never ends a thread behind its back, so a mutex is never abandoned.
bool lockMutex(Mutex* mutex)
{
    ZEL_PTHREAD_CHECK(pthread_mutex_lock(&mutex->lock));
    return true;
}
LockResult lockMutexFor(Mutex* mutex, uint32_t timeoutMs)
{
    if (timeoutMs == kWaitForever) {
        lockMutex(mutex);
        return LockResult::kLocked;
    }
    // POSIX measures this time-out on the wall clock (the form that every
    // thread checker knows); a clock step only lengthens or shortens it.
    const timespec deadline = deadlineAfter(timeoutMs, CLOCK_REALTIME);
    const int taken = pthread_mutex_timedlock(&mutex->lock, &deadline);
    if (taken == ETIMEDOUT) return LockResult::kTimedOut;
    ZEL_ASSERT(taken == 0);
    return LockResult::kLocked;
}

void unlockMutex(Mutex* mutex) { ZEL_PTHREAD_CHECK(pthread_mutex_unlock(&mutex->lock)); }

void closeMutex(Mutex* mutex)
{
    if (mutex == nullptr) return;
    ZEL_PTHREAD_CHECK(pthread_mutex_destroy(&mutex->lock));
    delete mutex;
}

namespace {
void (*gExitHandler)() = nullptr;
void runExitHandler(void*)
{
    if (gExitHandler != nullptr) gExitHandler();
}
} // namespace

// Registered for the module that holds this code (its __dso_handle), so the
// handler is dropped if the module is unloaded before the process ends.
// (Plain atexit loses that tie under some sanitizer runtimes.)
bool atProcessExit(void (*handler)())
{
    gExitHandler = handler;
    return __cxa_atexit(runExitHandler, nullptr, &__dso_handle) == 0;
}

bool atForkInChild(void (*handler)())
{
    return pthread_atfork(nullptr, nullptr, handler) == 0;
}

// nanosleep lasts its time (give or take the timer slack of some 50 us).
void beginFinePauses() {}
void endFinePauses() {}

void sleepMs(uint32_t milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec t;
    t.tv_sec = static_cast<time_t>(milliseconds / 1000);
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace platform
} // namespace zel
