#include "imaging/processor.h"

#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/texture_meter.h"
#include "imaging/warp.h"
#include "imaging/work_area.h"
#include "tests/support/frames.h"
#include "tests/imaging/levels.h"
#include "tests/imaging/plain_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

namespace zel {
namespace {

using testing::fillRandom;
using testing::PlainCapture;

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(work.init()); }
    WorkArea work;
};

// A grabbed frame as the pipeline's worker leaves it: histogram sampled and
// texture measured before any orientation.
std::unique_ptr<Image> grabbedFrame(uint32_t seed)
{
    auto frame = std::make_unique<Image>();
    switch (seed % 4) {
    case 0: fillRandom(*frame, seed); break;
    case 1: fillRandom(*frame, seed, 100, 140); break;  // narrow span: widened
    default: testing::fillFingerprint(*frame, seed); break;
    }
    frame->histo()->sample(*frame);
    frame->meter()->measure(*frame);
    return frame;
}

std::vector<uint8_t> bytesOf(const Image& image)
{
    return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

void expectSameHisto(const Histo& a, const Histo& b)
{
    EXPECT_EQ(0, std::memcmp(a.histogram(), b.histogram(), 1024));
    EXPECT_EQ(0, std::memcmp(a.histoInteg(), b.histoInteg(), 1024));
    EXPECT_EQ(0, std::memcmp(a.equalContrast(), b.equalContrast(), 256));
    EXPECT_EQ(a.rangeLow(), b.rangeLow());
    EXPECT_EQ(a.rangeHigh(), b.rangeHigh());
    EXPECT_EQ(a.rangeBase(), b.rangeBase());
    EXPECT_EQ(a.rangeCount(), b.rangeCount());
    EXPECT_EQ(a.blackPoint(), b.blackPoint());
    EXPECT_EQ(a.whitePoint(), b.whitePoint());
}

std::unique_ptr<Processor> makeProcessor(WorkArea& work, bool correcting)
{
    if (correcting) return std::unique_ptr<Processor>(CorrectingProcessor::create(work));
    return std::unique_ptr<Processor>(PlainProcessor::create());
}

// One capture's work on frame, delivered into buffer, as Scanner::captureFrame
// does it for a frame that is not blank.
void deliver(Processor& processor, Image* frame, std::vector<uint8_t>& buffer)
{
    processor.attachOutput(buffer.data());
    processor.setRawFrame(frame);
    processor.render();
    processor.stretchContrast();
    processor.finish();
}

void captureAndCompare(bool correcting, uint16_t orientation, uint32_t seed, uint32_t arenaBytes = 16384)
{
    SCOPED_TRACE(::testing::Message() << (correcting ? "mode 0" : "mode 1") << " orientation " << orientation
                                      << " seed " << seed << " arena " << arenaBytes);
    WorkArea work;  // an arena of arenaBytes
    ASSERT_TRUE(work.init(arenaBytes));
    auto processor = makeProcessor(work, correcting);
    ASSERT_NE(processor, nullptr);
    processor->setOrientation(orientation);
    auto grabbed = grabbedFrame(seed);
    Image frame;
    frame.copyFrom(*grabbed);

    const uint32_t size = correcting ? 65280u : 72416u;
    std::vector<uint8_t> buffer(size);
    fillRandom(buffer.data(), size, seed + 7);
    const std::vector<uint8_t> before = buffer;
    const PlainCapture expected(*grabbed, orientation, correcting, before, arenaBytes);

    deliver(*processor, &frame, buffer);
    EXPECT_EQ(work.arena.remaining, arenaBytes);

    EXPECT_EQ(processor->deliveredImage()->pixels(), buffer.data());
    ASSERT_EQ(buffer, bytesOf(expected.delivered));
    ASSERT_EQ(bytesOf(*processor->rawFrame()), bytesOf(expected.raw));
    expectSameHisto(*processor->deliveredImage()->histo(), *expected.delivered.histo());
    EXPECT_EQ(processor->deliveredImage()->meter()->measureValue(), grabbed->meter()->measureValue());
    processor->setRawFrame(nullptr);
}

TEST_F(ProcessorTest, CreatedWithTheirSizesAndOrientation3)
{
    auto correcting = makeProcessor(work, true);
    ASSERT_NE(correcting, nullptr);
    EXPECT_EQ(correcting->orientation(), 3);
    EXPECT_EQ(correcting->rawFrame(), nullptr);
    EXPECT_EQ(correcting->deliveredImage()->width(), 256);
    EXPECT_EQ(correcting->deliveredImage()->height(), 255);
    EXPECT_EQ(correcting->forensicImage()->width(), 248);
    EXPECT_EQ(correcting->forensicImage()->height(), 292);
    EXPECT_EQ(correcting->gridUnits().dpi, 340);
    auto plain = makeProcessor(work, false);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->orientation(), 3);
    EXPECT_EQ(plain->deliveredImage()->width(), 248);
    EXPECT_EQ(plain->deliveredImage()->height(), 292);
    EXPECT_EQ(plain->gridUnits().dpi, 500);
    plain->setOrientation(0xFFFF);
    EXPECT_EQ(plain->orientation(), 0xFFFF);
}

TEST_F(ProcessorTest, EveryOrientationEqualsThePlainSequence)
{
    testing::forEachVectorLevel([&] {
        for (bool correcting : {true, false}) {
            for (uint16_t orientation : {0, 1, 2, 3, 7}) {
                for (uint32_t seed = 1; seed <= 4; ++seed) captureAndCompare(correcting, orientation, seed);
            }
        }
    });
}

TEST_F(ProcessorTest, ManyFramesEqualThePlainSequence)
{
    testing::forEachVectorLevel([&] {
        for (uint32_t seed = 10; seed < 70; ++seed) captureAndCompare(seed % 3 != 0, 3, seed);
    });
}

// The turn that a render may leave due is made once, whoever reads first:
// readers on two threads at once see the same turned frame, and so do a
// forensic image and a second render that follow.
TEST_F(ProcessorTest, RawFrameReadOnTwoThreadsAtOnceIsTurnedOnce)
{
    testing::forEachVectorLevel([&] {
        for (bool correcting : {true, false}) {
            SCOPED_TRACE(correcting ? "mode 0" : "mode 1");
            auto processor = makeProcessor(work, correcting);
            for (uint32_t seed = 20; seed < 28; ++seed) {
                auto frame = grabbedFrame(seed);
                std::vector<uint8_t> turned = bytesOf(*frame);
                std::reverse(turned.begin(), turned.end());
                std::vector<uint8_t> buffer(correcting ? 65280u : 72416u);
                deliver(*processor, frame.get(), buffer);
                std::vector<uint8_t> seen[2];
                std::thread readers[2];
                for (int t = 0; t < 2; ++t) readers[t] = std::thread([&, t] { seen[t] = bytesOf(*processor->rawFrame()); });
                for (std::thread& reader : readers) reader.join();
                ASSERT_EQ(seen[0], turned) << "seed " << seed;
                ASSERT_EQ(seen[1], turned) << "seed " << seed;
                ASSERT_EQ(bytesOf(*processor->rawFrame()), turned);
            }
            processor->setRawFrame(nullptr);
        }
    });
}

// A render that left the turn due, then another render of the same frame:
// the frame turned twice, as the plain sequence does (render turns first).
TEST_F(ProcessorTest, SecondRenderOfTheSameFrameTurnsItBack)
{
    testing::forEachVectorLevel([&] {
        auto processor = makeProcessor(work, true);
        auto frame = grabbedFrame(5);
        const std::vector<uint8_t> grabbed = bytesOf(*frame);
        std::vector<uint8_t> buffer(65280u);
        processor->attachOutput(buffer.data());
        processor->setRawFrame(frame.get());
        processor->render();
        processor->render();
        EXPECT_EQ(bytesOf(*processor->rawFrame()), grabbed);
        processor->setRawFrame(nullptr);
    });
}

TEST_F(ProcessorTest, FailedWarpStillStretchesWhatTheImageHeld)
{
    testing::forEachVectorLevel([&] {
        // 911 bytes cannot hold the cell's scratch: nothing is warped and the
        // stretch maps the buffer's previous content.
        for (uint32_t seed = 1; seed <= 3; ++seed) captureAndCompare(true, 3, seed, 911);
        // 912 bytes are enough for the cell and the fill row.
        captureAndCompare(true, 3, 4, 912);
    });
}

TEST_F(ProcessorTest, PlainModeDeliversTheOrientedFrameThroughItsTable)
{
    testing::forEachVectorLevel([&] {
        auto processor = makeProcessor(work, false);
        auto frame = grabbedFrame(2);
        std::vector<uint8_t> grabbed = bytesOf(*frame);
        Histo table;
        table.copyFrom(*frame->histo());
        table.computeContrast();
        table.buildTable();
        std::vector<uint8_t> buffer(72416);
        deliver(*processor, frame.get(), buffer);
        for (uint32_t i = 0; i < 72416; ++i) {
            ASSERT_EQ(processor->rawFrame()->pixels()[i], grabbed[72415 - i]);
            ASSERT_EQ(buffer[i], table.equalContrast()[grabbed[72415 - i]]) << i;
        }
        processor->setRawFrame(nullptr);
    });
}

TEST_F(ProcessorTest, CorrectedImageHasAStretchedWhiteBorder)
{
    auto processor = makeProcessor(work, true);
    auto frame = grabbedFrame(3);
    std::vector<uint8_t> buffer(65280);
    processor->attachOutput(buffer.data());
    processor->setRawFrame(frame.get());
    processor->render();
    processor->stretchContrast();
    const uint8_t border = processor->deliveredImage()->histo()->equalContrast()[250];
    for (int r = 0; r < 255; ++r) {
        for (int c = 0; c < 256; ++c) {
            if (r < 29 || r >= 225 || c < 44 || c >= 210) {
                ASSERT_EQ(buffer[static_cast<size_t>(r * 256 + c)], border);
            }
        }
    }
    processor->setRawFrame(nullptr);
}

TEST_F(ProcessorTest, StretchWithoutRenderMapsAgain)
{
    testing::forEachVectorLevel([&] {
        for (bool correcting : {true, false}) {
            auto processor = makeProcessor(work, correcting);
            auto frame = grabbedFrame(5);
            Image copy;
            copy.copyFrom(*frame);
            const uint32_t size = correcting ? 65280u : 72416u;
            std::vector<uint8_t> buffer(size, 0);
            const PlainCapture once(copy, 3, correcting, buffer, 16384);
            processor->attachOutput(buffer.data());
            processor->setRawFrame(frame.get());
            processor->render();
            processor->stretchContrast();
            processor->stretchContrast();  // the plain sequence maps the pixels a second time
            std::vector<uint8_t> twice = bytesOf(once.delivered);
            const uint8_t* t = once.delivered.histo()->equalContrast();
            for (auto& p : twice) p = t[p];
            EXPECT_EQ(buffer, twice);
            processor->setRawFrame(nullptr);
        }
    });
}

TEST_F(ProcessorTest, FillWhiteLeavesTheHistogramOfThePreviousFrame)
{
    for (bool correcting : {true, false}) {
        auto processor = makeProcessor(work, correcting);
        auto first = grabbedFrame(6);
        const uint32_t size = correcting ? 65280u : 72416u;
        std::vector<uint8_t> buffer(size);
        deliver(*processor, first.get(), buffer);
        Histo previous;
        previous.copyFrom(*processor->deliveredImage()->histo());
        const uint32_t measure = processor->deliveredImage()->meter()->measureValue();

        auto blank = grabbedFrame(7);
        processor->setRawFrame(blank.get());
        processor->fillWhite();
        for (uint8_t p : buffer) ASSERT_EQ(p, 250);
        for (uint32_t i = 0; i < blank->byteCount(); ++i) ASSERT_EQ(blank->pixels()[i], 250);
        expectSameHisto(*processor->deliveredImage()->histo(), previous);
        EXPECT_EQ(processor->deliveredImage()->meter()->measureValue(), measure);
        processor->setRawFrame(nullptr);
    }
}

TEST_F(ProcessorTest, ForensicImageIsTheStretchedRawFrame)
{
    for (bool correcting : {true, false}) {
        auto processor = makeProcessor(work, correcting);
        std::vector<uint8_t> forensic(72416, 9);
        processor->attachForensic(forensic.data());
        EXPECT_FALSE(processor->renderForensic());
        EXPECT_EQ(forensic[0], 9);

        auto frame = grabbedFrame(8);
        std::vector<uint8_t> buffer(correcting ? 65280u : 72416u);
        deliver(*processor, frame.get(), buffer);
        ASSERT_TRUE(processor->renderForensic());

        Image expected;
        expected.copyFrom(*frame);
        expected.histo()->computeContrast();
        expected.histo()->buildTable();
        reference::applyTable(expected.pixels(), expected.byteCount(), expected.histo()->equalContrast());
        EXPECT_EQ(forensic, bytesOf(expected));
        expectSameHisto(*processor->forensicImage()->histo(), *expected.histo());
        processor->setRawFrame(nullptr);
    }
}

TEST_F(ProcessorTest, RenderWithoutAFrameDoesNothing)
{
    auto processor = makeProcessor(work, true);
    std::vector<uint8_t> buffer(65280, 5);
    processor->attachOutput(buffer.data());
    processor->render();
    for (uint8_t p : buffer) ASSERT_EQ(p, 5);
}

} // namespace
} // namespace zel
