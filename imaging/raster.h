// Where the pixels of an 8-bit grey picture lie: a buffer of width x height
// bytes, row after row without gaps, one byte per pixel. Grey levels run from
// 0 (black) to 255; 250 means white, no data.
//
// A Raster neither owns nor frees its pixels: it is what the kernels, the
// histogram, the texture meter and the geometric correction read and write.
// Image (imaging/image.h) is the Raster that may own its buffer and carries
// the frame state.
#pragma once

#include "imaging/frame_rules.h"

#include <cstdint>

namespace zel {

using rules::kWhite;

class Raster {
public:
    Raster(uint8_t* pixels, uint16_t width, uint16_t height) : _pixels(pixels), _width(width), _height(height) {}

    uint16_t width() const { return _width; }
    uint16_t height() const { return _height; }
    uint8_t* pixels() const { return _pixels; }
    uint32_t byteCount() const { return static_cast<uint32_t>(_width) * _height; }

protected:
    uint8_t* _pixels;
    uint16_t _width;
    uint16_t _height;
};

} // namespace zel
