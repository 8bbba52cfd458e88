// Texture measure of one image: the largest sample variance, over a sample
// of rows, of the row high-pass filtered with the kernel (-1, -2, 6, -2, -1).
// An even area scores 0; the frame pipeline's blank test compares the score
// with a threshold.
//
// Every Image owns one meter, bound to it for life. measure() allocates
// nothing: the one scratch row of the plain form is taken at construction.
#pragma once

#include <cstdint>

namespace zel {

class Image;

extern const int16_t textureKernel[5];

class TextureMeter {
public:
    explicit TextureMeter(Image* image);
    ~TextureMeter();
    TextureMeter(const TextureMeter&) = delete;
    TextureMeter& operator=(const TextureMeter&) = delete;

    // Measures the bound image, stores the result in _measure and returns it.
    uint32_t measure();
    // The same result through filterRow and rowVariance; the reference for measure().
    uint32_t measureReference();

    // Filters one row of the bound image's width into _pitch values: entries
    // 0, 1, pitch - 2 and pitch - 1 are 0, entry k + 2 is the kernel sum at
    // pixels k..k + 4 shifted right by 3 (rounded toward minus infinity).
    void filterRow(const uint8_t* pixels, int32_t* out) const;
    // Sample variance of the first _width entries, (n Q - S^2) / (n (n - 1)),
    // formed modulo 2^32 (exact for rows of up to 341 entries).
    uint32_t rowVariance(const int32_t* values) const;

    // Copies _measure and _percent; the bound image stays.
    void copyFrom(const TextureMeter& other);

    uint32_t measureValue() const { return _measure; }
    uint32_t percent() const { return _percent; }
    Image* image() const { return _image; }

    // The rows that measure() filters: rows rows from row first on, step rows apart.
    struct RowPlan {
        uint32_t first;
        uint32_t step;
        uint32_t rows;
    };
    RowPlan planRows() const;
    // Stores and returns the measure of the largest scatter over the planned
    // rows (kernels::largestTextureScatter), found by a pass that also did
    // other work (Histo::sampleAndMeasure).
    uint32_t recordScatter(uint32_t largest);

private:

    uint32_t _measure;
    uint32_t _percent;
    Image* _image;
    int32_t* _scratch;  // one filtered row for measureReference
};

} // namespace zel
