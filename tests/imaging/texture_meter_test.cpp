/*
 * Checks the texture measure at three depths: the row filter and row variance against
 * hand-computed numbers, the choice of sampled rows through whole images, and the vector code
 * against the plain code. A row of pixels is filtered into signed values, whose variance is the
 * row's texture, and the image's meter turns the sampled rows into one result that it keeps for
 * later reading. The small patterns with known variances, 189 and 16058, serve twice: first on a
 * bare row, then as markers that reveal which rows a measure has read. Comparisons of fast and
 * plain code repeat at each vector level with the same seeded frames.
 */
#include "imaging/texture_meter.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "tests/support/frames.h"
#include "tests/imaging/levels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zel {
namespace {

// Needs a width of at least 101, because column 100 is written without a check.
void spikeRow(uint8_t* row, uint32_t width)
{
    std::memset(row, 0, width);
    row[100] = 255;
}

void alternatingRow(uint8_t* row, uint32_t width)
{
    for (uint32_t k = 0; k < width; ++k) row[k] = k % 2 == 0 ? 0 : 255;
}

TEST(TextureMeter, SpikeRow)
{
    Image image(248, 1);
    spikeRow(image.pixels(), 248);
    // The filler 12345 makes the zeros expected below meaningful: a column that filterRow left
    // unwritten, at the edges too, would still hold it.
    std::vector<int32_t> out(248, 12345);
    TextureMeter::filterRow(image.pixels(), 248, out.data());
    for (int k = 0; k < 248; ++k) {
        int32_t expected = 0;
        switch (k) {
        // These values fit weights of -1, -2, 6, -2, -1 over 8, rounded down: -255/8 = -31.9 gives
        // -32, -510/8 = -63.75 gives -64, and 1530/8 = 191.25 gives 191.
        case 98: case 102: expected = -32; break;
        case 99: case 101: expected = -64; break;
        case 100: expected = 191; break;
        default: break;
        }
        ASSERT_EQ(out[k], expected) << k;
    }
    // The squares add up to 2 * 1024 + 2 * 4096 + 36481 = 46721 and the values to -1, so dividing
    // by 247, one less than the width, gives 189.15, cut to 189.
    EXPECT_EQ(TextureMeter::rowVariance(out.data(), 248), 189u);
}

TEST(TextureMeter, AlternatingRowRoundsTowardMinusInfinity)
{
    Image image(248, 1);
    alternatingRow(image.pixels(), 248);
    std::vector<int32_t> out(248, 12345);
    TextureMeter::filterRow(image.pixels(), 248, out.data());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    // The exact quotients are -127.5 and 127.5. Rounding down gives -128 and 127, whereas
    // truncation toward zero would give -127 for the even columns.
    for (int k = 2; k <= 245; ++k) ASSERT_EQ(out[k], k % 2 == 0 ? -128 : 127) << k;
    EXPECT_EQ(out[246], 0);
    EXPECT_EQ(out[247], 0);
    EXPECT_EQ(TextureMeter::rowVariance(out.data(), 248), 16058u);
}

TEST(TextureMeter, EvenImageMeasuresZero)
{
    // The two outer columns at each end filter to 0, so a flat interior must come out as 0 as
    // well; any other constant would show up as variance.
    for (int level : {0, 37, 250, 255}) {
        Image image;
        std::memset(image.pixels(), level, image.byteCount());
        EXPECT_EQ(image.meter()->measure(image), 0u) << level;
    }
}

// Rows that the meter samples carry a spike (variance 189); a row it must
// not sample carries the alternating pattern (16058).
struct RowCase {
    uint16_t height;
    // Each row listed here gets an image of its own, with the spike in that row alone.
    std::vector<uint32_t> sampled;
    uint32_t unsampled;
};

TEST(TextureMeter, SampledRows)
{
    const RowCase cases[] = {
        {292, {5, 15, 145, 285}, 6},
        {292, {285}, 286},
        {20, {3}, 4},
        {20, {9}, 10},
        {20, {15}, 16},
        {2, {0}, 1},
    };
    for (const RowCase& c : cases) {
        for (uint32_t row : c.sampled) {
            Image image(248, c.height);
            std::memset(image.pixels(), 90, image.byteCount());
            spikeRow(image.pixels() + row * 248, 248);
            // Written after the spike, so the unsampled row must differ from the sampled one or it
            // would overwrite it.
            alternatingRow(image.pixels() + c.unsampled * 248, 248);
            // At height 292 the other sampled rows are flat and measure 0, yet the result stays
            // 189, so it is no average over the rows. Reading the alternating row would bring in
            // 16058.
            EXPECT_EQ(image.meter()->measure(image), 189u) << "height " << c.height << " row " << row;
            EXPECT_EQ(image.meter()->measureValue(), 189u);
        }
    }
}

TEST(TextureMeter, NarrowImagesMeasureZero)
{
    // With two columns left out at each side, a width of 4 has no column to filter, so even random
    // content must measure 0. The width doubles as the random seed.
    for (uint16_t width : {1, 2, 3, 4}) {
        Image image(width, 30);
        testing::fillRandom(image, width);
        EXPECT_EQ(image.meter()->measure(image), 0u) << width;
        EXPECT_EQ(image.meter()->measureReference(image), 0u) << width;
    }
}

TEST(TextureMeter, FastMeasureEqualsPlainMeasure)
{
    testing::forEachVectorLevel([&] {
        // A width w has w - 4 filtered columns, so 12, 20, 36 and 68 give exactly 8, 16, 32 and
        // 64, and their neighbours give one fewer and one more. Width 5 leaves a single filtered
        // column.
        const std::pair<uint16_t, uint16_t> sizes[] = {{5, 3}, {11, 20}, {12, 7}, {13, 40}, {19, 9}, {20, 9}, {21, 9}, {28, 9}, {35, 9}, {36, 9}, {37, 9}, {44, 9}, {67, 9}, {68, 9}, {69, 9}, {248, 292}, {256, 255}, {341, 60}, {1000, 30}};
        // Set inside the lambda, so each vector level sees the same frames, while the seed still
        // moves on with each variant and size.
        uint32_t seed = 100;
        for (const auto& s : sizes) {
            Image image(s.first, s.second);
            for (int variant = 0; variant < 4; ++variant, ++seed) {
                // The 5-pixel-wide image takes the random fill over all levels here instead of the
                // fingerprint.
                if (variant == 3 && s.first >= 8) {
                    testing::fillFingerprint(image, seed);
                } else {
                    // 0: every level; 1: only 0 and 255, the largest filter
                    // values of either sign; 2: levels 0 and 1, a nearly even area.
                    testing::fillRandom(image, seed, 0, variant == 2 ? 1 : 255);
                    if (variant == 1) {
                        for (uint32_t i = 0; i < image.byteCount(); ++i) {
                            image.pixels()[i] = image.pixels()[i] < 128 ? 0 : 255;
                        }
                    }
                }
                const uint32_t plain = image.meter()->measureReference(image);
                const uint32_t fast = image.meter()->measure(image);
                ASSERT_EQ(fast, plain) << s.first << " x " << s.second << " variant " << variant;
            }
        }
    });
}

// One row's variance by the vector forms against the plain filter and sum,
// for every width from 4 to 100 (each length of the 32-, 16- and 8-value
// steps and of their tails) and a few wide rows, with every level and with
// only the extreme levels.
TEST(TextureMeter, RowVarianceOfEveryWidth)
{
    std::vector<uint16_t> widths;
    for (uint16_t w = 4; w <= 100; ++w) widths.push_back(w);
    for (uint16_t w : {255, 256, 257, 341, 2000, 4100}) widths.push_back(w);
    testing::forEachVectorLevel([&] {
        for (uint16_t width : widths) {
            Image image(width, 1);
            std::vector<int32_t> filtered(width);
            for (int variant = 0; variant < 2; ++variant) {
                // Twice the width plus the variant gives each pair its own seed: width 4 uses 8
                // and 9, width 5 uses 10 and 11.
                testing::fillRandom(image, width * 2u + variant);
                if (variant == 1) {
                    for (uint32_t i = 0; i < width; ++i) image.pixels()[i] = image.pixels()[i] < 128 ? 0 : 255;
                }
                TextureMeter::filterRow(image.pixels(), width, filtered.data());
                // The kernel takes the raw pixels and filters as it sums, while rowVariance needs
                // the output of filterRow, so that call must come first.
                ASSERT_EQ(kernels::textureRowVariance(image.pixels(), width), TextureMeter::rowVariance(filtered.data(), width))
                    << "width " << width << " variant " << variant;
            }
        }
    });
}

// A copied meter carries the result only: a later measure reads the image
// it is handed, not the one the result came from.
TEST(TextureMeter, CopyCarriesTheResultOnly)
{
    Image a;
    testing::fillFingerprint(a, 8);
    const uint32_t measure = a.meter()->measure(a);
    // A zero here would make the later checks pass without telling a copied result from a fresh
    // measure of the even image.
    ASSERT_GT(measure, 0u);
    Image b;
    std::memset(b.pixels(), 100, b.byteCount());
    b.meter()->copyFrom(*a.meter());
    EXPECT_EQ(b.meter()->measureValue(), measure);
    EXPECT_EQ(b.meter()->percent(), 10u);
    EXPECT_EQ(b.meter()->measure(b), 0u);  // its own, even image
    // Measuring through the copy has left the source's result alone, so the two meters share no
    // result.
    EXPECT_EQ(a.meter()->measureValue(), measure);

    // Assignment and copy construction must carry the result just as copyFrom does.
    TextureMeter assigned;
    assigned = *a.meter();
    EXPECT_EQ(assigned.measureValue(), measure);
    const TextureMeter constructed(*a.meter());
    EXPECT_EQ(constructed.measureValue(), measure);
}

} // namespace
} // namespace zel
