// Win32 backend of the programs' system layer (host.h): modules, file
// handles, console events and the performance counter.
#include "platform/host.h"

#include <winsock2.h> // before windows.h
#include <windows.h>
#include <bcrypt.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel {
namespace host {

// A Library* is the module handle itself.
namespace {

Library* asLibrary(HMODULE module) { return reinterpret_cast<Library*>(module); }
HMODULE asModule(Library* library) { return reinterpret_cast<HMODULE>(library); }

// The system's text for an error code, without its closing full stop and line end.
std::string errorText(DWORD code)
{
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = n > 0 && text != nullptr ? std::string(text, n) : "";
    if (text != nullptr) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                               result.back() == '.')) {
        result.pop_back();
    }
    return result.empty() ? "system error " + std::to_string(code) : result;
}

std::string windowsError(DWORD error) { return "Windows error " + std::to_string(error); }

// The folder of a module's file (null: the program's), without a closing
// separator; "" when unknown.
std::string folderOf(HMODULE module)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    const std::string text(path, length);
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? "" : text.substr(0, slash);
}

HMODULE moduleAt(const void* code)
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(code), &module);
    return module;
}

bool fileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool sameContent(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    const std::vector<char> ca((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    const std::vector<char> cb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    return ca == cb;
}

} // namespace

// ---- Libraries --------------------------------------------------------

const char* const kLibraryExtension = ".dll";

std::string libraryFileName(const std::string& windowsName) { return windowsName; }

Library* loadLibrary(const std::string& path, std::string* reason)
{
    // The library's own folder first for what it loads in turn.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr && reason != nullptr) {
        const DWORD error = GetLastError();
        *reason = error == ERROR_BAD_EXE_FORMAT ? "error 193, not a library for this process (32 or 64 bits)"
                                                : "error " + std::to_string(error);
    }
    return asLibrary(module);
}

Library* loadLibraryBesideProgram(const char* windowsName) { return asLibrary(LoadLibraryA(windowsName)); }

Library* findLoadedLibrary(const std::string& file)
{
    HMODULE module = nullptr;
    return GetModuleHandleExA(0, file.c_str(), &module) ? asLibrary(module) : nullptr;
}

void* findSymbol(Library* library, const char* name)
{
    return library != nullptr ? reinterpret_cast<void*>(GetProcAddress(asModule(library), name)) : nullptr;
}

void freeLibrary(Library* library)
{
    if (library != nullptr) FreeLibrary(asModule(library));
}

bool isModuleOf(Library* library, const void* code)
{
    const HMODULE module = moduleAt(code);
    return module != nullptr && module == asModule(library);
}

std::string moduleFolder(const void* code)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(moduleAt(code), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return ".\\";
    const std::string text(path, length);
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".\\") : text.substr(0, slash + 1);
}

std::string besideProgram(const std::string& file)
{
    const std::string folder = folderOf(nullptr);
    return folder.empty() ? file : folder + "\\" + file;
}

DriverSearch driverSearch(const void* libraryCode)
{
    // The library's own folder, the application's folder, the system folder;
    // never the current directory.
    DriverSearch search{"morva.dll", {}, "", "", false, false};
    HMODULE library = moduleAt(libraryCode);
    if (library != nullptr) {
        search.folders.push_back(folderOf(library));
        search.host = search.folders.back() + "\\morva-host32.exe";
        search.hostFound = fileExists(search.host);
    }
    search.folders.push_back(folderOf(nullptr));
    char system[MAX_PATH];
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    if (length > 0 && length < MAX_PATH) search.folders.emplace_back(system, length);
    for (const std::string& folder : search.folders) {
        if (search.found.empty() && fileExists(folder + "\\" + search.fileName)) search.found = folder + "\\" + search.fileName;
    }
    search.foundNeedsHost = !search.found.empty() && zel::platform::runsOnlyInThe32BitHost(zel::platform::peMachineOfFile(search.found));
    return search;
}

std::string loadSimulatedDriver(const std::string& folder, const void* libraryCode, std::string* error)
{
    const DriverSearch search = driverSearch(libraryCode);
    std::string relative = folder;
    for (char& c : relative) {
        if (c == '/') c = '\\';
    }
    const std::string wanted = folderOf(nullptr) + "\\" + relative + "\\" + search.fileName;
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(wanted.c_str(), MAX_PATH, full, nullptr);
    const std::string path = length > 0 && length < MAX_PATH ? std::string(full, length) : wanted;
    if (!fileExists(path)) {
        *error = "there is no simulated driver " + path;
        return "";
    }
    // The library loads a driver beside it before it asks for one by name.
    // The build tree keeps the same simulator there; anything else there
    // would be used instead of the simulator. Where the same simulator lies
    // beside the library, that very file is loaded, so that the library and
    // zelcap share one copy of it (its controls and its session's findings).
    std::string chosen = path;
    if (!search.folders.empty()) {
        const std::string beside = search.folders.front() + "\\" + search.fileName;
        if (fileExists(beside)) {
            if (!sameContent(beside, path)) {
                *error = "the library loads the driver beside it, " + beside + ", before the simulated one";
                return "";
            }
            chosen = beside;
        }
    }
    // Never freed: the driver stays for the life of the process, and the
    // library's load by name gets this module.
    if (LoadLibraryExA(chosen.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
        *error = "the simulated driver " + chosen + " cannot be loaded (error " + std::to_string(GetLastError()) + ")";
        return "";
    }
    return chosen;
}

// ---- Environment and paths --------------------------------------------

std::string environment(const char* name)
{
    char value[4096];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) return "";
    return std::string(value, length);
}

// Through the C library, whose copy of the environment the drivers' getenv
// reads as well as the system's.
bool setVariable(const char* name, const char* value) { return _putenv_s(name, value == nullptr ? "" : value) == 0; }

const char kPathSeparator = '\\';

bool isAbsolute(const std::string& path)
{
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/')) return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string absolutePath(const std::string& path)
{
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH ? std::string(full, length) : path;
}

std::string tempFolder()
{
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    if (length == 0 || length > MAX_PATH) return ".\\";
    return std::string(path, length);
}

// ---- Files --------------------------------------------------------------

bool replaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    if (reason != nullptr) *reason = errorText(GetLastError());
    return false;
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

NewFile::NewFile(const std::string& path)
{
    // CREATE_NEW fails for any existing name, a link included; a new file
    // is no link to follow.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        _nameTaken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        _reason = errorText(code);
        return;
    }
    _handle = reinterpret_cast<intptr_t>(file);
    _open = true;
}

NewFile::~NewFile()
{
    if (_open) CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

bool NewFile::write(const uint8_t* data, size_t size)
{
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(_handle), data, chunk, &written, nullptr) || written == 0) {
            _reason = errorText(written == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool NewFile::close()
{
    if (!_open) return false;
    _open = false;
    if (CloseHandle(reinterpret_cast<HANDLE>(_handle))) return true;
    _reason = errorText(GetLastError());
    return false;
}

bool makeFolder(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool isFolder(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string makePrivateFolder(const std::string& prefix)
{
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof(base), base);
    if (n == 0 || n > MAX_PATH) return "";
    // A random name: CreateDirectory fails for a name that is taken, so a
    // folder planted in advance is never used.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        uint8_t bytes[8];
        if (!randomBytes(bytes, sizeof(bytes))) return "";
        std::string path = std::string(base) + prefix;
        for (uint8_t b : bytes) {
            path += "0123456789abcdef"[b >> 4];
            path += "0123456789abcdef"[b & 15];
        }
        if (CreateDirectoryA(path.c_str(), nullptr) != 0) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return "";
    }
    return "";
}

bool removeFolder(const std::string& path) { return RemoveDirectoryA(path.c_str()) != 0; }

OwnFolder::OwnFolder(const std::string& path) : _path(path) { _made = CreateDirectoryA(path.c_str(), nullptr) != 0; }

OwnFolder::~OwnFolder() = default;

void OwnFolder::remove(const std::string& name) const { DeleteFileA((_path + "\\" + name).c_str()); }

FolderFile::FolderFile(const OwnFolder& folder, const std::string& name)
{
    // CREATE_NEW: fails on any existing name, a link included.
    HANDLE h = CreateFileA((folder.path() + "\\" + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) _error = windowsError(GetLastError());
    else _handle = reinterpret_cast<intptr_t>(h);
}

FolderFile::~FolderFile() { close(); }

bool FolderFile::write(const void* data, size_t size)
{
    if (_handle == -1) return false;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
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

bool FolderFile::close()
{
    if (_handle == -1) return true;
    HANDLE h = reinterpret_cast<HANDLE>(_handle);
    _handle = -1;
    if (!CloseHandle(h)) {
        _error = windowsError(GetLastError());
        return false;
    }
    return true;
}

namespace {

FileRead notRegular(const char* kind, std::string* why)
{
    *why = std::string("is not a regular file (") + kind + ")";
    return FileRead::kNotRegular;
}

FileRead readFailed(DWORD error, std::string* why)
{
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        *why = "is missing";
        return FileRead::kMissing;
    }
    *why = "cannot be read (Windows error " + std::to_string(error) + ")";
    return FileRead::kFailed;
}

// A link (any reparse point) or a folder, by its attributes.
const char* irregularKind(DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link";
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a directory";
    return nullptr;
}

class Handle {
public:
    explicit Handle(HANDLE h) : _h(h) {}
    ~Handle()
    {
        if (_h != INVALID_HANDLE_VALUE) CloseHandle(_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _h; }

private:
    HANDLE _h;
};

} // namespace

FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* why)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return readFailed(GetLastError(), why);
    if (const char* kind = irregularKind(attributes)) return notRegular(kind, why);
    // The link itself, never its target, should one have been put in place
    // since; a device or pipe name is told by its handle's type.
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return readFailed(GetLastError(), why);
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return notRegular("a device or pipe", why);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info)) return readFailed(GetLastError(), why);
    if (const char* kind = irregularKind(info.dwFileAttributes)) return notRegular(kind, why);
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    // One byte more than the size is asked for, which tells a file that grew.
    bytes->assign(static_cast<size_t>(size) + 1, '\0');
    size_t got = 0;
    while (got < bytes->size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes->size() - got, 1u << 24));
        DWORD n = 0;
        if (!ReadFile(file.get(), &(*bytes)[got], chunk, &n, nullptr)) return readFailed(GetLastError(), why);
        if (n == 0) break;
        got += n;
    }
    bytes->resize(got);
    if (got > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    return FileRead::kOk;
}

// ---- The process ------------------------------------------------------

namespace {

std::atomic<int> interrupts{0};
int abortCode = 1;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupts.fetch_add(1) >= 1) {
        static const char text[] = "zelcap: interrupted again, aborting\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof(text) - 1, &written, nullptr);
        ExitProcess(static_cast<UINT>(abortCode));
    }
    return TRUE;
}

} // namespace

void installInterruptHandler(int abortExitCode)
{
    abortCode = abortExitCode;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return interrupts.load() > 0; }

void blockInterruptsInThisThread() {} // console events run on a thread of their own

void ignoreBrokenPipes() {}

void ignoreFileSizeLimitSignal() {} // Windows has no file size limit signal

bool writeStandardOutput(const uint8_t* data, size_t size, std::string* reason)
{
    // The handle itself, past the C library's text mode, which would turn
    // every byte 10 into 13 10.
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        *reason = "there is no standard output";
        return false;
    }
    while (size > 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) {
            *reason = errorText(written == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

namespace {

// A function of a system DLL, bound on first use from the system folder, so
// that only the programs that call it load the DLL and the drivers built on
// this layer keep importing what they did.
template <typename Fn>
Fn systemFunction(const char* dll, const char* name)
{
    const HMODULE module = LoadLibraryExA(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The system's generator (bcrypt.dll).
using GenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

GenRandomFn systemGenerator()
{
    static const GenRandomFn generator = systemFunction<GenRandomFn>("bcrypt.dll", "BCryptGenRandom");
    return generator;
}

} // namespace

bool randomBytes(uint8_t* out, size_t size)
{
    const GenRandomFn generate = systemGenerator();
    if (generate == nullptr) return size == 0;
    while (size > 0) {
        const ULONG chunk = size > 0x10000u ? 0x10000u : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(generate(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

unsigned long processId() { return static_cast<unsigned long>(GetCurrentProcessId()); }

uint64_t threadId() { return GetCurrentThreadId(); }

namespace {

double cpuOf(HANDLE process)
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

} // namespace

double processCpuSeconds() { return cpuOf(GetCurrentProcess()); }

double childCpuSeconds(const char* name)
{
    double total = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId() || _stricmp(entry.szExeFile, name) != 0) {
            continue;
        }
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) total += cpuOf(process);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return total;
}

// ---- Time ---------------------------------------------------------------

double nowMs()
{
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

const char* clockName() { return "QueryPerformanceCounter"; }

namespace {

// setsockopt, bound on first use as the random generator is: a program with
// a socket has ws2_32.dll loaded already, and the drivers built on this
// layer keep importing what they did.
using SetSocketOptionFn = int(WSAAPI*)(SOCKET, int, int, const char*, int);

SetSocketOptionFn socketOptionSetter()
{
    static const SetSocketOptionFn setter = systemFunction<SetSocketOptionFn>("ws2_32.dll", "setsockopt");
    return setter;
}

} // namespace

bool useListeningPortAlone(intptr_t socket)
{
    // SO_REUSEADDR would let another process bind the port here; exclusive
    // use refuses every other bind of it.
    const SetSocketOptionFn set = socketOptionSetter();
    BOOL yes = TRUE;
    return set != nullptr && set(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<const char*>(&yes), sizeof(yes)) == 0;
}

std::string utcNow()
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return text;
}

} // namespace host
} // namespace zel
