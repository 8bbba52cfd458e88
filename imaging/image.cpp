#include "imaging/image.h"

#include "imaging/kernels.h"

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
    : Raster(new (std::align_val_t(kPixelAlignment), std::nothrow) uint8_t[static_cast<uint32_t>(width) * height],
             width, height),
      _owned(1),
      _meter(),
      _histo()
{
}

Image::~Image()
{
    if (_owned == 1 && _pixels != nullptr) {
        ::operator delete[](_pixels, std::align_val_t(kPixelAlignment));
        _owned = 0;
    }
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
    kernels::mapBytes(_histo.levelMap(), _pixels, _pixels, byteCount());
}

void Image::mirror()
{
    reference::mirror(_pixels, _width, _height);
}

void Image::flip()
{
    reference::flip(_pixels, _width, _height);
}

void Image::rotate180()
{
    // With rows laid out without gaps, turning by 180 degrees is reversing
    // the whole buffer: (r, k) and (h - 1 - r, w - 1 - k) lie at i and n - 1 - i.
    kernels::reverseBytes(_pixels, byteCount());
}

void Image::copyFrom(const Image& source)
{
    if (_width != source._width || _height != source._height) return;
    std::memcpy(_pixels, source._pixels, byteCount());
    _meter = source._meter;
    _histo = source._histo;
}

namespace reference {

void mirror(uint8_t* pixels, uint16_t width, uint16_t height)
{
    for (uint32_t r = 0; r < height; ++r) {
        uint8_t* row = pixels + r * width;
        for (uint32_t k = 0; k < width / 2u; ++k) {
            uint8_t t = row[k];
            row[k] = row[width - 1u - k];
            row[width - 1u - k] = t;
        }
    }
}

void flip(uint8_t* pixels, uint16_t width, uint16_t height)
{
    for (uint32_t r = 0; r < height / 2u; ++r) {
        uint8_t* upper = pixels + r * width;
        uint8_t* lower = pixels + (height - 1u - r) * width;
        for (uint32_t k = 0; k < width; ++k) {
            uint8_t t = upper[k];
            upper[k] = lower[k];
            lower[k] = t;
        }
    }
}

void rotate180(uint8_t* pixels, uint16_t width, uint16_t height)
{
    for (uint32_t r = 0; r < height / 2u; ++r) {
        uint8_t* upper = pixels + r * width;
        uint8_t* lower = pixels + (height - 1u - r) * width;
        for (uint32_t k = 0; k < width; ++k) {
            uint8_t t = upper[k];
            upper[k] = lower[width - 1u - k];
            lower[width - 1u - k] = t;
        }
    }
    if (height % 2u == 1u) {
        mirror(pixels + (height / 2u) * width, width, 1);
    }
}

void applyTable(uint8_t* pixels, uint32_t count, const uint8_t* table)
{
    for (uint32_t i = 0; i < count; ++i) pixels[i] = table[pixels[i]];
}

} // namespace reference

} // namespace zel
