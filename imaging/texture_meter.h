// Texture measure of one image: the largest sample variance, over a sample
// of rows, of the row high-pass filtered with the kernel (-1, -2, 6, -2, -1)
// (rules::kTextureKernel). An even area scores 0; the frame pipeline's
// blank test compares the score with a threshold (rules::blankThreshold).
//
// Every Image owns one meter. The meter holds only the last result; the
// image it measures is handed to each call, so a copied meter measures
// whatever it is given, never the image it was copied from. measure()
// allocates nothing.
#pragma once

#include "imaging/frame_rules.h"
#include "imaging/raster.h"

#include <cstdint>

namespace zel {

class TextureMeter {
public:
    // One row in ten (100 / kPercent rows apart), at least three rows.
    static constexpr uint32_t kPercent = rules::kTexturePercent;

    // Measures image, stores the result in _measure and returns it.
    uint32_t measure(const Raster& image);
    // The same result through filterRow and rowVariance; the reference for
    // measure(). Takes its one scratch row from the heap, and answers
    // measure() when it cannot have it.
    uint32_t measureReference(const Raster& image);

    // Filters one row of width pixels into width values: entries 0, 1,
    // width - 2 and width - 1 are 0, entry k + 2 is the kernel sum at pixels
    // k..k + 4 shifted right by 3 (rounded toward minus infinity). At least
    // 4 pixels.
    static void filterRow(const uint8_t* pixels, uint32_t width, int32_t* out);
    // Sample variance of n values, (n Q - S^2) / (n (n - 1)), formed modulo
    // 2^32 (exact for rows of up to 341 entries).
    static uint32_t rowVariance(const int32_t* values, uint32_t n);

    // The same as assignment: the meter is a plain value.
    void copyFrom(const TextureMeter& other) { *this = other; }

    uint32_t measureValue() const { return _measure; }
    uint32_t percent() const { return kPercent; }

    // The rows that measure() filters: rows rows from row first on, step rows apart.
    using RowPlan = rules::TextureRows;
    static RowPlan planRows(const Raster& image) { return rules::textureRows(image.width(), image.height()); }
    // Stores and returns the measure of the largest scatter over the planned
    // rows of image (kernels::largestTextureScatter), found by a pass that
    // also did other work (Histo::sampleAndMeasure).
    uint32_t recordScatter(const Raster& image, uint32_t largest);

private:
    uint32_t _measure = 0;
};

} // namespace zel
