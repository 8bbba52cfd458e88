// The driver host's figures by a clock of its own, for the Windows build
// (run under Wine) and the host build alike: the wall time of one Grab with
// a frame in process and through the host (median and 99th percentile),
// and continuous capture through the library at the worker's 10 ms pace,
// in process and through the host, in frames per second with the CPU share
// of the application's process and of the host's.
//
//   bridge_timing [grabs] [captures]
#include "platform/bridge.h"
#include "platform/host.h"
#include "platform/pe_machine.h"
#include "sensor/sensor_driver.h"
#include "zel32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using zel::host::setVariable;

void setScene(bool hosted)
{
    setVariable("MORVA_SIM_SCENE", "grid");
    setVariable("MORVA_SIM_PERIOD_MS", "0");
    setVariable("ZEL32_DRIVER_HOST", hosted ? "1" : "0");
}

// Whether the setting "0" still runs the driver in the host: a 32-bit
// driver beside a 64-bit program (the x64 build's bin/driver32). Then the
// rows "in process" are through the host too, and are labelled so.
bool hostedByItself()
{
    return zel::platform::runsOnlyInThe32BitHost(
        zel::platform::peMachineOfFile(zel::platform::libraryFileFound(zel::kDriverLibraryName)));
}

const char* label(const char* row, bool hosted)
{
    static std::string text;
    text = std::string(row) + (hosted ? ", through the host:" : hostedByItself() ? ", host by itself:" : ", in process:");
    return text.c_str();
}

double percentile(std::vector<double> samples, double share)
{
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())))];
}

// CPU seconds of this process and of its driver host (0 when there is none).
// CPU seconds of this process and of its driver host (0 when there is none).
double ownCpu() { return zel::host::processCpuSeconds(); }
double hostCpu() { return zel::host::childCpuSeconds(zel::platform::hostProgramName()); }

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
    std::printf("%-32s median %.3f ms, 99th percentile %.3f ms (%d grabs)\n", label("grab", hosted),
                percentile(samples, 0.5),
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
    std::printf("%-32s %.1f frames per second (%d of %d), CPU: application %.1f %%", label("continuous", hosted),
                frames / seconds, frames, captures, 100 * self / seconds);
    if (hosted || hostedByItself()) std::printf(", host %.1f %%", 100 * host / seconds);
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
