// End-to-end capture through the library and the scriptable driver, which
// answers every grab at once with a queued frame.
//
// Continuous: frames delivered per second (the 10 ms pause after every grab
// bounds it near 100/s) and CPU time per delivered frame, also as a share of
// one core at the measured rate. Single: wall time per capture (the grab
// pause is at least 10 ms of it, and halting waits for the grab under way,
// another pause of up to 10 ms) and CPU time per capture. CPU time counts
// only work: the prescribed sleeps cost none.
//
// The process's CPU time includes the test driver's own work in its grabs
// (copying the queued frame, logging the call). That cost is measured on its
// own by grabbing from a sensor object of the driver directly, and taken off
// per grab made, to give the library's own share. Measured in a tight loop,
// that cost is the driver's with warm caches: in capture its frame copy runs
// cold, so the library's share stays somewhat overstated. The share is also
// split by thread, and the system's own CPU cost of one 10 ms sleep is
// given beside it (the worker sleeps so after every grab), as is the cost of
// a whole hand-over with no work (pause, signal, yield, wait) and the
// library's share beyond that. Heap allocations
// are counted for the whole process (operator new also ends in malloc).
#include "simulator/control/sim_driver.h"
#include "sensor/isensor.h"
#include "simulator/morva_control.h"
#include "zel32.h"

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

// Every heap allocation of the process (the library's, the driver's and
// this program's) is counted: these definitions take the place of the C
// library's for the whole process, the library included.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
namespace {
std::atomic<uint64_t> heapAllocations{0};
}
extern "C" void* malloc(size_t size)
{
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size)
{
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

namespace {

constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The scriptable driver module, the same one the library loads.
struct Driver {
    zeltest::SimDriver sim;
    zel::SensorFactory create = reinterpret_cast<zel::SensorFactory>(sim.symbol(zel::kFactoryName));
    zel::SensorDestroy destroy = reinterpret_cast<zel::SensorDestroy>(sim.symbol(zel::kDestroyName));

    bool complete() const { return sim.ok() && create && destroy; }

    int grabsLogged()
    {
        int grabs = 0;
        for (const MorvaCall& call : sim.calls()) {
            if (call.op == MORVA_OP_GRAB) ++grabs;
        }
        return grabs;
    }
};

Driver& driver()
{
    static Driver d;
    return d;
}

// A textured frame, queued once: the driver repeats it without rendering.
bool prepareDriver()
{
    Driver& d = driver();
    if (!d.complete()) return false;
    d.sim.reset();
    std::vector<uint8_t> frame(kFrameBytes);
    for (int i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(30 + (i * 7 + (i / ZEL_FRAME_WIDTH) * 3) % 170);
    d.sim.queueFrame(frame.data());
    return true;
}

// CPU time of one PrepareGrab and Grab of the driver on its own, in seconds.
double driverGrabCost()
{
    Driver& d = driver();
    int32_t slot = 0;
    zel::ISensor* sensor = nullptr;
    if (d.create(&slot, &sensor) != 0 || sensor == nullptr) return 0.0;
    std::vector<uint8_t> buffer(kFrameBytes);
    constexpr int kGrabs = 2000;
    const double start = threadCpuSeconds();
    for (int i = 0; i < kGrabs; ++i) {
        sensor->ops->PrepareGrab(sensor);
        sensor->ops->Grab(sensor, buffer.data(), zel::kGrabArgument, 0, 0);
    }
    const double cost = (threadCpuSeconds() - start) / kGrabs;
    d.destroy(sensor);
    return cost;
}

// CPU time that the system itself spends on one 10 ms sleep of a thread
// (going to sleep, the timer, waking up again), in seconds: a floor under
// the worker's cost per frame, which sleeps so after every grab. On a
// virtual machine it is far from nothing.
double pauseCost()
{
    constexpr int kPauses = 30;
    const double start = threadCpuSeconds();
    for (int i = 0; i < kPauses; ++i) {
        timespec t{0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    return (threadCpuSeconds() - start) / kPauses;
}

// CPU time, per frame and for both threads together, of the hand-over that
// continuous capture makes with no work at all: a worker that sleeps 10 ms,
// signals a waiting consumer through a futex word, yields, and a consumer
// that waits for the signal with a time-out, as the library's threads do
// (the worker at the library's time-critical priority, nice -20, where the
// process may raise it). In seconds: what the prescribed pauses and
// wake-ups cost the system, under any library's share.
double handOverCost()
{
    constexpr int kFrames = 100;
    // The worker counts the frames it hands over in `word`; the consumer
    // waits for the count to move. Hand-overs that come faster than the
    // consumer wakes are taken together, as the pipeline's auto-reset event
    // does, so the consumer never waits for a hand-over that was merged.
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> waiting{0};
    std::atomic<double> consumerCpu{0.0};
    auto futex = [](std::atomic<uint32_t>* w, int op, uint32_t value, const timespec* limit) {
        return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, value, limit, nullptr, 0);
    };
    std::thread consumer([&] {
        const double start = threadCpuSeconds();
        uint32_t seen = 0;
        while (seen < static_cast<uint32_t>(kFrames)) {
            waiting.fetch_add(1);
            uint32_t count = word.load();
            while (count == seen) {
                const timespec limit{10, 0};
                futex(&word, FUTEX_WAIT_PRIVATE, seen, &limit);
                count = word.load();
            }
            waiting.fetch_sub(1);
            seen = count;
        }
        consumerCpu.store(threadCpuSeconds() - start);
    });
    std::thread worker([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
        const double start = threadCpuSeconds();
        for (int i = 0; i < kFrames; ++i) {
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            word.fetch_add(1);
            if (waiting.load() != 0) futex(&word, FUTEX_WAKE_PRIVATE, 1, nullptr);
            sched_yield();
        }
        const double workerCpu = threadCpuSeconds() - start;
        consumer.join();
        consumerCpu.store((consumerCpu.load() + workerCpu) / kFrames);
    });
    worker.join();
    return consumerCpu.load();
}

// Runs the captures of one benchmark and reports its figures.
void runCaptures(benchmark::State& state, bool continuous)
{
    const uint16_t mode = static_cast<uint16_t>(state.range(0));
    if (!prepareDriver() || ZelInit() != ZEL_OK) {
        state.SkipWithError("device not available");
        return;
    }
    const double grabCost = driverGrabCost();
    const double sleepCost = pauseCost();
    const double handOver = continuous ? handOverCost() : 0.0;
    ZelSetMode(mode);
    std::vector<uint8_t> buffer(kFrameBytes);
    if (continuous) ZelStartCapture(0);
    ZelCaptureFrame(0, buffer.data(), 0); // opens the sensor (and starts the worker)
    driver().sim.clearCalls();

    int frames = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    const double callerStart = threadCpuSeconds();
    const uint64_t allocationsStart = heapAllocations.load();
    for (auto _ : state) {
        if (ZelCaptureFrame(0, buffer.data(), 0) != ZEL_OK) {
            state.SkipWithError("capture failed");
            break;
        }
        ++frames;
    }
    const uint64_t allocations = heapAllocations.load() - allocationsStart;
    const double caller = threadCpuSeconds() - callerStart;
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (continuous) ZelStopCapture();
    const int grabs = driver().grabsLogged();
    ZelDone();
    if (frames == 0) return;

    const double library = cpu - grabCost * grabs;
    state.counters["frames_per_s"] = frames / wall;
    state.counters["wall_ms_per_frame"] = wall / frames * 1e3;
    state.counters["process_cpu_us_per_frame"] = cpu / frames * 1e6;
    state.counters["driver_hot_us_per_frame"] = grabCost * grabs / frames * 1e6;
    state.counters["library_cpu_us_per_frame"] = library / frames * 1e6;
    state.counters["library_core_share_pct"] = library / wall * 100.0;
    // The library's share split by thread: the caller's (waiting, taking the
    // frame, processing it) and the rest, the worker's (grabbing, sampling,
    // measuring, pausing).
    state.counters["caller_cpu_us_per_frame"] = caller / frames * 1e6;
    state.counters["worker_cpu_us_per_frame"] = (library - caller) / frames * 1e6;
    state.counters["system_10ms_sleep_cpu_us"] = sleepCost * 1e6;
    // Every heap allocation of the process while capturing, per frame.
    state.counters["heap_allocations_per_frame"] = static_cast<double>(allocations) / frames;
    if (continuous) {
        // Share of the bound of 100 frames per second set by the grab pause.
        state.counters["bound_share_pct"] = frames / wall;
        // The system's part of the share: pause, signal, yield and wait of
        // one frame with no work, for both threads; and what the library's
        // share is beyond it (its work, and the caches it finds cold).
        state.counters["system_handover_cpu_us"] = handOver * 1e6;
        state.counters["beyond_handover_us_per_frame"] = (library / frames - handOver) * 1e6;
    } else {
        // Beyond the one grab pause that every capture must sit out.
        state.counters["beyond_10ms_ms"] = wall / frames * 1e3 - 10.0;
    }
}

void BM_ContinuousCapture(benchmark::State& state) { runCaptures(state, true); }
void BM_SingleCapture(benchmark::State& state) { runCaptures(state, false); }

BENCHMARK(BM_ContinuousCapture)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleCapture)->Arg(0)->Arg(1)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
