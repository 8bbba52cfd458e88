/*
 * Wraps the Windows ANSI API for the recorder: libraries and symbols, this module's place, the
 * environment, new folders and files, thread number and time. Lookups that fail give a usable
 * fallback, ".\" for a folder or "" for a variable, while loading and file writing report an error
 * text instead. A NewFile runs from its constructor through write to close, sharing _handle, where
 * -1 means nothing is open.
 */
#include "recorder/os.h"

#include <windows.h>

#include <cstdio>
#include <ctime>

namespace recorder {

void* loadLibrary(const std::string& path, std::string* error)
{
    // With this flag the library's own dependencies are searched from its folder first, not the
    // program's; Windows defines that only for an absolute path.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) *error = "cannot be loaded (Windows error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}

void* findSymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

namespace {
HMODULE ownModule()
{
    HMODULE module = nullptr;
    // An address inside this module identifies it whatever the file is called, and the unchanged
    // reference count means no FreeLibrary is owed.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ownModule), &module);
    return module;
}
} // namespace

bool isOwnModule(void* library) { return static_cast<HMODULE>(library) == ownModule(); }

std::string ownFolder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(ownModule(), path, MAX_PATH);
    // A path that does not fit returns the buffer size, so a length of MAX_PATH is a truncated
    // path.
    if (length == 0 || length >= MAX_PATH) return ".\\";
    std::string text(path, length);
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".\\") : text.substr(0, slash + 1);
}

bool isAbsolute(const std::string& path)
{
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/')) return true;
    // C:\x passes; C:x does not, since it depends on the drive's current folder.
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string environment(const char* name)
{
    char value[4096];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    // When the buffer is too small the result is the size needed, so values beyond 4095 characters
    // read as unset.
    if (length == 0 || length >= sizeof value) return "";
    return std::string(value, length);
}

std::string tempFolder()
{
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    if (length == 0 || length > MAX_PATH) return ".\\";
    return std::string(path, length);
}

bool makeFolder(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

namespace {
std::string windowsError(DWORD error) { return "Windows error " + std::to_string(error); }
} // namespace

OwnFolder::OwnFolder(const std::string& path) : _path(path) { _made = CreateDirectoryA(path.c_str(), nullptr) != 0; }

OwnFolder::~OwnFolder() = default;

void OwnFolder::remove(const std::string& name) const { DeleteFileA((_path + "\\" + name).c_str()); }

NewFile::NewFile(const OwnFolder& folder, const std::string& name)
{
    // CREATE_NEW: fails on any existing name, a link included.
    HANDLE h = CreateFileA((folder.path() + "\\" + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) _error = windowsError(GetLastError());
    else _handle = reinterpret_cast<intptr_t>(h);
}

NewFile::~NewFile() { close(); }

bool NewFile::write(const void* data, size_t size)
{
    if (_handle == -1) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so data goes in pieces of at most 16 MiB: 40 MiB is
        // written as 16, 16 and 8.
        const DWORD chunk = size > (1u << 24) ? (1u << 24) : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(_handle), bytes, chunk, &n, nullptr) || n == 0) {
            _error = windowsError(GetLastError());
            return false;
        }
        bytes += n;
        size -= n;
    }
    return true;
}

bool NewFile::close()
{
    if (_handle == -1) return true;
    HANDLE h = reinterpret_cast<HANDLE>(_handle);
    // Cleared before closing, so the destructor's close after a failed one does not touch the
    // handle twice.
    _handle = -1;
    if (!CloseHandle(h)) {
        _error = windowsError(GetLastError());
        return false;
    }
    return true;
}

uint64_t osThreadId() { return GetCurrentThreadId(); }

std::string utcNow()
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

} // namespace recorder
