// A capture pattern run through the library, for the record-and-replay
// test: settings, single captures in both modes, a tune, the forensic image
// and a continuous run. Writes every status to OUT/statuses.txt, every
// delivered image to OUT/image-NN.raw, the raw frame of each capture that
// delivered one to OUT/frame-NN.raw (the same NN; orientation 0 throughout,
// so it holds the bytes the driver grabbed) and, when given the driver module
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

void write(const char* kind, int number, const uint8_t* pixels, size_t size)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%s-%02d.raw", kind, number);
    std::FILE* f = std::fopen((out + name).c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(pixels, 1, size, f);
    std::fclose(f);
}

void image(const std::vector<uint8_t>& pixels)
{
    write("image", images++, pixels.data(), pixels.size());
}

void capture(uint16_t flags)
{
    uint16_t width = 0, height = 0;
    ZelGetImageDimensions(&width, &height);
    std::vector<uint8_t> delivered(static_cast<size_t>(width) * height);
    const ZelStatus s = ZelCaptureFrame(0, delivered.data(), flags);
    status("capture", s);
    if (s != ZEL_OK) return;
    uint8_t* raw = nullptr;
    if (ZelGetCapture(&raw) == ZEL_OK && raw != nullptr)
        write("frame", images, raw, static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT);
    image(delivered);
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
        status("orientation", ZelSetOrientation(0));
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
