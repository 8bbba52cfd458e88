#include "imaging/kernels.h"

#include "tests/support/frames.h"
#include "tests/imaging/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zel {
namespace {

// The computed stretch against table lookups for every pair of points
// (also above 250, and crossed) and every level, through the vector paths
// (32 and 16 bytes per step) and the scalar tail.
TEST(Kernels, LinearStretchEqualsItsTableForEveryPairOfPoints)
{
    testing::forEachVectorLevel([&] {
        std::vector<uint8_t> levels(2 * 256 + 16 + 7);
        for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>(i * 7 / 2);
        std::vector<uint8_t> out(levels.size());
        std::vector<uint8_t> expected(levels.size());
        uint8_t table[256];
        for (uint32_t black = 0; black <= 255; ++black) {
            for (uint32_t white = 0; white <= 255; ++white) {
                for (uint32_t k = 0; k < 256; ++k) table[k] = kernels::LevelMap::linearLevel(k, black, white);
                const kernels::LevelMap map(table, static_cast<uint8_t>(black), static_cast<uint8_t>(white));
                ASSERT_TRUE(map.linear);
                kernels::mapBytes(map, levels.data(), out.data(), static_cast<uint32_t>(levels.size()));
                for (size_t i = 0; i < levels.size(); ++i) expected[i] = table[levels[i]];
                ASSERT_EQ(out, expected) << "black " << black << " white " << white;
            }
        }
    });
}

// The multiply-high constants exist for every span and give the stretch's
// quotient for every d of 0..span, also as LevelMap holds them.
TEST(Kernels, StretchMagicGivesTheQuotientOfEverySpan)
{
    for (uint32_t span = 1; span <= 255; ++span) {
        const uint32_t packed = kernels::stretchMagic(span);
        ASSERT_NE(packed & (1u << 31), 0u) << span;
        const kernels::LevelMap map(nullptr, 0, static_cast<uint8_t>(span));
        ASSERT_EQ(map.magic, packed & 0xFFFFu);
        ASSERT_EQ(map.magicShift, (packed >> 16) & 0xFu);
        ASSERT_EQ(map.magicLow, (packed >> 20) & 0xFFu);
        for (uint32_t d = 0; d <= span; ++d) {
            const uint32_t q = (((d << 8 | map.magicLow) * map.magic) >> 16) >> map.magicShift;
            ASSERT_EQ(q, (255 * d + span / 2) / span) << "span " << span << " d " << d;
        }
    }
}

// A linear table changed at one level, anywhere in it, is no longer taken
// for the linear stretch: below and at the black point, between the points
// (first, inner and last step), at and above the white point, above 250.
TEST(Kernels, LinearTableChangedAtOneLevelIsLookedUp)
{
    struct Case {
        uint8_t black;
        uint8_t white;
        uint8_t level;
    };
    const Case cases[] = {
        {30, 90, 0},   {30, 90, 30},  {30, 90, 31},  {30, 90, 60},   {30, 90, 89},   {30, 90, 90},
        {30, 90, 200}, {30, 90, 251}, {0, 1, 0},     {0, 1, 1},      {0, 250, 1},    {0, 250, 125},
        {0, 250, 249}, {0, 250, 250}, {249, 250, 249}, {10, 17, 13}, {100, 60, 80},  {100, 60, 120},
        {0, 255, 250}, {200, 253, 251}, {1, 249, 248}, {5, 7, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "black " << int(c.black) << " white " << int(c.white) << " level "
                                          << int(c.level));
        uint8_t table[256];
        for (uint32_t k = 0; k < 256; ++k) table[k] = kernels::LevelMap::linearLevel(k, c.black, c.white);
        ASSERT_TRUE(kernels::LevelMap(table, c.black, c.white).linear);
        table[c.level] = static_cast<uint8_t>(table[c.level] + 1);
        EXPECT_FALSE(kernels::LevelMap(table, c.black, c.white).linear);
    }
}

TEST(Kernels, OtherTablesAreLookedUp)
{
    testing::forEachVectorLevel([&] {
        uint8_t table[256];
        for (int k = 0; k < 256; ++k) table[k] = kernels::LevelMap::linearLevel(static_cast<uint32_t>(k), 30, 90);
        table[255] = 3;  // no longer the identity above 250
        const kernels::LevelMap map(table, 30, 90);
        EXPECT_FALSE(map.linear);
        std::vector<uint8_t> pixels(1000);
        testing::fillRandom(pixels.data(), 1000, 9);
        std::vector<uint8_t> expected(pixels);
        for (auto& p : expected) p = table[p];
        kernels::mapBytes(map, pixels.data(), pixels.data(), 1000);  // in place
        EXPECT_EQ(pixels, expected);
    });
}

// Runs of every length class of the vector forms (one byte, the two-,
// four-, eight-, 16- and 32-byte stores and their overlapping tails), set
// and not a byte around them.
TEST(Kernels, FillRunsSetsTheRunsOnly)
{
    testing::forEachVectorLevel([&] {
        for (uint32_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 90u}) {
            for (uint32_t gap : {0u, 1u, 13u}) {
                SCOPED_TRACE(::testing::Message() << "length " << length << " gap " << gap);
                const uint32_t pitch = length + gap;
                const uint32_t runs = 4;
                std::vector<uint8_t> bytes(runs * pitch + 40);
                testing::fillRandom(bytes.data(), static_cast<uint32_t>(bytes.size()), length + 1, 0, 200);
                std::vector<uint8_t> expected(bytes);
                for (uint32_t r = 0; r < runs; ++r) std::fill_n(expected.begin() + 20 + r * pitch, length, 250);
                kernels::fillRuns(bytes.data() + 20, pitch, runs, length, 250);
                ASSERT_EQ(bytes, expected);
            }
        }
    });
}

TEST(Kernels, ReverseBytes)
{
    testing::forEachVectorLevel([&] {
        for (uint32_t n : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 100u, 72416u}) {
            std::vector<uint8_t> bytes(n);
            testing::fillRandom(bytes.data(), n, n + 1);
            std::vector<uint8_t> expected(bytes.rbegin(), bytes.rend());
            kernels::reverseBytes(bytes.data(), n);
            ASSERT_EQ(bytes, expected) << n;
        }
    });
}

// The turn and the table in one pass give the bytes of the two steps, and
// so does the table of the bytes read backwards, for lengths around the
// block sizes and a linear, a crossed and a looked-up table.
TEST(Kernels, ReverseAndMapEqualsReverseThenMap)
{
    uint8_t linear[256];
    uint8_t crossed[256];
    uint8_t other[256];
    for (uint32_t k = 0; k < 256; ++k) {
        linear[k] = kernels::LevelMap::linearLevel(k, 37, 201);
        crossed[k] = kernels::LevelMap::linearLevel(k, 120, 80);
        other[k] = static_cast<uint8_t>(255 - k);
    }
    const kernels::LevelMap maps[] = {{linear, 37, 201}, {crossed, 120, 80}, {other, 37, 201}};
    testing::forEachVectorLevel([&] {
        for (const kernels::LevelMap& map : maps) {
            for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 72416u}) {
                SCOPED_TRACE(::testing::Message() << "linear " << map.linear << " span " << map.span << " n " << n);
                std::vector<uint8_t> bytes(n);
                testing::fillRandom(bytes.data(), n, n + 5);
                const std::vector<uint8_t> original = bytes;
                std::vector<uint8_t> turned(bytes.rbegin(), bytes.rend());
                std::vector<uint8_t> expected(n);
                for (uint32_t i = 0; i < n; ++i) expected[i] = map.table[turned[i]];
                std::vector<uint8_t> mapped(n);
                kernels::reverseAndMap(map, bytes.data(), mapped.data(), n);
                ASSERT_EQ(bytes, turned);
                ASSERT_EQ(mapped, expected);
                // Read backwards instead, the source left as it is: the same
                // bytes where the level has the form, else nothing written.
                std::vector<uint8_t> backwards(n, 7);
                std::vector<uint8_t> source = original;
                const bool read = kernels::mapReversed(map, source.data(), backwards.data(), n);
                EXPECT_EQ(read, kernels::vectorLevel() >= kernels::kAvx2 && map.linear && map.span > 0);
                ASSERT_EQ(backwards, read ? expected : std::vector<uint8_t>(n, 7));
                ASSERT_EQ(source, original);
            }
        }
    });
}

} // namespace
} // namespace zel
