// Histogram and contrast stretch of one image.
//
// sample() counts a subset of an image's rows into 256 bins and keeps the
// cumulative sums of levels 0..250. computeContrast() finds a black and a
// white point from them, cutting off a strong narrow bright peak, and
// buildTable() turns the two points into the 256-entry lookup table
// _equalContrast that the image maps its pixels through. Level 250 is white,
// no data: the stretch works on levels 0..250 only, and entries 251..255 of
// the table are never written.
//
// The stretch picks its output levels from the identity palette (entry k
// is k) and applies no gamma, the system's only settings; they, the sampling
// share and the peak rules are constants, not state.
//
// A plain value: its tables are arrays of its own, so a copy (construction,
// assignment or copyFrom) copies every table and every field, and nothing
// allocates (dump opens its file). Levels are 8-bit: a level argument is
// taken modulo 256. No lock: a Histo is used by the thread that holds its
// image.
#pragma once

#include "imaging/level_map.h"
#include "imaging/raster.h"

#include <cstdint>

namespace zel {

class TextureMeter;

class Histo {
public:
    // One row in ten is counted.
    static constexpr uint32_t kSamplePercent = 10;
    // The height, in percent of a peak, at which findPeakEdge takes its flanks.
    static constexpr uint32_t kEdgePercent = 25;
    // How many times the central band's mean count per level a bright peak
    // must reach to be cut off.
    static constexpr int32_t kPeakFactor = 8;
    // The percentages cut from the dark and the bright end in the second
    // range stage of computeContrast.
    static constexpr int32_t kLowClipPercent = 0;
    static constexpr int32_t kHighClipPercent = 0;

    // Both tables the identity, the range [0, 250] with no samples; the
    // counts 0.
    Histo();

    // Counts one row in ten (never more than 1,000,000 pixels), then integrates.
    void sample(const Raster& image);
    // sample(image), then meter.measure(image), in one pass over the rows
    // where the two read the same ones (always for the sensor frame).
    void sampleAndMeasure(const Raster& image, TextureMeter& meter);
    // The same counts, one pixel at a time; the reference for sample().
    void sampleReference(const Raster& image);
    // _histoInteg[L] = _histogram[0] + ... + _histogram[L] for L = 0..250.
    void integrate();

    // Working range [low, high]; ignored unless high > low.
    void setRange(uint8_t low, uint8_t high);
    // Dark end of the range after cutting percent of its samples: the highest
    // level whose cumulative count stays within the cut, at least _rangeLow,
    // at most 250.
    uint8_t lowPercentile(int32_t percent) const;
    // Bright end: the lowest level whose cumulative count reaches what is
    // kept, at least _rangeLow.
    uint8_t highPercentile(int32_t percent) const;
    // Mean count per level over [first, last]; 0 when last < first.
    uint32_t meanCount(uint8_t first, uint8_t last) const;
    // The flank of the strongest peak between start and end that bounds the
    // stretch, or end when that peak stays below minPeak.
    uint8_t findPeakEdge(uint8_t start, uint8_t end, uint32_t minPeak) const;
    // Widens a black-to-white span below 64 levels to 63 or 64.
    void widenSpan();

    void computeContrast();
    // Sets the two points directly, as computeContrast's steps do; lets tools
    // and tests run widenSpan and buildTable on chosen points.
    void setPoints(uint8_t black, uint8_t white)
    {
        _blackPoint = black;
        _whitePoint = white;
    }
    // The table of the two points through the identity palette.
    void buildTable();

    const uint8_t* equalContrast() const { return _equalContrast; }
    // The contrast table with its points, as the kernels map pixels through it.
    kernels::LevelMap levelMap() const { return kernels::LevelMap(_equalContrast, _blackPoint, _whitePoint); }

    // The same as assignment: every table and every field.
    void copyFrom(const Histo& other) { *this = other; }
    // Sum over all levels of |other's count - this count|.
    uint32_t distance(const Histo& other) const;
    // The same against 256 bins kept elsewhere (a copy of an earlier histogram).
    uint32_t distance(const uint32_t* histogram) const;
    // Writes the diagnosis text file; silently nothing when it cannot be created.
    void dump(const char* path) const;

    const uint32_t* histogram() const { return _histogram; }
    const uint32_t* histoInteg() const { return _histoInteg; }
    uint32_t samplePercent() const { return kSamplePercent; }
    uint32_t rangeBase() const { return _rangeBase; }
    uint32_t rangeCount() const { return _rangeCount; }
    uint8_t rangeLow() const { return _rangeLow; }
    uint8_t rangeHigh() const { return _rangeHigh; }
    uint8_t blackPoint() const { return _blackPoint; }
    uint8_t whitePoint() const { return _whitePoint; }

private:
    struct SamplePlan {
        uint32_t first;
        uint32_t step;
        uint32_t rows;
    };
    static SamplePlan planSample(const Raster& image);

    // On cache lines, as the heap gives them: the counts are written and
    // read in vector-width blocks.
    alignas(64) uint32_t _histogram[256];
    alignas(64) uint32_t _histoInteg[256];
    uint32_t _rangeBase;
    uint32_t _rangeCount;
    uint8_t _rangeLow;
    uint8_t _rangeHigh;
    uint8_t _blackPoint;
    uint8_t _whitePoint;
    alignas(64) uint8_t _equalContrast[256];
};

} // namespace zel
