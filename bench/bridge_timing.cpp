// The driver host's figures by a clock of its own, for the Windows build
// (run under Wine) and the host build alike: the wall time of one Grab with
// a frame in process and through the host (median and 99th percentile),
// and continuous capture through the library at the worker's 10 ms pace,
// in process and through the host, in frames per second with the CPU share
// of the application's process and of the host's.
//
//   bridge_timing [grabs] [captures]
#include "sensor/sensor_driver.h"
#include "zel32.h"

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <unistd.h>
#include <fstream>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void setVariable(const char* key, const char* value)
{
#if defined(_WIN32)
    _putenv_s(key, value);
#else
    setenv(key, value, 1);
#endif
}

void setScene(bool hosted)
{
    setVariable("MORVA_SIM_SCENE", "grid");
    setVariable("MORVA_SIM_PERIOD_MS", "0");
    setVariable("ZEL32_DRIVER_HOST", hosted ? "1" : "0");
}

double percentile(std::vector<double> samples, double share)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())))];
}

// CPU seconds of this process and of its driver host (0 when there is none).
#if defined(_WIN32)
double cpuOf(HANDLE process)
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}
double ownCpu() { return cpuOf(GetCurrentProcess()); }
double hostCpu()
{
    double total = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId() || _stricmp(entry.szExeFile, "morva-host32.exe") != 0) {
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
#else
double cpuOfStat(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // utime and stime: the 12th and 13th fields after the name.
    const char* p = line.c_str() + close + 2;
    double fields[13] = {};
    for (int i = 0; i < 13 && *p != '\0'; ++i) {
        fields[i] = std::atof(p);
        while (*p != '\0' && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    return (fields[11] + fields[12]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double ownCpu() { return cpuOfStat("/proc/self/stat"); }
double hostCpu()
{
    double total = 0;
    DIR* proc = opendir("/proc");
    while (proc != nullptr) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        if (std::atoi(entry->d_name) <= 0) continue;
        const std::string stat = "/proc/" + std::string(entry->d_name) + "/stat";
        std::ifstream in(stat);
        std::string line;
        if (!std::getline(in, line) || line.find("(morva-host)") == std::string::npos) continue;
        const size_t close = line.rfind(')');
        if (close + 4 < line.size() && std::atoi(line.c_str() + close + 4) == getpid()) total += cpuOfStat(stat);
    }
    if (proc != nullptr) closedir(proc);
    return total;
}
#endif

bool grabs(bool hosted, int count)
{
    setScene(hosted);
    zel::SensorDriver driver;
    if (!driver.bind() || driver.open() != 0) {
        std::printf("%-22s the sensor cannot be had\n", hosted ? "grab, through the host" : "grab, in process");
        return false;
    }
    driver.startAcquisition();
    std::vector<uint8_t> frame(static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const auto began = Clock::now();
        driver.prepareGrab();
        if (driver.grab(frame.data()) != 0) return false;
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    driver.close();
    std::printf("%-26s median %.3f ms, 99th percentile %.3f ms (%d grabs)\n",
                hosted ? "grab, through the host:" : "grab, in process:", percentile(samples, 0.5),
                percentile(samples, 0.99), count);
    return true;
}

bool continuous(bool hosted, int captures)
{
    setScene(hosted);
    if (ZelInit() != ZEL_OK || ZelStartCapture(0) != ZEL_OK) {
        ZelDone();
        return false;
    }
    std::vector<uint8_t> image(256 * 292);
    // The first frame starts the worker.
    ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
    const double selfBefore = ownCpu();
    const double hostBefore = hostCpu();
    const auto began = Clock::now();
    int frames = 0;
    for (int i = 0; i < captures; ++i) frames += ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST) == ZEL_OK;
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double self = ownCpu() - selfBefore;
    const double host = hostCpu() - hostBefore;
    ZelStopCapture();
    ZelDone();
    std::printf("%-26s %.1f frames per second (%d of %d), CPU: application %.1f %%", 
                hosted ? "continuous, through host:" : "continuous, in process:", frames / seconds, frames, captures,
                100 * self / seconds);
    if (hosted) std::printf(", host %.1f %%", 100 * host / seconds);
    std::printf("\n");
    return frames == captures;
}

} // namespace

int main(int argc, char** argv)
{
    const int grabCount = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int captures = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
    bool ok = grabs(false, grabCount) && grabs(true, grabCount);
    ok = continuous(false, captures) && ok;
    ok = continuous(true, captures) && ok;
    return ok ? 0 : 1;
}
