// Times the imaging workloads of bench/workloads.h (the rows of
// imaging_bench) without Google Benchmark, so that the 32-bit Windows build,
// for which Debian has none, is measured too; it runs under Wine, where the
// library's code runs natively. Each row is timed in repeated runs of many
// iterations (QueryPerformanceCounter on Windows, the steady clock
// elsewhere); it prints the fastest and the median run's time per
// iteration, each also as a multiple of the floor of the same vector level,
// for every vector level that the build and the processor offer.
//
//   chain_timing [--repetitions=N] [--run-ms=M] [--filter=TEXT] [--level=NAME] [--plain]
//
// --repetitions: runs per row (default 15); --run-ms: length of one run
// (default 20); --filter: only rows whose name contains TEXT (the floor is
// always timed); --level: only the vector level NAME (plain, sse2, avx2);
// --plain: also the reference rows, which do not depend on the vector
// level, timed once.
#include "bench/workloads.h"
#include "imaging/kernels.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zel {
namespace {

#ifdef _WIN32
double nowSeconds()
{
    static const double period = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return 1.0 / static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * period;
}
const char* const kClockName = "QueryPerformanceCounter";
#else
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
const char* const kClockName = "steady_clock";
#endif

struct Options {
    int repetitions = 15;
    double runSeconds = 0.020;
    std::string filter;
    int level = -1;  // every level
    bool plain = false;
};

struct Timing {
    double fastest;  // seconds per iteration
    double median;
};

// Times one workload: iterations per run chosen so that a run lasts about
// runSeconds, after a warm-up run of the same length.
Timing timeWorkload(bench::Workload& workload, const Options& options)
{
    uint64_t iterations = 1;
    for (;;) {
        const double start = nowSeconds();
        for (uint64_t i = 0; i < iterations; ++i) workload.run();
        const double elapsed = nowSeconds() - start;
        if (elapsed >= options.runSeconds / 4 || iterations >= (uint64_t{1} << 40)) {
            const double perIteration = elapsed / static_cast<double>(iterations);
            iterations = std::max<uint64_t>(1, static_cast<uint64_t>(options.runSeconds / perIteration));
            break;
        }
        iterations *= 4;
    }
    std::vector<double> runs;
    for (int r = 0; r < options.repetitions; ++r) {
        const double start = nowSeconds();
        for (uint64_t i = 0; i < iterations; ++i) workload.run();
        runs.push_back((nowSeconds() - start) / static_cast<double>(iterations));
    }
    std::sort(runs.begin(), runs.end());
    const size_t n = runs.size();
    const double median = n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
    return Timing{runs.front(), median};
}

Timing timeEntry(const bench::WorkloadEntry& entry, const Options& options)
{
    std::unique_ptr<bench::Workload> workload = entry.make();
    return timeWorkload(*workload, options);
}

struct LevelName {
    int level;
    const char* option;
    const char* title;
};
const LevelName kLevelNames[] = {
    {kernels::kPlainLoops, "plain", "plain loops"},
    {kernels::kSse2, "sse2", "SSE2"},
    {kernels::kAvx2, "avx2", "AVX2"},
};

void printRow(const char* name, const Timing& t, const Timing& floor)
{
    std::printf("  %-18s %10.2f %10.2f %9.2f %9.2f\n", name, t.fastest * 1e6, t.median * 1e6, t.fastest / floor.fastest,
                t.median / floor.median);
}

void printHeader(const char* title)
{
    std::printf("%s\n  %-18s %10s %10s %9s %9s\n", title, "row", "min us", "median us", "x floor", "x floor");
    std::printf("  %-18s %10s %10s %9s %9s\n", "", "", "", "(min)", "(median)");
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--repetitions=", 14) == 0) {
            options.repetitions = std::atoi(a + 14);
            if (options.repetitions < 1) return false;
        } else if (std::strncmp(a, "--run-ms=", 9) == 0) {
            options.runSeconds = std::atof(a + 9) / 1000.0;
            if (!(options.runSeconds > 0)) return false;
        } else if (std::strncmp(a, "--filter=", 9) == 0) {
            options.filter = a + 9;
        } else if (std::strncmp(a, "--level=", 8) == 0) {
            for (const LevelName& name : kLevelNames) {
                if (std::strcmp(a + 8, name.option) == 0) options.level = name.level;
            }
            if (options.level < 0) return false;
        } else if (std::strcmp(a, "--plain") == 0) {
            options.plain = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace zel

int main(int argc, char** argv)
{
    using namespace zel;
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: chain_timing [--repetitions=N] [--run-ms=M] [--filter=TEXT] [--level=plain|sse2|avx2] [--plain]\n");
        return 2;
    }
    std::printf("%d bit build, %s; %d runs of about %.0f ms per row\n", static_cast<int>(sizeof(void*) * 8),
                kClockName, options.repetitions, options.runSeconds * 1000);
    const bench::WorkloadEntry& floorEntry = bench::kWorkloads[0];
    auto selected = [&](const bench::WorkloadEntry& e) {
        return &e != &floorEntry && (options.filter.empty() || std::strstr(e.name, options.filter.c_str()) != nullptr);
    };

    for (const LevelName& name : kLevelNames) {
        if (options.level >= 0 && name.level != options.level) continue;
        kernels::limitVectorLevel(static_cast<kernels::VectorLevel>(name.level));
        if (kernels::vectorLevel() != name.level) continue;  // not offered here
        std::printf("\n");
        printHeader(name.title);
        const Timing floor = timeEntry(floorEntry, options);
        printRow(floorEntry.name, floor, floor);
        for (int i = 0; i < bench::kWorkloadCount; ++i) {
            const bench::WorkloadEntry& entry = bench::kWorkloads[i];
            if (!selected(entry) || entry.plain) continue;
            printRow(entry.name, timeEntry(entry, options), floor);
        }
        std::fflush(stdout);
    }
    kernels::limitVectorLevel(kernels::kAvx2);

    if (options.plain) {
        std::printf("\n");
        printHeader("reference forms");
        const Timing floor = timeEntry(floorEntry, options);
        printRow(floorEntry.name, floor, floor);
        for (int i = 0; i < bench::kWorkloadCount; ++i) {
            const bench::WorkloadEntry& entry = bench::kWorkloads[i];
            if (selected(entry) && entry.plain) printRow(entry.name, timeEntry(entry, options), floor);
        }
    }
    return 0;
}
