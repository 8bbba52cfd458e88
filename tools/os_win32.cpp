#include "tools/os.h"

#include <winsock2.h> // before windows.h
#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelcap {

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

namespace {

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

} // namespace

bool replaceFile(const std::string& from, const std::string& to, std::string* reason)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    if (reason != nullptr) *reason = errorText(GetLastError());
    return false;
}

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

bool randomBytes(uint8_t* out, size_t size)
{
    while (size > 0) {
        const ULONG chunk = size > 0x10000u ? 0x10000u : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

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

void ignoreFileSizeLimitSignal() {} // Windows has no file size limit signal

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

unsigned long processId() { return static_cast<unsigned long>(GetCurrentProcessId()); }

double nowMs()
{
    LARGE_INTEGER frequency, count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void blockInterruptsInThisThread() {} // console events run on a thread of their own

bool useListeningPortAlone(intptr_t socket)
{
    // SO_REUSEADDR would let another process bind the port here; exclusive
    // use refuses every other bind of it.
    BOOL yes = TRUE;
    return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                      sizeof(yes)) == 0;
}

void ignoreBrokenPipes() {}

std::string makePrivateFolder()
{
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof(base), base);
    if (n == 0 || n > MAX_PATH) return "";
    // A random name: CreateDirectory fails for a name that is taken, so a
    // folder planted in advance is never used.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        uint8_t bytes[8];
        if (!randomBytes(bytes, sizeof(bytes))) return "";
        std::string path = std::string(base) + "zelcap-";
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

namespace {

std::string folderOf(HMODULE module)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    const std::string text(path, length);
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? "" : text.substr(0, slash);
}

bool fileExists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

DriverSearch driverSearch(const void* libraryCode)
{
    // The library's own folder, the application's folder, the system folder;
    // never the current directory.
    DriverSearch search{"morva.dll", {}, "", "", false};
    HMODULE library = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(libraryCode), &library)) {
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
    return search;
}

namespace {

bool sameContent(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    const std::vector<char> ca((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    const std::vector<char> cb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    return ca == cb;
}

} // namespace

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

} // namespace zelcap

namespace zelcap {

void* loadLibraryFile(const std::string& path, std::string* reason)
{
    // The driver's own folder first for what it loads in turn.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        *reason = error == ERROR_BAD_EXE_FORMAT ? "error 193, not a library for this process (32 or 64 bits)"
                                                : "error " + std::to_string(error);
    }
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string programFolder()
{
    const std::string folder = folderOf(nullptr);
    return folder.empty() ? "" : folder + "\\";
}

std::string absolutePath(const std::string& path)
{
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH ? std::string(full, length) : path;
}

bool setEnvironment(const char* name, const std::string& value)
{
    return SetEnvironmentVariableA(name, value.c_str()) != 0;
}

} // namespace zelcap
