// Helpers of the driver host's tests: the hosts this process started, the
// standard error stream kept in a file, and the environment the library
// and the simulated driver read.
#pragma once

#include "platform/pe_machine.h"

#if defined(_WIN32)
#include <windows.h>
#include <io.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zeltest {

#if defined(_WIN32)
using pid_t = DWORD;

// The running morva-host32.exe processes that this process started.
inline std::vector<pid_t> ownHosts()
{
    std::vector<pid_t> hosts;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return hosts;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId() ||
            _stricmp(entry.szExeFile, "morva-host32.exe") != 0) {
            continue;
        }
        // Listed until its last handle closes: only a running one counts.
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) hosts.push_back(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return hosts;
}

inline bool processEnded(pid_t pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

inline void killProcess(pid_t pid)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return;
    TerminateProcess(process, 9);
    CloseHandle(process);
}

inline void setVariable(const std::string& key, const std::string& value)
{
    _putenv_s(key.c_str(), value.c_str());
}
inline void unsetVariable(const std::string& key) { _putenv_s(key.c_str(), ""); }
#else
// The running (not yet reaped) morva-host processes whose parent is `parent`.
inline std::vector<pid_t> hostsOf(pid_t parent)
{
    std::vector<pid_t> hosts;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return hosts;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (comm == "morva-host" && ppid == parent && state != 'Z') hosts.push_back(pid);
    }
    closedir(proc);
    return hosts;
}

inline std::vector<pid_t> ownHosts() { return hostsOf(getpid()); }

// True when the process is gone or only a zombie is left of it.
inline bool processEnded(pid_t pid)
{
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline void killProcess(pid_t pid) { kill(pid, SIGKILL); }
inline void setVariable(const std::string& key, const std::string& value) { setenv(key.c_str(), value.c_str(), 1); }
inline void unsetVariable(const std::string& key) { unsetenv(key.c_str()); }
#endif

// True where the library finds a driver that it can drive only through the
// host: a 32-bit morva.dll beside this 64-bit program (the x64 build's
// bin/driver32). Then every device has a host, whatever ZEL32_DRIVER_HOST says.
inline bool driverNeedsTheHost()
{
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    std::string file(path, length);
    file = file.substr(0, file.find_last_of("\\/") + 1) + "morva.dll";
    return zel::platform::runsOnlyInThe32BitHost(zel::platform::peMachineOfFile(file));
#else
    return false;
#endif
}

// Polls `done` until it holds or the time-out passes (a bound against a
// hang, not a measure of speed).
template <typename Done>
bool eventually(Done done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The standard error stream goes to a file while the object lives; text()
// reads what was written so far.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
#if defined(_WIN32)
        char folder[MAX_PATH];
        char path[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        GetTempFileNameA(folder, "zel", 0, path);
        _path = path;
        std::FILE* file = std::fopen(path, "w");
        _saved = _dup(2);
        _dup2(_fileno(file), 2);
        std::fclose(file);
#else
        char path[] = "/tmp/zel-bridge-stderr-XXXXXX";
        const int fd = mkstemp(path);
        _path = path;
        _saved = dup(2);
        dup2(fd, 2);
        close(fd);
#endif
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
#if defined(_WIN32)
        _dup2(_saved, 2);
        _close(_saved);
#else
        dup2(_saved, 2);
        close(_saved);
#endif
        std::remove(_path.c_str());
    }
    std::string text() const
    {
        std::fflush(stderr);
        std::ifstream in(_path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

private:
    std::string _path;
    int _saved = -1;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// Sets the variables for the rest of the process (every test case is a
// process of its own).
inline void setEnvironment(const Settings& settings)
{
    for (const auto& kv : settings) setVariable(kv.first, kv.second);
}

inline double elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

} // namespace zeltest
