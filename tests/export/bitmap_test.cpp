/*
 * Checks the 8-bit grey BMP files that createBitmapImage writes into a caller's buffer. kTypes
 * holds the expected sizes of the three known types, and the first two tests walk it: one reads
 * header and palette back through read16 and read32, the other compares the raster with its source
 * pixel by pixel. The remaining tests pin the row order with numbered rows and confirm that types
 * 3 to 255 are refused with the buffer untouched.
 */
#include "export/bitmap.h"

#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel {
namespace {

uint32_t read32(const std::vector<uint8_t>& b, size_t at)
{
    // The bytes promote to int, so the top one is cast first: 0x80 or more shifted left by 24
    // would not fit a signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t read16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

struct TypeCase {
    uint8_t type;
    uint32_t width, height, fileSize, pixelBytes, pixelsPerMetre;
};

// The file size is 54 header bytes, 1024 palette bytes and the raster: 1078 + 248 * 292 = 73494
// for type 1. The widths are multiples of 4, so the rows need no BMP padding.
const TypeCase kTypes[] = {
    {0, 256, 255, 66358, 65280, 13385},
    {1, 248, 292, 73494, 72416, 19685},
    {2, 256, 292, 75830, 74752, 19685},
};

TEST(Bitmap, HeadersOfAllThreeTypes)
{
    for (const TypeCase& t : kTypes) {
        SCOPED_TRACE(int(t.type));
        std::vector<uint8_t> source(t.pixelBytes, 0);
        // Prefilled with 0xCD so that a zero field left unwritten shows up, and 16 bytes longer so
        // that the byte past the file can be inspected.
        std::vector<uint8_t> file(t.fileSize + 16, 0xCD);
        ASSERT_EQ(createBitmapImage(t.type, source.data(), file.data()), 0);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        EXPECT_EQ(read32(file, 2), t.fileSize);
        EXPECT_EQ(read16(file, 6), 0);
        EXPECT_EQ(read16(file, 8), 0);
        EXPECT_EQ(read32(file, 10), 1078u);
        EXPECT_EQ(read32(file, 14), 40u);
        EXPECT_EQ(read32(file, 18), t.width);
        EXPECT_EQ(read32(file, 22), t.height);
        EXPECT_EQ(read16(file, 26), 1);
        EXPECT_EQ(read16(file, 28), 8);
        EXPECT_EQ(read32(file, 30), 0u);
        EXPECT_EQ(read32(file, 34), t.pixelBytes);
        EXPECT_EQ(read32(file, 38), t.pixelsPerMetre);
        EXPECT_EQ(read32(file, 42), t.pixelsPerMetre);
        EXPECT_EQ(read32(file, 46), 256u);
        EXPECT_EQ(read32(file, 50), 256u);
        for (uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(file[54 + 4 * i], i);
            ASSERT_EQ(file[55 + 4 * i], i);
            ASSERT_EQ(file[56 + 4 * i], i);
            ASSERT_EQ(file[57 + 4 * i], 0);
        }
        EXPECT_EQ(file[1054], 250);
        EXPECT_EQ(file[1057], 0);
        EXPECT_EQ(file[t.fileSize], 0xCD);  // nothing written past the file
        uint16_t w = 0;
        uint16_t h = 0;
        ASSERT_TRUE(bitmapDimensions(t.type, w, h));
        EXPECT_EQ(w, t.width);
        EXPECT_EQ(h, t.height);
    }
}

TEST(Bitmap, RowsAreStoredBottomUpInTheirOwnOrder)
{
    for (const TypeCase& t : kTypes) {
        SCOPED_TRACE(int(t.type));
        // Asymmetric: no flip or swap of rows or columns leaves it unchanged.
        std::vector<uint8_t> source(t.pixelBytes);
        testing::fillRandom(source.data(), t.pixelBytes, t.type + 1u);
        std::vector<uint8_t> file(t.fileSize);
        ASSERT_EQ(createBitmapImage(t.type, source.data(), file.data()), 0);
        for (uint32_t y = 0; y < t.height; ++y) {
            for (uint32_t x = 0; x < t.width; ++x) {
                ASSERT_EQ(file[1078 + y * t.width + x], source[(t.height - 1 - y) * t.width + x]) << y << ", " << x;
            }
        }
    }
}

TEST(Bitmap, RowNumbersOfType1)
{
    std::vector<uint8_t> source(72416);
    for (uint32_t r = 0; r < 292; ++r)
        for (uint32_t c = 0; c < 248; ++c) source[r * 248 + c] = static_cast<uint8_t>(r);
    std::vector<uint8_t> file(73494);
    ASSERT_EQ(createBitmapImage(1, source.data(), file.data()), 0);
    // The raster starts with source row 291, whose number is stored as 35 in a byte; the last byte
    // belongs to source row 0.
    EXPECT_EQ(file[1078], 291 % 256);
    EXPECT_EQ(file.back(), 0);
}

TEST(Bitmap, UnknownTypesWriteNothing)
{
    std::vector<uint8_t> source(74752, 1);
    // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int type = 3; type <= 255; ++type) {
        std::vector<uint8_t> file(16, 0xAB);
        ASSERT_EQ(createBitmapImage(static_cast<uint8_t>(type), source.data(), file.data()), 1);
        for (uint8_t b : file) ASSERT_EQ(b, 0xAB);
        uint16_t w = 7;
        uint16_t h = 7;
        EXPECT_FALSE(bitmapDimensions(static_cast<uint8_t>(type), w, h));
    }
}

} // namespace
} // namespace zel
