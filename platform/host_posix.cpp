// POSIX backend of the programs' system layer (host.h): dlopen, file
// descriptors, signals and the monotonic clock.
#include "platform/host.h"

#include "platform/library_name.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel {
namespace host {

// A Library* is the dlopen handle itself.
namespace {

Library* asLibrary(void* handle) { return static_cast<Library*>(handle); }
void* asHandle(Library* library) { return static_cast<void*>(library); }

// stat follows links, so a link to a regular file counts as present, while a folder or a dangling
// link does not.
bool fileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of the module whose code holds `code`; "" when unknown.
std::string modulePath(const void* code)
{
    Dl_info info{};
    // dladdr answers 0 when no loaded module holds the address. The name is the one the loader
    // recorded, which may be relative or have no slash, so callers must cope with both.
    if (dladdr(code, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// The program's own folder without a closing separator; "" when unknown.
std::string programFolder()
{
    char path[4096];
    // readlink writes no terminating zero, so the length has to be carried into the string. A
    // result that fills all 4095 bytes offered may have been cut short and is refused.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path - 1) return "";
    const std::string full(path, static_cast<size_t>(length));
    // "/opt/zel/zelcap" gives "/opt/zel"; callers add the slash themselves.
    return full.substr(0, full.rfind('/'));
}

} // namespace

// ---- Libraries --------------------------------------------------------

const char* const kLibraryExtension = ".so";

std::string libraryFileName(const std::string& windowsName) { return platform::sharedObjectName(windowsName); }

Library* loadLibrary(const std::string& path, std::string* reason)
{
    // A path without a slash would be looked up in the loader's folders.
    const std::string named = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved symbol fail here, where a reason can be given, and not at some
    // later call. RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
    // afterwards.
    void* handle = dlopen(named.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && reason != nullptr) {
        // dlerror clears its message as it hands it out, so the one result is kept for both the
        // test and the copy.
        const char* text = dlerror();
        *reason = text != nullptr ? text : "unknown reason";
    }
    return asLibrary(handle);
}

Library* loadLibraryBesideProgram(const char* windowsName)
{
    return asLibrary(dlopen(besideProgram(libraryFileName(windowsName)).c_str(), RTLD_NOW));
}

// RTLD_NOLOAD maps nothing new, but a handle it returns still counts as a reference: a non-null
// answer needs its own freeLibrary.
Library* findLoadedLibrary(const std::string& file) { return asLibrary(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)); }

void* findSymbol(Library* library, const char* name)
{
    // The null test matters: glibc takes a null handle as RTLD_DEFAULT and would search the whole
    // program for the name.
    return library != nullptr ? dlsym(asHandle(library), name) : nullptr;
}

void freeLibrary(Library* library)
{
    if (library != nullptr) dlclose(asHandle(library));
}

// Compares handles, not paths: dlopen returns the same handle for a module however often it is
// opened, so two spellings of one file still match.
bool isModuleOf(Library* library, const void* code)
{
    const std::string path = modulePath(code);
    if (path.empty()) return false;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return false;
    // Gives back the reference just taken. The handle is compared as a plain value afterwards and
    // not used again; a null `library` cannot equal it.
    dlclose(module);
    return module == asHandle(library);
}

std::string moduleFolder(const void* code)
{
    const std::string path = modulePath(code);
    const size_t slash = path.rfind('/');
    // The slash is kept: "/opt/zel/libzel.so" gives "/opt/zel/". An unknown module has an empty
    // path, which has no slash and so gives "./".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string besideProgram(const std::string& file)
{
    const std::string folder = programFolder();
    return folder.empty() ? file : folder + "/" + file;
}

DriverSearch driverSearch(const void* libraryCode)
{
    // The library asks the dynamic loader for its driver (its search path
    // for the library: LD_LIBRARY_PATH, the run paths, the system folders),
    // then looks in its own folder.
    DriverSearch search{libraryFileName("morva.dll"), {}, "", "", false, false};
    const std::string library = modulePath(libraryCode);
    // Without the library's path there is nothing to search from: the caller gets the file name
    // alone, with no folders.
    if (library.empty()) return search;
    // Opened just to ask the loader about it; RTLD_NOLOAD keeps the query from loading anything.
    // If this gives no handle, the search goes on with the library's own folder alone.
    void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        Dl_serinfo size{};
        // The list has no fixed size, so dlinfo is asked in steps: first for the bytes needed,
        // then for the list in a buffer of that many bytes.
        if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
            std::vector<unsigned char> buffer(size.dls_size);
            // Dl_serinfo is a header followed by the path entries and their text, all in this one
            // buffer.
            auto* paths = reinterpret_cast<Dl_serinfo*>(buffer.data());
            *paths = size;
            // RTLD_DI_SERINFO expects the size and count already set in the very buffer it fills,
            // hence the second size request on `paths` before it.
            if (dlinfo(handle, RTLD_DI_SERINFOSIZE, paths) == 0 && dlinfo(handle, RTLD_DI_SERINFO, paths) == 0) {
                // The names point into the buffer, so they are copied into strings before it goes
                // out of scope.
                for (unsigned i = 0; i < paths->dls_cnt; ++i) search.folders.push_back(paths->dls_serpath[i].dls_name);
            }
        }
        dlclose(handle);
    }
    const size_t slash = library.rfind('/');
    search.folders.push_back(slash == std::string::npos ? "." : library.substr(0, slash));
    // back() is the library's own folder, added just above, so this must stay after that
    // push_back.
    search.host = search.folders.back() + "/morva-host";
    search.hostFound = fileExists(search.host);
    for (const std::string& folder : search.folders) {
        // The first hit wins, so the order of `folders` decides which driver is reported.
        if (search.found.empty() && fileExists(folder + "/" + search.fileName)) search.found = folder + "/" + search.fileName;
    }
    return search;
}

std::string loadSimulatedDriver(const std::string& folder, const void* libraryCode, std::string* error)
{
    const std::string fileName = driverSearch(libraryCode).fileName;
    const std::string program = programFolder();
    if (program.empty()) {
        *error = "the folder of zelcap cannot be found";
        return "";
    }
    std::string path = program + "/" + folder + "/" + fileName;
    // Resolves links and ".." into a full path that must exist; the result is allocated with
    // malloc and is ours to free.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr || !fileExists(resolved)) {
        // free accepts null, so this serves both a path that did not resolve and one that is not a
        // regular file.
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
    // Drops the extra reference from the lookup; the one in `handle` keeps the driver loaded.
    if (byName != nullptr) dlclose(byName);
    // Covers two cases: no loaded library has the name (null), or another file loaded earlier
    // already answers to it.
    if (byName != handle) {
        *error = "the simulated driver " + path + " does not answer to the name " + fileName;
        return "";
    }
    return path;
}

// ---- Environment and paths --------------------------------------------

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to an empty value and one not set look the same to the caller.
    return value != nullptr ? value : "";
}

bool setVariable(const char* name, const char* value)
{
    // The 1 lets setenv replace an existing value. An empty string leaves the variable set but
    // empty; null removes it.
    return (value == nullptr ? unsetenv(name) : setenv(name, value, 1)) == 0;
}

const char kPathSeparator = '/';

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string absolutePath(const std::string& path)
{
    if (isAbsolute(path)) return path;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return path;
    // Joined as text, with nothing normalised: "../x" in "/home/a" becomes "/home/a/../x".
    return std::string(here) + "/" + path;
}

std::string tempFolder()
{
    std::string dir = environment("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    // `dir` cannot be empty by now, which back() needs. "/var/tmp" becomes "/var/tmp/", while
    // "/var/tmp/" stays as it is.
    if (dir.back() != '/') dir += '/';
    return dir;
}

// ---- Files --------------------------------------------------------------

bool replaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    // rename swaps the name in one step, so a reader of `to` sees the old file or the new one. It
    // cannot move a file between file systems; that fails with a reason.
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    if (reason != nullptr) *reason = std::strerror(errno);
    return false;
}

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

NewFile::NewFile(const std::string& path)
{
    // 0666 less the umask, as for any file a program creates.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // O_EXCL reports a link at the name as EEXIST; ELOOP, the answer of O_NOFOLLOW to a link,
        // is counted as taken too.
        _nameTaken = errno == EEXIST || errno == ELOOP;
        _reason = std::strerror(errno);
        return;
    }
    _handle = fd;
    _open = true;
}

NewFile::~NewFile()
{
    // A failure here goes unreported, so a caller that must know the data arrived calls close()
    // first.
    if (_open) ::close(static_cast<int>(_handle));
}

bool NewFile::write(const uint8_t* data, size_t size)
{
    // The system may take part of the data: if it accepts 4 of 10 bytes, the next round writes the
    // other 6. A size of 0 succeeds without a call.
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(_handle), data, size);
        // A signal came before anything was written. The interrupt handler is installed without
        // SA_RESTART, so this does occur on Ctrl-C and the write is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that makes no progress without an error (a full disk
            // on some systems) is a failure too.
            _reason = n < 0 ? std::strerror(errno) : std::strerror(ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool NewFile::close()
{
    if (!_open) return false;
    // Cleared before the call, so the destructor does not close the same number again even when
    // this close fails.
    _open = false;
    if (::close(static_cast<int>(_handle)) == 0) return true;
    _reason = std::strerror(errno);
    return false;
}

bool makeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool isFolder(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string makePrivateFolder(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp needs the name to end in six X and writes the random part over them, which is why it
    // gets the string's own buffer.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return ""; // mode 0700
    return pattern;
}

bool removeFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }

OwnFolder::OwnFolder(const std::string& path) : _path(path)
{
    if (mkdir(path.c_str(), 0700) != 0) return;
    // Opened as made: never through a link, and only when it is still this
    // user's own folder that others cannot enter.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Checks the open descriptor, not the path, so what is tested is what is held. Any permission
    // bit for group or others refuses it: 0700 & 077 is 0, but 0750 & 077 is 050.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return;
    }
    _handle = fd;
    _made = true;
}

OwnFolder::~OwnFolder()
{
    if (_handle >= 0) ::close(static_cast<int>(_handle));
}

void OwnFolder::remove(const std::string& name) const
{
    // Resolved against the held descriptor, so it reaches the right folder even after a rename.
    // The flag 0 removes files, not folders; a failure is not reported.
    if (_handle >= 0) unlinkat(static_cast<int>(_handle), name.c_str(), 0);
}

FolderFile::FolderFile(const OwnFolder& folder, const std::string& name)
{
    if (folder._handle < 0) {
        _error = "the folder is not open";
        return;
    }
    // openat looks `name` up in the held folder, whatever its path now leads to. An absolute name
    // would make it ignore the descriptor, so `name` has to be a plain file name.
    const int fd = openat(static_cast<int>(folder._handle), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) _error = std::strerror(errno);
    else _handle = fd;
}

FolderFile::~FolderFile() { close(); }

bool FolderFile::write(const void* data, size_t size)
{
    if (_handle < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(_handle), bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file size limit (SIGXFSZ ignored) or a full disk.
            _error = n < 0 ? std::strerror(errno) : "nothing was written";
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FolderFile::close()
{
    // Closing twice, or after a failed creation, counts as success, unlike NewFile::close; the
    // destructor relies on being able to call this at any time.
    if (_handle < 0) return true;
    const int fd = static_cast<int>(_handle);
    _handle = -1;
    // On Linux the descriptor is released even when close is interrupted. Closing it again could
    // hit a file that another thread has just opened under the same number.
    if (::close(fd) != 0 && errno != EINTR) {
        _error = std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// What a file that is not a regular one is, for the message.
const char* kindOf(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

FileRead notRegular(mode_t mode, std::string* why)
{
    *why = std::string("is not a regular file (") + kindOf(mode) + ")";
    return FileRead::kNotRegular;
}

// Takes the error as a value, so errno is read before the string work here can change it.
FileRead readFailed(int error, std::string* why)
{
    *why = std::string("cannot be read (") + std::strerror(error) + ")";
    return FileRead::kFailed;
}

// Closes the file on each of the many returns of readRegularFile. Copying is forbidden because two
// owners would close one descriptor twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

} // namespace

// On any result but kOk, *why is set and *bytes is not to be used: a read that fails midway or
// finds the file too large leaves partial data there.
FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* why)
{
    // Looked at before it is opened, so that no device is ever opened; then
    // opened without following a link or waiting on a FIFO, and looked at
    // again in case it was replaced in between.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a part of the path before the last is not a folder, as in
        // "notes.txt/x": such a file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) {
            *why = "is missing";
            return FileRead::kMissing;
        }
        return readFailed(errno, why);
    }
    if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode, why);
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd() < 0) {
        // A link took the file's place after lstat. There is no mode at hand for it, so the link
        // type is passed in to get the right wording.
        if (errno == ELOOP) return notRegular(S_IFLNK, why);
        if (errno == ENOENT) {
            *why = "is missing";
            return FileRead::kMissing;
        }
        return readFailed(errno, why);
    }
    if (::fstat(file.fd(), &st) != 0) return readFailed(errno, why);
    if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode, why);
    // O_NONBLOCK was needed just for the open, to return at once on a FIFO; the reads below should
    // behave as ordinary ones.
    const int flags = ::fcntl(file.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return readFailed(errno, why);
    // The sign is tested first because a negative size would turn into a huge number in the cast.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    // The size may change while it is read: at most one byte more than
    // allowed is read, which tells a file that grew.
    bytes->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    for (;;) {
        // The buffer is full but the end is not yet seen, so one more byte is asked for. With
        // maxBytes 10 and a file of 10, the buffer grows to 11 and the next read returns 0:
        // accepted. Had the file grown, got becomes 11 and the loop stops as too large.
        if (got == bytes->size()) {
            if (got > maxBytes) break;
            bytes->resize(got + 1);
        }
        const ssize_t n = ::read(file.fd(), &(*bytes)[got], bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return readFailed(errno, why);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Cuts off the spare byte, or the tail of a file that shrank while it was read.
    bytes->resize(got);
    if (got > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    return FileRead::kOk;
}

// ---- The process ------------------------------------------------------

namespace {

// Counts the interrupts. It is changed in a signal handler, which may run on any thread that does
// not block the signal, hence atomic.
std::atomic<int> interrupts{0};
int abortCode = 1;

// Runs as a signal handler, so it may call just what POSIX allows there: write and _exit, no stdio
// and no allocation.
extern "C" void onInterrupt(int)
{
    // fetch_add returns the count before this signal: 0 for the first, which just records the
    // request, and 1 for the second, which aborts.
    if (interrupts.fetch_add(1) >= 1) {
        static const char text[] = "zelcap: interrupted again, aborting\n";
        ssize_t ignored = write(2, text, sizeof(text) - 1);
        (void)ignored;
        _exit(abortCode);
    }
}

} // namespace

void installInterruptHandler(int abortExitCode)
{
    // Set before the handler is installed, since a signal may arrive right after sigaction.
    abortCode = abortExitCode;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking call returns early
    sigaction(SIGINT, &action, nullptr);
    // Shares the handler and its count with Ctrl-C, so a SIGTERM after a Ctrl-C is the second
    // interrupt and ends the process.
    sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return interrupts.load() > 0; }

void blockInterruptsInThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // New threads inherit the mask, so this has to run before the server thread starts others. The
    // signals then go to a thread that has not blocked them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// With the signal ignored, such a write returns the error EPIPE.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

bool useListeningPortAlone(intptr_t socket)
{
    // SO_REUSEADDR here only lets a restart bind beside connections still
    // closing; a listening socket keeps the port its own (no SO_REUSEPORT).
    int yes = 1;
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == 0;
}

// The write then fails with EFBIG, which the write methods above turn into their reason text.
void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

bool writeStandardOutput(const uint8_t* data, size_t size, std::string* reason)
{
    // Text still held by stdio goes out first; the writes below bypass its buffer and would
    // otherwise overtake it.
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

bool randomBytes(uint8_t* out, size_t size)
{
    while (size > 0) {
        // A large request may be filled in part, so the loop asks for the rest. With flags 0 the
        // call waits until the system's generator has been seeded.
        const ssize_t n = getrandom(out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

// The kernel's thread number, not the pthread handle.
uint64_t threadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

namespace {

// User and system time of one process from its /proc stat line.
double cpuOfStat(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The name stands in parentheses and may itself hold spaces or ")", so fields are counted from
    // the last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return 0;
    // utime and stime: the 12th and 13th fields after the name.
    const char* p = line.c_str() + close + 2;
    double fields[13] = {};
    // Field 0 is the state letter, which atof reads as 0, and field 1 the parent's id; that puts
    // utime at index 11 and stime at 12. A short line leaves the remaining fields 0.
    for (int i = 0; i < 13 && *p != '\0'; ++i) {
        fields[i] = std::atof(p);
        while (*p != '\0' && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    // The times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3.0
    // seconds.
    return (fields[11] + fields[12]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

double processCpuSeconds() { return cpuOfStat("/proc/self/stat"); }

double childCpuSeconds(const char* name)
{
    // With the parentheses, "morva-host" does not match "(morva-host32)". Linux keeps at most 15
    // characters of the name here, so a longer `name` finds nothing.
    const std::string wanted = std::string("(") + name + ")";
    double total = 0;
    DIR* proc = opendir("/proc");
    while (proc != nullptr) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        // Process folders are named by number; "self", "." and the like convert to 0 and are
        // skipped.
        if (std::atoi(entry->d_name) <= 0) continue;
        const std::string stat = "/proc/" + std::string(entry->d_name) + "/stat";
        std::ifstream in(stat);
        std::string line;
        // A process may end between the listing and this read; it is then passed over.
        if (!std::getline(in, line) || line.find(wanted) == std::string::npos) continue;
        // The parent's id: the second field after the name.
        const size_t close = line.rfind(')');
        // In ") S 1234" the parent's id begins four characters after the ")". The size test keeps
        // the pointer inside the line.
        if (close + 4 < line.size() && std::atoi(line.c_str() + close + 4) == getpid()) total += cpuOfStat(stat);
    }
    if (proc != nullptr) closedir(proc);
    return total;
}

// ---- Time ---------------------------------------------------------------

double nowMs()
{
    // The clock's starting point is unspecified, so a single value means nothing; use the
    // difference of two.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* clockName() { return "steady_clock"; }

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // Fills our own struct, so threads do not share a static result as they would with gmtime.
    gmtime_r(&now, &parts);
    char text[40];
    // The text takes 23 characters and the closing zero, well within the 40.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace host
} // namespace zel
