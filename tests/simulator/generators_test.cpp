// The frame generators: determinism, the blank and steady properties the
// library judges frames by, the effect of the settings, the frame counter.
#include "imaging/frame_rules.h"
#include "simulator/generators/patterns.h"
#include "simulator/generators/print.h"
#include "simulator/simulation.h"
#include "simulator/sim_config.h"
#include "simulator/measures.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

using namespace morva;
using simtest::textureMeasure;

namespace {

std::vector<uint8_t> frameOf(FrameGenerator& g, uint32_t index, int a = 0, int b = 0, int c = 1)
{
    std::vector<uint8_t> f(kFrameBytes);
    FrameContext ctx;
    ctx.index = index;
    ctx.configA = a;
    ctx.configB = b;
    ctx.configC = c;
    g.render(f.data(), ctx);
    return f;
}

std::vector<uint8_t> sceneFrame(const char* scene, uint32_t seed, uint32_t index, uint32_t noise = 10)
{
    SimConfig config;
    std::string message;
    EXPECT_TRUE(applyConfig(config, "MORVA_SIM_SCENE", scene, &message)) << message;
    config.seed = seed;
    config.noise = noise;
    std::vector<std::string> messages;
    auto g = makeGenerator(config, &messages);
    return frameOf(*g, index);
}

} // namespace

// Pinned checksums: the same bytes on the host and the 32-bit Windows build.
// A change here means every recorded simulated frame changes; update only on
// purpose.
TEST(Generators, ScenesArePinnedByChecksum)
{
    struct Case {
        const char* scene;
        uint32_t seed;
        uint32_t index;
        uint64_t sum;
    } cases[] = {
#include "simulator/pinned_checksums.inc"
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> f = sceneFrame(c.scene, c.seed, c.index);
        const uint64_t sum = simtest::checksum(f.data(), f.size());
        EXPECT_EQ(sum, c.sum) << c.scene << " seed " << c.seed << " frame " << c.index << ": got 0x" << std::hex << sum;
    }
}

TEST(Generators, SameSeedSameFrameOtherSeedOtherFrame)
{
    EXPECT_EQ(sceneFrame("print", 5, 3), sceneFrame("print", 5, 3));
    EXPECT_NE(sceneFrame("print", 5, 3), sceneFrame("print", 6, 3));
    // Temporal noise: successive frames differ slightly, not at all without noise.
    EXPECT_NE(sceneFrame("print", 5, 3), sceneFrame("print", 5, 4));
    EXPECT_EQ(sceneFrame("print", 5, 3, 0), sceneFrame("print", 5, 4, 0));
}

// Impressions: one finger laid down again and again. Impression 0 is the
// square placement; the others stay within the documented bounds, differ
// from each other, and repeat exactly for the same (seed, number).
TEST(Generators, ImpressionsStayInBoundsAndRepeat)
{
    const Impression square = Impression::of(7, 0);
    EXPECT_EQ(square.angleTenths, 0);
    EXPECT_EQ(square.shiftX, 0);
    EXPECT_EQ(square.warpTenths, 0);
    EXPECT_EQ(square.pressure, 1024);
    EXPECT_EQ(square.moisture, 0);
    EXPECT_EQ(square.contactScale, 1024);
    const struct {
        const char* name;
        int32_t Impression::*field;
        int32_t lo, hi;
    } bounds[] = {
        {"angle", &Impression::angleTenths, -150, 150}, {"shift x", &Impression::shiftX, -20, 20},
        {"shift y", &Impression::shiftY, -20, 20},      {"warp", &Impression::warpTenths, 0, 45},
        {"pressure", &Impression::pressure, 860, 1180}, {"moisture", &Impression::moisture, -600, 700},
        {"contact", &Impression::contactScale, 860, 1024}, {"noise", &Impression::noiseTenths, 0, 30},
    };
    int turnedFar = 0;
    for (uint32_t k = 1; k <= 300; ++k) {
        const Impression m = Impression::of(3, k);
        for (const auto& b : bounds) {
            EXPECT_GE(m.*b.field, b.lo) << b.name << " of impression " << k;
            EXPECT_LE(m.*b.field, b.hi) << b.name << " of impression " << k;
        }
        if (m.angleTenths > 100 || m.angleTenths < -100) ++turnedFar;
        EXPECT_EQ(Impression::of(3, k).describe(), m.describe());
        EXPECT_NE(Impression::of(4, k).describe(), m.describe()) << "seeds 3 and 4 share impression " << k;
    }
    EXPECT_GT(turnedFar, 30); // rotations use the whole range, not a sliver of it

    // Frames: the same impression gives the same bytes from a new generator;
    // another impression of the finger, or another finger, other bytes.
    PrintGenerator a(5, 0, 2), b(5, 0, 2), c(5, 0, 3), d(6, 0, 2);
    const std::vector<uint8_t> fa = frameOf(a, 0);
    EXPECT_EQ(fa, frameOf(b, 9));
    EXPECT_NE(fa, frameOf(c, 0));
    EXPECT_NE(fa, frameOf(d, 0));
}

// Each placement is the next impression: the steady phase of cycle c shows
// the print of impression first + c exactly (without temporal noise).
TEST(Generators, PlacementCyclesThroughImpressions)
{
    const PlacementGenerator::Timeline t{2, 3, 4, 1};
    const uint32_t cycle = t.empty + t.settle + t.steady + t.lift;
    for (uint32_t first : {0u, 40u}) {
        PlacementGenerator placement(8, 0, t, first);
        for (uint32_t c = 0; c < 3; ++c) {
            PrintGenerator print(8, 0, first + c);
            const uint32_t steady = c * cycle + t.empty + t.settle + 1;
            EXPECT_EQ(frameOf(placement, steady), frameOf(print, 0)) << "cycle " << c << " from impression " << first;
        }
    }
    // Through the scene configuration as well.
    SimConfig config;
    config.scene = Scene::Print;
    config.seed = 8;
    config.noise = 0;
    config.impression = 41;
    std::vector<std::string> messages;
    auto scene = makeGenerator(config, &messages);
    PrintGenerator print(8, 0, 41);
    EXPECT_EQ(frameOf(*scene, 0), frameOf(print, 0));
}

// Pattern classes: across seeds every class appears, and the ridge period
// stays within 8 to 12 pixels (500 dpi fingertips).
TEST(Generators, SeedsSpreadOverPatternClasses)
{
    int seen[5] = {};
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        int32_t period = 0;
        ++seen[static_cast<int>(RidgeField::patternOf(seed, &period))];
        EXPECT_GE(period, 80);
        EXPECT_LE(period, 120);
    }
    // The grown finger is the class drawn for it.
    EXPECT_EQ(RidgeField::forSeed(3)->pattern, RidgeField::patternOf(3, nullptr));
    for (int p = 0; p < 5; ++p) EXPECT_GT(seen[p], 0) << patternName(static_cast<PatternClass>(p));
}

TEST(Generators, PrintHasRidgesAboutNineToTenPixelsApart)
{
    // Count dark-to-light crossings along the middle rows of the contact area.
    const std::vector<uint8_t> f = sceneFrame("print", 2, 0, 0);
    double periods = 0;
    int rows = 0;
    for (int y = 120; y < 200; y += 8) {
        const uint8_t* row = &f[y * kWidth];
        int crossings = 0, first = -1, last = -1;
        for (int x = 40; x < 208; ++x) {
            if (row[x] < 140 && row[x + 1] >= 140) {
                ++crossings;
                if (first < 0) first = x;
                last = x;
            }
        }
        if (crossings >= 4) {
            periods += static_cast<double>(last - first) / (crossings - 1);
            ++rows;
        }
    }
    ASSERT_GT(rows, 3);
    const double mean = periods / rows;
    // Along a row the spacing is at least the ridge period (rows cross ridges at an angle).
    EXPECT_GT(mean, 8.0);
    EXPECT_LT(mean, 16.0);
}

// The blank test: the empty platen must be blank under every setting, with
// a wide margin below the lowest threshold (20); a print never is, even
// washed out by the brightest settings.
TEST(Generators, EmptyPlatenIsBlankAndPrintIsNotUnderEverySetting)
{
    const int settings[][3] = {{0, 0, 1}, {39, 0, 1}, {40, 50, 4}, {100, 0, 1}, {100, 100, 8}, {0, 100, 8}, {70, 20, 2}};
    for (uint32_t seed : {1u, 2u, 99u}) {
        EmptyGenerator empty(seed, 10);
        PrintGenerator print(seed, 10, 0);
        for (const auto& s : settings) {
            for (uint32_t index : {0u, 17u}) {
                const std::vector<uint8_t> e = frameOf(empty, index, s[0], s[1], s[2]);
                EXPECT_LT(textureMeasure(e.data()), 10u) << "seed " << seed << " A " << s[0] << " B " << s[1] << " C " << s[2];
                const std::vector<uint8_t> p = frameOf(print, index, s[0], s[1], s[2]);
                EXPECT_GE(textureMeasure(p.data()), simtest::blankThreshold(static_cast<uint32_t>(s[0])) + 10)
                    << "seed " << seed << " A " << s[0] << " B " << s[1] << " C " << s[2];
            }
        }
    }
}

TEST(Generators, RowTextureMatchesTheLibraryFormula)
{
    // Worked examples of the blank-test measure of one row, which the level
    // scene searches its texture with.
    uint8_t row[kWidth] = {};
    row[100] = 255;
    EXPECT_EQ(zel::rules::textureRowVariance(row, kWidth), 189u);
    for (int x = 0; x < kWidth; ++x) row[x] = (x & 1) ? 255 : 0;
    EXPECT_EQ(zel::rules::textureRowVariance(row, kWidth), 16058u);
}

// The placement scene as the stable-frame wait sees it.
TEST(Generators, PlacementGoesEmptySettleSteadyLift)
{
    const PlacementGenerator::Timeline t{6, 8, 40, 4};
    PlacementGenerator g(4, 10, t);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < t.empty + t.settle + t.steady + t.lift + 2; ++i) frames.push_back(frameOf(g, i));

    for (uint32_t i = 0; i < t.empty; ++i) EXPECT_TRUE(simtest::isBlank(frames[i].data(), 0)) << "empty frame " << i;
    for (uint32_t i = t.empty + 1; i < t.empty + t.settle; ++i) {
        EXPECT_GE(simtest::distance(frames[i - 1].data(), frames[i].data()), simtest::kStableThreshold) << "settle frame " << i;
    }
    for (uint32_t i = t.empty + t.settle; i < t.empty + t.settle + t.steady; ++i) {
        EXPECT_FALSE(simtest::isBlank(frames[i].data(), 0)) << "steady frame " << i;
        if (i > t.empty + t.settle) {
            EXPECT_LT(simtest::distance(frames[i - 1].data(), frames[i].data()), simtest::kStableThreshold / 4) << "steady frame " << i;
        }
    }
    // The cycle starts over with an empty platen.
    const uint32_t cycle = t.empty + t.settle + t.steady + t.lift;
    EXPECT_TRUE(simtest::isBlank(frames[cycle].data(), 0));
    uint32_t step = 0;
    EXPECT_EQ(g.phaseOf(cycle - 1, &step), PlacementGenerator::Phase::Lift);
    EXPECT_EQ(step, t.lift - 1);

    // The library's stable wait (blank resets, three alike in a row signals)
    // first delivers a steady frame.
    uint32_t count = 0;
    int64_t signalled = -1;
    for (uint32_t i = 1; i < frames.size() && signalled < 0; ++i) {
        if (simtest::isBlank(frames[i].data(), 0)) count = 0;
        else count = simtest::distance(frames[i].data(), frames[i - 1].data()) < simtest::kStableThreshold ? count + 1 : 0;
        if (count > 2) signalled = i;
    }
    ASSERT_GE(signalled, 0);
    EXPECT_EQ(g.phaseOf(static_cast<uint32_t>(signalled), &step), PlacementGenerator::Phase::Steady);
}

TEST(Generators, LevelSceneHitsTheTextureTarget)
{
    // Targets either side of the blank thresholds 60 (configA 0) and 20 (configA 40).
    const struct {
        uint32_t texture;
        int configA;
    } cases[] = {{0, 0}, {59, 0}, {60, 0}, {61, 0}, {19, 40}, {20, 40}, {21, 40}, {120, 100}};
    for (const auto& c : cases) {
        LevelGenerator g(128, c.texture);
        const std::vector<uint8_t> f = frameOf(g, 0, c.configA);
        EXPECT_EQ(textureMeasure(f.data()), c.texture) << "target " << c.texture << " configA " << c.configA;
        EXPECT_EQ(simtest::isBlank(f.data(), static_cast<uint32_t>(c.configA)),
                  c.texture < simtest::blankThreshold(static_cast<uint32_t>(c.configA)));
    }
}

TEST(Generators, LowContrastIsNarrowButNotBlank)
{
    LowContrastGenerator g(1, 10, 0);
    const std::vector<uint8_t> f = frameOf(g, 0);
    uint8_t lo = 255, hi = 0;
    for (uint8_t v : f) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    EXPECT_GE(lo, 65);
    EXPECT_LE(hi, 192);
    EXPECT_FALSE(simtest::isBlank(f.data(), 0));
}

TEST(Generators, SettingsActOnFrames)
{
    RampGenerator g;
    auto mean = [](const std::vector<uint8_t>& f) {
        uint64_t s = 0;
        for (uint8_t v : f) s += v;
        return static_cast<double>(s) / static_cast<double>(f.size());
    };
    auto spread = [](const std::vector<uint8_t>& f) { return static_cast<int>(f[240]) - static_cast<int>(f[8]); };
    const std::vector<uint8_t> neutral = frameOf(g, 0);
    EXPECT_EQ(neutral[0], 10); // neutral settings leave every level as generated
    EXPECT_GT(spread(frameOf(g, 0, 60)), spread(neutral));       // configA: contrast
    EXPECT_GT(mean(frameOf(g, 0, 0, 60)), mean(neutral) + 20);   // configB: brightness
    EXPECT_GT(mean(frameOf(g, 0, 0, 0, 8)), mean(neutral) + 20); // configC: exposure
    const SettingsTable identity(FrameContext{});
    for (int v = 0; v < 256; ++v) EXPECT_EQ(identity.map[v], v);
}

TEST(Generators, FrameCounterReadsBack)
{
    for (uint32_t n : {0u, 1u, 7u, 123u, 65536u, 4294967295u}) {
        std::vector<uint8_t> f = sceneFrame("print", 1, 0);
        burnCounter(f.data(), n);
        EXPECT_EQ(readCounter(f.data()), static_cast<int64_t>(n));
    }
    const std::vector<uint8_t> plain = sceneFrame("grid", 1, 0);
    EXPECT_EQ(readCounter(plain.data()), -1);
}

TEST(Generators, GridHasNoSymmetryToHideAFlip)
{
    GridGenerator g;
    const std::vector<uint8_t> f = frameOf(g, 0);
    std::vector<uint8_t> flipped(f.size()), mirrored(f.size());
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            flipped[(kHeight - 1 - y) * kWidth + x] = f[y * kWidth + x];
            mirrored[y * kWidth + (kWidth - 1 - x)] = f[y * kWidth + x];
        }
    }
    EXPECT_NE(f, flipped);
    EXPECT_NE(f, mirrored);
}

// Prints the checksum table (run with --gtest_also_run_disabled_tests).
TEST(Generators, DISABLED_PrintChecksums)
{
    const struct {
        const char* scene;
        uint32_t seed, index;
    } cases[] = {{"print", 1, 0}, {"print", 7, 3}, {"placement", 1, 3}, {"placement", 1, 9}, {"placement", 1, 20},
                 {"placement", 1, 77}, {"empty", 1, 0}, {"grid", 1, 0}, {"ramp", 1, 0}, {"lowcontrast", 2, 1}, {"level", 1, 0}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> f = sceneFrame(c.scene, c.seed, c.index);
        std::printf("        {\"%s\", %u, %u, 0x%016" PRIx64 "ull},\n", c.scene, c.seed, c.index,
                    simtest::checksum(f.data(), f.size()));
    }
}
