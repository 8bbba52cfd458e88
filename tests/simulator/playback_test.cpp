// Playback of recorded frames: order, looping, fitting, and files that are
// damaged or not images at all.
#include "simulator/generators/playback.h"
#include "simulator/simulation.h"
#include "simulator/playback_fixture.h"

#include <gtest/gtest.h>

using namespace morva;

namespace {

// Writes files to a scratch folder, opens it for playback and checks the frame count, the rendered
// bytes and the messages collected while loading. Most tests drive PlaybackGenerator directly
// through next(), which renders one index into a fresh buffer; the last goes through Simulation,
// where the fallback scene shows. mentions() looks for a fragment in any message, so the tests do
// not depend on the full wording or on message order.
std::vector<uint8_t> next(FrameGenerator& g, uint32_t index)
{
    std::vector<uint8_t> f(kFrameBytes);
    FrameContext ctx;
    ctx.index = index;
    g.render(f.data(), ctx);
    return f;
}

bool mentions(const std::vector<std::string>& messages, const std::string& text)
{
    for (const std::string& m : messages) {
        if (m.find(text) != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(Playback, FramesComeInNameOrderAndLoop)
{
    simtest::ScratchFolder folder("order");
    // Written out of name order, so creation order cannot pass for name order. The seeds follow
    // the names (a is 1, b is 2, c is 3), the upper-case extension must count as a PGM, and
    // notes.txt must be passed over without a message.
    folder.write("b-frame.bmp", simtest::bmp(kWidth, kHeight, 2));
    folder.write("a-frame.pgm", simtest::pgm(kWidth, kHeight, 1));
    folder.write("c-frame.PGM", simtest::pgm(kWidth, kHeight, 3));
    folder.write("notes.txt", {'h', 'i'});
    std::vector<std::string> messages;
    PlaybackGenerator g(folder.path(), false, &messages);
    ASSERT_EQ(g.frameCount(), 3u);
    EXPECT_TRUE(messages.empty());
    // Seven indices over three files: 3 and 6 must come back to seed 1.
    const uint8_t order[] = {1, 2, 3, 1, 2, 3, 1};
    for (uint32_t i = 0; i < sizeof(order); ++i) {
        EXPECT_EQ(next(g, i), simtest::pixels(kWidth, kHeight, order[i])) << "frame " << i;
    }
}

TEST(Playback, OtherSizesAreFittedOrRefused)
{
    simtest::ScratchFolder folder("sizes");
    folder.write("1-big.pgm", simtest::pgm(300, 400, 1));
    folder.write("2-small.bmp", simtest::bmp(10, 6, 2));
    folder.write("3-exact.pgm", simtest::pgm(kWidth, kHeight, 3));

    std::vector<std::string> messages;
    PlaybackGenerator fitted(folder.path(), false, &messages);
    ASSERT_EQ(fitted.frameCount(), 3u);
    EXPECT_TRUE(mentions(messages, "1-big.pgm is 300 x 400"));
    // Cropped around the centre.
    const std::vector<uint8_t> big = simtest::pixels(300, 400, 1);
    const std::vector<uint8_t> f0 = next(fitted, 0);
    // The crop drops (300 - 248) / 2 = 26 columns on the left and (400 - 292) / 2 = 54 rows at the
    // top, so the first output pixel is row 54, column 26 of the source.
    EXPECT_EQ(f0[0], big[54 * 300 + 26]);
    // Padded with 250 around the centred small image.
    const std::vector<uint8_t> f1 = next(fitted, 1);
    EXPECT_EQ(f1[0], 250);
    const std::vector<uint8_t> small = simtest::pixels(10, 6, 2);
    // The 10 x 6 image starts at row 143, column 119 of the 248 x 292 frame.
    EXPECT_EQ(f1[((kHeight - 6) / 2) * kWidth + (kWidth - 10) / 2], small[0]);

    // Emptied so that the checks below see only what the strict generator reports.
    messages.clear();
    // With true, a file of any other size is skipped instead of cropped or padded, which leaves
    // one of the three.
    PlaybackGenerator strict(folder.path(), true, &messages);
    ASSERT_EQ(strict.frameCount(), 1u);
    EXPECT_EQ(strict.names()[0], "3-exact.pgm");
    EXPECT_TRUE(mentions(messages, "skipping 1-big.pgm"));
    EXPECT_TRUE(mentions(messages, "skipping 2-small.bmp"));
}

TEST(Playback, DamagedFilesAreSkippedWithAReason)
{
    std::vector<uint8_t> cutRaster = simtest::pgm(kWidth, kHeight, 1);
    // A single missing raster byte must be enough to refuse the file.
    cutRaster.resize(cutRaster.size() - 1);
    std::vector<uint8_t> cutBmp = simtest::bmp(kWidth, kHeight, 1);
    cutBmp.resize(cutBmp.size() - 100);
    std::vector<uint8_t> bmp24 = simtest::bmp(kWidth, kHeight, 1);
    // Offset 28 holds the bits per pixel; the rest of the file still describes 8-bit data.
    bmp24[28] = 24;
    std::vector<uint8_t> rle = simtest::bmp(kWidth, kHeight, 1);
    // Offset 30 holds the compression method, where 1 means run-length coding.
    rle[30] = 1;
    std::vector<uint8_t> hugeBmp = simtest::bmp(4, 4, 1);
    for (int i = 0; i < 4; ++i) hugeBmp[18 + i] = 0xFF; // width -1
    std::vector<uint8_t> badPalette = simtest::bmp(4, 4, 1);
    // Offset 46 holds the number of palette colours, low byte first: 0x1001, far above the 256
    // that 8-bit pixels can address.
    badPalette[46] = 0x01;
    badPalette[47] = 0x10; // 4097 colours
    // Each reason is a fragment of the expected message. The pgm(1, 1, 0, ...) rows put one zero
    // raster byte after a hand-written header: c lacks the maximum value, d has a width beyond 32
    // bits, e is too wide, and f announces 16-bit samples.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"a.pgm", {}, "not a binary PGM"},
        {"b.pgm", {'P', '2', '\n', '1', ' ', '1', '\n', '9', '\n', '0'}, "not a binary PGM"},
        {"c.pgm", simtest::pgm(1, 1, 0, "P5\n248 292\n"), "damaged PGM header"},
        {"d.pgm", simtest::pgm(1, 1, 0, "P5 99999999999 1 255\n"), "damaged PGM header"},
        {"e.pgm", simtest::pgm(1, 1, 0, "P5 20000 1 255\n"), "size out of range"},
        {"f.pgm", simtest::pgm(1, 1, 0, "P5 1 1 65535\n"), "more than 8 bits"},
        {"g.pgm", cutRaster, "shorter than its header"},
        {"h.bmp", {'B', 'M', 0, 0}, "not a BMP"},
        {"i.bmp", cutBmp, "cut short"},
        {"j.bmp", bmp24, "8-bit"},
        {"k.bmp", rle, "8-bit"},
        {"l.bmp", hugeBmp, "size out of range"},
        {"m.bmp", badPalette, "palette"},
    };
    for (const auto& c : cases) {
        // One folder per file, so the zero count and the single message can only come from this
        // case.
        simtest::ScratchFolder folder(std::string("damaged-") + c.name);
        folder.write(c.name, c.bytes);
        std::vector<std::string> messages;
        PlaybackGenerator g(folder.path(), false, &messages);
        EXPECT_EQ(g.frameCount(), 0u) << c.name;
        // Must stop the test on a mismatch, since messages[0] is read next.
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_NE(messages[0].find(std::string("skipping ") + c.name + ": "), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].find(c.reason), std::string::npos) << messages[0];
    }
}

TEST(Playback, NoUsableFramesFallsBackToThePrint)
{
    const struct {
        const char* name;
        bool folderExists;
        const char* message;
    } cases[] = {{"missing", false, "cannot read the playback folder"}, {"empty", true, "no usable PGM or BMP frames"}};
    for (const auto& c : cases) {
        // Declared outside the if so that the folder still exists when the simulation reads it;
        // for the missing case it stays null and the path names a folder that is never created.
        std::unique_ptr<simtest::ScratchFolder> folder;
        std::string path = "no-such-folder-for-playback";
        if (c.folderExists) {
            folder = std::make_unique<simtest::ScratchFolder>(c.name);
            path = folder->path();
        }
        SimConfig config;
        config.scene = Scene::Playback;
        config.playbackDir = path;
        Simulation sim(config);
        std::vector<uint8_t> f(kFrameBytes);
        // The grab must still succeed: an unusable folder is reported through the messages, not as
        // a grab error.
        ASSERT_EQ(sim.grab(f.data(), FrameContext{}, 0), 0);
        const std::vector<std::string> messages = sim.takeMessages();
        EXPECT_TRUE(mentions(messages, c.message)) << c.name;
        EXPECT_TRUE(mentions(messages, "showing the print")) << c.name;
    }
}
