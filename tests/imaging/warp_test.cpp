#include "imaging/warp.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/warp_passes.h"
#include "imaging/work_area.h"
#include "tests/support/frames.h"
#include "tests/imaging/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace zel {
namespace {

using testing::fillRandom;
using testing::Rng;

// An arena over an exact-size heap block, so that reads past its end are
// caught by the address sanitizer.
struct TestArena {
    explicit TestArena(uint32_t size) : block(size)
    {
        arena = Arena{block.data(), block.data(), size, size};
    }
    std::vector<uint8_t> block;
    Arena arena;
};

// The working table of a device: the built-in one for a weight sum of 1024.
InterpolationTable workingTable()
{
    InterpolationTable table{};
    initInterpolation(table, 1024);
    return table;
}

WarpMesh builtinMesh()
{
    WarpMesh mesh{};
    EXPECT_TRUE(buildMesh(mesh, 248, 292, 256, 255, builtinCalibrationGrid, GridUnits{0, 340}));
    return mesh;
}

uint8_t clampPixel(int32_t v)
{
    return v <= 0 ? 0 : (v >= 256000 ? 250 : static_cast<uint8_t>(v >> 10));
}

// The warp of one axis-aligned rectangular source area, straight from its
// formulas: output (t, k) interpolates the horizontal results of the four
// source rows around TL.y + floor(t dy / dh) at TL.x + floor(k dx / dw).
std::vector<uint8_t> naiveRectangleWarp(const Image& source, const MeshCell& cell, const InterpolationTable& table)
{
    const int dw = cell.right - cell.left;
    const int dh = cell.bottom - cell.top;
    const int x0 = cell.topLeftX * 16;
    const int dx = (cell.topRightX - cell.topLeftX) * 16;
    const int y0 = cell.topLeftY * 16;
    const int dy = (cell.bottomLeftY - cell.topLeftY) * 16;
    auto horizontal = [&](int row, int k) {
        const int pos = x0 + k * dx / dw;
        const int16_t* w = table.weights[pos % 16];
        const uint8_t* p = source.pixels() + row * source.width() + pos / 16 - 1;
        return clampPixel(512 + p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]);
    };
    std::vector<uint8_t> out(static_cast<size_t>(dw * dh));
    for (int t = 0; t < dh; ++t) {
        const int pos = y0 + t * dy / dh;
        const int16_t* w = table.weights[pos % 16];
        const int row = pos / 16 - 1;
        for (int k = 0; k < dw; ++k) {
            int32_t v = 512;
            for (int m = 0; m < 4; ++m) v += w[m] * horizontal(row + m, k);
            out[static_cast<size_t>(t * dw + k)] = clampPixel(v);
        }
    }
    return out;
}

TEST(Warp, MilsToPixels)
{
    struct Case {
        uint32_t value, dpi;
        uint16_t pixels;
    };
    const Case cases[] = {{488, 340, 166}, {576, 340, 196}, {0, 340, 0}, {1, 500, 1}, {3, 500, 2}, {1000, 500, 500}, {999, 1, 1}, {499, 1, 0}};
    for (const Case& c : cases) EXPECT_EQ(milsToPixels(c.value, c.dpi), c.pixels) << c.value << " at " << c.dpi;
}

TEST(Warp, InterpolationTable)
{
    InterpolationTable working{};
    initInterpolation(working, 1024);
    EXPECT_EQ(0, std::memcmp(&working, &builtinInterpolation, sizeof(InterpolationTable)));
    for (int p = 0; p < 16; ++p) {
        const int16_t* w = builtinInterpolation.weights[p];
        EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 1024) << p;
        if (p > 0) {
            const int16_t* mirror = builtinInterpolation.weights[16 - p];
            EXPECT_EQ(w[0], mirror[3]);
            EXPECT_EQ(w[1], mirror[2]);
        }
    }
}

TEST(Warp, InterpolationCorrectsTheLargestWeight)
{
    InterpolationTable working{};
    initInterpolation(working, 1000);  // each row's largest weight takes the difference
    EXPECT_EQ(working.weights[0][1], 1022 - 24);
    EXPECT_EQ(working.weights[8][1], 649 - 24);  // first of two equal weights
    EXPECT_EQ(working.weights[8][2], 649);
}

TEST(Warp, BuiltinMesh)
{
    const WarpMesh mesh = builtinMesh();
    ASSERT_EQ(mesh.cellCount, 1);
    const MeshCell& c = mesh.cells[0];
    EXPECT_EQ(c.left, 44);
    EXPECT_EQ(c.top, 29);
    EXPECT_EQ(c.right, 210);
    EXPECT_EQ(c.bottom, 225);
    EXPECT_EQ(c.topLeftX, 1);
    EXPECT_EQ(c.topLeftY, 1);
    EXPECT_EQ(c.topRightX, 245);
    EXPECT_EQ(c.topRightY, 1);
    EXPECT_EQ(c.bottomLeftX, 1);
    EXPECT_EQ(c.bottomLeftY, 289);
    EXPECT_EQ(c.bottomRightX, 245);
    EXPECT_EQ(c.bottomRightY, 289);
    const CellWindow w = cellWindow(c);
    EXPECT_EQ(w.xStart, 0);
    EXPECT_EQ(w.copyWidth, 248);
    EXPECT_EQ(w.yStart, 0);
    EXPECT_EQ(w.ringLines, 4);
    EXPECT_EQ(w.lastRow, 289);
    EXPECT_EQ(w.scratchBytes, 248u + 664u);
}

TEST(Warp, MeshThatReachesTheDestinationEdgeIsInvalidButBuilt)
{
    // 0.753 inch at 340 dpi is 256 pixels: the destination width.
    const GridPoint points[4] = {{0, 0, 1, 1}, {753, 0, 245, 1}, {0, 576, 1, 289}, {753, 576, 245, 289}};
    const CalibrationGrid grid{2, 2, points};
    WarpMesh mesh{};
    EXPECT_FALSE(buildMesh(mesh, 248, 292, 256, 255, grid, GridUnits{0, 340}));
    EXPECT_EQ(mesh.cellCount, 1);
    EXPECT_EQ(mesh.cells[0].bottomRightX, 245);
}

TEST(Warp, MeshWithCornersOutsideTheSourceIsInvalid)
{
    const GridPoint points[4] = {{0, 0, 1, 1}, {488, 0, 247, 1}, {0, 576, 1, 289}, {488, 576, 245, 289}};
    const CalibrationGrid grid{2, 2, points};
    WarpMesh mesh{};
    EXPECT_FALSE(buildMesh(mesh, 248, 292, 256, 255, grid, GridUnits{0, 340}));
}

TEST(Warp, GridWithMoreCellsThanTheMeshHoldsIsRefused)
{
    std::vector<GridPoint> points(7 * 7, GridPoint{0, 0, 1, 1});
    const CalibrationGrid grid{7, 7, points.data()};
    WarpMesh mesh{};
    EXPECT_FALSE(buildMesh(mesh, 248, 292, 256, 255, grid, GridUnits{0, 340}));
    EXPECT_EQ(mesh.cellCount, 0);
}

TEST(Warp, WorkedExample)
{
    const InterpolationTable workingInterpolation = workingTable();
    const WarpMesh mesh = builtinMesh();
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        Image source;
        if (seed % 2 == 0) testing::fillFingerprint(source, seed); else fillRandom(source, seed);
        Image destination(256, 255);
        fillRandom(destination, seed + 100);
        TestArena scratch(16384);
        ASSERT_TRUE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
        EXPECT_EQ(scratch.arena.remaining, 16384u);
        EXPECT_EQ(scratch.arena.cursor, scratch.arena.base);
        const std::vector<uint8_t> picture = naiveRectangleWarp(source, mesh.cells[0], workingInterpolation);
        for (int r = 0; r < 255; ++r) {
            for (int c = 0; c < 256; ++c) {
                const uint8_t got = destination.pixels()[r * 256 + c];
                if (r >= 29 && r < 225 && c >= 44 && c < 210) {
                    ASSERT_EQ(got, picture[static_cast<size_t>((r - 29) * 166 + (c - 44))]) << r << ", " << c;
                } else {
                    ASSERT_EQ(got, 250) << r << ", " << c;
                }
            }
        }
    }
}

TEST(Warp, ConstantSources)
{
    const InterpolationTable workingInterpolation = workingTable();
    const WarpMesh mesh = builtinMesh();
    for (int level : {0, 1, 100, 249, 250, 251, 255}) {
        Image source;
        std::memset(source.pixels(), level, source.byteCount());
        Image destination(256, 255);
        TestArena scratch(16384);
        ASSERT_TRUE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
        const int expected = level < 250 ? level : 250;
        for (int r = 29; r < 225; ++r)
            for (int c = 44; c < 210; ++c) ASSERT_EQ(destination.pixels()[r * 256 + c], expected) << level;
    }
}

TEST(Warp, SumsClampAtZeroAndNoData)
{
    struct Case {
        uint8_t line[4];
        uint16_t phase;
        uint8_t expected;
    };
    const Case cases[] = {
        {{255, 0, 0, 255}, 8, 0},      // two dark pixels between bright ones: below 0
        {{0, 255, 255, 0}, 8, 250},    // above 256000: never 251..255
        {{255, 255, 255, 255}, 0, 250},
        {{249, 249, 249, 249}, 5, 249},
        {{0, 0, 0, 0}, 3, 0},
    };
    for (const Case& c : cases) {
        uint8_t out = 99;
        // Position 1 + phase/16 of a line that starts at column 0.
        const HorizontalSpan span{0, static_cast<uint16_t>(16 + c.phase), static_cast<uint16_t>(32 + c.phase), 0, 1};
        horizontalPass(span, builtinInterpolation, c.line, &out);
        EXPECT_EQ(out, c.expected) << int(c.line[0]) << " phase " << c.phase;
    }
}

TEST(Warp, ArenaTooSmallForTheCellWritesNothing)
{
    testing::forEachVectorLevel([&] {
        const InterpolationTable workingInterpolation = workingTable();
        const WarpMesh mesh = builtinMesh();
        Image source;
        fillRandom(source, 3);
        Image destination(256, 255);
        fillRandom(destination, 4);
        const std::vector<uint8_t> before(destination.pixels(), destination.pixels() + destination.byteCount());
        WorkArea scratch;
        ASSERT_TRUE(scratch.init(911));
        EXPECT_FALSE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
        EXPECT_EQ(0, std::memcmp(destination.pixels(), before.data(), before.size()));
        EXPECT_EQ(scratch.arena.remaining, 911u);
        EXPECT_FALSE(warpImageFast(source, destination, scratch, mesh, nullptr));
        EXPECT_EQ(0, std::memcmp(destination.pixels(), before.data(), before.size()));

        TestArena enough(912);
        EXPECT_TRUE(warpImage(source, destination, enough.arena, mesh, workingInterpolation));
    });
}

// The border is every byte outside the cells' bounding box: boxes at the
// edges, boxes of one row or column, a box as wide as the image, and no
// box at all (the bounds of a mesh without cells), at every vector level.
TEST(Warp, BorderFillSetsExactlyTheBytesOutsideTheBox)
{
    struct Box {
        int left, top, right, bottom;
    };
    const Box boxes[] = {
        {44, 29, 210, 225}, {0, 0, 256, 255}, {0, 10, 256, 20}, {10, 0, 20, 255}, {5, 5, 6, 6},
        {0, 0, 1, 1},       {255, 254, 256, 255}, {1, 1, 255, 254}, {30, 7, 240, 8}, {100, 40, 130, 41},
        {17, 3, 249, 250},  {65535, 65535, 0, 0},
    };
    testing::forEachVectorLevel([&] {
        for (const Box& b : boxes) {
            SCOPED_TRACE(::testing::Message() << "box " << b.left << ", " << b.top << " to " << b.right << ", "
                                              << b.bottom);
            Image destination(256, 255);
            fillRandom(destination, 5);
            const std::vector<uint8_t> before(destination.pixels(), destination.pixels() + destination.byteCount());
            TestArena scratch(256);
            const Arena saved = scratch.arena;
            ASSERT_TRUE(fillBorder(destination, scratch.arena, saved, b.left, b.top, b.right, b.bottom, 201));
            EXPECT_EQ(scratch.arena.remaining, 256u);
            for (int r = 0; r < 255; ++r) {
                for (int c = 0; c < 256; ++c) {
                    const bool inside = r >= b.top && r < b.bottom && c >= b.left && c < b.right;
                    const size_t i = static_cast<size_t>(r * 256 + c);
                    ASSERT_EQ(destination.pixels()[i], inside ? before[i] : 201) << r << ", " << c;
                }
            }
        }
    });
}

TEST(Warp, ArenaTooSmallForTheFillRowLeavesTheBorder)
{
    const InterpolationTable workingInterpolation = workingTable();
    WarpMesh mesh{};
    mesh.cellCount = 1;
    mesh.cells[0] = MeshCell{100, 50, 110, 60, 10, 10, 20, 10, 10, 20, 20, 20};
    const CellWindow w = cellWindow(mesh.cells[0]);
    ASSERT_LT(w.scratchBytes, 256u);
    Image source(64, 64);
    fillRandom(source, 8);
    Image destination(256, 100);
    std::memset(destination.pixels(), 77, destination.byteCount());
    TestArena scratch(w.scratchBytes);
    EXPECT_FALSE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
    EXPECT_EQ(scratch.arena.remaining, w.scratchBytes);
    int written = 0;
    for (uint32_t i = 0; i < destination.byteCount(); ++i) {
        const int r = static_cast<int>(i / 256);
        const int c = static_cast<int>(i % 256);
        const bool inCell = r >= 50 && r < 60 && c >= 100 && c < 110;
        if (!inCell) {
            ASSERT_EQ(destination.pixels()[i], 77) << r << ", " << c;
        }
        written += inCell && destination.pixels()[i] != 77;
    }
    EXPECT_GT(written, 0);
}

TEST(Warp, GapBetweenCellsKeepsItsContent)
{
    const InterpolationTable workingInterpolation = workingTable();
    WarpMesh mesh{};
    mesh.cellCount = 2;
    mesh.cells[0] = MeshCell{10, 10, 40, 40, 2, 2, 30, 2, 2, 30, 30, 30};
    mesh.cells[1] = MeshCell{50, 10, 80, 40, 30, 2, 60, 2, 30, 30, 60, 30};
    Image source(70, 40);
    fillRandom(source, 1);
    Image destination(100, 50);
    std::memset(destination.pixels(), 77, destination.byteCount());
    TestArena scratch(4096);
    ASSERT_TRUE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
    for (int r = 10; r < 40; ++r)
        for (int c = 40; c < 50; ++c) ASSERT_EQ(destination.pixels()[r * 100 + c], 77);
    EXPECT_EQ(destination.pixels()[9 * 100 + 45], 250);
    EXPECT_EQ(destination.pixels()[20 * 100 + 5], 250);
    EXPECT_EQ(destination.pixels()[20 * 100 + 85], 250);
}

TEST(Warp, EmptyMeshFillsTheWholeImage)
{
    const InterpolationTable workingInterpolation = workingTable();
    WarpMesh mesh{};
    Image source(8, 8);
    Image destination(20, 10);
    std::memset(destination.pixels(), 3, destination.byteCount());
    TestArena scratch(64);
    EXPECT_TRUE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
    for (uint32_t i = 0; i < destination.byteCount(); ++i) ASSERT_EQ(destination.pixels()[i], 250);
}

TEST(Warp, CellOutsideTheImagesFailsWithoutWriting)
{
    const InterpolationTable workingInterpolation = workingTable();
    const MeshCell cells[] = {
        {0, 0, 30, 20, 0, 1, 20, 1, 0, 10, 20, 10},     // column 0 has no left neighbour
        {0, 0, 30, 20, 1, 1, 20, 1, 1, 10, 62, 10},     // reaches past the right edge
        {0, 0, 30, 20, 1, 1, 20, 1, 1, 80, 20, 80},     // reaches past the last row
        {0, 0, 130, 20, 1, 1, 20, 1, 1, 10, 20, 10},    // wider than the destination
        {0, 0, 30, 20, 20, 1, 1, 1, 20, 10, 1, 10},     // right corners left of the left ones
        {0, 0, 30, 20, 1, 10, 20, 10, 1, 5, 20, 5},     // lower corners above the upper ones
        {5, 0, 5, 20, 1, 1, 20, 1, 1, 10, 20, 10},      // no columns
    };
    for (const MeshCell& cell : cells) {
        WarpMesh mesh{};
        mesh.cellCount = 1;
        mesh.cells[0] = cell;
        Image source(64, 64);
        fillRandom(source, 2);
        Image destination(100, 50);
        std::memset(destination.pixels(), 77, destination.byteCount());
        WorkArea scratch;
        ASSERT_TRUE(scratch.init(4096));
        EXPECT_FALSE(cellFits(cell, 64, 64, 100, 50));
        EXPECT_FALSE(warpImage(source, destination, scratch.arena, mesh, workingInterpolation));
        EXPECT_FALSE(warpImageFast(source, destination, scratch, mesh, nullptr));
        for (uint32_t i = 0; i < destination.byteCount(); ++i) ASSERT_EQ(destination.pixels()[i], 77);
    }
}

TEST(Warp, FlatEdgedCellStopsAtItsBottomRow)
{
    // The left edge has no height, the right one 39 rows: the ring (43 lines)
    // is full only once source row 42 is in, which already serves every
    // destination row and would serve rows below the cell as well.
    const InterpolationTable workingInterpolation = workingTable();
    const MeshCell cell{0, 0, 60, 29, 1, 1, 50, 1, 1, 1, 50, 40};
    const CellWindow w = cellWindow(cell);
    EXPECT_EQ(w.lastRow, 42);
    Image source(53, 43);  // exactly the rows and columns the cell's window names
    fillRandom(source, 5);
    ASSERT_TRUE(cellFits(cell, source.width(), source.height(), 60, 40));
    Image destination(60, 40);
    std::memset(destination.pixels(), 77, destination.byteCount());
    TestArena scratch(w.scratchBytes);
    ASSERT_TRUE(warpCell(cell, CellImages{source.pixels(), source.width(), destination.pixels(), 60},
                         workingInterpolation, scratch.arena));
    for (uint32_t i = 29 * 60; i < destination.byteCount(); ++i) ASSERT_EQ(destination.pixels()[i], 77) << i;
}

// A cell of random shape that fits a source of srcWidth x srcHeight.
MeshCell randomCell(Rng& rng, uint16_t srcWidth, uint16_t srcHeight, uint16_t dstWidth, uint16_t dstHeight)
{
    for (;;) {
        MeshCell c{};
        c.left = static_cast<uint16_t>(rng.below(dstWidth / 2u));
        c.right = static_cast<uint16_t>(c.left + 1 + rng.below(dstWidth - c.left));
        c.top = static_cast<uint16_t>(rng.below(dstHeight / 2u));
        c.bottom = static_cast<uint16_t>(c.top + 1 + rng.below(dstHeight - c.top));
        c.topLeftX = static_cast<uint16_t>(1 + rng.below(srcWidth / 3u));
        c.bottomLeftX = static_cast<uint16_t>(1 + rng.below(srcWidth / 3u));
        c.topRightX = static_cast<uint16_t>(c.topLeftX + 1 + rng.below(srcWidth - 3u - c.topLeftX));
        c.bottomRightX = static_cast<uint16_t>(c.bottomLeftX + 1 + rng.below(srcWidth - 3u - c.bottomLeftX));
        c.topLeftY = static_cast<uint16_t>(1 + rng.below(srcHeight / 3u));
        c.topRightY = static_cast<uint16_t>(1 + rng.below(srcHeight / 3u));
        c.bottomLeftY = static_cast<uint16_t>(c.topLeftY + rng.below(srcHeight - 2u - c.topLeftY));
        c.bottomRightY = static_cast<uint16_t>(c.topRightY + rng.below(srcHeight - 2u - c.topRightY));
        if (rng.below(4) == 0) {  // now and then an axis-aligned one
            c.bottomLeftX = c.topLeftX;
            c.bottomRightX = c.topRightX;
            c.topRightY = c.topLeftY;
            c.bottomRightY = c.bottomLeftY;
        }
        if (cellFits(c, srcWidth, srcHeight, dstWidth, dstHeight)) return c;
    }
}

// Row y of the source holds level y: every horizontal result of row y is y,
// so each output pixel shows where the vertical pass read.
TEST(Warp, SlantedCellsReadTheRowsAroundTheirPosition)
{
    const InterpolationTable workingInterpolation = workingTable();
    Rng rng(77);
    for (int trial = 0; trial < 200; ++trial) {
        const MeshCell cell = randomCell(rng, 120, 240, 90, 90);
        const CellWindow w = cellWindow(cell);
        Image source(120, static_cast<uint16_t>(w.lastRow + 1));
        for (uint32_t y = 0; y < source.height(); ++y) std::memset(source.pixels() + y * 120, static_cast<int>(y), 120);
        Image destination(90, 90);
        TestArena scratch(w.scratchBytes);
        ASSERT_TRUE(warpCell(cell, CellImages{source.pixels(), 120, destination.pixels(), 90}, workingInterpolation,
                             scratch.arena));
        const int dw = cell.right - cell.left;
        const int dh = cell.bottom - cell.top;
        for (int t = 0; t < dh; ++t) {
            const int yL = cell.topLeftY * 16 + (cell.bottomLeftY - cell.topLeftY) * 16 * t / dh;
            const int yR = cell.topRightY * 16 + (cell.bottomRightY - cell.topRightY) * 16 * t / dh;
            for (int k = 0; k < dw; ++k) {
                const int offset = (yR >= yL ? yR - yL : yL - yR) * k / dw;
                const int y = yR >= yL ? yL + offset : yL - offset;
                const int16_t* wt = workingInterpolation.weights[y % 16];
                int32_t v = 512;
                for (int m = 0; m < 4; ++m) v += wt[m] * (y / 16 - 1 + m);
                ASSERT_EQ(destination.pixels()[(cell.top + t) * 90 + cell.left + k], clampPixel(v))
                    << "trial " << trial << " row " << t << " column " << k;
            }
        }
    }
}

// Random meshes on random frames: the vector warp equals the reference one, the
// mapped warp equals the reference one mapped, and neither reads outside the
// source window that its cells name. The source buffer ends with the window
// and the arena block with the scratch that the reference warp needs, so the
// address sanitizer sees any read past either; bytes outside the window
// but inside the buffer are randomised between two runs, which must agree.
TEST(Warp, RandomMeshesFastEqualsReferenceAndStaysInItsWindow)
{
    WorkArea work;  // its column plan is kept from one warp to the next
    const InterpolationTable workingInterpolation = workingTable();
    testing::forEachVectorLevel([&] {
        Rng rng(4242);
        uint8_t table[256];
        for (int k = 0; k < 256; ++k) table[k] = static_cast<uint8_t>(255 - k);
        const kernels::LevelMap lookup(table, 0, 250);  // not linear: looked up
        ASSERT_FALSE(lookup.linear);
        uint8_t linearTable[256];
        for (int k = 0; k < 256; ++k) linearTable[k] = kernels::LevelMap::linearLevel(static_cast<uint32_t>(k), 40, 200);
        const kernels::LevelMap linear(linearTable, 40, 200);
        ASSERT_TRUE(linear.linear);

        for (int trial = 0; trial < 150; ++trial) {
            SCOPED_TRACE(trial);
            const uint16_t srcW = 200;
            const uint16_t srcH = 220;
            const uint16_t dstW = static_cast<uint16_t>(20 + rng.below(200));
            const uint16_t dstH = static_cast<uint16_t>(20 + rng.below(200));
            WarpMesh mesh{};
            mesh.cellCount = static_cast<uint16_t>(1 + rng.below(3));
            int right = 0;
            int last = 0;
            uint32_t scratch = 0;
            int minX = 1 << 20;
            int minY = 1 << 20;
            for (int c = 0; c < mesh.cellCount; ++c) {
                mesh.cells[c] = randomCell(rng, srcW, srcH, dstW, dstH);
                const CellWindow w = cellWindow(mesh.cells[c]);
                right = std::max(right, w.xStart + w.copyWidth);
                last = std::max(last, w.lastRow);
                minX = std::min(minX, w.xStart);
                minY = std::min(minY, w.yStart);
                scratch = std::max(scratch, w.scratchBytes);
            }
            scratch = std::max<uint32_t>(scratch, dstW);
            Image source(static_cast<uint16_t>(right), static_cast<uint16_t>(last + 1));
            fillRandom(source, static_cast<uint32_t>(trial) + 1);
            Image byReference(dstW, dstH);
            fillRandom(byReference, static_cast<uint32_t>(trial) + 1000);
            const std::vector<uint8_t> start(byReference.pixels(), byReference.pixels() + byReference.byteCount());

            TestArena referenceArena(scratch);
            ASSERT_TRUE(warpImage(source, byReference, referenceArena.arena, mesh, workingInterpolation));
            const std::vector<uint8_t> expected(byReference.pixels(), byReference.pixels() + byReference.byteCount());

            for (int variant = 0; variant < 3; ++variant) {
                // Variant 2 repaints the bytes before the window's first row and
                // column; the result must not change.
                if (variant == 2) {
                    for (uint32_t y = 0; y < source.height(); ++y) {
                        for (uint32_t x = 0; x < source.width(); ++x) {
                            if (static_cast<int>(y) < minY || static_cast<int>(x) < minX) {
                                source.pixels()[y * source.width() + x] = static_cast<uint8_t>(rng.next());
                            }
                        }
                    }
                }
                Image fast(dstW, dstH);
                std::memcpy(fast.pixels(), start.data(), start.size());
                // Variant 1: no room for a column plan of its own, only the kept one.
                ASSERT_TRUE(work.init(variant == 1 ? scratch : scratch + 16384));
                ASSERT_TRUE(warpImageFast(source, fast, work, mesh, nullptr));
                ASSERT_EQ(0, std::memcmp(fast.pixels(), expected.data(), expected.size())) << "variant " << variant;
            }
            // Which pixels the warp writes: those on which two runs over
            // different backgrounds agree.
            Image zeros(dstW, dstH);
            Image ones(dstW, dstH);
            std::memset(zeros.pixels(), 0, zeros.byteCount());
            std::memset(ones.pixels(), 1, ones.byteCount());
            TestArena za(scratch);
            TestArena oa(scratch);
            ASSERT_TRUE(warpImage(source, zeros, za.arena, mesh, workingInterpolation));
            ASSERT_TRUE(warpImage(source, ones, oa.arena, mesh, workingInterpolation));
            for (const kernels::LevelMap* map : {&lookup, &linear}) {
                Image mapped(dstW, dstH);
                std::memcpy(mapped.pixels(), start.data(), start.size());
                ASSERT_TRUE(work.init(scratch + 16384));
                ASSERT_TRUE(warpImageFast(source, mapped, work, mesh, map));
                for (size_t i = 0; i < expected.size(); ++i) {
                    const bool written = zeros.pixels()[i] == ones.pixels()[i];
                    ASSERT_EQ(mapped.pixels()[i], written ? map->table[expected[i]] : start[i]) << i;
                }
            }
        }
    });
}

// The vector warp keeps its column plan from one warp to the next. A plan
// built for one table, cell position or width must not serve another, and a
// cell too wide for the kept plan takes one from the arena, or the reference
// horizontal pass when the arena has no room for it.
TEST(Warp, KeptColumnPlanServesOnlyItsOwnTableAndCell)
{
    const MeshCell builtin = builtinMesh().cells[0];
    MeshCell shifted = builtin;  // same width, other source columns
    shifted.topLeftX = static_cast<uint16_t>(shifted.topLeftX + 1);
    shifted.bottomLeftX = static_cast<uint16_t>(shifted.bottomLeftX + 1);
    MeshCell narrower = builtin;
    narrower.right = static_cast<uint16_t>(narrower.right - 7);
    const MeshCell wide{0, 0, 800, 30, 1, 1, 700, 1, 1, 40, 700, 40};
    struct Case {
        const char* name;
        MeshCell cell;
        int16_t gain;
        uint32_t extraArena;
    };
    const Case cases[] = {
        {"builtin", builtin, 1024, 0},     {"builtin again", builtin, 1024, 0}, {"other gain", builtin, 1000, 0},
        {"shifted", shifted, 1000, 0},     {"narrower", narrower, 1000, 0},     {"wide, arena plan", wide, 1024, 32768},
        {"wide, reference pass", wide, 1024, 0}, {"builtin last", builtin, 1024, 0},
    };
    WorkArea work;  // one kept plan through every case
    testing::forEachVectorLevel([&] {
        uint32_t seed = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            InterpolationTable table{};
            initInterpolation(table, c.gain);
            WarpMesh mesh{};
            mesh.cellCount = 1;
            mesh.cells[0] = c.cell;
            const bool isWide = c.cell.right == 800;
            const uint16_t dstW = isWide ? 800 : 256;
            const uint16_t dstH = isWide ? 30 : 255;
            Image source(isWide ? 704 : 248, isWide ? 44 : 292);
            fillRandom(source, seed++);
            ASSERT_TRUE(cellFits(c.cell, source.width(), source.height(), dstW, dstH));
            const uint32_t scratch = std::max<uint32_t>(cellWindow(c.cell).scratchBytes, dstW);
            Image byReference(dstW, dstH);
            TestArena referenceArena(scratch);
            ASSERT_TRUE(warpImage(source, byReference, referenceArena.arena, mesh, table));
            Image fast(dstW, dstH);
            ASSERT_TRUE(work.init(scratch + c.extraArena));
            work.interpolation = table;
            ASSERT_TRUE(warpImageFast(source, fast, work, mesh, nullptr));
            ASSERT_EQ(0, std::memcmp(fast.pixels(), byReference.pixels(), byReference.byteCount()));
        }
    });
}

// Cells whose edges stand still go to the vector warp whole, from a
// schedule kept between warps. Cells of every tail width (a multiple of 32
// columns, up to 16 left over, more than 16, and narrower than 32), of
// strong reduction and enlargement in height, warped in turn with one work
// area and twice over, equal the reference warp, bare and through linear maps
// (crossed points included), at every vector level.
TEST(Warp, StandingCellsInTurnEqualTheReferenceWarp)
{
    struct Case {
        const char* name;
        uint16_t width;   // destination columns
        uint16_t height;  // destination rows
        uint16_t srcLeft, srcTop, srcRight, srcBottom;
        // The whole-cell AVX2 form applies: 32 columns or more, and eight
        // neighbouring columns read within 16 bytes (a step of about 1.5
        // pixels at most). Only it reads a frame still to be turned.
        bool wholeCell;
    };
    const Case cases[] = {
        {"builtin", 166, 196, 1, 1, 245, 289, true},      {"32 columns", 32, 40, 1, 1, 60, 50, false},
        {"13 left over", 45, 37, 2, 3, 70, 44, true},     {"26 left over", 58, 61, 1, 2, 41, 70, true},
        {"20 columns", 20, 25, 1, 1, 30, 33, false},      {"enlarged rows", 64, 200, 1, 1, 100, 30, true},
        {"three rows", 77, 3, 1, 1, 200, 150, false},     {"builtin again", 166, 196, 1, 1, 245, 289, true},
    };
    uint8_t crossedTable[256];
    uint8_t linearTable[256];
    for (int k = 0; k < 256; ++k) {
        crossedTable[k] = kernels::LevelMap::linearLevel(static_cast<uint32_t>(k), 120, 120);
        linearTable[k] = kernels::LevelMap::linearLevel(static_cast<uint32_t>(k), 30, 210);
    }
    const kernels::LevelMap crossed(crossedTable, 120, 120);
    const kernels::LevelMap linear(linearTable, 30, 210);
    ASSERT_TRUE(crossed.linear && linear.linear);
    const InterpolationTable table = workingTable();
    WorkArea work;
    testing::forEachVectorLevel([&] {
        uint32_t seed = 7;
        for (int round = 0; round < 2; ++round) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                // The second round with border sides wide enough (32 bytes or
                // more between rows) for the whole-cell form to write them.
                const uint16_t left = round == 0 ? 3 : 20;
                const uint16_t right = round == 0 ? 5 : 13;
                const uint16_t top = 2;
                WarpMesh mesh{};
                mesh.cellCount = 1;
                mesh.cells[0] = MeshCell{left, top, static_cast<uint16_t>(left + c.width),
                                         static_cast<uint16_t>(top + c.height), c.srcLeft, c.srcTop,
                                         c.srcRight, c.srcTop, c.srcLeft, c.srcBottom, c.srcRight, c.srcBottom};
                const uint16_t dstW = static_cast<uint16_t>(left + c.width + right);
                const uint16_t dstH = static_cast<uint16_t>(top + c.height + 4);
                Image source(static_cast<uint16_t>(c.srcRight + 3), static_cast<uint16_t>(c.srcBottom + 2));
                if (seed % 2 == 0) testing::fillFingerprint(source, seed); else fillRandom(source, seed);
                ++seed;
                ASSERT_TRUE(cellFits(mesh.cells[0], source.width(), source.height(), dstW, dstH));
                const uint32_t scratch = std::max<uint32_t>(cellWindow(mesh.cells[0]).scratchBytes, dstW);
                Image byReference(dstW, dstH);
                TestArena referenceArena(scratch);
                ASSERT_TRUE(warpImage(source, byReference, referenceArena.arena, mesh, table));
                // The same frame still to be turned by 180 degrees, read as turned.
                Image unturned(source.width(), source.height());
                unturned.copyFrom(source);
                unturned.rotate180();
                const std::vector<uint8_t> unturnedBytes(unturned.pixels(), unturned.pixels() + unturned.byteCount());
                const bool turnedForm = kernels::vectorLevel() >= kernels::kAvx2 && c.wholeCell;
                for (const kernels::LevelMap* map : {static_cast<const kernels::LevelMap*>(nullptr), &linear, &crossed}) {
                    SCOPED_TRACE(map == &crossed ? "crossed" : map == &linear ? "linear" : "no map");
                    auto expectReference = [&](const Image& fast, const char* what) {
                        for (uint32_t i = 0; i < byReference.byteCount(); ++i) {
                            const uint8_t level = byReference.pixels()[i];
                            const uint8_t want = map != nullptr ? map->table[level] : level;
                            ASSERT_EQ(want, fast.pixels()[i]) << what << ", pixel " << i;
                        }
                    };
                    Image fast(dstW, dstH);
                    ASSERT_TRUE(work.init(scratch + 16384));
                    ASSERT_TRUE(warpImageFast(source, fast, work, mesh, map));
                    expectReference(fast, "as it lies");
                    Image fastTurned(dstW, dstH);
                    ASSERT_EQ(warpTurnedImageFast(unturned, fastTurned, work, mesh, map), turnedForm);
                    EXPECT_EQ(work.arena.remaining, work.arena.size);
                    if (turnedForm) expectReference(fastTurned, "turned read");
                    // The frame stays unturned, and the kept plan, mirrored now, is
                    // built again for a frame as it lies.
                    ASSERT_TRUE(std::equal(unturnedBytes.begin(), unturnedBytes.end(), unturned.pixels()));
                    ASSERT_TRUE(warpImageFast(source, fast, work, mesh, map));
                    expectReference(fast, "as it lies again");
                }
            }
        }
    });
}

// The built-in mesh on whole frames, with the source cut to the 290 rows the
// window names and the arena to the 912 bytes the cell needs.
TEST(Warp, RandomFramesStayInTheBuiltinWindow)
{
    testing::forEachVectorLevel([&] {
        const InterpolationTable workingInterpolation = workingTable();
        const WarpMesh mesh = builtinMesh();
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            Image full;
            if (seed % 3 == 0) testing::fillFingerprint(full, seed); else fillRandom(full, seed);
            Image cut(248, 290);
            std::memcpy(cut.pixels(), full.pixels(), cut.byteCount());
            Image expected(256, 255);
            TestArena a(16384);
            ASSERT_TRUE(warpImage(full, expected, a.arena, mesh, workingInterpolation));
            Image byReference(256, 255);
            TestArena exact(912);
            ASSERT_TRUE(warpImage(cut, byReference, exact.arena, mesh, workingInterpolation));
            ASSERT_EQ(0, std::memcmp(byReference.pixels(), expected.pixels(), expected.byteCount()));
            Image fast(256, 255);
            WorkArea b;
            ASSERT_TRUE(b.init(16384));
            ASSERT_TRUE(warpImageFast(cut, fast, b, mesh, nullptr));
            ASSERT_EQ(0, std::memcmp(fast.pixels(), expected.pixels(), expected.byteCount()));
        }
    });
}

// The warp stretched on the way out equals the reference warp looked up in the
// same linear table, for black and white points across the whole range:
// spans of one and two levels, points at and above 250, and crossed points.
// The frames reach sums below 0 and above 250 as well as every level between.
TEST(Warp, StretchedWarpEqualsReferenceWarpLookedUpForAllPointPairs)
{
    struct Points {
        uint8_t black;
        uint8_t white;
    };
    const Points cases[] = {
        {0, 250},   {40, 200},  {0, 1},     {0, 2},     {100, 101}, {249, 250}, {10, 250},  {0, 255},
        {200, 253}, {250, 251}, {252, 255}, {120, 120}, {200, 100}, {0, 0},     {251, 251}, {255, 252},
        {3, 7},     {17, 240},  {64, 192},  {1, 249},
    };
    testing::forEachVectorLevel([&] {
        const InterpolationTable workingInterpolation = workingTable();
        const WarpMesh mesh = builtinMesh();
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            Image source;
            if (seed % 3 == 0) {
                testing::fillFingerprint(source, seed);
            } else if (seed % 3 == 1) {
                fillRandom(source, seed);
            } else {
                // Only 0 and 255: the sums overshoot both ends.
                fillRandom(source, seed);
                for (uint32_t i = 0; i < source.byteCount(); ++i) source.pixels()[i] = source.pixels()[i] < 128 ? 0 : 255;
            }
            Image byReference(256, 255);
            TestArena a(16384);
            ASSERT_TRUE(warpImage(source, byReference, a.arena, mesh, workingInterpolation));
            for (const Points& c : cases) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed << " black " << int(c.black) << " white "
                                                  << int(c.white));
                uint8_t table[256];
                for (uint32_t k = 0; k < 256; ++k) table[k] = kernels::LevelMap::linearLevel(k, c.black, c.white);
                const kernels::LevelMap map(table, c.black, c.white);
                ASSERT_TRUE(map.linear);
                Image fast(256, 255);
                WorkArea b;
                ASSERT_TRUE(b.init(16384));
                ASSERT_TRUE(warpImageFast(source, fast, b, mesh, &map));
                for (uint32_t i = 0; i < byReference.byteCount(); ++i) {
                    ASSERT_EQ(fast.pixels()[i], table[byReference.pixels()[i]]) << "byte " << i;
                }
            }
        }
    });
}

} // namespace
} // namespace zel
