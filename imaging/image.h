// The library's one picture type: an 8-bit grey raster with the histogram
// state and the texture meter that belong to it, plus the scratch arena record
// that the geometric correction takes its temporary buffers from (the block
// itself belongs to a WorkArea, imaging/work_area.h).
//
// Grey levels run from 0 (black) to 255; 250 means white, no data. Rows follow
// each other without gaps: _pitch always equals _width, so a buffer holds
// exactly _width x _height bytes. The dimensions never change.
//
// Not thread-safe: an image is used by one thread at a time (the frame
// pipeline hands each frame to either its worker or the consumer).
#pragma once

#include "zel32.h"

#include <cstdint>

namespace zel {

// The grey level that means white, no data: blank frames, the geometric
// correction's border and the top of the contrast stretch.
constexpr uint8_t kWhite = 250;

// The sizes of the sensor frame and of the corrected image: the public
// header's, so that the library and its callers cannot disagree.
constexpr uint16_t kFrameWidth = ZEL_FRAME_WIDTH;
constexpr uint16_t kFrameHeight = ZEL_FRAME_HEIGHT;
constexpr uint16_t kCorrectedWidth = ZEL_MODE0_WIDTH;
constexpr uint16_t kCorrectedHeight = ZEL_MODE0_HEIGHT;

class Histo;
class TextureMeter;

class Image {
public:
    // kFrameWidth x kFrameHeight, the size of a sensor frame.
    Image();
    Image(uint16_t width, uint16_t height);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // True when the pixel buffer, the meter and the histogram were all
    // obtained. Callers that must not go on with a partial image test this.
    bool valid() const { return _pixels != nullptr && _meter != nullptr && _histo != nullptr; }

    uint16_t width() const { return _width; }
    uint16_t pitch() const { return _pitch; }
    uint16_t height() const { return _height; }
    uint8_t* pixels() const { return _pixels; }
    TextureMeter* meter() const { return _meter; }
    Histo* histo() const { return _histo; }
    bool ownsPixels() const { return _owned != 0; }
    uint32_t byteCount() const { return static_cast<uint32_t>(_pitch) * _height; }

    // Points the image at an outside buffer of _pitch x _height bytes, which
    // stays its owner's and is never freed here. An own buffer is freed first.
    void attach(uint8_t* buffer);

    // Maps every pixel through the histogram's output contrast table.
    void applyTable();

    // In-place orientation; they allocate nothing.
    void mirror();    // left to right
    void flip();      // top to bottom
    void rotate180();

    // Copies pixels, texture-meter state and histogram state, but only when
    // width, pitch and height of both images agree; otherwise does nothing.
    void copyFrom(const Image& source);

private:
    uint8_t _owned;
    uint16_t _width;
    uint16_t _pitch;
    uint16_t _height;
    uint8_t* _pixels;
    TextureMeter* _meter;
    Histo* _histo;
};

// The plain per-byte forms of the orientation and table operations. Image's
// own operations give the same bytes faster; these stay as the reference the
// fast forms are tested against.
namespace reference {
void mirror(uint8_t* pixels, uint16_t width, uint16_t pitch, uint16_t height);
void flip(uint8_t* pixels, uint16_t width, uint16_t pitch, uint16_t height);
void rotate180(uint8_t* pixels, uint16_t width, uint16_t pitch, uint16_t height);
void applyTable(uint8_t* pixels, uint32_t count, const uint8_t* table);
} // namespace reference

// A fixed scratch block with a bump pointer. Invariant:
// cursor - base + remaining == size. Nothing is freed one block at a time: a
// user copies the whole record before allocating and writes the copy back to
// release everything taken since.
struct Arena {
    uint8_t* base;
    uint8_t* cursor;
    uint32_t size;
    uint32_t remaining;
};

// Takes n bytes (unaligned, not cleared) or answers null when fewer than n
// remain, changing nothing. A request of 0 bytes returns the cursor.
uint8_t* arenaAlloc(Arena& arena, uint32_t n);

} // namespace zel
