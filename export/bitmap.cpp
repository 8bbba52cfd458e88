#include "export/bitmap.h"

#include <cstring>

namespace zel {

namespace {

struct BitmapType {
    uint16_t width;
    uint16_t height;
    uint32_t dpi;
};

// The one table of the three types; the headers are derived from it.
constexpr BitmapType kTypes[3] = {
    {256, 255, 340},
    {248, 292, 500},
    {256, 292, 500},
};

struct Header {
    uint8_t bytes[kBitmapHeaderSize];
};

// Fields are written byte by byte, little-endian, so that the layout owes
// nothing to the compiler's structure packing.
constexpr void put16(Header& h, uint32_t at, uint32_t value)
{
    h.bytes[at] = static_cast<uint8_t>(value);
    h.bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

constexpr void put32(Header& h, uint32_t at, uint32_t value)
{
    put16(h, at, value & 0xFFFFu);
    put16(h, at + 2, value >> 16);
}

constexpr Header makeHeader(const BitmapType& type)
{
    Header h{};
    const uint32_t pixelBytes = static_cast<uint32_t>(type.width) * type.height;
    const uint32_t pixelsPerMetre = type.dpi * 10000u / 254u;  // dpi / 0.0254, truncated
    // File header.
    h.bytes[0] = 'B';
    h.bytes[1] = 'M';
    put32(h, 2, kBitmapHeaderSize + pixelBytes);  // file size
    put32(h, 6, 0);                                // two reserved words
    put32(h, 10, kBitmapHeaderSize);               // offset of the pixels
    // Information header (40-byte form); a positive height stores rows bottom-up.
    put32(h, 14, 40);
    put32(h, 18, type.width);
    put32(h, 22, type.height);
    put16(h, 26, 1);  // planes
    put16(h, 28, 8);  // bits per pixel
    put32(h, 30, 0);  // no compression
    put32(h, 34, pixelBytes);
    put32(h, 38, pixelsPerMetre);
    put32(h, 42, pixelsPerMetre);
    put32(h, 46, 256);  // colours used
    put32(h, 50, 256);  // important colours
    // Grey colour table: blue, green, red, reserved.
    for (uint32_t i = 0; i < 256; ++i) {
        h.bytes[54 + 4 * i] = static_cast<uint8_t>(i);
        h.bytes[55 + 4 * i] = static_cast<uint8_t>(i);
        h.bytes[56 + 4 * i] = static_cast<uint8_t>(i);
        h.bytes[57 + 4 * i] = 0;
    }
    return h;
}

constexpr Header kHeaders[3] = {makeHeader(kTypes[0]), makeHeader(kTypes[1]), makeHeader(kTypes[2])};

static_assert(kTypes[0].width % 4 == 0 && kTypes[1].width % 4 == 0 && kTypes[2].width % 4 == 0,
              "bitmap rows carry no fill bytes");

} // namespace

bool bitmapDimensions(uint8_t type, uint16_t& width, uint16_t& height)
{
    if (type > 2) return false;
    width = kTypes[type].width;
    height = kTypes[type].height;
    return true;
}

uint16_t createBitmapImage(uint8_t type, const uint8_t* source, uint8_t* destination)
{
    if (type > 2) return 1;
    const uint32_t width = kTypes[type].width;
    const uint32_t height = kTypes[type].height;
    std::memcpy(destination, kHeaders[type].bytes, kBitmapHeaderSize);
    uint8_t* out = destination + kBitmapHeaderSize;
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(out + y * width, source + (height - 1u - y) * width, width);
    }
    return 0;
}

} // namespace zel
