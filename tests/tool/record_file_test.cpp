// zelcap's .fir and .jp2 outputs: each compression of a record, for both
// image sizes, read back pixel-exact by the strict reader; what a build
// without OpenJPEG (the Windows builds) refuses.
#include "export/image_codec.h"
#include "export/record.h"
#include "tools/image_file.h"
#include "tools/record_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelcap::ImageFormat;

// A finger-like image: ridges, a flat border of 250 and noise, so that the
// PNG encoder's adaptive filters all take part.
std::vector<uint8_t> fingerLike(int width, int height)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    // A fixed seed makes the noise the same on every run, so a failing comparison can be
    // reproduced.
    uint32_t state = 7;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The unsigned arithmetic wraps modulo 2^32, which is well defined. The state also
            // advances on border pixels, so the noise at a pixel depends only on how many pixels
            // came before it.
            state = state * 1103515245u + 12345u;
            // Only the top, left and right edges are flat; the ridges run down to the last row.
            const bool border = x < 10 || y < 10 || x >= width - 10;
            // Bands of four pixels alternate between dark and light and shift by one pixel every
            // three rows. At x=12, y=12, (12+4)/4 is 4, even, which gives 190; at x=16 it is 5,
            // odd, which gives 60.
            const int ridge = ((x + y / 3) / 4) % 2 ? 60 : 190;
            // The top four bits add 0 to 15, so ridge pixels stay within 60..75 or 190..205 and
            // the narrowing cast loses nothing.
            pixels[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(border ? 250 : ridge + static_cast<int>(state >> 28));
        }
    }
    return pixels;
}

struct Settings {
    const char* name;
    zel::RecordCompression compression;
    bool supported;
};

TEST(ZelcapRecordFile, EveryCompressionReadsBackPixelExactAtBothSizes)
{
    const Settings settings[] = {
        {"none", zel::RecordCompression::Uncompressed, true},
        {"png", zel::RecordCompression::Png, zelcap::pngSupported()},
        {"jpeg2000", zel::RecordCompression::Jpeg2000, zelcap::jp2Supported()},
    };
    // The dpi is the expected result: encodeImage is given only the width and height, so the
    // resolution in the record has to follow from the size.
    struct Size {
        int width, height;
        uint16_t dpi;
    } sizes[] = {{256, 255, 340}, {248, 292, 500}};
    for (const Settings& s : settings) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size.width));
            // These settings are global and are not passed to the calls below, so they must be in
            // place before formatSupported, whose answer for a record differs with the
            // compression.
            zelcap::recordSettings.compression = static_cast<uint8_t>(s.compression);
            zelcap::recordSettings.position = 7;
            zelcap::recordSettings.impression = zel::kImpressionSwipe;
            std::string why;
            EXPECT_EQ(zelcap::formatSupported(ImageFormat::Record, &why), s.supported) << why;
            // An unsupported compression is tested only for being refused; there is nothing to
            // encode and read back.
            if (!s.supported) continue;
            const std::vector<uint8_t> pixels = fingerLike(size.width, size.height);
            std::vector<uint8_t> file;
            std::string error;
            ZelStatus status = ZEL_OK;
            ASSERT_TRUE(zelcap::encodeImage(ImageFormat::Record, pixels.data(), size.width, size.height, &file,
                                            &status, &error))
                << error;
            zel::FingerRecord record;
            ASSERT_TRUE(zel::parseRecord(file.data(), file.size(), &record, &error)) << error;
            EXPECT_EQ(record.compression, static_cast<uint8_t>(s.compression));
            // The scan resolution is 500 for both sizes, while the image resolution follows the
            // size: the 256 x 255 image has 340 here and 340 in neither scan field.
            EXPECT_EQ(record.scanResolutionX, 500);
            EXPECT_EQ(record.imageResolutionX, size.dpi);
            EXPECT_EQ(record.imageResolutionY, size.dpi);
            ASSERT_EQ(record.views.size(), 1u);
            EXPECT_EQ(record.views[0].position, 7);
            EXPECT_EQ(record.views[0].impression, zel::kImpressionSwipe);
            std::vector<uint8_t> decoded;
            ASSERT_TRUE(zel::decodeRecordImage(file.data(), record, 0, &decoded, &error)) << error;
            EXPECT_EQ(decoded, pixels);
        }
    }
    // Puts the defaults back, as the settings are shared with whatever runs later in the same
    // process.
    zelcap::recordSettings = zelcap::RecordSettings();
}

TEST(ZelcapRecordFile, Jp2FileCarriesTheImagesResolution)
{
    std::string why;
    EXPECT_EQ(zelcap::formatSupported(ImageFormat::Jp2, &why), zelcap::jp2Supported());
    // Without JPEG 2000 the test still checks the reason given for the refusal; GTEST_SKIP then
    // returns from the test, so nothing below is reached.
    if (!zelcap::jp2Supported()) {
        EXPECT_NE(why.find("not supported in this build"), std::string::npos) << why;
        GTEST_SKIP() << "no JPEG 2000 in this build";
    }
    for (const int width : {256, 248}) {
        const int height = width == 256 ? 255 : 292;
        const std::vector<uint8_t> pixels = fingerLike(width, height);
        std::vector<uint8_t> file, decoded;
        std::string error;
        ZelStatus status = ZEL_OK;
        ASSERT_TRUE(zelcap::encodeImage(ImageFormat::Jp2, pixels.data(), width, height, &file, &status, &error));
        double horizontal = 0, vertical = 0;
        ASSERT_TRUE(zel::readJp2Resolution(file.data(), file.size(), &horizontal, &vertical));
        // The resolutions come back as floating-point numbers, hence a small tolerance instead of
        // equality.
        EXPECT_NEAR(horizontal, width == 256 ? 340 : 500, 1e-6);
        EXPECT_NEAR(vertical, width == 256 ? 340 : 500, 1e-6);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(zel::decodeJp2(file.data(), file.size(), &decoded, &w, &h, &error)) << error;
        EXPECT_EQ(decoded, pixels);
    }
}

TEST(ZelcapRecordFile, FormatsFromNamesAndWords)
{
    struct Case {
        const char* name;
        bool known;
        ImageFormat format;
    } cases[] = {
        {"x.jp2", true, ImageFormat::Jp2},  {"X.FIR", true, ImageFormat::Record}, {"x.png", true, ImageFormat::Png},
        {"x.j2k", false, ImageFormat::Bmp}, {"x.fir.txt", false, ImageFormat::Bmp},
    };
    for (const Case& c : cases) {
        // For a name that is not known only the return value is checked; the Bmp in those rows is
        // a filler.
        ImageFormat format = ImageFormat::Bmp;
        EXPECT_EQ(zelcap::formatFromName(c.name, &format), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.name;
        }
    }
}

} // namespace
