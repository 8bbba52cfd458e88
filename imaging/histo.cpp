#include "imaging/histo.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/texture_meter.h"
#include "platform/assert.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace zel {

namespace {
constexpr uint32_t kMaxSamples = 1000000;
} // namespace

Histo::Histo()
    : _histogram(new (std::nothrow) uint32_t[256]()),
      _histoInteg(new (std::nothrow) uint32_t[256]()),
      _samplePercent(10),
      _edgePercent(25),
      _peakFactor(8),
      _lowClipPercent(0),
      _highClipPercent(0),
      _gamma(1.0f),
      _medianGamma(1.0f),
      _rangeBase(0),
      _rangeCount(0),
      _rangeLow(0),
      _rangeHigh(kWhite),
      _blackPoint(0),
      _whitePoint(kWhite),
      _inputPalette(new (std::nothrow) uint8_t[256]),
      _equalContrast(new (std::nothrow) uint8_t[256])
{
    ZEL_ASSERT((_histogram != 0) && (_histoInteg != 0) && (_inputPalette != 0) && (_equalContrast != 0));
    for (int k = 0; k < 256; ++k) {
        _inputPalette[k] = static_cast<uint8_t>(k);
        _equalContrast[k] = static_cast<uint8_t>(k);
    }
}

Histo::~Histo()
{
    delete[] _histogram;
    delete[] _histoInteg;
    delete[] _inputPalette;
    delete[] _equalContrast;
}

Histo::SamplePlan Histo::planSample(const Image& image) const
{
    const uint32_t width = image.width();
    const uint32_t height = image.height();
    if (width == 0 || height == 0) return SamplePlan{0, 0, 0};  // nothing to read
    uint32_t step = 100u / _samplePercent;
    uint32_t rows = height / step;
    if (rows < 3) {
        rows = 3;
        step = height / 3;  // 0 for images under 3 rows: row 0 three times
    }
    if (rows * width > kMaxSamples) rows = kMaxSamples / width;
    return SamplePlan{step / 2, step, rows};
}

void Histo::sample(const Image& image)
{
    const SamplePlan plan = planSample(image);
    const uint32_t stride = plan.step * image.pitch();
    kernels::countRows(image.pixels() + plan.first * image.pitch(), image.width(), stride, plan.rows, _histogram);
    integrate();
}

void Histo::sampleAndMeasure(const Image& image)
{
    const SamplePlan plan = planSample(image);
    TextureMeter& meter = *image.meter();
    const TextureMeter::RowPlan rows = meter.planRows();
    if (rows.first != plan.first || rows.step != plan.step || rows.rows != plan.rows || rows.rows == 0) {
        sample(image);
        meter.measure();
        return;
    }
    const uint32_t stride = plan.step * image.pitch();
    meter.recordScatter(kernels::countRowsAndLargestScatter(image.pixels() + plan.first * image.pitch(), image.width(),
                                                            stride, plan.rows, _histogram));
    integrate();
}

void Histo::sampleReference(const Image& image)
{
    const SamplePlan plan = planSample(image);
    std::memset(_histogram, 0, 256 * sizeof(uint32_t));
    const uint8_t* row = image.pixels() + plan.first * image.pitch();
    for (uint32_t i = 0; i < plan.rows; ++i, row += plan.step * image.pitch()) {
        for (uint32_t k = 0; k < image.width(); ++k) ++_histogram[row[k]];
    }
    integrate();
}

void Histo::integrate()
{
    uint32_t sum = 0;
    for (int level = 0; level <= kWhite; ++level) {
        sum += _histogram[level];
        _histoInteg[level] = sum;
    }
}

void Histo::setRange(uint8_t low, uint8_t high)
{
    if (high <= low) return;
    _rangeLow = low;
    _rangeHigh = high;
    _rangeBase = low == 0 ? 0 : _histoInteg[low - 1];
    _rangeCount = _histoInteg[high] - _rangeBase;
}

uint8_t Histo::lowPercentile(int32_t percent) const
{
    uint32_t cut;
    if (percent > 100) {
        cut = _rangeCount;
    } else if (percent < 0) {
        cut = 0;
    } else {
        cut = (_rangeCount * static_cast<uint32_t>(percent) + 99u) / 100u;
    }
    const uint32_t target = _rangeBase + cut;
    int level = _rangeLow;
    while (level < kWhite && _histoInteg[level + 1] <= target) ++level;
    return static_cast<uint8_t>(level);
}

uint8_t Histo::highPercentile(int32_t percent) const
{
    uint32_t keep;
    if (percent > 100) {
        keep = 0;
    } else if (percent < 0) {
        keep = _rangeCount;
    } else {
        keep = _rangeCount - (_rangeCount * static_cast<uint32_t>(percent) + 99u) / 100u;
    }
    const uint32_t target = _rangeBase + keep;
    int level = _rangeHigh;
    while (level > _rangeLow && _histoInteg[level - 1] >= target) --level;
    return static_cast<uint8_t>(level);
}

uint32_t Histo::meanCount(uint8_t first, uint8_t last) const
{
    if (last < first) return 0;
    const uint32_t below = first == 0 ? 0 : _histoInteg[first - 1];
    return (_histoInteg[last] - below) / static_cast<uint32_t>(last - first + 1);
}

uint8_t Histo::findPeakEdge(uint8_t start, uint8_t end, uint32_t minPeak) const
{
    const int dir = start < end ? 1 : -1;
    uint32_t largest = 0;
    int peak = end;
    for (int level = start;; level += dir) {
        if (_histogram[level] >= largest) {  // of equal bins the one nearest to end wins
            largest = _histogram[level];
            peak = level;
        }
        if (level == end) break;
    }
    if (largest < minPeak) return end;
    const uint32_t threshold = largest * _edgePercent / 100u;
    int a = peak;
    while (_histogram[a] >= threshold && a != start) a -= dir;
    int z = peak;
    while (_histogram[z] >= threshold && z != end) z += dir;
    const int width = z > a ? z - a : a - z;
    return static_cast<uint8_t>(width < 100 ? a : z);
}

void Histo::widenSpan()
{
    // Unsigned on purpose: a white point below the black point gives a span
    // of 65,281 or more and is left alone.
    const uint16_t span = static_cast<uint16_t>(_whitePoint - _blackPoint);
    if (span >= 64) return;
    const uint32_t deficit = 64u - span;
    const uint32_t mid = (static_cast<uint32_t>(_blackPoint) + _whitePoint) / 2u;
    const uint32_t down = deficit * mid / 256u;
    const uint32_t up = deficit * (256u - mid) / 256u;
    uint8_t black;
    uint8_t white;
    if (_blackPoint < down) {
        black = 0;
        white = 64;
    } else if (_whitePoint + up > static_cast<uint32_t>(kWhite)) {
        black = 186;
        white = kWhite;
    } else {
        black = static_cast<uint8_t>(_blackPoint - down);
        white = static_cast<uint8_t>(_whitePoint + up);
    }
    setRange(_rangeLow < black ? _rangeLow : black, _rangeHigh > white ? _rangeHigh : white);
    _blackPoint = black;
    _whitePoint = white;
}

void Histo::computeContrast()
{
    setRange(0, kWhite);
    _blackPoint = lowPercentile(1);
    _whitePoint = highPercentile(1);
    widenSpan();

    // Central band [mid - q, mid + q]. Its ends are 8-bit levels; with the
    // black point above the white point the band wraps and meanCount gives 0.
    const int s = static_cast<uint8_t>(_whitePoint - _blackPoint);
    const int mid = (_blackPoint + _whitePoint) / 2;
    const int q = s / 4;
    const int bandTop = mid + q;
    uint8_t top = kWhite;
    // A band ending on 251..255 would reach past the cumulative table.
    if (bandTop <= kWhite || bandTop > 255) {
        const uint32_t minPeak =
            static_cast<uint32_t>(_peakFactor) * meanCount(static_cast<uint8_t>(mid - q), static_cast<uint8_t>(bandTop));
        top = findPeakEdge(static_cast<uint8_t>(bandTop), _rangeHigh, minPeak);
    }
    setRange(0, top);
    setRange(lowPercentile(_lowClipPercent), highPercentile(_highClipPercent));
    _blackPoint = lowPercentile(0);
    _whitePoint = highPercentile(0);
    widenSpan();
}

void Histo::buildTable()
{
    if (_blackPoint <= kWhite && _whitePoint <= kWhite &&
        std::memcmp(_inputPalette, kernels::identityLevels(), 256) == 0) {
        // Through the identity palette the table is the linear stretch of
        // the two points: computed at once, for levels 0..250 only.
        uint8_t stretch[256];
        kernels::linearTable(_blackPoint, _whitePoint, stretch);
        std::memcpy(_equalContrast, stretch, kWhite + 1);
    } else {
        const int black = _blackPoint;
        const int white = _whitePoint;
        const int span = white - black;
        const int half = span / 2;
        for (int level = 0; level <= black; ++level) _equalContrast[level] = _inputPalette[0];
        // Multiplier 255, not 250: levels just below the white point reach up to 254.
        for (int level = black + 1; level < white; ++level) {
            _equalContrast[level] = _inputPalette[((level - black) * 255 + half) / span];
        }
        for (int level = white; level <= kWhite; ++level) _equalContrast[level] = _inputPalette[kWhite];
    }
    applyGamma();
    applyMedianGamma();
}

void Histo::applyGamma()
{
    if (_gamma == 1.0f) return;
    const int lo = _inputPalette[0];
    const int hi = _inputPalette[255];
    const int r = hi - lo;
    const double g = _gamma;
    for (int k = 0; k < 256; ++k) {
        const int v = _equalContrast[k];
        if (lo < v && v < hi) {
            const double scaled = r * std::pow(static_cast<double>(v - lo) / r, g) + 0.5;
            _equalContrast[k] = static_cast<uint8_t>(lo + static_cast<int>(scaled));
        }
    }
}

void Histo::applyMedianGamma()
{
    if (_medianGamma == 1.0f) return;
    const double g = _medianGamma;
    const double inverse = 1.0 / g;
    const uint32_t half = _rangeCount / 2u;
    int m = 0;
    while (m <= kWhite && _histoInteg[m] <= half) ++m;
    if (m > kWhite) return;
    const int lo = _inputPalette[0];
    const int hi = _inputPalette[255];
    const int med = _equalContrast[m];
    const int lowerSpan = static_cast<uint8_t>(med - lo);
    const int upperSpan = static_cast<uint8_t>(hi - med);
    for (int level = 0; level < m; ++level) {
        const int v = _equalContrast[level];
        if (lo < v && v < med) {
            const double scaled = lowerSpan * std::pow(static_cast<double>(v - lo) / lowerSpan, g) + 0.5;
            _equalContrast[level] = static_cast<uint8_t>(lo + static_cast<int>(scaled));
        }
    }
    for (int level = m; level < 256; ++level) {
        const int v = _equalContrast[level];
        if (med < v && v < hi) {
            const double scaled = upperSpan * std::pow(static_cast<double>(v - med) / upperSpan, inverse) + 0.5;
            _equalContrast[level] = static_cast<uint8_t>(med + static_cast<int>(scaled));
        }
    }
}

void Histo::copyFrom(const Histo& other)
{
    std::memcpy(_histogram, other._histogram, 256 * sizeof(uint32_t));
    std::memcpy(_histoInteg, other._histoInteg, 256 * sizeof(uint32_t));
    std::memcpy(_inputPalette, other._inputPalette, 256);
    std::memcpy(_equalContrast, other._equalContrast, 256);
    _samplePercent = other._samplePercent;
    _edgePercent = other._edgePercent;
    _peakFactor = other._peakFactor;
    _lowClipPercent = other._lowClipPercent;
    _highClipPercent = other._highClipPercent;
    _gamma = other._gamma;
    _medianGamma = other._medianGamma;
    _rangeBase = other._rangeBase;
    _rangeCount = other._rangeCount;
    _rangeLow = other._rangeLow;
    _rangeHigh = other._rangeHigh;
    _blackPoint = other._blackPoint;
    _whitePoint = other._whitePoint;
}

uint32_t Histo::distance(const Histo& other) const
{
    return distance(other._histogram);
}

uint32_t Histo::distance(const uint32_t* histogram) const
{
    uint32_t sum = 0;
    for (int level = 0; level < 256; ++level) {
        const int32_t difference = static_cast<int32_t>(histogram[level] - _histogram[level]);
        sum += static_cast<uint32_t>(difference < 0 ? -static_cast<int64_t>(difference) : difference);
    }
    return sum;
}

void Histo::dump(const char* path) const
{
    std::FILE* file = std::fopen(path, "w");  // text mode: CR LF line ends on Windows
    if (file == nullptr) return;
    std::fputs("Include  HistoCount  HistoInteg  InputPal  Contrast\n", file);
    for (int level = 0; level < 256; ++level) {
        const unsigned include = (_rangeLow <= level && level <= _rangeHigh) ? 1u : 0u;
        std::fprintf(file, "%7u  %10u  %10u  %8u  %8u\n", include, static_cast<unsigned>(_histogram[level]),
                     static_cast<unsigned>(_histoInteg[level]), static_cast<unsigned>(_inputPalette[level]),
                     static_cast<unsigned>(_equalContrast[level]));
    }
    std::fclose(file);
}

} // namespace zel
