// Imaging kernels on a realistic 248 x 292 frame (a ridge pattern with
// noise), and the per-frame chain of a delivery (bench/workloads.h). Every
// result carries "x_floor": its time per iteration divided by that of
// BM_Floor in the same run, copying 72,416 frame bytes plus 65,280 delivered
// bytes. "Reference" variants run the per-pixel reference forms that the fast
// ones are tested against. --benchmark_repetitions=N adds a "min" row (the
// least disturbed repetition) beside mean and median.
//
// The multiples go to every report: the console, --benchmark_format=json or
// csv, and the file of --benchmark_out in its --benchmark_out_format. Rows
// that complete before BM_Floor (--benchmark_enable_random_interleaving
// runs the rows in any order) are held back until the floor is known.
#include "bench/workloads.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

double fastest(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

void registerWorkloads()
{
    for (int i = 0; i < bench::kWorkloadCount; ++i) {
        const bench::WorkloadEntry& entry = bench::kWorkloads[i];
        benchmark::RegisterBenchmark((std::string("BM_") + entry.name).c_str(), [&entry](benchmark::State& state) {
            std::unique_ptr<bench::Workload> workload = entry.make();
            for (auto _ : state) workload->run();
        })->ComputeStatistics("min", fastest);
    }
}

// Adds to each run its time as a multiple of BM_Floor's time of the same
// kind (single run, mean, median, min) in this run, then hands the runs to
// the reporter of the chosen format. Runs are held back, in their order,
// until the floor's runs and aggregates are all in (the next other row's
// report, or the end), then handed on; without a floor (filtered out) they
// go out at the end without multiples.
class FloorMultiples : public benchmark::BenchmarkReporter {
public:
    explicit FloorMultiples(std::unique_ptr<benchmark::BenchmarkReporter> format) : _format(std::move(format)) {}

    bool ReportContext(const Context& context) override
    {
        // The output streams are set on this reporter (for a file, by the
        // library once it has opened it); the format writes to the same.
        _format->SetOutputStream(&GetOutputStream());
        _format->SetErrorStream(&GetErrorStream());
        return _format->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        const bool floorRuns = !runs.empty() && runs.front().run_name.function_name == "BM_Floor";
        if (floorRuns) {
            for (const Run& run : runs) {
                if (countsAgainstFloor(run)) _floor[run.aggregate_name] = seconds(run);
            }
            _floorSeen = true;
        } else if (_floorSeen) {
            // The floor's runs and aggregates are all in (they come in
            // consecutive calls): what waited can have its multiples.
            handHeld();
        }
        if (_held.empty() && _floorSeen && !floorRuns) {
            hand(runs);
        } else {
            _held.push_back(runs);
        }
    }

    void Finalize() override
    {
        handHeld();
        _format->Finalize();
    }

private:
    // A multiple of a spread (stddev, cv) would mean nothing.
    static bool countsAgainstFloor(const Run& run)
    {
        const std::string& kind = run.aggregate_name;
        return (kind.empty() || kind == "mean" || kind == "median" || kind == "min") && !run.error_occurred;
    }

    static double seconds(const Run& run)
    {
        return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }

    // Hands runs to the format, each with its multiple where the floor of
    // its kind is known.
    void hand(const std::vector<Run>& runs)
    {
        std::vector<Run> withMultiples = runs;
        for (Run& run : withMultiples) {
            if (!countsAgainstFloor(run)) continue;
            const auto floor = _floor.find(run.aggregate_name);
            if (floor != _floor.end() && floor->second > 0) {
                run.counters["x_floor"] = benchmark::Counter(seconds(run) / floor->second);
            }
        }
        _format->ReportRuns(withMultiples);
    }

    void handHeld()
    {
        for (const std::vector<Run>& held : _held) hand(held);
        _held.clear();
    }

    std::unique_ptr<benchmark::BenchmarkReporter> _format;
    std::map<std::string, double> _floor;
    bool _floorSeen = false;
    // Runs not handed on yet: all until the floor's are complete.
    std::vector<std::vector<Run>> _held;
};

// The value of a --name=value argument, or fallback.
std::string flagValue(int argc, char** argv, const char* name, const char* fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    std::string value = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) value = argv[i] + prefix.size();
    }
    return value;
}

bool truthy(const std::string& value)
{
    return value == "true" || value == "yes" || value == "on" || value == "1";
}

// The reporter that the library itself would make for this format.
std::unique_ptr<benchmark::BenchmarkReporter> reporterFor(const std::string& format,
                                                         benchmark::ConsoleReporter::OutputOptions options)
{
    if (format == "json") return std::make_unique<benchmark::JSONReporter>();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (format == "csv") return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    if (format == "console") return std::make_unique<benchmark::ConsoleReporter>(options);
    return nullptr;
}

} // namespace
} // namespace zel

int main(int argc, char** argv)
{
    using benchmark::ConsoleReporter;
    // Read before Initialize, which takes the library's own flags out of argv.
    const std::string format = zel::flagValue(argc, argv, "benchmark_format", "console");
    const std::string outFormat = zel::flagValue(argc, argv, "benchmark_out_format", "json");
    const bool toFile = !zel::flagValue(argc, argv, "benchmark_out", "").empty();
    const std::string color = zel::flagValue(argc, argv, "benchmark_color", "auto");
    const bool tabular = zel::truthy(zel::flagValue(argc, argv, "benchmark_counters_tabular", "false"));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zel::registerWorkloads();

    const bool colored = color == "auto" ? isatty(STDOUT_FILENO) != 0 : zel::truthy(color);
    int options = ConsoleReporter::OO_None;
    if (colored) options |= ConsoleReporter::OO_Color;
    if (tabular) options |= ConsoleReporter::OO_Tabular;
    auto display = zel::reporterFor(format, static_cast<ConsoleReporter::OutputOptions>(options));
    auto file = zel::reporterFor(outFormat, ConsoleReporter::OO_None);
    if (display == nullptr || (toFile && file == nullptr)) {
        std::fprintf(stderr, "unknown report format '%s'\n", display == nullptr ? format.c_str() : outFormat.c_str());
        return 1;
    }
    zel::FloorMultiples displayMultiples(std::move(display));
    zel::FloorMultiples fileMultiples(std::move(file));
    benchmark::RunSpecifiedBenchmarks(&displayMultiples, toFile ? &fileMultiples : nullptr);
    benchmark::Shutdown();
    return 0;
}
