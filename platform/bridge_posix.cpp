// POSIX backend of the driver host's services: a POSIX shared memory
// object, a socket pair of sequenced packets and posix_spawn.
#include "platform/bridge.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Runs the host as a child process that shares a memory mapping and a packet socket with the
// library. The mapping travels by name: one process creates it, the other opens it, and the name
// can be removed while both mappings stay. The socket travels by descriptor number: startChild
// places the host's end on a fixed number, channelToken reports that number and openChannel checks
// it in the host. waitpid gives an exit status only once, so the Child record keeps it, and
// killing, waiting and closing all go by its reaped flag. In the host, endWithParent starts a
// thread that polls the parent's id.
extern char** environ;

namespace zel {
namespace platform {

// The descriptor is not kept, since the mapping outlives it; name holds the leading slash that
// shm_unlink needs.
struct Section {
    std::string name;
    void* memory;
    size_t size;
    bool owner;
    // True only while the creator still has the name to remove, so an opener never unlinks it and
    // the creator does so once.
    bool named;
};

struct Channel {
    int fd;
};

// Once reaped is true the system may give pid to another process, so no signal may be sent to it
// from then on. reaped can be true while end.known is false.
struct Child {
    pid_t pid;
    bool reaped;
    ChildEnd end;
};

namespace {

// The host's end of the channel lands on this descriptor in the host.
constexpr int kHostChannelFd = 3;

// Unaffected by changes to the wall clock, so deadlines hold. 12 s and 345678901 ns give 12345.
uint64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t randomWord()
{
    uint64_t word = 0;
#if defined(__linux__)
    if (getrandom(&word, sizeof(word), 0) == static_cast<ssize_t>(sizeof(word))) return word;
#endif
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::read(fd, &word, sizeof(word)) != static_cast<ssize_t>(sizeof(word))) word = 0;
        ::close(fd);
    }
    // Zero stands for a failed or short read; the clock and process id then make up the word.
    if (word == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        word = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
    }
    return word;
}

// Takes over fd and closes it whether or not the mapping succeeds. When the creator fails here the
// name goes too, or a later create under it would fail on O_EXCL.
Section* mapSection(const std::string& name, size_t size, int fd, bool owner)
{
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (memory == MAP_FAILED) {
        if (owner) shm_unlink(name.c_str());
        return nullptr;
    }
    Section* section = new (std::nothrow) Section{name, memory, size, owner, owner};
    if (section == nullptr) {
        munmap(memory, size);
        if (owner) shm_unlink(name.c_str());
    }
    return section;
}

// On Linux the main thread's id equals the process id. Elsewhere the answer is false, so
// startChild never adds the kernel watch argument there.
bool onMainThread()
{
#if defined(__linux__)
    return syscall(SYS_gettid) == getpid();
#else
    return false;
#endif
}

// With WNOHANG a running child makes waitpid return 0 and the record stays as it was; with options
// 0 the call blocks until the child ends.
void reap(Child* child, int options)
{
    if (child->reaped) return;
    int status = 0;
    pid_t got = 0;
    do {
        got = waitpid(child->pid, &status, options);
    } while (got < 0 && errno == EINTR);
    if (got == child->pid) {
        child->reaped = true;
        child->end.known = true;
        child->end.signalled = WIFSIGNALED(status);
        // An exit with code 3 gives signalled false and code 3; an end by SIGKILL gives signalled
        // true and code 9.
        child->end.code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    } else if (got < 0) {
        // Reaped elsewhere (SIGCHLD ignored by the application): the end is unknown.
        child->reaped = true;
    }
}

struct ParentWatch {
    pid_t parent;
};

// Owns raw and frees it before the loop. The host can outlive its parent by about one 100 ms
// sleep.
void* watchParent(void* raw)
{
    const pid_t parent = static_cast<ParentWatch*>(raw)->parent;
    delete static_cast<ParentWatch*>(raw);
    // A child of a process that ended is handed to another parent.
    for (;;) {
        if (getppid() != parent) endProcess(0);
        usleep(100 * 1000);
    }
    return nullptr;
}

} // namespace

const char* hostProgramName() { return "morva-host"; }

std::string ownModuleFolder()
{
    // Looks up the module by the address of this very function, so a shared library gets its own
    // folder and not the application's.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownModuleFolder), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path(info.dli_fname);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // Keeps the slash: "/opt/app/lib.so" becomes "/opt/app/".
    path.resize(slash + 1);
    return path;
}

bool fileExists(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file counts and a folder does not.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The dynamic loader's search is its own: nothing is found ahead of it.
std::string libraryFileFound(const char*) { return {}; }

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string uniqueEndpointName(const char* stem)
{
    static std::atomic<uint32_t> count{0};
    // The part after the stem takes at most 39 characters, so stems of up to 56 fit whole.
    char text[96];
    std::snprintf(text, sizeof(text), "%s-%u-%u-%016llx", stem, static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(++count), static_cast<unsigned long long>(randomWord()));
    return text;
}

Section* createSection(const std::string& name, size_t size)
{
    const std::string path = "/" + name;
    // O_EXCL refuses a name that exists instead of sharing its object.
    const int fd = shm_open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    // A new object has length zero and must get its size before the mapping is touched.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        shm_unlink(path.c_str());
        return nullptr;
    }
    return mapSection(path, size, fd, true);
}

Section* openSection(const std::string& name, size_t size)
{
    const std::string path = "/" + name;
    const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // A section smaller than asked for would fault on access.
    struct stat st {};
    // An object that belongs to another user is refused as well.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(size) || st.st_uid != geteuid()) {
        ::close(fd);
        return nullptr;
    }
    return mapSection(path, size, fd, false);
}

void* sectionMemory(Section* section) { return section != nullptr ? section->memory : nullptr; }

void unnameSection(Section* section)
{
    if (section == nullptr || !section->named) return;
    shm_unlink(section->name.c_str());
    section->named = false;
}

void closeSection(Section* section)
{
    if (section == nullptr) return;
    // Must come before the delete, as it reads the name from the record. The other process's
    // mapping stays valid.
    if (section->owner) unnameSection(section);
    munmap(section->memory, section->size);
    delete section;
}

bool createChannelPair(ChannelPair* pair)
{
    int fds[2] = {-1, -1};
    // Sequenced packets keep message boundaries and show when the other end closes. Close-on-exec
    // keeps both ends out of other programs the application starts.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    pair->mine = new (std::nothrow) Channel{fds[0]};
    pair->theirs = new (std::nothrow) Channel{fds[1]};
    if (pair->mine == nullptr || pair->theirs == nullptr) {
        closeChannel(pair->mine);
        closeChannel(pair->theirs);
        pair->mine = pair->theirs = nullptr;
        return false;
    }
    return true;
}

Channel* openChannel(const char* token)
{
    char* end = nullptr;
    const long fd = std::strtol(token, &end, 10);
    // The whole token must be a number: "3" passes, "3x" and an empty token do not.
    if (end == token || *end != '\0' || fd < 0 || fd > 1024) return nullptr;
    int type = 0;
    socklen_t length = sizeof(type);
    // Confirms that the number is an open socket of the expected type before it is adopted.
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        return nullptr;
    }
    // The descriptor had to survive exec to get here; the flag keeps it from programs started
    // later.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return new (std::nothrow) Channel{static_cast<int>(fd)};
}

// The argument does not matter: descriptor numbers are per process, so every host can use the same
// one.
std::string channelToken(Channel*) { return std::to_string(kHostChannelFd); }

// The socket closes with the child: nothing to watch.
void watchPeer(Channel*, Child*) {}

Received receiveMessage(Channel* channel, void* message, size_t size, uint32_t timeoutMs)
{
    // Fixed once, so interrupted polls do not lengthen the wait. The 64-bit sum cannot wrap for a
    // 32-bit time-out.
    const uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        pollfd p{channel->fd, POLLIN, 0};
        const uint64_t now = monotonicMs();
        // Long waits go in hour-long polls (kWaitForever has no end).
        const uint64_t left = now >= deadline ? 0 : deadline - now;
        // With 5400000 ms left, the first poll takes 3600000 and the next one the remaining
        // 1800000.
        const int wait = static_cast<int>(left > 3600000u ? 3600000u : left);
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Received::kClosed;
        if (ready == 0) {
            if (left > 3600000u) continue;
            return Received::kTimedOut;
        }
        // One byte more than asked for tells a longer message by its truncation.
        unsigned char buffer[1024];
        if (size + 1 > sizeof(buffer)) return Received::kWrongSize;
        // With size 16, a 40-byte packet makes got at least 17, hence kWrongSize. The packet is
        // consumed either way, and message is written only on an exact match.
        const ssize_t got = recv(channel->fd, buffer, size + 1, MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        // A closed peer also wakes poll, and recv then returns 0.
        if (got <= 0) return Received::kClosed;
        if (static_cast<size_t>(got) != size) return Received::kWrongSize;
        std::memcpy(message, buffer, size);
        return Received::kMessage;
    }
}

bool sendMessage(Channel* channel, const void* message, size_t size)
{
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a host that ended would raise SIGPIPE in the
        // application; here it makes the result false.
        const ssize_t sent = send(channel->fd, message, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == static_cast<ssize_t>(size);
    }
}

void closeChannel(Channel* channel)
{
    if (channel == nullptr) return;
    ::close(channel->fd);
    delete channel;
}

Child* startChild(const std::string& path, const std::vector<std::string>& arguments, Channel* theirs)
{
    std::vector<std::string> all;
    all.push_back(path);
    all.insert(all.end(), arguments.begin(), arguments.end());
    if (onMainThread()) all.push_back(kKernelWatchArgument);
    // These pointers lead into the strings of all, which must not change until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The host's end goes to a fixed descriptor; every other descriptor of
    // ours is closed on exec. A source already at that number is moved off it
    // first, since a dup2 onto itself would keep its close-on-exec flag.
    int source = theirs->fd;
    int moved = -1;
    if (source == kHostChannelFd) {
        moved = fcntl(source, F_DUPFD_CLOEXEC, kHostChannelFd + 1);
        if (moved < 0) return nullptr;
        source = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, source, kHostChannelFd);
    posix_spawnattr_init(&attributes);
    // The host starts with default signal handling and nothing blocked,
    // whatever the application's threads have set.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but leaves ignored ones ignored, so these are set to
    // default by name.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the duplicate is closed here; theirs still belongs to the caller.
    if (moved >= 0) ::close(moved);
    if (started != 0) return nullptr;
    Child* child = new (std::nothrow) Child{pid, false, {}};
    // Without a record nobody could end or reap the host, so both happen at once.
    if (child == nullptr) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return child;
}

uint32_t childId(Child* child) { return child != nullptr ? static_cast<uint32_t>(child->pid) : 0; }

void killChild(Child* child)
{
    if (child != nullptr && !child->reaped) kill(child->pid, SIGKILL);
}

// Checks at least once, even with time-out 0, then every millisecond. A child still running at the
// deadline gives an end with known false.
ChildEnd waitChild(Child* child, uint32_t timeoutMs)
{
    if (child == nullptr) return {};
    const uint64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        reap(child, WNOHANG);
        if (child->reaped || monotonicMs() >= deadline) break;
        usleep(1000);
    }
    return child->end;
}

void closeChild(Child* child)
{
    if (child == nullptr) return;
    if (!child->reaped) {
        kill(child->pid, SIGKILL);
        // This blocking wait ends because SIGKILL cannot be caught or ignored.
        reap(child, 0);
    }
    delete child;
}

bool endWithParent(uint32_t parentId, bool kernelWatch)
{
#if defined(__linux__)
    // The kernel's signal follows the thread that started us, so it is asked
    // for only when that thread was the parent's main thread.
    if (kernelWatch && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
#else
    (void)kernelWatch;
#endif
    // The parent may have ended before the watch was set.
    if (getppid() != static_cast<pid_t>(parentId)) return false;
    // On the heap because this function may return before the thread reads it; the thread frees
    // it, or the failure path below does.
    ParentWatch* watch = new (std::nothrow) ParentWatch{static_cast<pid_t>(parentId)};
    if (watch == nullptr) return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watchParent, watch) != 0) {
        delete watch;
        return false;
    }
    pthread_detach(thread);
    return true;
}

// _exit skips exit handlers and static destructors. The parent sees only the low eight bits: -1
// arrives as 255.
void endProcess(int32_t code) { _exit(code); }

} // namespace platform
} // namespace zel
