// zelcap info: what the library and the sensor report, on standard output.
#include "tools/call_log.h"
#include "tools/commands.h"
#include "platform/host.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <cstdio>
#include <string>

namespace zelcap {

using zel::host::DriverSearch;
using zel::host::driverSearch;
using zel::host::nowMs;

// Queries everything before printing anything, so a failed call leaves no half report on standard
// output, only a message on standard error and its exit code.
int info()
{
    ZelStatus status = traced("ZelInit()", [] { return ZelInit(); });
    // A failed ZelInit goes to initError rather than libraryError, because ZEL_FAILED alone does
    // not tell a missing driver from a sensor that will not open.
    if (status != ZEL_OK) return initError(status);
    Device device;
    char version[16] = {};
    char grabber[32] = {};
    uint16_t mode = 0, width = 0, height = 0, a = 0, b = 0, c = 0;
    uint16_t fw = 0, fh = 0, orientation = 0;
    double dpi = 0, dpt = 0;
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.6f", v);
        return std::string(text);
    };
    // Elements of a braced list are evaluated left to right, so the calls run in the order
    // written. An early failure does not stop the later ones; the statuses are looked at only
    // afterwards.
    const ZelStatus statuses[] = {
        traced("ZelGetVersion(text)", [&] { return ZelGetVersion(version); }, [&] { return std::string(version); }),
        traced("ZelGetFramegrabberName(name)", [&] { return ZelGetFramegrabberName(grabber); },
               [&] { return std::string(grabber); }),
        traced("ZelGetMode(&mode)", [&] { return ZelGetMode(&mode); }, [&] { return std::to_string(mode); }),
        traced("ZelGetImageDimensions(&width, &height)", [&] { return ZelGetImageDimensions(&width, &height); },
               [&] { return std::to_string(width) + " x " + std::to_string(height); }),
        traced("ZelGetResolution(ZEL_UNIT_DPI, &value)", [&] { return ZelGetResolution(ZEL_UNIT_DPI, &dpi); },
               [&] { return number(dpi); }),
        traced("ZelGetResolution(ZEL_UNIT_DOTS_PER_TMM, &value)",
               [&] { return ZelGetResolution(ZEL_UNIT_DOTS_PER_TMM, &dpt); }, [&] { return number(dpt); }),
        traced("ZelGetForensicDimensions(&width, &height)", [&] { return ZelGetForensicDimensions(&fw, &fh); },
               [&] { return std::to_string(fw) + " x " + std::to_string(fh); }),
        traced("ZelGetConfig(&a, &b, &c)", [&] { return ZelGetConfig(&a, &b, &c); },
               [&] { return settingsText(a, b, c); }),
        traced("ZelGetOrientation(&orientation)", [&] { return ZelGetOrientation(&orientation); },
               [&] { return std::to_string(orientation); }),
    };
    for (ZelStatus s : statuses) {
        // The first bad status in call order decides the message and the exit code.
        if (s != ZEL_OK) return libraryError("an information call", s);
    }
    // ZelChannelCount returns the count itself and no status, so it cannot join the list above and
    // is timed and logged by hand.
    const double began = nowMs();
    const uint32_t channels = ZelChannelCount();
    if (callLog.on) logCall("ZelChannelCount()", std::to_string(channels), began, nowMs(), "");
    std::printf("version:            %s\n", version);
    std::printf("frame grabber:      %s\n", grabber);
    std::printf("channels:           %u\n", static_cast<unsigned>(channels));
    std::printf("mode:               %u\n", static_cast<unsigned>(mode));
    std::printf("image:              %u x %u\n", static_cast<unsigned>(width), static_cast<unsigned>(height));
    // An inch is 254 tenths of a millimetre, so 500.0 dpi corresponds to 1.968504 dots per 0.1 mm.
    std::printf("resolution:         %.1f dpi (%.6f dots per 0.1 mm)\n", dpi, dpt);
    std::printf("forensic image:     %u x %u at 500 dpi\n", static_cast<unsigned>(fw), static_cast<unsigned>(fh));
    std::printf("orientation:        %u\n", static_cast<unsigned>(orientation));
    std::printf("settings:           configA %u, configB %u, configC %u\n", static_cast<unsigned>(a),
                static_cast<unsigned>(b), static_cast<unsigned>(c));
    const DriverSearch search = driverSearch(reinterpret_cast<const void*>(&ZelInit));
    // A simulated driver takes precedence over whatever the search found; with neither, the bare
    // file name is shown, which tells the reader that no file was located.
    const std::string& driver = !simulatorFile.empty() ? simulatorFile : search.found.empty() ? search.fileName : search.found;
    std::printf("driver library:     %s\n", driver.c_str());
    std::fflush(stdout);
    return kExitOk;
}

} // namespace zelcap
