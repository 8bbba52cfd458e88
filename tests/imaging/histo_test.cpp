/*
 * Checks how Histo turns sampled pixel rows into counts, a level range, black and white points,
 * and the contrast table built from them. Many cases start from an image made to hold given counts
 * per level, so the expected numbers can be worked out by hand. computeContrast derives range and
 * points from the counts, and buildTable has to follow it because the table depends on the points.
 * Faster sampling and table code is compared with plain forms of the same work. Where a Histo is
 * reached through an image, the test keeps that image in a local for as long as it uses the Histo.
 */
#include "imaging/histo.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/texture_meter.h"
#include "tests/support/frames.h"
#include "tests/imaging/levels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

using Counts = std::vector<std::pair<int, uint32_t>>;
using testing::imageWithHistogram;

// Both ends are included: band(60, 180, 100) gives 121 levels and 12100 samples.
Counts band(int first, int last, uint32_t count)
{
    Counts c;
    for (int level = first; level <= last; ++level) c.push_back({level, count});
    return c;
}

// Appends without merging, so a level present on both sides keeps two entries. The left side is
// taken by value, which leaves the caller's list unchanged.
Counts operator+(Counts a, const Counts& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 121 levels of 100 samples and 21 levels of 3000 make 12100 + 63000 = 75100 samples, with levels
// 181 to 224 empty between the two bands. Expected values in several tests below are worked out
// from these numbers.
Counts workedExample()
{
    return band(60, 180, 100) + band(225, 245, 3000);
}

struct ContrastCase {
    const char* name;
    Counts counts;
    int rangeLow;  // -1: not checked
    // Not looked at when rangeLow is -1.
    int rangeHigh;
    // Black may lie above white: the points 250 and 0 are an expected result, not a mistake in the
    // case.
    int black;
    int white;
};

// The two crossed cases end with white at 0. The last three start from narrow content, and each
// ends with its points 63 levels apart, for example 152 and 215.
const ContrastCase kContrastCases[] = {
    {"worked example: bright band cut off", workedExample(), 59, 180, 59, 180},
    {"every pixel above 250", band(253, 253, 1000), -1, -1, 250, 0},
    {"narrow bright band cut whole", band(240, 248, 100), 0, 239, 239, 0},
    {"the same band lower stays", band(200, 210, 100), -1, -1, 152, 215},
    {"two samples, black above white", Counts{{187, 1}, {190, 1}} + band(253, 253, 1000), -1, -1, 142, 205},
    {"narrow span widened", band(101, 140, 100), 89, 152, 89, 152},
};

TEST(HistoContrast, Cases)
{
    for (const ContrastCase& c : kContrastCases) {
        SCOPED_TRACE(c.name);
        auto image = imageWithHistogram(c.counts);
        Histo& h = *image->histo();
        h.computeContrast();
        EXPECT_EQ(h.blackPoint(), c.black);
        EXPECT_EQ(h.whitePoint(), c.white);
        if (c.rangeLow >= 0) {
            EXPECT_EQ(h.rangeLow(), c.rangeLow);
            EXPECT_EQ(h.rangeHigh(), c.rangeHigh);
        }
        // The range has to stay in order even where the points cross: the band at 240 to 248 gives
        // the points 239 and 0 but the range 0 to 239.
        EXPECT_LT(h.rangeLow(), h.rangeHigh());
        EXPECT_LE(h.rangeHigh(), 250);
    }
}

TEST(HistoContrast, WorkedExampleTable)
{
    auto image = imageWithHistogram(workedExample());
    Histo& h = *image->histo();
    h.computeContrast();
    h.buildTable();
    const uint8_t* t = h.equalContrast();
    for (int level = 0; level <= 59; ++level) EXPECT_EQ(t[level], 0) << level;
    // Black 59 and white 180 give a span of 121, and half of it, 60, is added for rounding. Level
    // 60 becomes (1 * 255 + 60) / 121 = 2, and level 61 becomes (2 * 255 + 60) / 121 = 4.
    EXPECT_EQ(t[60], 2);
    EXPECT_EQ(t[61], 4);
    // (120 * 255 + 60) / 121 = 253, so the table steps down to 250 at the white point. Code that
    // uses the table must not expect it to rise throughout.
    EXPECT_EQ(t[179], 253);  // above 250 just below the white point
    for (int level = 180; level <= 250; ++level) EXPECT_EQ(t[level], 250) << level;
    for (int level = 251; level <= 255; ++level) EXPECT_EQ(t[level], level);
    // The 121 levels from 60 to 180 with 100 samples each; the bright band lies outside the range.
    EXPECT_EQ(h.rangeCount(), 12100u);
}

TEST(HistoContrast, PointsCrossedMapEverythingToWhite)
{
    // These counts give the points 250 and 0, and 239 and 0. Levels from white up to 250 are set
    // to 250 after those up to black are set to 0, so with white at 0 nothing of the black part
    // remains.
    for (const Counts& counts : {band(253, 253, 1000), band(240, 248, 100)}) {
        auto image = imageWithHistogram(counts);
        Histo& h = *image->histo();
        h.computeContrast();
        h.buildTable();
        for (int level = 0; level <= 250; ++level) ASSERT_EQ(h.equalContrast()[level], 250) << level;
        for (int level = 251; level <= 255; ++level) ASSERT_EQ(h.equalContrast()[level], level);
    }
}

TEST(HistoContrast, RandomHistogramsKeepTheRangeAndTheTopOfTheTable)
{
    // A fixed seed, so a trial number reported by a failure names the same histogram on the next
    // run.
    testing::Rng rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        Counts counts;
        // Kind 0 has at most three draws of a level, kind 1 has counts up to 5000, kind 2 adds a
        // band that reaches 250, and kind 3 is a plain scatter of up to 60 draws. A level may be
        // drawn more than once.
        const int kind = trial % 4;
        const int occupied = kind == 0 ? 1 + static_cast<int>(rng.below(3)) : 1 + static_cast<int>(rng.below(60));
        for (int i = 0; i < occupied; ++i) {
            const int level = static_cast<int>(rng.below(256));
            const uint32_t count = kind == 1 ? 1 + rng.below(5000) : 1 + rng.below(200);
            counts.push_back({level, count});
        }
        if (kind == 2) counts = counts + band(static_cast<int>(rng.below(200)), 250, 1 + rng.below(40));
        auto image = imageWithHistogram(counts);
        Histo& h = *image->histo();
        h.computeContrast();
        h.buildTable();
        SCOPED_TRACE(trial);
        ASSERT_LT(h.rangeLow(), h.rangeHigh());
        ASSERT_LE(h.rangeHigh(), 250);
        ASSERT_LE(h.blackPoint(), 250);
        ASSERT_LE(h.whitePoint(), 250);
        for (int level = 251; level <= 255; ++level) ASSERT_EQ(h.equalContrast()[level], level);
        // The vector kernels compute this table instead of looking it up.
        ASSERT_TRUE(h.levelMap().linear);
    }
}

// The table of every pair of points (also above 250, and crossed), at
// every vector level, against the stretch through the palette written out
// level by level.
TEST(HistoContrast, TableOfEveryPairOfPoints)
{
    testing::forEachVectorLevel([&] {
        for (int black = 0; black <= 255; ++black) {
            for (int white = 0; white <= 255; ++white) {
                uint8_t expected[256];
                // Starts as the identity, which remains only for levels above 250 that neither the
                // black part nor the stretch reaches.
                for (int level = 0; level < 256; ++level) expected[level] = static_cast<uint8_t>(level);
                // Zero or negative for equal or crossed points, but the division below is reached
                // only when a level lies strictly between them, and then the span is at least 2.
                const int span = white - black;
                // The order of the three loops matters for crossed points. With black 200 and
                // white 100, levels 0 to 200 become 0 first, then 100 to 250 become 250, which
                // leaves 0 only below level 100.
                for (int level = 0; level <= black; ++level) expected[level] = 0;
                for (int level = black + 1; level < white; ++level) {
                    expected[level] = static_cast<uint8_t>(((level - black) * 255 + span / 2) / span);
                }
                for (int level = white; level <= 250; ++level) expected[level] = 250;
                // Nothing is sampled: the table must follow from the two points alone.
                Histo h;
                h.setPoints(static_cast<uint8_t>(black), static_cast<uint8_t>(white));
                h.buildTable();
                ASSERT_EQ(0, std::memcmp(h.equalContrast(), expected, 256)) << "black " << black << " white " << white;
            }
        }
    });
}

TEST(HistoWidenSpan, Examples)
{
    struct Case {
        int black, white, newBlack, newWhite;
    };
    // A span of 40 grows around its middle to 89 and 152. Near an end the other point makes up the
    // room: 0 and 30 become 0 and 64, and 240 and 250 become 186 and 250. A span already wide
    // enough and crossed points stay as they are.
    const Case cases[] = {
        {100, 140, 89, 152}, {0, 30, 0, 64}, {240, 250, 186, 250}, {30, 200, 30, 200}, {250, 0, 250, 0},
    };
    for (const Case& c : cases) {
        Histo h;
        h.setPoints(static_cast<uint8_t>(c.black), static_cast<uint8_t>(c.white));
        h.widenSpan();
        EXPECT_EQ(h.blackPoint(), c.newBlack) << c.black << ", " << c.white;
        EXPECT_EQ(h.whitePoint(), c.newWhite) << c.black << ", " << c.white;
    }
}

TEST(HistoWidenSpan, WidensTheRangeToThePoints)
{
    auto image = imageWithHistogram(band(110, 130, 10));
    Histo& h = *image->histo();
    h.setRange(100, 140);
    h.setPoints(100, 140);
    h.widenSpan();
    EXPECT_EQ(h.rangeLow(), 89);
    EXPECT_EQ(h.rangeHigh(), 152);
    // 21 levels of 10 samples. The levels gained by widening are empty, so the count covers the
    // same samples as before.
    EXPECT_EQ(h.rangeCount(), 210u);
}

TEST(HistoRange, EmptyOrReversedRangeChangesNothing)
{
    auto image = imageWithHistogram(workedExample());
    Histo& h = *image->histo();
    h.setRange(70, 200);
    // The base counts the samples below the range: levels 60 to 69 hold 10 * 100. The count
    // includes the low end itself, so levels 70 to 180 give 111 * 100 = 11100.
    EXPECT_EQ(h.rangeBase(), 1000u);
    EXPECT_EQ(h.rangeCount(), 11100u);
    // One empty and one reversed range. Both must be ignored as a whole, since a range that
    // changed without its base and count would leave them out of step.
    for (auto range : {std::pair<int, int>{100, 100}, {120, 100}}) {
        h.setRange(static_cast<uint8_t>(range.first), static_cast<uint8_t>(range.second));
        EXPECT_EQ(h.rangeLow(), 70);
        EXPECT_EQ(h.rangeHigh(), 200);
        EXPECT_EQ(h.rangeBase(), 1000u);
        EXPECT_EQ(h.rangeCount(), 11100u);
    }
}

TEST(HistoPercentile, EdgeRules)
{
    auto image = imageWithHistogram(workedExample());
    Histo& h = *image->histo();
    // The full range, so the percentages below refer to all 75100 samples.
    h.setRange(0, 250);
    // Percentages outside 0 to 100 act as the nearer end.
    EXPECT_EQ(h.lowPercentile(150), h.lowPercentile(100));
    EXPECT_EQ(h.highPercentile(-5), h.highPercentile(0));
    EXPECT_EQ(h.lowPercentile(-5), h.lowPercentile(0));
    EXPECT_EQ(h.highPercentile(150), h.highPercentile(100));
    // The low search stops one level before the first occupied level, the
    // high search on the last one.
    EXPECT_EQ(h.lowPercentile(0), 59);
    EXPECT_EQ(h.highPercentile(0), 245);
    // One percent of 75100 is 751. Levels 60 to 66 hold 700 samples and level 67 would pass the
    // mark, so the low search ends on 66. From the top, level 245 alone holds 3000, so the high
    // search does not move on.
    EXPECT_EQ(h.lowPercentile(1), 66);
    EXPECT_EQ(h.highPercentile(1), 245);
    EXPECT_EQ(h.lowPercentile(100), 250);  // walks past the range up to 250
    EXPECT_EQ(h.highPercentile(100), 0);
}

TEST(HistoPercentile, HighSearchOfAnEmptyRangeEndsOnItsLowEnd)
{
    auto image = imageWithHistogram(band(200, 210, 5));
    Histo& h = *image->histo();
    // The whole band lies above this range, so neither search finds a sample inside it.
    h.setRange(20, 100);
    EXPECT_EQ(h.rangeCount(), 0u);
    EXPECT_EQ(h.highPercentile(0), 20);
    EXPECT_EQ(h.lowPercentile(0), 199);  // not bounded by the range's top
}

TEST(HistoPeak, MeanCountAndPeakEdges)
{
    auto image = imageWithHistogram(workedExample());
    Histo& h = *image->histo();
    EXPECT_EQ(h.meanCount(60, 180), 100u);
    // Levels 111 to 180 hold 7000 samples, shared among the 89 levels of 111 to 199: 78.6, cut to
    // 78. Empty levels count in the divisor.
    EXPECT_EQ(h.meanCount(111, 199), 78u);
    EXPECT_EQ(h.meanCount(180, 60), 0u);
    // The bright band begins at 225, so the edge is the level just before it.
    EXPECT_EQ(h.findPeakEdge(199, 250, 624), 224);  // narrow peak: its lower flank
    EXPECT_EQ(h.findPeakEdge(199, 250, 3001), 250);  // too weak: the end

    auto broad = imageWithHistogram(band(100, 240, 3000));
    Histo& b = *broad->histo();
    // The edge is the first level beyond the region in the direction of the search: 241 going up
    // and 99 going down.
    EXPECT_EQ(b.findPeakEdge(90, 250, 1), 241);  // broad region: its far flank
    EXPECT_EQ(b.findPeakEdge(250, 90, 1), 99);   // searching downwards
    // A search with no distance to cover answers with its start.
    EXPECT_EQ(b.findPeakEdge(120, 120, 1), 120);
}

TEST(HistoSample, SmallImageVisitsThreeRows)
{
    Image image(7, 20);
    // Each row is filled with its own number, so the occupied levels of the histogram tell which
    // rows were sampled.
    for (uint32_t r = 0; r < 20; ++r) std::memset(image.pixels() + r * 7, static_cast<int>(r), 7);
    Histo& h = *image.histo();
    h.sample(image);
    for (int level = 0; level < 256; ++level) {
        const uint32_t expected = (level == 3 || level == 9 || level == 15) ? 7u : 0u;
        ASSERT_EQ(h.histogram()[level], expected) << level;
    }
    EXPECT_EQ(h.histoInteg()[250], 21u);
}

TEST(HistoSample, HugeImageStopsAtAMillionSamples)
{
    Image image(5000, 3000);
    for (uint32_t r = 0; r < 3000; ++r) {
        // Sampled rows are those with remainder 5, and each carries its place in the sampling
        // order as its level: row 1995 has level 199. The other rows hold 250, so a read of a
        // wrong row shows up as a count there.
        const int level = r % 10 != 5 ? 250 : (r / 10 < 250 ? static_cast<int>(r / 10) : 251);
        std::memset(image.pixels() + r * 5000, level, 5000);
    }
    Histo& h = *image.histo();
    h.sample(image);
    for (int level = 0; level < 256; ++level) {
        // 200 rows of 5000 pixels reach the million; row 2005, with level 200, must not be counted
        // any more.
        ASSERT_EQ(h.histogram()[level], level < 200 ? 5000u : 0u) << level;
    }
    EXPECT_EQ(h.histoInteg()[250], 1000000u);
}

TEST(HistoSample, FrameSamples7192Pixels)
{
    Image image;
    testing::fillFingerprint(image, 1);
    image.histo()->sample(image);
    uint32_t total = 0;
    for (int level = 0; level < 256; ++level) total += image.histo()->histogram()[level];
    // 29 rows of 248 pixels. The sum runs over all 256 levels because the running sum leaves out
    // those above 250.
    EXPECT_EQ(total, 7192u);
}

TEST(HistoSample, FastCountEqualsPlainCount)
{
    // Widths just below, at and above 16 and 24 catch errors in pixels left over at the end of a
    // row.
    const std::pair<uint16_t, uint16_t> sizes[] = {{1, 1}, {3, 2}, {7, 20}, {13, 31}, {15, 30}, {16, 30}, {17, 30}, {23, 30}, {24, 30}, {31, 30}, {248, 292}, {256, 255}, {1001, 64}};
    uint32_t seed = 1;
    for (const auto& s : sizes) {
        Image image(s.first, s.second);
        for (int variant = 0; variant < 3; ++variant, ++seed) {
            // Variant 1 narrows the levels to 240 to 255, around the cut at 250. Images under 8
            // pixels in either direction get random content in place of a fingerprint.
            if (variant == 2 && s.first >= 8 && s.second >= 8) {
                testing::fillFingerprint(image, seed);
            } else {
                testing::fillRandom(image, seed, variant == 1 ? 240 : 0, 255);
            }
            Histo fast;
            Histo plain;
            fast.sample(image);
            plain.sampleReference(image);
            // 256 counters of 4 bytes. The running sum is compared only over its 251 kept levels.
            ASSERT_EQ(0, std::memcmp(fast.histogram(), plain.histogram(), 1024)) << s.first << " x " << s.second;
            ASSERT_EQ(0, std::memcmp(fast.histoInteg(), plain.histoInteg(), 251 * 4));
        }
    }
}

// The worker's one-pass sample and texture measure against the two apart,
// at every vector level: widths around the 36 pixels that the one-pass form
// needs and around its 32-pixel blocks, the frame, and an image so large that
// the sample stops short of the texture's rows (the two apart then).
TEST(HistoSample, SampleAndMeasureEqualsTheTwoApart)
{
    testing::forEachVectorLevel([&] {
        const std::pair<uint16_t, uint16_t> sizes[] = {{1, 9}, {3, 9}, {4, 9}, {7, 20}, {35, 9}, {36, 9}, {37, 30}, {43, 9},
                                                       {44, 9}, {67, 30}, {68, 30}, {69, 30}, {248, 292}, {256, 255},
                                                       {1001, 64}, {5000, 3000}};
        // Set inside the lambda, so each vector level sees the same images.
        uint32_t seed = 300;
        for (const auto& s : sizes) {
            Image together(s.first, s.second);
            Image apart(s.first, s.second);
            for (int variant = 0; variant < 2; ++variant, ++seed) {
                if (variant == 1 && s.first >= 8 && s.second >= 8) {
                    testing::fillFingerprint(together, seed);
                } else {
                    testing::fillRandom(together, seed);
                }
                // Copied before either side samples, so both start from the same pixels and differ
                // only in how they are measured.
                apart.copyFrom(together);
                together.histo()->sampleAndMeasure(together, *together.meter());
                apart.histo()->sample(apart);
                apart.meter()->measure(apart);
                ASSERT_EQ(0, std::memcmp(together.histo()->histogram(), apart.histo()->histogram(), 1024))
                    << s.first << " x " << s.second << " variant " << variant;
                ASSERT_EQ(0, std::memcmp(together.histo()->histoInteg(), apart.histo()->histoInteg(), 251 * 4));
                ASSERT_EQ(together.meter()->measureValue(), apart.meter()->measureValue())
                    << s.first << " x " << s.second << " variant " << variant;
            }
        }
    });
}

TEST(HistoDistance, CopyIsZeroAndMovedSamplesCountTwice)
{
    Image a;
    testing::fillFingerprint(a, 4);
    a.histo()->sample(a);
    Histo copy;
    copy.copyFrom(*a.histo());
    EXPECT_EQ(a.histo()->distance(copy), 0u);

    Image b;
    b.copyFrom(a);
    // Row 5 is sampled: move 13 of its pixels to another level.
    uint32_t moved = 0;
    for (uint32_t k = 0; k < 248 && moved < 13; ++k) {
        uint8_t& p = b.pixels()[5 * 248 + k];
        // A pixel already at 7 would not change the histogram, so it is passed over and not
        // counted as moved.
        if (p != 7) {
            p = 7;
            ++moved;
        }
    }
    b.histo()->sample(b);
    // Each moved sample takes one from its old level and adds one to level 7, so 13 moves give a
    // distance of 26, the same in both directions.
    EXPECT_EQ(a.histo()->distance(*b.histo()), 26u);
    EXPECT_EQ(b.histo()->distance(*a.histo()), 26u);
}

// Opened in binary, so line ends arrive as they were written. A file that cannot be opened reads
// as an empty string, which the test of the unwritable path relies on.
std::string readFile(const char* path)
{
    std::string text;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

TEST(HistoDump, ExactText)
{
#ifdef _WIN32
    const std::string eol = "\r\n";
#else
    const std::string eol = "\n";
#endif
    // A 4 x 3 image is sampled whole: rows 0, 1 and 2.
    Image image(4, 3);
    // Six pixels of 0, two of 1, three of 250 and one of 255. The running sum therefore goes 6, 8
    // and 11, and the pixel at 255 is counted in its level but not in the sum.
    const uint8_t pixels[12] = {0, 0, 1, 255, 250, 250, 250, 1, 0, 0, 0, 0};
    std::memcpy(image.pixels(), pixels, 12);
    image.histo()->sample(image);
    const char* path = "histo_dump_test.txt";
    // Removes what an earlier, interrupted run may have left, so the text read back comes from
    // this dump.
    std::remove(path);
    image.histo()->dump(path);
    const std::string text = readFile(path);
    // Removed before the comparison, so a failure leaves no file behind.
    std::remove(path);

    std::string expected = "Include  HistoCount  HistoInteg  InputPal  Contrast" + eol;
    for (int level = 0; level < 256; ++level) {
        const char* line = nullptr;
        switch (level) {
        case 0: line = "      1           6           6         0         0"; break;
        case 1: line = "      1           2           8         1         1"; break;
        case 250: line = "      1           3          11       250       250"; break;
        case 251: line = "      0           0           0       251       251"; break;
        case 255: line = "      0           1           0       255       255"; break;
        default: break;
        }
        if (line != nullptr) {
            expected += line;
        } else {
            char buffer[80];
            // Levels 2 to 249 hold no samples, so their sum stays at 6 + 2 = 8; above 250 it is 0.
            // The last two columns both show the level itself, as no contrast table has been
            // built.
            const unsigned integ = level < 2 ? 0 : (level < 250 ? 8 : 0);
            std::snprintf(buffer, sizeof buffer, "%7u  %10u  %10u  %8u  %8u", level <= 250 ? 1u : 0u, 0u, integ,
                          static_cast<unsigned>(level), static_cast<unsigned>(level));
            expected += buffer;
        }
        expected += eol;
    }
    EXPECT_EQ(text, expected);
}

TEST(HistoDump, UnwritablePathWritesNothing)
{
    Histo h;
    // The folder does not exist, so the file cannot be opened, and dump has to return without
    // writing.
    h.dump("no_such_folder_zel/histo.txt");
    EXPECT_EQ(readFile("no_such_folder_zel/histo.txt"), "");
}

// Every field of a Histo, read through its accessors.
struct HistoFields {
    std::vector<uint32_t> histogram;
    std::vector<uint32_t> histoInteg;  // levels 0..250, the ones kept
    std::vector<uint8_t> equalContrast;
    uint32_t rangeBase;
    uint32_t rangeCount;
    uint8_t rangeLow;
    uint8_t rangeHigh;
    uint8_t blackPoint;
    uint8_t whitePoint;

    // Copies the tables into vectors, so a snapshot keeps its values when the Histo it was taken
    // from changes later.
    explicit HistoFields(const Histo& h)
        : histogram(h.histogram(), h.histogram() + 256),
          histoInteg(h.histoInteg(), h.histoInteg() + 251),
          equalContrast(h.equalContrast(), h.equalContrast() + 256),
          rangeBase(h.rangeBase()),
          rangeCount(h.rangeCount()),
          rangeLow(h.rangeLow()),
          rangeHigh(h.rangeHigh()),
          blackPoint(h.blackPoint()),
          whitePoint(h.whitePoint())
    {
    }

    // Uses EXPECT, so one run reports each field that a copy got wrong.
    void expectEqual(const HistoFields& o) const
    {
        EXPECT_EQ(histogram, o.histogram);
        EXPECT_EQ(histoInteg, o.histoInteg);
        EXPECT_EQ(equalContrast, o.equalContrast);
        EXPECT_EQ(rangeBase, o.rangeBase);
        EXPECT_EQ(rangeCount, o.rangeCount);
        EXPECT_EQ(rangeLow, o.rangeLow);
        EXPECT_EQ(rangeHigh, o.rangeHigh);
        EXPECT_EQ(blackPoint, o.blackPoint);
        EXPECT_EQ(whitePoint, o.whitePoint);
    }
};

// Every field survives each way of copying, and the copy owns its tables:
// changing the source afterwards leaves the copy as it was.
TEST(HistoCopy, EveryFieldSurvivesEveryCopy)
{
    auto image = imageWithHistogram(workedExample());
    Histo& source = *image->histo();
    source.computeContrast();
    source.buildTable();
    // The base becomes 4000, from levels 60 to 99, and the count 8100, from levels 100 to 180.
    // Both differ from what computeContrast left.
    source.setRange(100, 200);  // a range apart from the points, with samples below it
    const HistoFields before(source);
    // No field may still hold its initial value, or a copy that skipped it would pass.
    const HistoFields fresh{Histo()};
    ASSERT_NE(before.histogram, fresh.histogram);
    ASSERT_NE(before.histoInteg, fresh.histoInteg);
    ASSERT_NE(before.equalContrast, fresh.equalContrast);
    ASSERT_NE(before.rangeBase, fresh.rangeBase);
    ASSERT_NE(before.rangeCount, fresh.rangeCount);
    ASSERT_NE(before.rangeLow, fresh.rangeLow);
    ASSERT_NE(before.rangeHigh, fresh.rangeHigh);
    ASSERT_NE(before.blackPoint, fresh.blackPoint);
    ASSERT_NE(before.whitePoint, fresh.whitePoint);

    struct Way {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each
        // returns a Histo of its own on the heap.
        std::unique_ptr<Histo> (*copy)(const Histo&);
    };
    const Way ways[] = {
        {"copyFrom",
         [](const Histo& h) {
             auto c = std::make_unique<Histo>();
             c->copyFrom(h);
             return c;
         }},
        {"assignment",
         [](const Histo& h) {
             auto c = std::make_unique<Histo>();
             *c = h;
             return c;
         }},
        {"construction", [](const Histo& h) { return std::make_unique<Histo>(h); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Built anew for each way, since the end of the loop changes it. The same steps as for
        // source give the same fields, so the one snapshot serves for each way.
        auto probe = imageWithHistogram(workedExample());
        Histo& original = *probe->histo();
        original.computeContrast();
        original.buildTable();
        original.setRange(100, 200);
        const std::unique_ptr<Histo> copy = way.copy(original);
        HistoFields(*copy).expectEqual(before);
        EXPECT_NE(copy->equalContrast(), original.equalContrast());  // contents, never the table itself

        // The source moves on: the copy keeps what it was given.
        std::memset(probe->pixels(), 7, probe->byteCount());
        // Sampling, new points, a new table and a new range together change the source's tables,
        // points and range, so anything the copy still shared would show in the second comparison.
        original.sample(*probe);
        original.setPoints(3, 9);
        original.buildTable();
        original.setRange(1, 2);
        HistoFields(*copy).expectEqual(before);
    }
}

} // namespace
} // namespace zel
