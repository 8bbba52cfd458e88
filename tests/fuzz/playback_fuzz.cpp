// The simulator's playback decoders on any file a user may point it at:
// ZEL_FUZZ_FORMAT selects PGM or BMP at build time. A decoded image has the
// size it reports, and fitting it onto a frame stays inside both buffers.
#include "simulator/generators/playback.h"
#include "tests/fuzz/fuzz_input.h"
#include "zel32.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint8_t> pixels;
    int width = -1;
    int height = -1;
    std::string message;
#if ZEL_FUZZ_FORMAT_BMP
    const bool ok = morva::decodeBmp(bytes, &pixels, &width, &height, &message);
#else
    const bool ok = morva::decodePgm(bytes, &pixels, &width, &height, &message);
#endif
    if (!ok) {
        zelfuzz::check(!message.empty(), "a refused file gets a message");
        return 0;
    }
    zelfuzz::check(width > 0 && height > 0, "a decoded image has a size");
    zelfuzz::check(pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height),
                   "the pixels match the size");
    std::vector<uint8_t> frame(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT);
    morva::fitFrame(pixels, width, height, frame.data());
    return 0;
}
