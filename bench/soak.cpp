// Soak run of the library with the simulated scanner: many captures that mix
// single and continuous capture, mode and orientation changes, injected grab
// failures and init/done cycles, in an order drawn from a seed.
//
// Every delivered frame must be fresh: the simulator burns its frame number
// into each frame (MORVA_SIM_COUNTER), and each raw frame a capture delivers
// must carry a higher number than the one before (the numbers start again
// with every ZelInit). A capture that fails counts as explained only when a
// grab failure was injected during it or one of the two captures before it:
// the worker's next grab takes the injected answer, and the failure reaches
// the capture under way or the next one (continuous capture), or the next
// single capture, or no capture at all.
//
// Reports resident memory, threads and open files (on Windows the process's
// handles) after a warm-up, half-way and at the end, and exits 1 when they
// grew or when a capture failed or delivered a stale frame without an
// explanation.
//
// With --bridge the driver runs in the library's driver host
// (ZEL32_DRIVER_HOST=1); the soak scripts it through a control section of
// its own (MORVA_SIM_CONTROL) and sets the simulator's settings in the
// environment, which the host inherits. Resources are those of the soak's
// process, the library's side of the bridge. In the x64 Windows build the
// soak with --bridge runs from bin/driver32, beside the 32-bit simulated
// driver, which the library drives through its 32-bit host by itself; the
// soak scripts it with the 64-bit simulator of the folder above.
//
//   soak [captures] [--seed N] [--max-growth-kb K] [--bridge]
#include "platform/host.h"
#include "simulator/control/sim_driver.h"
#include "simulator/generators/generator.h"
#include "simulator/morva_control.h"
#include "zel32.h"

#if defined(_WIN32)
#  include <windows.h>
#  include <psapi.h>
#  include <tlhelp32.h>
#else
#  include <dirent.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

struct Resources {
    long rssKb = 0;
    long threads = 0;
    long openFiles = 0;
};

#if defined(_WIN32)

constexpr const char* kOpenFilesName = "handles";

long residentKb()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return -1;
    return static_cast<long>(counters.WorkingSetSize / 1024);
}

long threadCount()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

long openFileCount()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<long>(count);
    // Wine answers 0 whatever is open: count the handle values that name an
    // object instead (handles are multiples of 4, handed out from the lowest).
    long named = 0;
    for (uintptr_t value = 4; value < 0x40000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++named;
    }
    return named;
}

#else

constexpr const char* kOpenFilesName = "open files";

long statusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

long residentKb() { return statusField("VmRSS"); }

long threadCount() { return statusField("Threads"); }

long openFileCount()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1; // the folder's own descriptor
}

#endif

Resources measure() { return Resources{residentKb(), threadCount(), openFileCount()}; }

void report(const char* when, int captures, const Resources& r)
{
    std::printf("%-8s after %6d captures: resident %6ld kB, threads %ld, %s %ld\n", when, captures, r.rssKb,
                r.threads, kOpenFilesName, r.openFiles);
    std::fflush(stdout);
}

// The control functions of the driver module the library loads.
using Driver = zeltest::SimDriver;

// The raw frame turned back to its grabbed orientation: each of the flips is
// its own inverse.
std::vector<uint8_t> asGrabbed(const uint8_t* raw, uint16_t orientation)
{
    std::vector<uint8_t> f(raw, raw + kFrameBytes);
    const bool flipRows = orientation == ZEL_ORIENT_FLIP || orientation == ZEL_ORIENT_ROTATE180;
    const bool mirrorRows = orientation == ZEL_ORIENT_MIRROR || orientation == ZEL_ORIENT_ROTATE180;
    if (flipRows) {
        for (int y = 0; y < ZEL_FRAME_HEIGHT / 2; ++y) {
            std::swap_ranges(f.begin() + y * ZEL_FRAME_WIDTH, f.begin() + (y + 1) * ZEL_FRAME_WIDTH,
                             f.begin() + (ZEL_FRAME_HEIGHT - 1 - y) * ZEL_FRAME_WIDTH);
        }
    }
    if (mirrorRows) {
        for (int y = 0; y < ZEL_FRAME_HEIGHT; ++y) {
            std::reverse(f.begin() + y * ZEL_FRAME_WIDTH, f.begin() + (y + 1) * ZEL_FRAME_WIDTH);
        }
    }
    return f;
}

class Soak {
public:
    Soak(Driver& driver, uint32_t seed) : _driver(driver), _random(seed) {}

    // Runs until `captures` captures were made; false on a failed init.
    bool run(int captures)
    {
        if (!init()) return false;
        const int warmUp = std::max(1, captures / 10);
        bool middleDone = false;
        while (_captures < captures) {
            segment(captures);
            // Resources are compared at the same point: device idle between segments.
            if (_start.rssKb == 0 && _captures >= warmUp) {
                _start = measure();
                report("start", _captures, _start);
            } else if (!middleDone && _captures >= captures / 2) {
                middleDone = true;
                _middle = measure();
                report("middle", _captures, _middle);
            }
            if (pick(8) == 0) cycle();
        }
        _end = measure();
        report("end", _captures, _end);
        ZelDone();
        return true;
    }

    int unexplained() const { return _unexplained; }
    int stale() const { return _stale; }
    void summary() const
    {
        std::printf("captures %d (%d continuous), delivered %d, blank %d, failed %d (%d explained by %d injected "
                    "grab failures), unexplained failures %d, stale frames %d, init/done cycles %d\n",
                    _captures, _continuousCaptures, _delivered, _blank, _failed, _failed - _unexplained, _injected,
                    _unexplained, _stale, _cycles);
    }
    const Resources& start() const { return _start; }
    // Where the count of open files is compared from. Windows makes the
    // event of a lock on its first contention, a handle that may appear
    // after the warm-up once and for all: there the second half counts.
#if defined(_WIN32)
    const Resources& since() const { return _middle; }
#else
    const Resources& since() const { return _start; }
#endif
    const Resources& middle() const { return _middle; }
    const Resources& end() const { return _end; }

private:
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(_random() % n); }

    bool init()
    {
        const ZelStatus status = ZelInit();
        if (status != ZEL_OK) {
            std::fprintf(stderr, "soak: ZelInit answered %d\n", status);
            return false;
        }
        _lastNumber = -1; // a new sensor object numbers its frames from 0
        return true;
    }

    void cycle()
    {
        ZelDone();
        ++_cycles;
        if (!init()) ++_unexplained;
    }

    // A run of captures of one kind, with changes of mode and orientation and
    // now and then an injected grab failure.
    void segment(int limit)
    {
        const bool continuous = pick(2) == 0;
        if (continuous && ZelStartCapture(0) != ZEL_OK) {
            ++_unexplained;
            std::fprintf(stderr, "soak: ZelStartCapture failed\n");
            return;
        }
        const int length = 10 + static_cast<int>(pick(60));
        for (int i = 0; i < length && _captures < limit; ++i) {
            if (pick(40) == 0) ZelSetMode(static_cast<uint16_t>(pick(2)));
            if (pick(20) == 0) ZelSetOrientation(static_cast<uint16_t>(pick(4)));
            // Not near the end of a segment, so that the failure strikes
            // within the captures that it explains.
            if (i + 3 < length && pick(150) == 0) {
                _driver.queueAnswers(MORVA_OP_GRAB, {1});
                _injectedAt = _captures + 1;
                ++_injected;
            }
            capture(continuous);
        }
        if (continuous) ZelStopCapture();
    }

    void capture(bool continuous)
    {
        ++_captures;
        if (continuous) ++_continuousCaptures;
        const ZelStatus status = ZelCaptureFrame(0, _buffer.data(), 0);
        if (status != ZEL_OK) {
            ++_failed;
            if (_injectedAt == 0 || _captures - _injectedAt > 2) {
                ++_unexplained;
                std::fprintf(stderr, "soak: capture %d answered %d with no fault injected\n", _captures, status);
            }
            return;
        }
        ++_delivered;
        uint8_t* raw = nullptr;
        if (ZelGetCapture(&raw) != ZEL_OK || raw == nullptr) {
            ++_unexplained;
            std::fprintf(stderr, "soak: capture %d delivered no raw frame\n", _captures);
            return;
        }
        if (std::all_of(raw, raw + kFrameBytes, [](uint8_t v) { return v == 250; })) {
            ++_blank; // judged blank: delivered white, without its number
            return;
        }
        // A mode change brings a new processor, oriented 3 again.
        uint16_t orientation = ZEL_ORIENT_ROTATE180;
        ZelGetOrientation(&orientation);
        const int64_t number = morva::readCounter(asGrabbed(raw, orientation).data());
        const int64_t newest = _driver.lastFrameNumber();
        if (number < 0 || number <= _lastNumber || number > newest) {
            ++_stale;
            std::fprintf(stderr, "soak: capture %d delivered frame %lld after frame %lld (newest %lld)\n", _captures,
                         static_cast<long long>(number), static_cast<long long>(_lastNumber),
                         static_cast<long long>(newest));
        }
        _lastNumber = std::max(_lastNumber, number);
    }

    Driver& _driver;
    std::mt19937 _random;
    std::vector<uint8_t> _buffer = std::vector<uint8_t>(kFrameBytes);
    int64_t _lastNumber = -1;
    int _injectedAt = 0; // the capture during which the last failure was injected
    int _captures = 0;
    int _continuousCaptures = 0;
    int _delivered = 0;
    int _blank = 0;
    int _failed = 0;
    int _unexplained = 0;
    int _stale = 0;
    int _injected = 0;
    int _cycles = 0;
    Resources _start;
    Resources _middle;
    Resources _end;
};

} // namespace

int main(int argc, char** argv)
{
    int captures = 3000;
    uint32_t seed = 1;
    long maxGrowthKb = 4096;
    bool bridge = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--max-growth-kb" && i + 1 < argc) maxGrowthKb = std::atol(argv[++i]);
        else if (arg == "--bridge") bridge = true;
        else if (!arg.empty() && arg[0] != '-') captures = std::max(1, std::atoi(arg.c_str()));
        else {
            std::fprintf(stderr, "usage: soak [captures] [--seed N] [--max-growth-kb K] [--bridge]\n");
            return 2;
        }
    }

    if (bridge) {
        // Before the driver module is loaded: it opens the section at once.
        const std::string section =
            "morva-soak-" + std::to_string(zel::host::processId()) + "-" + std::to_string(std::random_device{}());
        zel::host::setVariable("MORVA_SIM_CONTROL", section.c_str());
        zel::host::setVariable("ZEL32_DRIVER_HOST", "1");
        zel::host::setVariable("MORVA_SIM_COUNTER", "on");
        zel::host::setVariable("MORVA_SIM_PERIOD_MS", "0");
        std::printf("over the driver host\n");
    }
#if defined(_WIN32)
    // Over the host the x64 program lies in bin/driver32, beside the 32-bit
    // driver; the 64-bit one of the folder above scripts it.
    const bool above = bridge && sizeof(void*) == 8;
    const std::string controlFile = zel::host::besideProgram(above ? "..\\morva.dll" : "morva.dll");
    Driver driver(controlFile.c_str());
#else
    const std::string controlFile = "libmorva.so";
    Driver driver;
#endif
    if (!driver.ok()) {
        std::fprintf(stderr, "soak: the simulated driver %s was not found\n", controlFile.c_str());
        return 1;
    }
    driver.configure("MORVA_SIM_COUNTER", "on");
    driver.configure("MORVA_SIM_PERIOD_MS", "0");
    report("before", 0, measure());

    Soak soak(driver, seed);
    if (!soak.run(captures)) return 1;
    soak.summary();

    int rc = 0;
    const long growth = soak.end().rssKb - soak.start().rssKb;
    const long lateGrowth = soak.end().rssKb - soak.middle().rssKb;
    std::printf("resident memory: %+ld kB from start to end, %+ld kB in the second half (limit %ld kB)\n", growth,
                lateGrowth, maxGrowthKb);
    if (growth > maxGrowthKb) {
        std::printf("FAILED: resident memory grew by %ld kB\n", growth);
        rc = 1;
    }
    if (soak.end().threads != soak.start().threads || soak.end().openFiles != soak.since().openFiles) {
        std::printf("FAILED: threads or %s changed between start and end\n", kOpenFilesName);
        rc = 1;
    }
    if (soak.unexplained() != 0 || soak.stale() != 0) {
        std::printf("FAILED: %d unexplained failures, %d stale frames\n", soak.unexplained(), soak.stale());
        rc = 1;
    }
    if (rc == 0) std::printf("soak passed\n");
    return rc;
}
