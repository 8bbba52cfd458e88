// Packs an 8-bit grey image into a complete Windows bitmap file image: an
// uncompressed, bottom-up, 8-bit-per-pixel bitmap with a 14-byte file header,
// a 40-byte information header and a 256-entry grey colour table (1078 bytes
// in all), then the pixels. Three fixed sizes, chosen by type:
//
//   type 0  256 x 255 at 340 dpi  (delivered image of mode 0)
//   type 1  248 x 292 at 500 dpi  (forensic image, delivered image of mode 1)
//   type 2  256 x 292 at 500 dpi
//
// Keeps no state and takes no lock: safe on any thread, with or without a device.
#pragma once

#include <cstdint>

namespace zel {

constexpr uint32_t kBitmapHeaderSize = 1078;

// Width and height of a bitmap type; false for a type other than 0, 1 or 2.
bool bitmapDimensions(uint8_t type, uint16_t& width, uint16_t& height);

// Writes the type's header and the source's rows in reverse order (the
// bitmap stores the bottom row first). source holds width x height bytes,
// top row first, without gaps; destination receives 1078 + width x height
// bytes. Neither pointer is checked. Returns 0, or 1 without writing
// anything for an unknown type.
uint16_t createBitmapImage(uint8_t type, const uint8_t* source, uint8_t* destination);

} // namespace zel
