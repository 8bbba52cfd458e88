#include "imaging/kernels.h"

#include "tests/imaging/frames.h"
#include "tests/imaging/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zel {
namespace {

// The computed stretch against table lookups for every pair of points and
// every level, through the vector path and its scalar tail.
TEST(Kernels, LinearStretchEqualsItsTableForEveryPairOfPoints)
{
    testing::forEachVectorLevel([&] {
        std::vector<uint8_t> levels(256 + 7);
        for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> out(levels.size());
        uint8_t table[256];
        for (uint32_t black = 0; black <= 250; ++black) {
            for (uint32_t white = 0; white <= 250; ++white) {
                for (uint32_t k = 0; k < 256; ++k) table[k] = kernels::LevelMap::linearLevel(k, black, white);
                const kernels::LevelMap map(table, static_cast<uint8_t>(black), static_cast<uint8_t>(white));
                ASSERT_TRUE(map.linear);
                kernels::mapBytes(map, levels.data(), out.data(), static_cast<uint32_t>(levels.size()));
                for (size_t i = 0; i < levels.size(); ++i) {
                    ASSERT_EQ(out[i], table[levels[i]]) << "black " << black << " white " << white << " level " << i;
                }
            }
        }
    });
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

} // namespace
} // namespace zel
