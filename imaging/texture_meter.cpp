#include "imaging/texture_meter.h"

#include "imaging/image.h"
#include "imaging/kernels.h"

#include <new>

namespace zel {

const int16_t textureKernel[5] = {-1, -2, 6, -2, -1};

TextureMeter::TextureMeter(Image* image)
    : _measure(0), _percent(10), _image(image), _scratch(new (std::nothrow) int32_t[image->pitch() + 4u])
{
}

TextureMeter::~TextureMeter()
{
    delete[] _scratch;
}

TextureMeter::RowPlan TextureMeter::planRows() const
{
    const uint32_t height = _image->height();
    // The filter needs 4 columns; narrower images (and empty ones) measure 0
    // without reading a pixel, which is what the full computation gives.
    if (height == 0 || _image->width() < 4) return RowPlan{0, 0, 0};
    uint32_t step = 100u / _percent;
    uint32_t rows = height / step;
    if (rows < 3) {
        rows = 3;
        step = height / 3;
    }
    return RowPlan{step / 2, step, rows};
}

uint32_t TextureMeter::measure()
{
    // The rows share their width, so the largest scatter gives the largest
    // variance: one division instead of one per row.
    const RowPlan plan = planRows();
    return recordScatter(kernels::largestTextureScatter(_image->pixels() + plan.first * _image->pitch(),
                                                        _image->width(), plan.step * _image->pitch(), plan.rows));
}

uint32_t TextureMeter::recordScatter(uint32_t largest)
{
    _measure = planRows().rows > 0 ? kernels::varianceFromScatter(_image->width(), largest) : 0;
    return _measure;
}

uint32_t TextureMeter::measureReference()
{
    if (_scratch == nullptr) return measure();
    const RowPlan plan = planRows();
    _measure = 0;
    const uint8_t* row = _image->pixels() + plan.first * _image->pitch();
    for (uint32_t i = 0; i < plan.rows; ++i, row += plan.step * _image->pitch()) {
        filterRow(row, _scratch);
        const uint32_t v = rowVariance(_scratch);
        if (v > _measure) _measure = v;
    }
    return _measure;
}

void TextureMeter::filterRow(const uint8_t* pixels, int32_t* out) const
{
    const int pitch = _image->pitch();
    const int width = _image->width();
    out[0] = 0;
    out[1] = 0;
    out[pitch - 2] = 0;
    out[pitch - 1] = 0;
    for (int k = 0; k + 4 < width; ++k) {
        int32_t sum = 0;
        for (int i = 0; i < 5; ++i) sum += pixels[k + i] * textureKernel[i];
        out[k + 2] = sum >> 3;  // arithmetic shift: rounds toward minus infinity
    }
}

uint32_t TextureMeter::rowVariance(const int32_t* values) const
{
    const uint32_t n = _image->width();
    uint32_t s = 0;
    uint32_t q = 0;
    for (uint32_t k = 0; k < n; ++k) {
        s += static_cast<uint32_t>(values[k]);
        q += static_cast<uint32_t>(values[k] * values[k]);
    }
    return kernels::varianceFromSums(n, s, q);
}

void TextureMeter::copyFrom(const TextureMeter& other)
{
    _measure = other._measure;
    _percent = other._percent;
}

} // namespace zel
