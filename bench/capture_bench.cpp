// End-to-end capture through the library and the scriptable driver, which
// answers every grab at once with a queued frame.
//
// Continuous: frames delivered per second (the 10 ms pause after every grab
// bounds it near 100/s) and the process's CPU time per delivered frame, also
// as a share of one core at the measured rate. Single: wall time per capture
// (the grab pause is at least 10 ms of it, and halting waits for the grab
// under way, another pause of up to 10 ms) and CPU time per capture. CPU
// time counts only work: the prescribed sleeps cost none.
#include "simulator/morva_control.h"
#include "zel32.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A textured frame, queued once: the driver repeats it without rendering.
bool prepareDriver()
{
    static void* module = dlopen("libmorva.so", RTLD_NOW);
    if (module == nullptr) return false;
    auto reset = reinterpret_cast<MorvaSimResetFn>(dlsym(module, "MorvaSimReset"));
    auto queue = reinterpret_cast<MorvaSimQueueFrameFn>(dlsym(module, "MorvaSimQueueFrame"));
    if (reset == nullptr || queue == nullptr) return false;
    reset();
    std::vector<uint8_t> frame(kFrameBytes);
    for (int i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(30 + (i * 7 + (i / ZEL_FRAME_WIDTH) * 3) % 170);
    queue(frame.data());
    return true;
}

void report(benchmark::State& state, int frames, double wallSeconds, double cpuSeconds)
{
    const double rate = frames / wallSeconds;
    state.counters["frames_per_s"] = rate;
    state.counters["cpu_us_per_frame"] = cpuSeconds / frames * 1e6;
    state.counters["core_share_pct"] = cpuSeconds / wallSeconds * 100.0;
    state.counters["wall_ms_per_frame"] = wallSeconds / frames * 1e3;
}

void BM_ContinuousCapture(benchmark::State& state)
{
    const uint16_t mode = static_cast<uint16_t>(state.range(0));
    if (!prepareDriver() || ZelInit() != ZEL_OK) {
        state.SkipWithError("device not available");
        return;
    }
    ZelSetMode(mode);
    std::vector<uint8_t> buffer(kFrameBytes);
    ZelStartCapture(0);
    ZelCaptureFrame(0, buffer.data(), 0); // starts acquisition and the worker

    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        if (ZelCaptureFrame(0, buffer.data(), 0) != ZEL_OK) {
            state.SkipWithError("capture failed");
            break;
        }
        ++frames;
    }
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, frames, wall, cpu);
    state.counters["bound_share_pct"] = frames / wall / 100.0 * 100.0;
    ZelStopCapture();
    ZelDone();
}
BENCHMARK(BM_ContinuousCapture)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SingleCapture(benchmark::State& state)
{
    const uint16_t mode = static_cast<uint16_t>(state.range(0));
    if (!prepareDriver() || ZelInit() != ZEL_OK) {
        state.SkipWithError("device not available");
        return;
    }
    ZelSetMode(mode);
    std::vector<uint8_t> buffer(kFrameBytes);
    ZelCaptureFrame(0, buffer.data(), 0); // opens the sensor

    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        if (ZelCaptureFrame(0, buffer.data(), 0) != ZEL_OK) {
            state.SkipWithError("capture failed");
            break;
        }
        ++frames;
    }
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, frames, wall, cpu);
    // Beyond the one grab pause that every capture must sit out.
    state.counters["beyond_10ms_ms"] = wall / frames * 1e3 - 10.0;
    ZelDone();
}
BENCHMARK(BM_SingleCapture)->Arg(0)->Arg(1)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
