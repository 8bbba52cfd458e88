#include "imaging/image.h"

#include "imaging/histo.h"
#include "imaging/kernels.h"
#include "imaging/texture_meter.h"

#include <cstring>
#include <new>

namespace zel {

namespace {
// Owned pixels start on a cache line, so that the kernels' 32-byte blocks
// of a frame never straddle two: the 32-bit Windows heap gives 8-byte
// alignment only, on which the in-place turn took 70 % longer.
constexpr size_t kPixelAlignment = 64;
} // namespace

Image::Image() : Image(kFrameWidth, kFrameHeight)
{
}

Image::Image(uint16_t width, uint16_t height)
    : _owned(1), _width(width), _pitch(width), _height(height), _pixels(nullptr), _meter(nullptr), _histo(nullptr)
{
    _pixels = new (std::align_val_t(kPixelAlignment), std::nothrow) uint8_t[static_cast<uint32_t>(width) * height];
    _meter = new (std::nothrow) TextureMeter(this);
    _histo = new (std::nothrow) Histo();
}

Image::~Image()
{
    if (_owned == 1 && _pixels != nullptr) {
        ::operator delete[](_pixels, std::align_val_t(kPixelAlignment));
        _owned = 0;
    }
    delete _meter;
    delete _histo;
}

void Image::attach(uint8_t* buffer)
{
    if (_owned == 1 && _pixels != nullptr) {
        ::operator delete[](_pixels, std::align_val_t(kPixelAlignment));
        _owned = 0;
    }
    _pixels = buffer;
}

void Image::applyTable()
{
    kernels::LevelMap map(*_histo);
    kernels::mapBytes(map, _pixels, _pixels, byteCount());
}

void Image::mirror()
{
    reference::mirror(_pixels, _width, _pitch, _height);
}

void Image::flip()
{
    reference::flip(_pixels, _width, _pitch, _height);
}

void Image::rotate180()
{
    // With rows laid out without gaps, turning by 180 degrees is reversing
    // the whole buffer: (r, k) and (h - 1 - r, w - 1 - k) lie at i and n - 1 - i.
    if (_pitch == _width) {
        kernels::reverseBytes(_pixels, byteCount());
    } else {
        reference::rotate180(_pixels, _width, _pitch, _height);
    }
}

void Image::copyFrom(const Image& source)
{
    if (_width != source._width || _pitch != source._pitch || _height != source._height) return;
    std::memcpy(_pixels, source._pixels, byteCount());
    _meter->copyFrom(*source._meter);
    _histo->copyFrom(*source._histo);
}

namespace reference {

void mirror(uint8_t* pixels, uint16_t width, uint16_t pitch, uint16_t height)
{
    for (uint32_t r = 0; r < height; ++r) {
        uint8_t* row = pixels + r * pitch;
        for (uint32_t k = 0; k < width / 2u; ++k) {
            uint8_t t = row[k];
            row[k] = row[width - 1u - k];
            row[width - 1u - k] = t;
        }
    }
}

void flip(uint8_t* pixels, uint16_t width, uint16_t pitch, uint16_t height)
{
    for (uint32_t r = 0; r < height / 2u; ++r) {
        uint8_t* upper = pixels + r * pitch;
        uint8_t* lower = pixels + (height - 1u - r) * pitch;
        for (uint32_t k = 0; k < width; ++k) {
            uint8_t t = upper[k];
            upper[k] = lower[k];
            lower[k] = t;
        }
    }
}

void rotate180(uint8_t* pixels, uint16_t width, uint16_t pitch, uint16_t height)
{
    for (uint32_t r = 0; r < height / 2u; ++r) {
        uint8_t* upper = pixels + r * pitch;
        uint8_t* lower = pixels + (height - 1u - r) * pitch;
        for (uint32_t k = 0; k < width; ++k) {
            uint8_t t = upper[k];
            upper[k] = lower[width - 1u - k];
            lower[width - 1u - k] = t;
        }
    }
    if (height % 2u == 1u) {
        mirror(pixels + (height / 2u) * pitch, width, pitch, 1);
    }
}

void applyTable(uint8_t* pixels, uint32_t count, const uint8_t* table)
{
    for (uint32_t i = 0; i < count; ++i) pixels[i] = table[pixels[i]];
}

} // namespace reference

uint8_t* arenaAlloc(Arena& arena, uint32_t n)
{
    if (n > arena.remaining) return nullptr;
    uint8_t* block = arena.cursor;
    arena.cursor += n;
    arena.remaining -= n;
    return block;
}

} // namespace zel
