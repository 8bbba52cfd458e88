/*
 * Samples rows of a grey image into a histogram and derives from it a contrast table that
 * stretches the used levels. One of the sampling methods must run first: each fills _histogram
 * and, through integrate, the cumulative counts that the percentiles and means read.
 * computeContrast then narrows a working range of levels and settles the black and white points,
 * and buildTable turns these points into the table. setRange, the percentiles and widenSpan share
 * the range fields, so the order of their calls decides the result.
 */
#include "imaging/histo.h"

#include "imaging/frame_rules.h"
#include "imaging/kernels.h"
#include "imaging/texture_meter.h"

#include <cstdio>
#include <cstring>

namespace zel {

namespace {
// This cap also keeps the percentile arithmetic inside 32 bits: 1,000,000 samples times 100
// percent is 100,000,000.
constexpr uint32_t kMaxSamples = 1000000;
} // namespace

Histo::Histo()
    : _histogram(),
      _histoInteg(),
      _rangeBase(0),
      _rangeCount(0),
      _rangeLow(0),
      _rangeHigh(kWhite),
      _blackPoint(0),
      _whitePoint(kWhite),
      _equalContrast()
{
    // The table holds usable levels even before buildTable has run.
    std::memcpy(_equalContrast, kernels::identityLevels(), sizeof _equalContrast);
}

Histo::SamplePlan Histo::planSample(const Raster& image)
{
    const uint32_t width = image.width();
    const uint32_t height = image.height();
    if (width == 0 || height == 0) return SamplePlan{0, 0, 0};  // nothing to read
    uint32_t step = 100u / kSamplePercent;
    uint32_t rows = height / step;
    // Small images get three rows a third of the height apart: with height 20 the step is 6 and
    // the rows read are 3, 9 and 15.
    if (rows < 3) {
        rows = 3;
        step = height / 3;  // 0 for images under 3 rows: row 0 three times
    }
    // The step stays as it is, so a capped sample stops short of the lower rows. At a width of
    // 2,000, 600 rows would be 1,200,000 pixels and become 500.
    if (rows * width > kMaxSamples) rows = kMaxSamples / width;
    return SamplePlan{step / 2, step, rows};
}

void Histo::sample(const Raster& image)
{
    const SamplePlan plan = planSample(image);
    // Counted in pixels; rows are taken to follow each other without padding.
    const uint32_t stride = plan.step * image.width();
    kernels::countRows(image.pixels() + plan.first * image.width(), image.width(), stride, plan.rows, _histogram);
    integrate();
}

void Histo::sampleAndMeasure(const Raster& image, TextureMeter& meter)
{
    const SamplePlan plan = planSample(image);
    const TextureMeter::RowPlan rows = TextureMeter::planRows(image);
    // One pass can serve both users only when they want exactly the same rows. Otherwise, or with
    // no rows at all, each reads the image by itself.
    if (rows.first != plan.first || rows.step != plan.step || rows.rows != plan.rows || rows.rows == 0) {
        sample(image);
        meter.measure(image);
        return;
    }
    const uint32_t stride = plan.step * image.width();
    meter.recordScatter(image, kernels::countRowsAndLargestScatter(image.pixels() + plan.first * image.width(),
                                                                   image.width(), stride, plan.rows, _histogram));
    integrate();
}

void Histo::sampleReference(const Raster& image)
{
    const SamplePlan plan = planSample(image);
    // The loop below only increments, so counts of an earlier image would otherwise remain.
    std::memset(_histogram, 0, sizeof _histogram);
    const uint8_t* row = image.pixels() + plan.first * image.width();
    for (uint32_t i = 0; i < plan.rows; ++i, row += plan.step * image.width()) {
        for (uint32_t k = 0; k < image.width(); ++k) ++_histogram[row[k]];
    }
    integrate();
}

void Histo::integrate()
{
    uint32_t sum = 0;
    // Counts of 5, 0, 3 become 5, 5, 8. Pixels above kWhite stay in the histogram but enter no
    // cumulative count, so percentiles and means ignore them.
    for (int level = 0; level <= kWhite; ++level) {
        sum += _histogram[level];
        _histoInteg[level] = sum;
    }
}

void Histo::setRange(uint8_t low, uint8_t high)
{
    // An empty or reversed range is ignored and the previous one stays in force.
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
        // Rounded up, so 1 percent of 150 pixels cuts 2. With 10 pixels at level 10, 90 at level
        // 11 and the full range, 10 percent gives a target of 10 and the walk ends at level 10; 0
        // percent ends at 9, the last empty level.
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
    // The walk ends at the lowest level whose cumulative count still reaches the target. In the
    // example of lowPercentile, 10 percent keeps 90 pixels and gives level 11.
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
    // With start equal to end the direction does not matter, as the loop looks at one bin and
    // stops.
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
    const uint32_t threshold = largest * kEdgePercent / 100u;
    int a = peak;
    while (_histogram[a] >= threshold && a != start) a -= dir;
    int z = peak;
    while (_histogram[z] >= threshold && z != end) z += dir;
    // A peak under 100 levels wide is cut off at its edge toward start; a wider one is kept by
    // answering the far edge.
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
    // The missing levels are shared out by brightness, darker points moving up more. Points 100
    // and 120 lack 44: down is 18, up is 25, giving 82 and 145. Rounding down can leave the span
    // at 63.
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
    // The range only ever grows here, so that it still contains both new points.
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
    // Points 40 and 200 give s = 160, mid = 120 and q = 40, so the band is 80 to 160 and the peak
    // search runs from 160 up to 250.
    const int mid = (_blackPoint + _whitePoint) / 2;
    const int q = s / 4;
    const int bandTop = mid + q;
    uint8_t top = kWhite;
    // A band ending on 251..255 would reach past the cumulative table.
    if (bandTop <= kWhite || bandTop > 255) {
        const uint32_t minPeak =
            static_cast<uint32_t>(kPeakFactor) * meanCount(static_cast<uint8_t>(mid - q), static_cast<uint8_t>(bandTop));
        top = findPeakEdge(static_cast<uint8_t>(bandTop), _rangeHigh, minPeak);
    }
    setRange(0, top);
    // Both percentiles are worked out on the range up to top before this call replaces it.
    setRange(lowPercentile(kLowClipPercent), highPercentile(kHighClipPercent));
    // Zero percent cuts no pixels and only skips empty levels at the ends of the range.
    _blackPoint = lowPercentile(0);
    _whitePoint = highPercentile(0);
    widenSpan();
}

void Histo::buildTable()
{
    if (_blackPoint <= kWhite && _whitePoint <= kWhite) {
        // The linear stretch of the two points, computed at once, for
        // levels 0..250 only.
        uint8_t stretch[256];
        kernels::linearTable(_blackPoint, _whitePoint, stretch);
        // Only entries 0 to 250 are copied; those above keep what they held.
        std::memcpy(_equalContrast, stretch, kWhite + 1);
    } else {
        // Points set above 250 (setPoints): level by level, as far as the
        // black point reaches.
        const int black = _blackPoint;
        const int white = _whitePoint;
        const int span = white - black;
        const int half = span / 2;
        for (int level = 0; level <= black; ++level) _equalContrast[level] = 0;
        // Multiplier 255, not 250: levels just below the white point reach up to 254.
        for (int level = black + 1; level < white; ++level) {
            // Adding half rounds to nearest: black 100 and white 252 map level 176 to (76 * 255 +
            // 76) / 152 = 128. With white at or below black the loop does not run, so span is
            // never a zero divisor.
            _equalContrast[level] = static_cast<uint8_t>(((level - black) * 255 + half) / span);
        }
        for (int level = white; level <= kWhite; ++level) _equalContrast[level] = kWhite;
    }
}

uint32_t Histo::distance(const Histo& other) const
{
    return distance(other._histogram);
}

// Compares raw counts at all 256 levels, so both histograms should come from equally large
// samples. A pixel that changes level counts twice, once in each bin.
uint32_t Histo::distance(const uint32_t* histogram) const
{
    return rules::histogramDistance(histogram, _histogram);
}

void Histo::dump(const char* path) const
{
    // The input palette column is the identity palette.
    std::FILE* file = std::fopen(path, "w");  // text mode: CR LF line ends on Windows
    if (file == nullptr) return;
    std::fputs("Include  HistoCount  HistoInteg  InputPal  Contrast\n", file);
    for (int level = 0; level < 256; ++level) {
        const unsigned include = (_rangeLow <= level && level <= _rangeHigh) ? 1u : 0u;
        std::fprintf(file, "%7u  %10u  %10u  %8u  %8u\n", include, static_cast<unsigned>(_histogram[level]),
                     static_cast<unsigned>(_histoInteg[level]), static_cast<unsigned>(level),
                     static_cast<unsigned>(_equalContrast[level]));
    }
    std::fclose(file);
}

} // namespace zel
