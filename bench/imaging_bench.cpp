// Imaging kernels on a realistic 248 x 292 frame (a ridge pattern with
// noise). Every result carries "x_floor": its time per iteration divided by
// that of BM_Floor in the same run, copying 72,416 frame bytes plus 65,280
// delivered bytes. "Plain" variants run the reference per-pixel forms that
// the fast ones are tested against. --benchmark_repetitions=N adds a "min"
// row (the least disturbed repetition) beside mean and median.
#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/processor.h"
#include "imaging/texture_meter.h"
#include "imaging/warp.h"
#include "tests/imaging/frames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

namespace zel {
namespace {

constexpr uint32_t kFrameBytes = 72416;
constexpr uint32_t kDeliveredBytes = 65280;

struct FloorBuffers {
    std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameBytes, 1);
    std::vector<uint8_t> delivered = std::vector<uint8_t>(kDeliveredBytes, 2);
    std::vector<uint8_t> frameCopy = std::vector<uint8_t>(kFrameBytes);
    std::vector<uint8_t> deliveredCopy = std::vector<uint8_t>(kDeliveredBytes);
    void copy()
    {
        std::memcpy(frameCopy.data(), frame.data(), kFrameBytes);
        std::memcpy(deliveredCopy.data(), delivered.data(), kDeliveredBytes);
        benchmark::DoNotOptimize(frameCopy.data());
        benchmark::DoNotOptimize(deliveredCopy.data());
        benchmark::ClobberMemory();
    }
};

std::unique_ptr<Image> realisticFrame()
{
    auto frame = std::make_unique<Image>();
    testing::fillFingerprint(*frame, 17);
    frame->histo()->sample(*frame);
    frame->meter()->measure();
    return frame;
}

WarpMesh builtinMesh()
{
    WarpMesh mesh{};
    buildMesh(mesh, 248, 292, 256, 255, builtinCalibrationGrid, GridUnits{0, 340});
    return mesh;
}

void BM_Floor(benchmark::State& state)
{
    FloorBuffers buffers;
    for (auto _ : state) buffers.copy();
}

void BM_Rotate180(benchmark::State& state)
{
    auto frame = realisticFrame();
    for (auto _ : state) {
        frame->rotate180();
        benchmark::ClobberMemory();
    }
}

void BM_Rotate180Plain(benchmark::State& state)
{
    auto frame = realisticFrame();
    for (auto _ : state) {
        reference::rotate180(frame->pixels(), 248, 248, 292);
        benchmark::ClobberMemory();
    }
}

void BM_Sample(benchmark::State& state)
{
    auto frame = realisticFrame();
    for (auto _ : state) {
        frame->histo()->sample(*frame);
        benchmark::ClobberMemory();
    }
}

void BM_SamplePlain(benchmark::State& state)
{
    auto frame = realisticFrame();
    for (auto _ : state) {
        frame->histo()->sampleReference(*frame);
        benchmark::ClobberMemory();
    }
}

void BM_Measure(benchmark::State& state)
{
    auto frame = realisticFrame();
    for (auto _ : state) benchmark::DoNotOptimize(frame->meter()->measure());
}

void BM_MeasurePlain(benchmark::State& state)
{
    auto frame = realisticFrame();
    for (auto _ : state) benchmark::DoNotOptimize(frame->meter()->measureReference());
}

void BM_Warp(benchmark::State& state)
{
    initWorkArea();
    auto frame = realisticFrame();
    Image delivered(256, 255);
    const WarpMesh mesh = builtinMesh();
    for (auto _ : state) {
        benchmark::DoNotOptimize(warpImageFast(*frame, delivered, warpArena, mesh, workingInterpolation, nullptr));
        benchmark::ClobberMemory();
    }
    releaseWorkArea();
}

void BM_WarpStretched(benchmark::State& state)
{
    initWorkArea();
    auto frame = realisticFrame();
    Image delivered(256, 255);
    const WarpMesh mesh = builtinMesh();
    Histo stretch;
    stretch.copyFrom(*frame->histo());
    stretch.computeContrast();
    stretch.buildTable();
    const kernels::LevelMap map(stretch);
    for (auto _ : state) {
        benchmark::DoNotOptimize(warpImageFast(*frame, delivered, warpArena, mesh, workingInterpolation, &map));
        benchmark::ClobberMemory();
    }
    releaseWorkArea();
}

void BM_WarpPlain(benchmark::State& state)
{
    initWorkArea();
    auto frame = realisticFrame();
    Image delivered(256, 255);
    const WarpMesh mesh = builtinMesh();
    for (auto _ : state) {
        benchmark::DoNotOptimize(warpImage(*frame, delivered, warpArena, mesh, workingInterpolation));
        benchmark::ClobberMemory();
    }
    releaseWorkArea();
}

void BM_Contrast(benchmark::State& state)
{
    auto frame = realisticFrame();
    Histo histo;
    for (auto _ : state) {
        histo.copyFrom(*frame->histo());
        histo.computeContrast();
        histo.buildTable();
        benchmark::ClobberMemory();
    }
}

// A delivered-size image holding frame pixels, with the contrast table built
// from the frame's histogram.
void prepareStretch(Image& delivered)
{
    auto frame = realisticFrame();
    std::memcpy(delivered.pixels(), frame->pixels(), kDeliveredBytes);
    delivered.histo()->copyFrom(*frame->histo());
    delivered.histo()->computeContrast();
    delivered.histo()->buildTable();
}

void BM_ApplyTable(benchmark::State& state)
{
    Image delivered(256, 255);
    prepareStretch(delivered);
    for (auto _ : state) {
        delivered.applyTable();
        benchmark::ClobberMemory();
    }
}

void BM_ApplyTablePlain(benchmark::State& state)
{
    Image delivered(256, 255);
    prepareStretch(delivered);
    for (auto _ : state) {
        reference::applyTable(delivered.pixels(), kDeliveredBytes, delivered.histo()->equalContrast());
        benchmark::ClobberMemory();
    }
}

// The whole per-frame work of a mode-0 delivery: the worker's histogram and
// texture measure of the grabbed frame, then the processor's render,
// stretchContrast and finish (orientation 3).
void BM_ChainMode0(benchmark::State& state)
{
    initWorkArea();
    auto frame = realisticFrame();
    std::unique_ptr<Processor> processor(CorrectingProcessor::create());
    std::vector<uint8_t> buffer(kDeliveredBytes);
    processor->attachOutput(buffer.data());
    processor->setRawFrame(frame.get());
    for (auto _ : state) {
        frame->histo()->sample(*frame);
        frame->meter()->measure();
        processor->render();
        processor->stretchContrast();
        processor->finish();
        benchmark::ClobberMemory();
    }
    processor->setRawFrame(nullptr);
    releaseWorkArea();
}

// The same chain one plain step after the other.
void BM_ChainMode0Plain(benchmark::State& state)
{
    initWorkArea();
    auto frame = realisticFrame();
    Image delivered(256, 255);
    const WarpMesh mesh = builtinMesh();
    for (auto _ : state) {
        frame->histo()->sampleReference(*frame);
        frame->meter()->measureReference();
        reference::rotate180(frame->pixels(), 248, 248, 292);
        warpImage(*frame, delivered, warpArena, mesh, workingInterpolation);
        delivered.histo()->copyFrom(*frame->histo());
        delivered.meter()->copyFrom(*frame->meter());
        delivered.histo()->computeContrast();
        delivered.histo()->buildTable();
        reference::applyTable(delivered.pixels(), kDeliveredBytes, delivered.histo()->equalContrast());
        benchmark::ClobberMemory();
    }
    releaseWorkArea();
}

void BM_ChainMode1(benchmark::State& state)
{
    auto frame = realisticFrame();
    std::unique_ptr<Processor> processor(PlainProcessor::create());
    std::vector<uint8_t> buffer(kFrameBytes);
    processor->attachOutput(buffer.data());
    processor->setRawFrame(frame.get());
    for (auto _ : state) {
        frame->histo()->sample(*frame);
        frame->meter()->measure();
        processor->render();
        processor->stretchContrast();
        processor->finish();
        benchmark::ClobberMemory();
    }
    processor->setRawFrame(nullptr);
}

double fastest(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

BENCHMARK(BM_Floor)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Rotate180)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Rotate180Plain)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Sample)->ComputeStatistics("min", fastest);
BENCHMARK(BM_SamplePlain)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Measure)->ComputeStatistics("min", fastest);
BENCHMARK(BM_MeasurePlain)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Warp)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WarpStretched)->ComputeStatistics("min", fastest);
BENCHMARK(BM_WarpPlain)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Contrast)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ApplyTable)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ApplyTablePlain)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ChainMode0)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ChainMode0Plain)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ChainMode1)->ComputeStatistics("min", fastest);

// The console report with each time as a multiple of BM_Floor's time of the
// same kind (single run, mean, median, min) in this run.
class FloorReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> withMultiples = runs;
        for (Run& run : withMultiples) {
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_name.function_name == "BM_Floor") _floor[run.aggregate_name] = seconds;
            const auto floor = _floor.find(run.aggregate_name);
            if (floor != _floor.end() && floor->second > 0 && !run.error_occurred) {
                run.counters["x_floor"] = benchmark::Counter(seconds / floor->second);
            }
        }
        ConsoleReporter::ReportRuns(withMultiples);
    }

private:
    std::map<std::string, double> _floor;
};

} // namespace
} // namespace zel

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zel::FloorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
