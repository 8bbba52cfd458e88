#include "tools/os.h"

#include <windows.h>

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

bool replaceFile(const std::string& from, const std::string& to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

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

void ignoreBrokenPipes() {}

std::string makePrivateFolder()
{
    char base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof(base), base);
    if (n == 0 || n > MAX_PATH) return "";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string path = std::string(base) + "zelcap-" + std::to_string(processId()) + "-" +
                                 std::to_string(GetTickCount() + attempt);
        if (CreateDirectoryA(path.c_str(), nullptr) != 0) return path;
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
    DriverSearch search{"morva.dll", {}, ""};
    HMODULE library = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(libraryCode), &library)) {
        search.folders.push_back(folderOf(library));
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
    // would be used instead of the simulator.
    if (!search.folders.empty()) {
        const std::string beside = search.folders.front() + "\\" + search.fileName;
        if (fileExists(beside) && !sameContent(beside, path)) {
            *error = "the library loads the driver beside it, " + beside + ", before the simulated one";
            return "";
        }
    }
    // Never freed: the driver stays for the life of the process, and the
    // library's load by name gets this module.
    if (LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
        *error = "the simulated driver " + path + " cannot be loaded (error " + std::to_string(GetLastError()) + ")";
        return "";
    }
    return path;
}

} // namespace zelcap
