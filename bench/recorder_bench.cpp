// What the recording driver adds to a grab: PrepareGrab and Grab on the
// simulated scanner's sensor object, directly and through the recording
// driver, with frames written and with the log alone. The simulated
// scanner serves a queued frame, so its own grab is a copy.
#include "platform/host.h"
#include "sensor/isensor.h"
#include "simulator/control/sim_driver.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace host = zel::host;

void grabs(benchmark::State& state, bool recorded, bool frames)
{
    zeltest::SimDriver sim;
    host::Library* recorder = host::loadLibrary(host::besideProgram("recorder/" + host::libraryFileName("morva.dll")));
    if (!sim.ok() || recorder == nullptr) {
        state.SkipWithError("the simulated scanner or the recording driver cannot be loaded");
        return;
    }
    const fs::path sessions = fs::temp_directory_path() / ("zel-recorder-bench-" + std::to_string(host::processId()));
    host::setVariable("MORVA_RECORD_DRIVER", host::besideProgram(host::libraryFileName("morva.dll")).c_str());
    host::setVariable("MORVA_RECORD_DIR", sessions.string().c_str());
    host::setVariable("MORVA_RECORD_LIMIT_MB", frames ? "1048576" : "0");
    sim.reset();
    std::vector<uint8_t> frame(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT, 128);
    sim.queueFrame(frame.data());

    auto create = reinterpret_cast<zel::SensorFactory>(recorded ? host::findSymbol(recorder, zel::kFactoryName)
                                                                : sim.symbol(zel::kFactoryName));
    auto destroy = reinterpret_cast<zel::SensorDestroy>(recorded ? host::findSymbol(recorder, zel::kDestroyName)
                                                                 : sim.symbol(zel::kDestroyName));
    int32_t slot = 0;
    zel::ISensor* sensor = nullptr;
    if (create(&slot, &sensor) != 0) {
        state.SkipWithError("no sensor object");
        return;
    }
    std::vector<uint8_t> buffer(frame.size());
    for (auto _ : state) {
        sensor->ops->PrepareGrab(sensor);
        benchmark::DoNotOptimize(sensor->ops->Grab(sensor, buffer.data(), zel::kGrabArgument, 0, 0));
    }
    destroy(sensor);
    std::error_code ec;
    fs::remove_all(sessions, ec);
    host::freeLibrary(recorder);
}

void BM_GrabDirect(benchmark::State& state) { grabs(state, false, false); }
void BM_GrabRecordedLogOnly(benchmark::State& state) { grabs(state, true, false); }
void BM_GrabRecordedWithFrames(benchmark::State& state) { grabs(state, true, true); }

// A fixed number of grabs, so a run writes at most about 72 MB of frames.
BENCHMARK(BM_GrabDirect)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabRecordedLogOnly)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabRecordedWithFrames)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
