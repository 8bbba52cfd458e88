// The library's one picture type: an 8-bit grey raster (imaging/raster.h)
// with the histogram state and the texture meter that belong to it.
//
// Rows follow each other without gaps, so a buffer holds exactly width x
// height bytes. The dimensions never change.
//
// Not thread-safe: an image is used by one thread at a time (the frame
// pipeline hands each frame to either its worker or the consumer).
#pragma once

#include "imaging/histo.h"
#include "imaging/raster.h"
#include "imaging/texture_meter.h"
#include "zel32.h"

#include <cstdint>

namespace zel {

// The sizes of the sensor frame and of the corrected image: the public
// header's, so that the library and its callers cannot disagree.
constexpr uint16_t kFrameWidth = ZEL_FRAME_WIDTH;
constexpr uint16_t kFrameHeight = ZEL_FRAME_HEIGHT;
constexpr uint16_t kCorrectedWidth = ZEL_MODE0_WIDTH;
constexpr uint16_t kCorrectedHeight = ZEL_MODE0_HEIGHT;

class Image : public Raster {
public:
    // kFrameWidth x kFrameHeight, the size of a sensor frame.
    Image();
    Image(uint16_t width, uint16_t height);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // True when the pixel buffer was obtained. Callers that must not go on
    // with a partial image test this.
    bool valid() const { return _pixels != nullptr; }

    TextureMeter* meter() { return &_meter; }
    const TextureMeter* meter() const { return &_meter; }
    Histo* histo() { return &_histo; }
    const Histo* histo() const { return &_histo; }
    bool ownsPixels() const { return _owned != 0; }

    // Points the image at an outside buffer of width x height bytes, which
    // stays its owner's and is never freed here. An own buffer is freed first.
    void attach(uint8_t* buffer);

    // Maps every pixel through the histogram's output contrast table.
    void applyTable();

    // In-place orientation; they allocate nothing.
    void mirror();    // left to right
    void flip();      // top to bottom
    void rotate180();

    // Copies pixels, texture-meter state and histogram state, but only when
    // width and height of both images agree; otherwise does nothing.
    void copyFrom(const Image& source);

private:
    uint8_t _owned;
    TextureMeter _meter;
    Histo _histo;
};

// The plain per-byte forms of the orientation and table operations. Image's
// own operations give the same bytes faster; these stay as the reference the
// fast forms are tested against.
namespace reference {
void mirror(uint8_t* pixels, uint16_t width, uint16_t height);
void flip(uint8_t* pixels, uint16_t width, uint16_t height);
void rotate180(uint8_t* pixels, uint16_t width, uint16_t height);
void applyTable(uint8_t* pixels, uint32_t count, const uint8_t* table);
} // namespace reference

} // namespace zel
