/*
 * Scores the texture of an image by two routes. measure() has a kernel find the largest scatter
 * over the planned rows, and recordScatter() turns it into a variance; a caller that already has
 * the scatter enters there. measureReference() filters each planned row into a scratch row and
 * keeps the largest variance. Both routes overwrite _measure, so the last call decides what
 * measureValue() returns.
 */
#include "imaging/texture_meter.h"

#include "imaging/kernels.h"

#include <memory>
#include <new>

namespace zel {

uint32_t TextureMeter::measure(const Raster& image)
{
    // The rows share their width, so the largest scatter gives the largest
    // variance: one division instead of one per row.
    const RowPlan plan = planRows(image);
    return recordScatter(image, kernels::largestTextureScatter(image.pixels() + plan.first * image.width(),
                                                               image.width(), plan.step * image.width(), plan.rows));
}

uint32_t TextureMeter::recordScatter(const Raster& image, uint32_t largest)
{
    // With no planned rows the score is 0, whatever largest holds.
    _measure = planRows(image).rows > 0 ? rules::varianceFromScatter(image.width(), largest) : 0;
    return _measure;
}

uint32_t TextureMeter::measureReference(const Raster& image)
{
    const RowPlan plan = planRows(image);
    if (plan.rows == 0) return measure(image);
    // The non-throwing new gives null on failure, which leads to measure().
    const std::unique_ptr<int32_t[]> scratch(new (std::nothrow) int32_t[image.width()]);
    if (scratch == nullptr) return measure(image);
    _measure = 0;
    const uint8_t* row = image.pixels() + plan.first * image.width();
    for (uint32_t i = 0; i < plan.rows; ++i, row += plan.step * image.width()) {
        filterRow(row, image.width(), scratch.get());
        const uint32_t v = rowVariance(scratch.get(), image.width());
        if (v > _measure) _measure = v;
    }
    return _measure;
}

void TextureMeter::filterRow(const uint8_t* pixels, uint32_t width, int32_t* out)
{
    const int w = static_cast<int>(width);
    out[0] = 0;
    out[1] = 0;
    out[w - 2] = 0;
    out[w - 1] = 0;
    // At width 4 the loop does not run and the whole row stays 0.
    for (int k = 0; k + 4 < w; ++k) out[k + 2] = rules::textureTap(pixels + k);
}

uint32_t TextureMeter::rowVariance(const int32_t* values, uint32_t n)
{
    uint32_t s = 0;
    uint32_t q = 0;
    for (uint32_t k = 0; k < n; ++k) {
        // Negative values wrap here, and the sum stays correct modulo 2^32.
        s += static_cast<uint32_t>(values[k]);
        q += static_cast<uint32_t>(values[k] * values[k]);
    }
    return rules::varianceFromSums(n, s, q);
}

} // namespace zel
