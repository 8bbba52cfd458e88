/*
 * Checks images through turning, copying, table mapping and attaching to a caller's buffer, then
 * the arena and the work area that hand out scratch bytes. Expected pixels come from index
 * arithmetic, small hand-written arrays or the plain `reference` routines, and are compared with
 * snapshots taken by pixelsOf. Tests that need a contrast table call sample, computeContrast and
 * buildTable in that order. The arena tests run on a local block, so returned addresses can be
 * compared with known offsets.
 */
#include "imaging/image.h"

#include "imaging/histo.h"
#include "imaging/texture_meter.h"
#include "imaging/warp.h"
#include "imaging/work_area.h"
#include "tests/support/frames.h"
#include "tests/imaging/levels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zel {
namespace {

using testing::fillRandom;

// Pixel (r, c) holds r * width + c (mod 256): every pixel tells where it came from.
void fillIndexed(Image& image)
{
    // The factor 7 is odd, so 256 consecutive indices give 256 different levels, and a level
    // repeats only at distances that are multiples of 256. Index 0 holds 3, index 1 holds 10, and
    // index 37 wraps from 262 to 6.
    for (uint32_t i = 0; i < image.byteCount(); ++i) image.pixels()[i] = static_cast<uint8_t>(i * 7u + 3u);
}

std::vector<uint8_t> pixelsOf(const Image& image)
{
    // Returns a copy, so a snapshot keeps its values when the image is later changed in place.
    return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

TEST(Image, DefaultSizeIsASensorFrame)
{
    Image image;
    EXPECT_EQ(image.width(), 248);
    EXPECT_EQ(image.height(), 292);
    // One byte per pixel: 248 * 292 = 72416.
    EXPECT_EQ(image.byteCount(), 72416u);
    EXPECT_TRUE(image.ownsPixels());
    EXPECT_TRUE(image.valid());
}

TEST(Image, SizedConstructionHoldsRowsWithoutGaps)
{
    Image image(256, 255);
    EXPECT_EQ(image.width(), 256);
    EXPECT_EQ(image.height(), 255);
    EXPECT_EQ(image.byteCount(), 256u * 255u);
}

struct Size {
    uint16_t width;
    uint16_t height;
};

// Single pixels, rows and columns, odd and even sides in both positions, and widths at or next to
// 16 and 32, where block-wise code switches to its tail.
const Size kOrientationSizes[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 3}, {4, 3}, {3, 4}, {7, 6},
                                  {16, 2}, {17, 3}, {31, 33}, {32, 32}, {248, 292}, {256, 255}};

TEST(Image, OrientationMovesEveryPixelWhereItBelongs)
{
    for (const Size& s : kOrientationSizes) {
        SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height);
        Image original(s.width, s.height);
        fillIndexed(original);
        Image image(s.width, s.height);
        const uint32_t w = s.width;
        const uint32_t h = s.height;
        // Rows follow one another without padding, so row r starts at r * w. The same w serves
        // both images because they share one size.
        auto at = [&](const Image& im, uint32_t r, uint32_t c) { return im.pixels()[r * w + c]; };

        // The operations work in place, so the pixels are restored before the next one. Without
        // this, flip would act on a mirrored image and the comparison with `original` would fail.
        std::memcpy(image.pixels(), original.pixels(), original.byteCount());
        image.mirror();
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) ASSERT_EQ(at(image, r, c), at(original, r, w - 1 - c));

        std::memcpy(image.pixels(), original.pixels(), original.byteCount());
        image.flip();
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) ASSERT_EQ(at(image, r, c), at(original, h - 1 - r, c));

        std::memcpy(image.pixels(), original.pixels(), original.byteCount());
        image.rotate180();
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) ASSERT_EQ(at(image, r, c), at(original, h - 1 - r, w - 1 - c));
    }
}

TEST(Image, FastRotationEqualsPlainRotation)
{
    // A failed ASSERT leaves only this lambda, so the remaining vector levels still run.
    testing::forEachVectorLevel([&] {
        for (const Size& s : kOrientationSizes) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                Image fast(s.width, s.height);
                fillRandom(fast, seed * 977u + s.width);
                // Copied before the fast turn, so both routines start from the same pixels.
                std::vector<uint8_t> plain = pixelsOf(fast);
                fast.rotate180();
                reference::rotate180(plain.data(), s.width, s.height);
                ASSERT_EQ(pixelsOf(fast), plain) << s.width << " x " << s.height;
            }
        }
    });
}

TEST(Image, MirrorOfOneColumnAndFlipOfOneRowChangeNothing)
{
    Image column(1, 9);
    fillIndexed(column);
    const auto before = pixelsOf(column);
    column.mirror();
    EXPECT_EQ(pixelsOf(column), before);

    Image row(9, 1);
    fillIndexed(row);
    const auto rowBefore = pixelsOf(row);
    row.flip();
    EXPECT_EQ(pixelsOf(row), rowBefore);
}

TEST(Image, Rotate180OfThreeByThreeKeepsTheCentre)
{
    Image image(3, 3);
    // Levels 10 to 18. Index i moves to 8 - i, so 10 and 18 trade places while 14 at index 4
    // stays.
    for (int i = 0; i < 9; ++i) image.pixels()[i] = static_cast<uint8_t>(10 + i);
    image.rotate180();
    const uint8_t expected[9] = {18, 17, 16, 15, 14, 13, 12, 11, 10};
    EXPECT_EQ(0, std::memcmp(image.pixels(), expected, 9));
}

TEST(Image, Rotate180WithEvenHeightAndOddWidthMovesTheMiddleColumn)
{
    // Index i moves to 5 - i, so the middle column swaps its two pixels, 2 and 5. Treating that
    // column as fixed would be right only for the centre row of an odd height.
    Image image(3, 2);
    const uint8_t start[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(image.pixels(), start, 6);
    image.rotate180();
    const uint8_t expected[6] = {6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(image.pixels(), expected, 6));
}

TEST(Image, CopyFromBetweenDifferentSizesChangesNothing)
{
    Image source(256, 255);
    fillRandom(source, 5);
    source.histo()->sample(source);
    source.histo()->computeContrast();
    source.histo()->buildTable();
    source.meter()->measure(source);
    // The target's measure is expected to stay 0, which would prove nothing if the source's were 0
    // too.
    ASSERT_NE(source.meter()->measureValue(), 0u);

    Image target;
    fillRandom(target, 6);
    const auto before = pixelsOf(target);
    target.copyFrom(source);
    EXPECT_EQ(pixelsOf(target), before);
    EXPECT_EQ(target.meter()->measureValue(), 0u);
    // These are the values of a histo that was never computed: points 0 and 250, and a table that
    // maps each level to itself.
    EXPECT_EQ(target.histo()->blackPoint(), 0);
    EXPECT_EQ(target.histo()->whitePoint(), 250);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(target.histo()->equalContrast()[k], k);
}

TEST(Image, CopyFromSameSizeCopiesPixelsMeterAndHisto)
{
    Image source;
    testing::fillFingerprint(source, 3);
    source.histo()->sample(source);
    source.histo()->computeContrast();
    source.histo()->buildTable();
    const uint32_t measure = source.meter()->measure(source);

    Image target;
    target.copyFrom(source);
    EXPECT_EQ(pixelsOf(target), pixelsOf(source));
    EXPECT_EQ(target.meter()->measureValue(), measure);
    EXPECT_EQ(target.histo()->blackPoint(), source.histo()->blackPoint());
    EXPECT_EQ(target.histo()->whitePoint(), source.histo()->whitePoint());
    // The two images hold their tables at different addresses, so the contents are compared: 256
    // table bytes, then 1024 bytes of histogram.
    EXPECT_EQ(0, std::memcmp(target.histo()->equalContrast(), source.histo()->equalContrast(), 256));
    EXPECT_EQ(0, std::memcmp(target.histo()->histogram(), source.histo()->histogram(), 1024));
}

TEST(Image, ApplyTableOfAFreshHistoChangesNothing)
{
    Image image;
    fillRandom(image, 11);
    const auto before = pixelsOf(image);
    image.applyTable();
    EXPECT_EQ(pixelsOf(image), before);
}

TEST(Image, ApplyTableMapsThroughTheContrastTable)
{
    Image image;
    testing::fillFingerprint(image, 12);
    image.histo()->sample(image);
    image.histo()->computeContrast();
    image.histo()->buildTable();
    std::vector<uint8_t> expected = pixelsOf(image);
    // The reference reads the image's own table, so this test judges the mapping alone and not the
    // levels in the table.
    reference::applyTable(expected.data(), image.byteCount(), image.histo()->equalContrast());
    image.applyTable();
    EXPECT_EQ(pixelsOf(image), expected);
}

TEST(Image, AttachedBufferOutlivesTheImage)
{
    std::vector<uint8_t> buffer(4 * 3, 77);
    {
        Image image(4, 3);
        image.attach(buffer.data());
        EXPECT_FALSE(image.ownsPixels());
        EXPECT_EQ(image.pixels(), buffer.data());
        EXPECT_EQ(image.width(), 4);
        image.pixels()[0] = 1;
        std::vector<uint8_t> second(12, 5);
        image.attach(second.data());  // only the pointer changes; nothing is freed
        // `second` is declared after `image` and so is destroyed before it. Attaching `buffer`
        // again keeps the image from pointing at freed memory when the scope ends.
        image.attach(buffer.data());
    }
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[11], 77);
}

TEST(Arena, AllocationsAndRelease)
{
    std::vector<uint8_t> block(100);
    Arena arena{block.data(), block.data(), 100, 100};
    const Arena saved = arena;
    uint8_t* first = arenaAlloc(arena, 30);
    EXPECT_EQ(first, block.data());
    EXPECT_EQ(arena.remaining, 70u);
    EXPECT_EQ(arenaAlloc(arena, 70), block.data() + 30);
    EXPECT_EQ(arena.remaining, 0u);
    EXPECT_EQ(arenaAlloc(arena, 1), nullptr);
    EXPECT_EQ(arena.cursor, block.data() + 100);
    // A request for zero bytes succeeds even in a full arena and returns the cursor, so nullptr is
    // kept for refusals.
    EXPECT_EQ(arenaAlloc(arena, 0), block.data() + 100);
    EXPECT_EQ(arena.remaining, 0u);
    // Putting back a saved copy of the record gives up all allocations made since. The next 10
    // bytes start at `first` again, and 10 used plus 90 remaining make the size of 100.
    arena = saved;
    EXPECT_EQ(arenaAlloc(arena, 10), first);
    EXPECT_EQ(arena.cursor - arena.base + arena.remaining, arena.size);
}

TEST(Arena, RequestAboveRemainingChangesNothing)
{
    std::vector<uint8_t> block(16);
    Arena arena{block.data(), block.data(), 16, 16};
    // A refusal is all or nothing: 17 bytes from 16 hand out no part of the block.
    EXPECT_EQ(arenaAlloc(arena, 17), nullptr);
    EXPECT_EQ(arena.cursor, block.data());
    EXPECT_EQ(arena.remaining, 16u);
}

TEST(WorkArea, InitGivesAZeroedBlockAndTheInterpolationTable)
{
    WorkArea work;
    work.interpolation.weights[3][1] = 0;  // spoil it; init must rebuild it
    ASSERT_TRUE(work.init());
    EXPECT_NE(work.arena.base, nullptr);
    EXPECT_EQ(work.arena.cursor, work.arena.base);
    EXPECT_EQ(work.arena.size, 16384u);
    EXPECT_EQ(work.arena.remaining, 16384u);
    for (uint32_t i = 0; i < 16384; ++i) ASSERT_EQ(work.arena.base[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(&work.interpolation, &builtinInterpolation, sizeof(InterpolationTable)));
    // A second init replaces the block and leaves the record whole.
    ASSERT_TRUE(work.init());
    EXPECT_EQ(work.arena.remaining, 16384u);
    work.release();
    EXPECT_EQ(work.arena.base, nullptr);
    EXPECT_EQ(work.arena.remaining, 0u);
    // With nothing remaining after release, a request is refused instead of yielding an address
    // based on the null block.
    EXPECT_EQ(arenaAlloc(work.arena, 1), nullptr);
}

} // namespace
} // namespace zel
