// A capture pattern run through the library, for the record-and-replay
// test: settings, single captures in both modes, a tune, the forensic image
// and a continuous run. Writes every status to OUT/statuses.txt, every
// delivered image to OUT/image-NN.raw and, when given the driver module
// that served the calls, its call log to OUT/calls.txt (operations and
// arguments, grabs left out: their number follows the worker's pace).
//
//   session_pattern OUT [DRIVER-MODULE]
#include "simulator/control/sim_driver.h"
#include "zel32.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string out;
std::FILE* statuses = nullptr;
int images = 0;

void status(const char* what, int value)
{
    std::fprintf(statuses, "%s %d\n", what, value);
    std::fflush(statuses);
}

void image(const std::vector<uint8_t>& pixels)
{
    char name[32];
    std::snprintf(name, sizeof name, "/image-%02d.raw", images++);
    std::FILE* f = std::fopen((out + name).c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(pixels.data(), 1, pixels.size(), f);
    std::fclose(f);
}

void capture(uint16_t flags)
{
    uint16_t width = 0, height = 0;
    ZelGetImageDimensions(&width, &height);
    std::vector<uint8_t> delivered(static_cast<size_t>(width) * height);
    const ZelStatus s = ZelCaptureFrame(0, delivered.data(), flags);
    status("capture", s);
    if (s == ZEL_OK) image(delivered);
}

// The driver's call log without grabs, one call a line: operation, arguments.
void writeCalls(zeltest::SimDriver& driver)
{
    if (!driver.ok()) return;
    std::FILE* f = std::fopen((out + "/calls.txt").c_str(), "wb");
    if (f == nullptr) return;
    for (const MorvaCall& call : driver.calls()) {
        if (call.op == MORVA_OP_PREPARE_GRAB || call.op == MORVA_OP_GRAB) continue;
        std::fprintf(f, "%d", call.op);
        for (int32_t a = 0; a < call.argCount; ++a) std::fprintf(f, " %d", call.args[a]);
        std::fputc('\n', f);
    }
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: session_pattern OUT [DRIVER-MODULE]\n", stderr);
        return 2;
    }
    out = argv[1];
    statuses = std::fopen((out + "/statuses.txt").c_str(), "wb");
    if (statuses == nullptr) return 3;

    const ZelStatus init = ZelInit();
    status("init", init);
    // The driver module stays loaded through ZelDone for its call log.
    std::unique_ptr<zeltest::SimDriver> driver;
    if (argc > 2) driver = std::make_unique<zeltest::SimDriver>(argv[2]);
    if (init == ZEL_OK) {
        status("config", ZelSetConfig(30, 20, 2));
        for (int i = 0; i < 4; ++i) capture(0);
        status("tune", ZelTune(0));
        status("mode", ZelSetMode(1));
        status("orientation", ZelSetOrientation(0));
        for (int i = 0; i < 3; ++i) capture(0x8000);
        std::vector<uint8_t> forensic(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT);
        const ZelStatus f = ZelGetForensicImage(forensic.data());
        status("forensic", f);
        if (f == ZEL_OK) image(forensic);
        status("config", ZelSetConfig(10, 0, 1));
        status("start", ZelStartCapture(0));
        for (int i = 0; i < 5; ++i) capture(0);
        status("stop", ZelStopCapture());
    }
    ZelDone();
    if (driver != nullptr) writeCalls(*driver);
    std::fclose(statuses);
    return 0;
}
