// zelcap driver-check for a driver that this zelcap cannot load: a 32-bit
// driver under the 64-bit build, which the library drives through its
// driver host. The checks go through the library's exports, as an
// application's calls do, on the driver the library finds; the checks that
// call the driver's table directly (its slots, values outside the range,
// the bytes Grab writes, the stack, a second thread, the time of each call)
// need the driver in this process and are named as not made.
#include "tools/driver_check.h"

#include "tools/zelcap.h"
#include "zel32.h"

#include <string>
#include <vector>

namespace zelcap {
namespace driver_check {

namespace {

constexpr int kHostedCycles = 10;
constexpr int kHostedFrames = 20;

std::string answered(const char* call, ZelStatus status)
{
    return std::string(call) + " answered " + std::to_string(status) + " (" + ZelStatusName(status) + ")";
}

void checkHostedSettings(Checker& checker)
{
    // The edges of each range and a middle value, read back as set.
    const uint16_t rows[][3] = {{0, 0, 1}, {100, 100, 8}, {37, 64, 5}};
    for (const auto& row : rows) {
        const std::string values =
            std::to_string(row[0]) + "," + std::to_string(row[1]) + "," + std::to_string(row[2]);
        const ZelStatus set = ZelSetConfig(row[0], row[1], row[2]);
        // A capture opens the sensor, which receives the settings then.
        std::vector<uint8_t> image(256 * 292);
        const ZelStatus captured = ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
        uint16_t a = 0, b = 0, c = 0;
        const ZelStatus got = ZelGetConfig(&a, &b, &c);
        if (set != ZEL_OK || got != ZEL_OK || a != row[0] || b != row[1] || c != row[2]) {
            checker.report(Verdict::kFail, "SetConfigA/B/C within the range",
                           "expected " + values + " set and read back; " + answered("ZelSetConfig", set) + ", " +
                               answered("ZelGetConfig", got) + " with " + std::to_string(a) + "," +
                               std::to_string(b) + "," + std::to_string(c));
            return;
        }
        if (captured != ZEL_OK) {
            checker.report(Verdict::kFail, "SetConfigA/B/C within the range",
                           "expected a frame with the settings " + values + "; " +
                               answered("ZelCaptureFrame", captured));
            return;
        }
    }
    checker.report(Verdict::kOk, "SetConfigA/B/C within the range", "0,0,1, 100,100,8 and 37,64,5 set and read back");
}

void checkHostedGrabs(Checker& checker)
{
    std::vector<uint8_t> image(256 * 292);
    const ZelStatus started = ZelStartCapture(0);
    int frames = 0;
    ZelStatus last = ZEL_OK;
    for (int i = 0; started == ZEL_OK && i < kHostedFrames; ++i) {
        last = ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
        if (last == ZEL_OK) ++frames;
    }
    ZelStopCapture();
    const std::string counted = std::to_string(frames) + " of " + std::to_string(kHostedFrames) + " captures";
    if (started != ZEL_OK || frames == 0) {
        checker.report(Verdict::kFail, "Grab delivers frames",
                       "expected frames in continuous capture; " +
                           (started != ZEL_OK ? answered("ZelStartCapture", started)
                                              : counted + " delivered, the last " +
                                                    answered("ZelCaptureFrame", last)));
    } else if (frames < kHostedFrames) {
        checker.report(Verdict::kWarn, "Grab delivers frames",
                       counted + " delivered; the last failed " + answered("ZelCaptureFrame", last));
    } else {
        checker.report(Verdict::kOk, "Grab delivers frames", counted + " delivered through the host");
    }
}

} // namespace

int checkThroughTheHost(const std::string& driver, int level)
{
    Checker checker(driver, level);
    std::printf("zelcap driver-check: %s, level %d, through the driver host (a 32-bit driver under the 64-bit "
                "library)\n",
                driver.c_str(), level);
    std::fflush(stdout);
    const ZelStatus init = ZelInit();
    if (init != ZEL_OK) {
        checker.report(Verdict::kFail, "the driver runs in the host",
                       "expected the host to load it and its factory to create a sensor; " +
                           answered("ZelInit", init) + " (the library's message above says why)");
        return checker.summarise();
    }
    checker.report(Verdict::kOk, "the driver runs in the host", "loaded, and its factory created a sensor");
    int cycles = 1;
    ZelStatus cycle = ZEL_OK;
    for (; cycles < kHostedCycles; ++cycles) {
        ZelDone();
        cycle = ZelInit();
        if (cycle != ZEL_OK) break;
    }
    if (cycle != ZEL_OK) {
        checker.report(Verdict::kFail, "create and destroy ten times",
                       "expected every ZelInit to create a sensor; " + answered("ZelInit", cycle) + " at cycle " +
                           std::to_string(cycles + 1));
        ZelDone();
        return checker.summarise();
    }
    checker.report(Verdict::kOk, "create and destroy ten times", "ten hosts, ten sensors");
    if (level >= 1) {
        checkHostedSettings(checker);
        const ZelStatus tuned = ZelTune(0);
        if (tuned != ZEL_OK) checker.report(Verdict::kWarn, "Tune", answered("ZelTune", tuned));
        else checker.report(Verdict::kOk, "Tune", "ZelTune answered 0");
    }
    if (level >= 2) checkHostedGrabs(checker);
    ZelDone();
    std::printf("not checked through the host: the operation table's slots, values outside the range, the bytes "
                "Grab writes, the stack after every call, a second thread and the time of each call (they call the "
                "driver in this process: check it with the 32-bit zelcap)\n");
    return checker.summarise();
}

} // namespace driver_check
} // namespace zelcap
