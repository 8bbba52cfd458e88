// The scriptable record of the simulated driver and its control section.
#include "simulator/control_block.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#if defined(_WIN32)
#  include "platform/bridge.h"

#  include <windows.h>

#  include <condition_variable>
#else
#  include <fcntl.h>
#  include <sys/mman.h>
#  include <sys/stat.h>
#  include <time.h>
#  include <unistd.h>
#endif

namespace morva {

int ScriptedAnswers::slot(int32_t op)
{
    if (op >= 0 && op < 32) return op;
    if (op >= MORVA_OP_CREATE && op < MORVA_OP_CREATE + (kSlots - 32)) return 32 + (op - MORVA_OP_CREATE);
    return -1;
}

void ScriptedAnswers::set(int32_t op, int32_t answer)
{
    const int i = slot(op);
    if (i < 0) return;
    _standing[i] = answer;
    _hasStanding[i] = 1;
}

bool ScriptedAnswers::enqueue(int32_t op, int32_t answer)
{
    const int i = slot(op);
    if (i < 0) return false;
    Queue& q = _queued[i];
    if (q.count >= kQueueDepth) return false;
    q.values[(q.head + q.count) % kQueueDepth] = answer;
    ++q.count;
    return true;
}

bool ScriptedAnswers::take(int32_t op, int32_t* answer)
{
    const int i = slot(op);
    if (i < 0) return false;
    Queue& q = _queued[i];
    if (q.count > 0) {
        *answer = q.values[q.head];
        q.head = (q.head + 1) % kQueueDepth;
        --q.count;
        return true;
    }
    if (_hasStanding[i] == 0) return false;
    *answer = _standing[i];
    return true;
}

void ScriptedAnswers::clear()
{
    for (int i = 0; i < kSlots; ++i) {
        _hasStanding[i] = 0;
        _queued[i].head = 0;
        _queued[i].count = 0;
    }
}

void ControlBlock::resetScript()
{
    answers.clear();
    calls.clear();
    factoryResult = 0;
    settings = zel::SensorSettings{};
    settings.words[zel::kSettingConfigC] = 1;
    grabsAnswered = 0;
    framesServed = 0;
    holdGrabs = 0;
    lastFrameNumber = -1;
}

namespace {

// A name of letters, digits and ._- only, so that the setting picks a
// section and nothing else.
bool goodName(const char* name)
{
    const size_t n = strnlen(name, 200);
    if (n == 0 || n >= 200) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void complain(const std::string& text) { std::fprintf(stderr, "morva simulator: %s\n", text.c_str()); }

// The longest a waiter of a control section sleeps before it looks at its
// condition again. On Windows a waiter that let the lock go just before
// another one reset the event (for a change that only the other had seen)
// misses that wake-up; on Linux the process-shared condition variable may
// lose one (below).
constexpr uint32_t kWaitSliceMs = 20;

} // namespace

#if defined(_WIN32)

namespace {

// What this process holds of its record's lock: the named mutex and the
// manual-reset event of a control section, or without one a mutex and a
// condition of its own.
struct LocalLock {
    bool shared = false;
    HANDLE mutex = nullptr;
    HANDLE changed = nullptr;
    std::mutex inProcess;
    std::condition_variable_any inProcessChanged;
};

// Never destroyed: the library's worker thread may still grab while the
// process runs its exit handlers.
LocalLock& localLock()
{
    static LocalLock& local = *new LocalLock;
    return local;
}

} // namespace

void ControlLock::init(bool) { _changes = 0; }

void ControlLock::lock()
{
    LocalLock& local = localLock();
    // WAIT_ABANDONED: its owner died holding it (a host ended in the middle
    // of a call); it is this thread's now, and the record is taken as is.
    if (local.shared) WaitForSingleObject(local.mutex, INFINITE);
    else local.inProcess.lock();
}

void ControlLock::unlock()
{
    LocalLock& local = localLock();
    if (local.shared) ReleaseMutex(local.mutex);
    else local.inProcess.unlock();
}

void ControlLock::notifyAll()
{
    LocalLock& local = localLock();
    ++_changes;
    if (local.shared) SetEvent(local.changed);
    else local.inProcessChanged.notify_all();
}

void ControlLock::waitUntil(std::unique_lock<ControlLock>& held, std::chrono::steady_clock::time_point end)
{
    LocalLock& local = localLock();
    const bool forever = end == std::chrono::steady_clock::time_point::max();
    if (!local.shared) {
        if (forever) local.inProcessChanged.wait(held);
        else local.inProcessChanged.wait_until(held, end);
        return;
    }
    // Every change sets the event; whoever finds it set for changes it has
    // seen already resets it, under the lock, so that nobody spins on it.
    const uint32_t seen = _changes;
    for (;;) {
        DWORD slice = kWaitSliceMs;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            if (left.count() < static_cast<long long>(slice)) slice = static_cast<DWORD>(left.count()) + 1;
        }
        unlock();
        WaitForSingleObject(local.changed, slice);
        lock();
        if (_changes != seen) return;
        if (!forever && std::chrono::steady_clock::now() >= end) return;
        ResetEvent(local.changed);
    }
}

namespace {

std::string lastError() { return "error " + std::to_string(GetLastError()); }

// The section's mutex or event, made by the first process that asks and open
// only to its user, or the existing one of that name.
HANDLE namedObject(const std::string& name, bool mutex)
{
    PSECURITY_DESCRIPTOR descriptor = zel::platform::ownerOnlyDescriptor();
    if (descriptor == nullptr) return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const std::string full = "Local\\" + name;
    HANDLE object = mutex ? CreateMutexA(&attributes, FALSE, full.c_str())
                          : CreateEventA(&attributes, TRUE, FALSE, full.c_str());
    LocalFree(descriptor);
    return object;
}

ControlBlock* mapSection(const char* setting, bool* fresh)
{
    if (!goodName(setting)) {
        complain("MORVA_SIM_CONTROL \"" + std::string(setting, strnlen(setting, 64)) +
                 "\" is not a name of letters, digits and ._-; the control stays in process");
        return nullptr;
    }
    const std::string name = setting;
    const size_t bytes = sizeof(ControlBlock);
    HANDLE mutex = namedObject(name + ".lock", true);
    HANDLE changed = mutex != nullptr ? namedObject(name + ".changed", false) : nullptr;
    if (changed == nullptr) {
        complain("cannot make the lock of the control section " + name + ": " + lastError());
        if (mutex != nullptr) CloseHandle(mutex);
        return nullptr;
    }
    // The section is made and filled in under its lock, so that a process
    // that opens it afterwards finds the record complete.
    WaitForSingleObject(mutex, INFINITE);
    zel::platform::Section* section = zel::platform::createSection(name, bytes);
    *fresh = section != nullptr;
    if (section == nullptr) section = zel::platform::openSection(name, bytes);
    ControlBlock* block = static_cast<ControlBlock*>(zel::platform::sectionMemory(section));
    if (block == nullptr) {
        complain("cannot open the control section " + name + ": " + lastError());
    } else if (*fresh) {
        new (block) ControlBlock();
        block->lock.init(true);
        block->size = static_cast<uint32_t>(bytes);
        block->magic = ControlBlock::kMagic;
    } else if (block->magic != ControlBlock::kMagic || block->size != bytes) {
        complain("the control section " + name + " was made by another build of the driver");
        zel::platform::closeSection(section);
        block = nullptr;
    }
    ReleaseMutex(mutex);
    if (block == nullptr) {
        CloseHandle(mutex);
        CloseHandle(changed);
        return nullptr;
    }
    // Kept for the life of the process, as the record is.
    LocalLock& local = localLock();
    local.mutex = mutex;
    local.changed = changed;
    local.shared = true;
    return block;
}

} // namespace

#else

void ControlLock::init(bool shared)
{
    pthread_mutexattr_t m;
    pthread_mutexattr_init(&m);
    // A host may be ended while it holds the lock; the next taker goes on.
    pthread_mutexattr_setrobust(&m, PTHREAD_MUTEX_ROBUST);
    if (shared) pthread_mutexattr_setpshared(&m, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&_mutex, &m);
    pthread_mutexattr_destroy(&m);
    pthread_condattr_t c;
    pthread_condattr_init(&c);
    pthread_condattr_setclock(&c, CLOCK_MONOTONIC);
    if (shared) pthread_condattr_setpshared(&c, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&_changed, &c);
    pthread_condattr_destroy(&c);
}

void ControlLock::lock()
{
    if (pthread_mutex_lock(&_mutex) == EOWNERDEAD) pthread_mutex_consistent(&_mutex);
}

void ControlLock::unlock() { pthread_mutex_unlock(&_mutex); }

void ControlLock::notifyAll() { pthread_cond_broadcast(&_changed); }

void ControlLock::waitUntil(std::unique_lock<ControlLock>&, std::chrono::steady_clock::time_point end)
{
    // Never longer than a slice: the callers look at their condition again,
    // so a wake-up that the condition variable loses (glibc's condition
    // variable can lose one, sourceware bug 25847) costs a slice, not the
    // test.
    const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitSliceMs);
    if (end > sliceEnd) end = sliceEnd;
    // The condition runs on CLOCK_MONOTONIC, as steady_clock does.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
    const long long ns = left.count() > 0 ? left.count() : 0;
    timespec at{};
    at.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000LL);
    at.tv_nsec = now.tv_nsec + static_cast<long>(ns % 1000000000LL);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    const int rc = pthread_cond_timedwait(&_changed, &_mutex, &at);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&_mutex);
}

namespace {

std::string g_createdName; // the section this process made, removed at exit

void removeSection()
{
    if (!g_createdName.empty()) shm_unlink(g_createdName.c_str());
}

ControlBlock* mapSection(const char* setting, bool* fresh)
{
    if (!goodName(setting)) {
        complain("MORVA_SIM_CONTROL \"" + std::string(setting, strnlen(setting, 64)) +
                 "\" is not a name of letters, digits and ._-; the control stays in process");
        return nullptr;
    }
    const std::string name = std::string("/") + setting;
    const size_t bytes = sizeof(ControlBlock);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    *fresh = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = shm_open(name.c_str(), O_RDWR, 0600);
    if (fd < 0) {
        complain("cannot open the control section " + name + ": " + std::strerror(errno));
        return nullptr;
    }
    if (*fresh && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        complain("cannot size the control section " + name + ": " + std::strerror(errno));
        close(fd);
        shm_unlink(name.c_str());
        return nullptr;
    }
    if (!*fresh) {
        // Its maker sizes it right after creating it.
        struct stat st{};
        for (int i = 0; i < 5000 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < bytes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (static_cast<size_t>(st.st_size) < bytes) {
            complain("the control section " + name + " is smaller than this driver's record");
            close(fd);
            return nullptr;
        }
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (memory == MAP_FAILED) {
        complain("cannot map the control section " + name + ": " + std::strerror(errno));
        return nullptr;
    }
    ControlBlock* block = static_cast<ControlBlock*>(memory);
    if (*fresh) {
        new (memory) ControlBlock();
        block->lock.init(true);
        block->size = static_cast<uint32_t>(bytes);
        __atomic_store_n(&block->magic, ControlBlock::kMagic, __ATOMIC_RELEASE);
        g_createdName = name;
        std::atexit(removeSection);
        return block;
    }
    for (int i = 0; i < 5000 && __atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) != ControlBlock::kMagic; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (__atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) != ControlBlock::kMagic || block->size != bytes) {
        complain("the control section " + name + " was made by another build of the driver");
        munmap(memory, bytes);
        return nullptr;
    }
    return block;
}

} // namespace

#endif

ControlBlock* openControlBlock(bool* fresh, bool* shared)
{
    *fresh = true;
    *shared = false;
    const char* setting = std::getenv("MORVA_SIM_CONTROL");
    if (setting != nullptr && setting[0] != '\0') {
        if (ControlBlock* block = mapSection(setting, fresh)) {
            *shared = true;
            return block;
        }
        *fresh = true;
    }
    ControlBlock* block = new ControlBlock();
    block->lock.init(false);
    return block;
}

} // namespace morva
