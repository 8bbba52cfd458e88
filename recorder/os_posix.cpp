/*
 * Wraps dlopen, directory and file calls, the environment and the clock for the recording driver.
 * An OwnFolder makes a directory and keeps its descriptor, and a NewFile is created relative to
 * that descriptor, not by path. The folder must therefore be open when the file is made, but the
 * file then has a descriptor of its own. Failures come back as return values, with a text where
 * the caller can report one.
 */
#include "recorder/os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace recorder {

void* loadLibrary(const std::string& path, std::string* error)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = std::string("cannot be loaded: ") + (why != nullptr ? why : "no reason given");
    }
    return handle;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void freeLibrary(void* library) { dlclose(library); }

namespace {
std::string ownPath()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}
} // namespace

bool isOwnModule(void* library)
{
    const std::string own = ownPath();
    if (own.empty()) return false;
    // RTLD_NOLOAD yields a handle only for an object already loaded, and the same object gives the
    // same handle, so comparing pointers is enough. The call still adds a reference, which dlclose
    // gives back.
    void* self = dlopen(own.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (self == nullptr) return false;
    dlclose(self);
    return self == library;
}

std::string ownFolder()
{
    const std::string path = ownPath();
    const size_t slash = path.rfind('/');
    // Keeps the slash: "/opt/rec/a.so" gives "/opt/rec/". A path without one gives "./".
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string tempFolder()
{
    std::string dir = environment("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

bool makeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

OwnFolder::OwnFolder(const std::string& path) : _path(path)
{
    if (mkdir(path.c_str(), 0700) != 0) return;
    // Opened as made: never through a link, and only when it is still this
    // user's own folder that others cannot enter.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Any group or other permission bit refuses the folder: 0700 & 077 is 0, but 0750 & 077 is
    // 050.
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
    if (_handle >= 0) unlinkat(static_cast<int>(_handle), name.c_str(), 0);
}

NewFile::NewFile(const OwnFolder& folder, const std::string& name)
{
    if (folder._handle < 0) {
        _error = "the folder is not open";
        return;
    }
    const int fd = openat(static_cast<int>(folder._handle), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) _error = std::strerror(errno);
    else _handle = fd;
}

NewFile::~NewFile() { close(); }

bool NewFile::write(const void* data, size_t size)
{
    if (_handle < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // byte 4 with 6 left.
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

bool NewFile::close()
{
    if (_handle < 0) return true;
    const int fd = static_cast<int>(_handle);
    // Cleared before closing, so a second close, such as the destructor's, does nothing and cannot
    // hit a descriptor number since reused.
    _handle = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        _error = std::strerror(errno);
        return false;
    }
    return true;
}

uint64_t osThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace recorder
