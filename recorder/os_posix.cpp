#include "recorder/os.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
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
    void* self = dlopen(own.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (self == nullptr) return false;
    dlclose(self);
    return self == library;
}

std::string ownFolder()
{
    const std::string path = ownPath();
    const size_t slash = path.rfind('/');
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
