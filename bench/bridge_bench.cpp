// What the driver host adds: the wall time of one Grab with a frame (the
// simulated driver renders every grab, MORVA_SIM_PERIOD_MS=0) through the
// host, beside the same Grab in process, as median and 99th percentile;
// and continuous capture through the library at the worker's 10 ms pace
// with the host, in frames per second, with the CPU share of the
// application's process and of the host's.
#include "platform/bridge.h"
#include "sensor/sensor_driver.h"
#include "zel32.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void setScene(bool hosted)
{
    setenv("MORVA_SIM_SCENE", "grid", 1);
    setenv("MORVA_SIM_PERIOD_MS", "0", 1);
    setenv("ZEL32_DRIVER_HOST", hosted ? "1" : "0", 1);
}

double percentile(std::vector<double> samples, double share)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
    return samples[at];
}

void grabs(benchmark::State& state, bool hosted)
{
    setScene(hosted);
    zel::SensorDriver driver;
    if (!driver.bind() || driver.open() != 0) {
        state.SkipWithError("the sensor cannot be had");
        return;
    }
    driver.startAcquisition();
    std::vector<uint8_t> frame(static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto began = Clock::now();
        driver.prepareGrab();
        const int32_t answer = driver.grab(frame.data());
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        if (answer != 0) {
            state.SkipWithError("a grab failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["median_us"] = percentile(samples, 0.5);
    state.counters["p99_us"] = percentile(samples, 0.99);
    driver.close();
}

void BM_GrabInProcess(benchmark::State& state) { grabs(state, false); }
void BM_GrabThroughHost(benchmark::State& state) { grabs(state, true); }

double cpuSeconds(const std::string& statFile)
{
    std::ifstream in(statFile);
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += line[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The host process whose parent is this one.
pid_t onlyHost()
{
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    while (proc != nullptr) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find("(morva-host)") == std::string::npos) continue;
        const size_t close = line.rfind(')');
        // ") S <ppid> ..."
        if (close + 4 < line.size() && std::atoi(line.c_str() + close + 4) == getpid()) found = pid;
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

void continuous(benchmark::State& state, bool hosted)
{
    setScene(hosted);
    if (ZelInit() != ZEL_OK || ZelStartCapture(0) != ZEL_OK) {
        state.SkipWithError("the device cannot be had");
        ZelDone();
        return;
    }
    std::vector<uint8_t> image(256 * 292);
    // The first frame starts the worker.
    ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
    const pid_t host = hosted ? onlyHost() : 0;
    const std::string hostStat = "/proc/" + std::to_string(host) + "/stat";
    const double hostBefore = host != 0 ? cpuSeconds(hostStat) : 0;
    const double selfBefore = cpuSeconds("/proc/self/stat");
    const auto began = Clock::now();
    int64_t frames = 0;
    int64_t failures = 0;
    for (auto _ : state) {
        if (ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST) == ZEL_OK) ++frames;
        else ++failures;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["app_cpu_pct"] = 100 * (cpuSeconds("/proc/self/stat") - selfBefore) / seconds;
    if (host != 0) state.counters["host_cpu_pct"] = 100 * (cpuSeconds(hostStat) - hostBefore) / seconds;
    ZelStopCapture();
    ZelDone();
}

void BM_ContinuousInProcess(benchmark::State& state) { continuous(state, false); }
void BM_ContinuousThroughHost(benchmark::State& state) { continuous(state, true); }

} // namespace

BENCHMARK(BM_GrabInProcess)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabThroughHost)->Iterations(2000)->Unit(benchmark::kMicrosecond);
// 300 captures at the 10 ms pace: about three seconds each.
BENCHMARK(BM_ContinuousInProcess)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContinuousThroughHost)->Iterations(300)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
