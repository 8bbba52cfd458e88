// Times the imaging workloads of bench/workloads.h (the rows of
// imaging_bench) without Google Benchmark, so that the 32-bit Windows build,
// for which Debian has none, is measured too; it runs under Wine, where the
// library's code runs natively. Each row is timed in repeated runs of many
// iterations (the system layer's clock: QueryPerformanceCounter on
// Windows, the steady clock elsewhere); it prints the fastest and the
// median run's time per iteration, each also as a multiple of the floor,
// for every vector level that the build and the processor offer. The floor
// is timed beside each row, its runs taking turns with the row's, and each
// row is read against its own floor: a machine whose speed changes during
// the program (a busy one) moves both alike.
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
#include "platform/host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

double nowSeconds() { return host::nowMs() / 1000.0; }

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

// Iterations of workload for a run of about runSeconds, found by warm-up
// runs of growing length.
uint64_t iterationsPerRun(bench::Workload& workload, const Options& options)
{
    uint64_t iterations = 1;
    for (;;) {
        const double start = nowSeconds();
        for (uint64_t i = 0; i < iterations; ++i) workload.run();
        const double elapsed = nowSeconds() - start;
        if (elapsed >= options.runSeconds / 4 || iterations >= (uint64_t{1} << 40)) {
            const double perIteration = elapsed / static_cast<double>(iterations);
            return std::max<uint64_t>(1, static_cast<uint64_t>(options.runSeconds / perIteration));
        }
        iterations *= 4;
    }
}

// One run: seconds per iteration.
double timeRun(bench::Workload& workload, uint64_t iterations)
{
    const double start = nowSeconds();
    for (uint64_t i = 0; i < iterations; ++i) workload.run();
    return (nowSeconds() - start) / static_cast<double>(iterations);
}

Timing summary(std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    const size_t n = runs.size();
    const double median = n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
    return Timing{runs.front(), median};
}

// A row and the floor timed beside it.
struct Beside {
    Timing row;
    Timing floor;
};

// Times row and floor in turns, a run of the floor before each run of the
// row, so that both are timed over the same stretch of the machine's time.
Beside timeBeside(bench::Workload& row, bench::Workload& floor, const Options& options)
{
    const uint64_t floorIterations = iterationsPerRun(floor, options);
    const uint64_t rowIterations = iterationsPerRun(row, options);
    std::vector<double> floorRuns;
    std::vector<double> rowRuns;
    for (int r = 0; r < options.repetitions; ++r) {
        floorRuns.push_back(timeRun(floor, floorIterations));
        rowRuns.push_back(timeRun(row, rowIterations));
    }
    return Beside{summary(rowRuns), summary(floorRuns)};
}

struct LevelName {
    int level;
    const char* option;
    const char* title;
};
const LevelName kLevelNames[] = {
    {kernels::kScalar, "plain", "scalar loops"},
    {kernels::kSse2, "sse2", "SSE2"},
    {kernels::kAvx2, "avx2", "AVX2"},
};

// The row's times, its multiples of the floor beside it, and that floor.
void printRow(const char* name, const Beside& t)
{
    std::printf("  %-18s %10.2f %10.2f %9.2f %9.2f %10.2f %10.2f\n", name, t.row.fastest * 1e6, t.row.median * 1e6,
                t.row.fastest / t.floor.fastest, t.row.median / t.floor.median, t.floor.fastest * 1e6,
                t.floor.median * 1e6);
}

void printHeader(const char* title)
{
    std::printf("%s\n  %-18s %10s %10s %9s %9s %10s %10s\n", title, "row", "min us", "median us", "x floor", "x floor",
                "floor", "floor");
    std::printf("  %-18s %10s %10s %9s %9s %10s %10s\n", "", "", "", "(min)", "(median)", "min us", "median us");
}

// Every row that entryWanted selects, each beside a floor of its own.
template <typename Wanted>
void timeRows(bench::Workload& floor, const Options& options, Wanted entryWanted)
{
    for (int i = 0; i < bench::kWorkloadCount; ++i) {
        const bench::WorkloadEntry& entry = bench::kWorkloads[i];
        if (!entryWanted(entry)) continue;
        std::unique_ptr<bench::Workload> row = entry.make();
        printRow(entry.name, timeBeside(*row, floor, options));
        std::fflush(stdout);
    }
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
                host::clockName(), options.repetitions, options.runSeconds * 1000);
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
        std::unique_ptr<bench::Workload> floor = floorEntry.make();
        timeRows(*floor, options, [&](const bench::WorkloadEntry& e) { return selected(e) && !e.plain; });
    }
    kernels::limitVectorLevel(kernels::kAvx2);

    if (options.plain) {
        std::printf("\n");
        printHeader("reference forms");
        std::unique_ptr<bench::Workload> floor = floorEntry.make();
        timeRows(*floor, options, [&](const bench::WorkloadEntry& e) { return selected(e) && e.plain; });
    }
    return 0;
}
