/*
 * Provides signal handling, file output, random bytes, time, private folders and dynamic loading
 * over Linux and glibc calls. The signal handler and stopRequested share one interrupt counter,
 * and the handler also reads the exit code stored at installation. NewFile owns a descriptor from
 * its constructor until close or the destructor. driverSearch works out the loader's folders from
 * the address of a library export, and loadSimulatedDriver takes the driver's file name from it,
 * so both look for the same name.
 */
#include "tools/os.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelcap {

namespace {

// Never reset, so once a signal has come stopRequested stays true for the rest of the process.
std::atomic<int> interrupts{0};
int abortCode = 1;

extern "C" void onInterrupt(int)
{
    // fetch_add gives the count before this signal: 0 for the first, which only records it, and 1
    // for the second, which aborts. SIGINT and SIGTERM share the count.
    if (interrupts.fetch_add(1) >= 1) {
        static const char text[] = "zelcap: interrupted again, aborting\n";
        // Only async-signal-safe calls may run here, hence write and _exit instead of stdio and
        // exit.
        ssize_t ignored = write(2, text, sizeof(text) - 1);
        (void)ignored;
        _exit(abortCode);
    }
}

} // namespace

void installInterruptHandler(int abortExitCode)
{
    // Stored before the handler is installed, so a signal cannot find the default code.
    abortCode = abortExitCode;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking call returns early
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return interrupts.load() > 0; }

bool replaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    if (reason != nullptr) *reason = std::strerror(errno);
    return false;
}

NewFile::NewFile(const std::string& path)
{
    // 0666 less the umask, as for any file a program creates.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is read at once, before another call can change it. The flag lets a caller tell a
        // collision, worth another name, from a real failure.
        _nameTaken = errno == EEXIST || errno == ELOOP;
        _reason = std::strerror(errno);
        return;
    }
    _handle = fd;
    _open = true;
}

NewFile::~NewFile()
{
    // The result of this close is lost; a caller that must know whether the data was stored calls
    // close() itself first.
    if (_open) ::close(static_cast<int>(_handle));
}

bool NewFile::write(const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(_handle), data, size);
        // The handler is installed without SA_RESTART, so a first Ctrl-C can interrupt a write;
        // the same bytes are then tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that makes no progress without an error (a full disk
            // on some systems) is a failure too.
            _reason = n < 0 ? std::strerror(errno) : std::strerror(ENOSPC);
            return false;
        }
        // The system may take only part: if 4 of 10 bytes go out, the next round starts at byte 4
        // with 6 left.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool NewFile::close()
{
    if (!_open) return false;
    // Cleared before the call, because Linux releases the descriptor even when close reports an
    // error; closing again could hit a file that has since got the same number.
    _open = false;
    if (::close(static_cast<int>(_handle)) == 0) return true;
    _reason = std::strerror(errno);
    return false;
}

bool randomBytes(uint8_t* out, size_t size)
{
    while (size > 0) {
        // Can deliver fewer bytes than asked, hence the loop. After a failure the buffer may be
        // partly filled and must not be used.
        const ssize_t n = getrandom(out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeStandardOutput(const uint8_t* data, size_t size, std::string* reason)
{
    // The writes below bypass stdio's buffer, so text printed earlier would otherwise come out
    // after the data.
    std::fflush(stdout);
    while (size > 0) {
        const ssize_t n = ::write(1, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *reason = n < 0 ? std::strerror(errno) : std::strerror(ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// With the signal ignored, such a write fails with EFBIG, which NewFile::write then reports.
void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// New threads inherit the mask, so this must run before the thread starts its own.
void blockInterruptsInThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool useListeningPortAlone(intptr_t socket)
{
    // SO_REUSEADDR here only lets a restart bind beside connections still
    // closing; a listening socket keeps the port its own (no SO_REUSEPORT).
    int yes = 1;
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0;
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

std::string makePrivateFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelcap-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // which then holds the real name.
    if (mkdtemp(&pattern[0]) == nullptr) return ""; // mode 0700
    return pattern;
}

bool removeFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }


namespace {

bool fileExists(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link to a regular file counts; a folder, or a path that cannot be
    // examined, does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

DriverSearch driverSearch(const void* libraryCode)
{
    // The library asks the dynamic loader for libmorva.so (its search path
    // for the library: LD_LIBRARY_PATH, the run paths, the system folders),
    // then looks in its own folder.
    DriverSearch search{"libmorva.so", {}, "", "", false};
    Dl_info info{};
    if (dladdr(libraryCode, &info) == 0 || info.dli_fname == nullptr) return search;
    const std::string library = info.dli_fname;
    // RTLD_NOLOAD only yields a handle to the library already in memory. It still adds a
    // reference, which the dlclose below gives back.
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        Dl_serinfo size{};
        if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
            std::vector<unsigned char> buffer(size.dls_size);
            auto* paths = reinterpret_cast<Dl_serinfo*>(buffer.data());
            *paths = size;
            // The first call needs the size and count fields filled in within the full buffer, so
            // they are set there again before the folders are fetched.
            if (dlinfo(handle, RTLD_DI_SERINFOSIZE, paths) == 0 && dlinfo(handle, RTLD_DI_SERINFO, paths) == 0) {
                for (unsigned i = 0; i < paths->dls_cnt; ++i) search.folders.push_back(paths->dls_serpath[i].dls_name);
            }
        }
        dlclose(handle);
    }
    const size_t slash = library.rfind('/');
    // Added last because the library tries its own folder last; the host path below relies on it
    // being the back element.
    search.folders.push_back(slash == std::string::npos ? "." : library.substr(0, slash));
    search.host = search.folders.back() + "/morva-host";
    search.hostFound = fileExists(search.host);
    for (const std::string& folder : search.folders) {
        if (search.found.empty() && fileExists(folder + "/" + search.fileName)) search.found = folder + "/" + search.fileName;
    }
    return search;
}

std::string loadSimulatedDriver(const std::string& folder, const void* libraryCode, std::string* error)
{
    const std::string fileName = driverSearch(libraryCode).fileName;
    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    // readlink adds no terminator and cuts long paths silently, so a completely filled buffer is
    // treated as cut off.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(program) - 1) {
        *error = "the folder of zelcap cannot be found";
        return "";
    }
    std::string path(program, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/') + 1) + folder + "/" + fileName;
    // Allocated by realpath, so it is freed on both paths; free accepts the null of a failed call.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr || !fileExists(resolved)) {
        std::free(resolved);
        *error = "there is no simulated driver " + path;
        return "";
    }
    path = resolved;
    std::free(resolved);
    // Never closed: the driver stays for the life of the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = "the simulated driver " + path + " cannot be loaded: " + (reason != nullptr ? reason : "unknown reason");
        return "";
    }
    // The library asks for the driver by file name; the loader answers that
    // with a loaded library of that name (its SONAME), as this one must be.
    void* byName = dlopen(fileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (byName != nullptr) dlclose(byName);
    // Equal handles prove that the bare name leads to this very file. Null means no loaded library
    // has that name; another handle means a different driver holds it.
    if (byName != handle) {
        *error = "the simulated driver " + path + " does not answer to the name " + fileName;
        return "";
    }
    return path;
}

} // namespace zelcap

namespace zelcap {

void* loadLibraryFile(const std::string& path, std::string* reason)
{
    // A path without a slash would be looked up in the loader's folders.
    const std::string named = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW binds every function at load, so a missing symbol fails here and not at a later
    // call.
    void* handle = dlopen(named.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        *reason = text != nullptr ? text : "unknown reason";
    }
    return handle;
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

std::string programFolder()
{
    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(program) - 1) return "";
    const std::string path(program, static_cast<size_t>(length));
    // Keeps the slash: /opt/z/zelcap gives /opt/z/.
    return path.substr(0, path.rfind('/') + 1);
}

// Only joins text; links and ".." stay as they are, and the path comes back unchanged when the
// current folder cannot be read.
std::string absolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return path;
    return std::string(here) + "/" + path;
}

// The 1 replaces an existing value. setenv is not safe while other threads read the environment,
// so call it before they start.
bool setEnvironment(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

} // namespace zelcap
