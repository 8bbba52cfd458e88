// Bitmap export of any image and any type: a known type gives the full file
// image (header fields, grey palette, rows bottom-up) and nothing beyond it;
// any other type writes nothing.
#include "export/bitmap.h"
#include "tests/fuzz/fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

} // namespace

// The first input byte is the type and the rest, repeated, is the image. bitmapDimensions decides
// which of two paths is checked, so it and createBitmapImage must agree on which types are known.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelfuzz::Input in(data, size);
    const uint8_t type = in.byte();
    // The largest raster of the three types, so that source holds enough bytes whichever type is
    // drawn.
    constexpr size_t kLargest = 256 * 292;
    const std::vector<uint8_t> source = in.fill(kLargest);
    constexpr uint8_t kGuard = 0xA5;
    // Room for the largest file and 64 bytes more, prefilled with the guard value. Smaller files
    // leave a longer tail to check: 2400 bytes for 248 x 292.
    std::vector<uint8_t> out(zel::kBitmapHeaderSize + kLargest + 64, kGuard);

    uint16_t width = 0;
    uint16_t height = 0;
    const bool known = zel::bitmapDimensions(type, width, height);
    const uint16_t status = zel::createBitmapImage(type, source.data(), out.data());
    if (!known) {
        zelfuzz::check(status == 1, "an unknown type answers 1");
        zelfuzz::check(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == kGuard; }),
                       "an unknown type writes nothing");
        return 0;
    }
    zelfuzz::check(status == 0, "a known type answers 0");
    const size_t pixels = static_cast<size_t>(width) * height;
    const uint8_t* file = out.data();
    zelfuzz::check(file[0] == 'B' && file[1] == 'M', "signature");
    zelfuzz::check(le32(file + 2) == zel::kBitmapHeaderSize + pixels, "file size");
    zelfuzz::check(le32(file + 10) == zel::kBitmapHeaderSize, "raster offset");
    zelfuzz::check(le32(file + 18) == width && le32(file + 22) == height, "dimensions");
    zelfuzz::check((file[28] | (file[29] << 8)) == 8, "8 bits per pixel");
    for (uint32_t level = 0; level < 256; ++level) {
        // Four bytes an entry after the 54 header bytes: level 255 lies at 1074, just before the
        // raster at 1078.
        const uint8_t* entry = file + 54 + level * 4;
        zelfuzz::check(entry[0] == level && entry[1] == level && entry[2] == level, "grey palette");
    }
    for (uint32_t y = 0; y < height; ++y) {
        // Source row 0 is the last row of the file, so rising y moves back from the end of the
        // raster.
        const uint8_t* row = file + zel::kBitmapHeaderSize + static_cast<size_t>(height - 1 - y) * width;
        zelfuzz::check(std::memcmp(row, source.data() + static_cast<size_t>(y) * width, width) == 0,
                       "rows stored bottom-up");
    }
    zelfuzz::check(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(zel::kBitmapHeaderSize + pixels), out.end(),
                               [](uint8_t v) { return v == kGuard; }),
                   "nothing written beyond the file image");
    return 0;
}
