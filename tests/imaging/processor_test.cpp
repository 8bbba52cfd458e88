/*
 * Delivers grabbed frames through the correcting and the plain processor and compares the caller's
 * buffer, the raw frame and the histogram with a reference capture or with values worked out in
 * the test. A processor borrows the frame and writes into the buffer given to deliver; release
 * hands the frame back. Since deliver may change both frame and buffer, expected results are built
 * from copies or before the call. The turn of a frame may be left due until the raw frame is read,
 * so when a test calls rawFrame is part of what it checks.
 */
#include "imaging/processor.h"

#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/texture_meter.h"
#include "imaging/warp.h"
#include "imaging/work_area.h"
#include "tests/support/frames.h"
#include "tests/imaging/levels.h"
#include "tests/imaging/reference_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

namespace zel {
namespace {

using testing::fillRandom;
using testing::ReferenceCapture;

// The framework builds a new fixture for each test, so arena use in one test cannot reach the
// next. A fatal failure in SetUp keeps the test body from running. captureAndCompare brings its
// own work area instead, because its arena size varies.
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
    // Four consecutive seeds cover all the cases: 4 gives random levels, 1 the narrow span, 2 and
    // 3 fingerprints.
    switch (seed % 4) {
    case 0: fillRandom(*frame, seed); break;
    case 1: fillRandom(*frame, seed, 100, 140); break;  // narrow span: widened
    default: testing::fillFingerprint(*frame, seed); break;
    }
    // A histogram counts levels regardless of position, so sampling here stays valid after the
    // frame is turned. The contrast points and the table are not computed yet; that is left to the
    // delivery.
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
    // EXPECT rather than ASSERT, so one run reports all the parts that differ.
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
    // The caller owns the processor. The correcting one draws its scratch from `work`, so the work
    // area must outlive it.
    if (correcting) return std::unique_ptr<Processor>(CorrectingProcessor::create(work));
    return std::unique_ptr<Processor>(PlainProcessor::create());
}

uint32_t deliveredSize(bool correcting)
{
    // 256 * 255 = 65280 for the corrected image, 248 * 292 = 72416 for the plain one. The buffer
    // must hold this many bytes, since deliver gets only its address.
    return correcting ? 65280u : 72416u;
}

void captureAndCompare(bool correcting, uint16_t orientation, uint32_t seed, uint32_t arenaBytes = 16384)
{
    SCOPED_TRACE(::testing::Message() << (correcting ? "mode 0" : "mode 1") << " orientation " << orientation
                                      << " seed " << seed << " arena " << arenaBytes);
    // Declared ahead of the processor, and therefore destroyed after it.
    WorkArea work;  // an arena of arenaBytes
    ASSERT_TRUE(work.init(arenaBytes));
    auto processor = makeProcessor(work, correcting);
    ASSERT_NE(processor, nullptr);
    processor->setOrientation(orientation);
    auto grabbed = grabbedFrame(seed);
    // Delivery may turn the frame in place, so it gets a copy. `grabbed` stays as it was for the
    // reference and for the measure compared below. The copy takes effect only because both images
    // have the default size.
    Image frame;
    frame.copyFrom(*grabbed);

    const uint32_t size = deliveredSize(correcting);
    std::vector<uint8_t> buffer(size);
    // The previous content matters: when the warp fails, the stretch maps what the buffer already
    // held. Random bytes make that visible, and the reference starts from the same bytes.
    fillRandom(buffer.data(), size, seed + 7);
    const std::vector<uint8_t> before = buffer;
    const ReferenceCapture expected(*grabbed, orientation, correcting, before, arenaBytes);

    processor->deliver(&frame, buffer.data(), false);
    // Scratch taken during a delivery has to be given back in full, or repeated deliveries would
    // use up the arena. This holds for a failed warp as well.
    EXPECT_EQ(work.arena.remaining, arenaBytes);

    EXPECT_EQ(processor->deliveredImage()->pixels(), buffer.data());
    ASSERT_EQ(buffer, bytesOf(expected.delivered));
    // rawFrame comes after the buffer check, so the delivered bytes are judged before a turn left
    // due is made.
    ASSERT_EQ(bytesOf(*processor->rawFrame()), bytesOf(expected.raw));
    expectSameHisto(*processor->deliveredImage()->histo(), *expected.delivered.histo());
    EXPECT_EQ(processor->deliveredImage()->meter()->measureValue(), grabbed->meter()->measureValue());
    processor->release();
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
    // The setter stores the code as given, without a range check.
    plain->setOrientation(0xFFFF);
    EXPECT_EQ(plain->orientation(), 0xFFFF);
}

TEST_F(ProcessorTest, EveryOrientationEqualsTheReferenceCapture)
{
    testing::forEachVectorLevel([&] {
        for (bool correcting : {true, false}) {
            // Code 7 lies outside 0 to 3 and must still match the reference. With two modes, five
            // codes and four seeds, a vector level runs 40 captures.
            for (uint16_t orientation : {0, 1, 2, 3, 7}) {
                for (uint32_t seed = 1; seed <= 4; ++seed) captureAndCompare(correcting, orientation, seed);
            }
        }
    });
}

TEST_F(ProcessorTest, ManyFramesEqualTheReferenceCapture)
{
    testing::forEachVectorLevel([&] {
        // Every third seed goes to the plain mode: of the 60 seeds, 20 are plain and 40
        // correcting. As 3 and 4 share no factor, both modes meet all the frame kinds of
        // grabbedFrame.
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
                // Rows have no gaps, so a half turn is the same as reversing all the bytes. The
                // processor keeps its initial orientation 3, which makes this turn.
                std::reverse(turned.begin(), turned.end());
                std::vector<uint8_t> buffer(deliveredSize(correcting));
                processor->deliver(frame.get(), buffer.data(), false);
                std::vector<uint8_t> seen[2];
                std::thread readers[2];
                // `t` is captured by value because the loop changes it while the threads start.
                // Each thread writes only its own element of `seen`, so the one thing they contend
                // for is the processor's frame.
                for (int t = 0; t < 2; ++t) readers[t] = std::thread([&, t] { seen[t] = bytesOf(*processor->rawFrame()); });
                // Both threads must finish before `seen` is read; the assertions stay on the
                // test's own thread.
                for (std::thread& reader : readers) reader.join();
                ASSERT_EQ(seen[0], turned) << "seed " << seed;
                ASSERT_EQ(seen[1], turned) << "seed " << seed;
                // A third read shows that the turn is not made again, which would bring back the
                // grabbed bytes.
                ASSERT_EQ(bytesOf(*processor->rawFrame()), turned);
            }
            processor->release();
        }
    });
}

// The same frame delivered twice (a delivery may leave its turn due): the
// second delivery renders the frame as the first left it, so the raw frame
// ends turned twice and the delivered image is that of the turned frame.
TEST_F(ProcessorTest, SameFrameDeliveredTwiceIsTurnedTwice)
{
    testing::forEachVectorLevel([&] {
        for (bool correcting : {true, false}) {
            SCOPED_TRACE(correcting ? "mode 0" : "mode 1");
            auto processor = makeProcessor(work, correcting);
            auto frame = grabbedFrame(5);
            const std::vector<uint8_t> grabbed = bytesOf(*frame);
            // Stands for the frame as the first delivery leaves it. It is copied before that
            // delivery and turned by the plain routine, so it does not depend on the processor.
            Image turnedOnce;
            turnedOnce.copyFrom(*frame);
            reference::rotate180(turnedOnce.pixels(), turnedOnce.width(), turnedOnce.height());
            std::vector<uint8_t> buffer(deliveredSize(correcting));
            processor->deliver(frame.get(), buffer.data(), false);
            // Built between the two deliveries, because the content before the second one is the
            // output of the first.
            const ReferenceCapture expected(turnedOnce, 3, correcting, buffer, 16384);
            processor->deliver(frame.get(), buffer.data(), false);
            EXPECT_EQ(buffer, bytesOf(expected.delivered));
            // Two half turns cancel: byte i goes to n - 1 - i and back to i.
            EXPECT_EQ(bytesOf(*processor->rawFrame()), grabbed);
            processor->release();
        }
    });
}

// The reference is given the same arena size, so it can follow the failure. The sizes 911 and 912
// sit one byte either side of the limit, which pins the scratch need exactly.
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
        // The expected table is worked out from a copy of the sampled histogram, taken before the
        // delivery and without the reference capture.
        Histo table;
        table.copyFrom(*frame->histo());
        table.computeContrast();
        table.buildTable();
        std::vector<uint8_t> buffer(72416);
        processor->deliver(frame.get(), buffer.data(), false);
        // The last byte has index 72415, so buffer[0] comes from grabbed[72415]. The raw frame
        // holds the turned level itself, the buffer that level passed through the table.
        for (uint32_t i = 0; i < 72416; ++i) {
            ASSERT_EQ(processor->rawFrame()->pixels()[i], grabbed[72415 - i]);
            ASSERT_EQ(buffer[i], table.equalContrast()[grabbed[72415 - i]]) << i;
        }
        processor->release();
    });
}

TEST_F(ProcessorTest, CorrectedImageHasAStretchedWhiteBorder)
{
    auto processor = makeProcessor(work, true);
    auto frame = grabbedFrame(3);
    std::vector<uint8_t> buffer(65280);
    processor->deliver(frame.get(), buffer.data(), false);
    // The border is filled with 250 before the stretch, so its final level is whatever the table
    // gives for 250, not necessarily 250.
    const uint8_t border = processor->deliveredImage()->histo()->equalContrast()[250];
    for (int r = 0; r < 255; ++r) {
        for (int c = 0; c < 256; ++c) {
            // The area left out covers rows 29 to 224 and columns 44 to 209, 196 by 166 pixels.
            // Its content is not checked here.
            if (r < 29 || r >= 225 || c < 44 || c >= 210) {
                ASSERT_EQ(buffer[static_cast<size_t>(r * 256 + c)], border);
            }
        }
    }
    processor->release();
}

// One processor through a run of deliveries as continuous capture makes
// them: each new frame, whatever came before it (a turn left due, pixels
// written stretched, a blank frame, another orientation), is delivered as
// the reference capture makes it from the buffer's content before.
TEST_F(ProcessorTest, RunOfDeliveriesEachEqualsTheReferenceCapture)
{
    struct Step {
        uint16_t orientation;
        bool blank;
        bool readRaw;  // the application reads the raw frame (ZelGetCapture)
    };
    // Orientation 3 leaves the turn due for some frames (at the vector
    // levels that read a frame backwards), and a frame that goes back unread
    // keeps it due: such steps are followed by other codes and by blank ones.
    const Step run[] = {
        {3, false, false}, {0, false, true}, {3, false, false}, {1, false, true},  {3, false, false},
        {2, false, true},  {3, false, true}, {7, false, true},  {3, false, false}, {3, true, true},
        {3, false, false}, {0, false, true}, {3, false, false}, {1, true, true},   {3, false, false},
        {2, false, true},  {3, false, false}, {3, false, true}, {7, false, true},  {3, true, false},
        {0, false, true},  {3, false, false}, {1, false, true}, {3, false, true},
    };
    testing::forEachVectorLevel([&] {
        for (bool correcting : {true, false}) {
            SCOPED_TRACE(correcting ? "mode 0" : "mode 1");
            auto processor = makeProcessor(work, correcting);
            std::vector<uint8_t> buffer(deliveredSize(correcting));
            fillRandom(buffer.data(), static_cast<uint32_t>(buffer.size()), 3);
            // The pipeline's three images, taken in turn.
            std::unique_ptr<Image> ring[3];
            for (uint32_t k = 0; k < sizeof(run) / sizeof(run[0]); ++k) {
                SCOPED_TRACE(::testing::Message() << "step " << k);
                const Step& step = run[k];
                // The slot replaced here was lent three steps ago. The frame lent last sits in
                // another slot, so it stays alive until the next delivery has taken over.
                ring[k % 3] = grabbedFrame(40 + k);
                Image* frame = ring[k % 3].get();
                processor->setOrientation(step.orientation);
                Histo previous;
                // Copied before the delivery, because a blank one must leave the delivered image's
                // histogram and table as they were.
                previous.copyFrom(*processor->deliveredImage()->histo());
                // Must come before deliver, which overwrites the buffer and may turn the frame. It
                // is built for blank steps too, where only the 250 fill is compared.
                const ReferenceCapture expected(*frame, step.orientation, correcting, buffer, 16384);
                processor->deliver(frame, buffer.data(), step.blank);
                EXPECT_EQ(processor->lentFrame(), frame);
                if (step.blank) {
                    ASSERT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 250));
                    expectSameHisto(*processor->deliveredImage()->histo(), previous);
                } else {
                    ASSERT_EQ(buffer, bytesOf(expected.delivered));
                    expectSameHisto(*processor->deliveredImage()->histo(), *expected.delivered.histo());
                }
                // The raw frame is read only where the step asks for it, because reading makes a
                // turn left due. Reading it after each step would hide mistakes in carrying that
                // turn over to the next delivery.
                if (step.readRaw) {
                    const std::vector<uint8_t> raw =
                        step.blank ? std::vector<uint8_t>(frame->byteCount(), 250) : bytesOf(expected.raw);
                    ASSERT_EQ(bytesOf(*processor->rawFrame()), raw);
                }
            }
            Image* last = processor->lentFrame();
            // release returns the frame that was lent last and forgets it, so lentFrame and
            // rawFrame both give null afterwards.
            EXPECT_EQ(processor->release(), last);
            EXPECT_EQ(processor->lentFrame(), nullptr);
            EXPECT_EQ(processor->rawFrame(), nullptr);
        }
    });
}

TEST_F(ProcessorTest, FillWhiteLeavesTheHistogramOfThePreviousFrame)
{
    for (bool correcting : {true, false}) {
        auto processor = makeProcessor(work, correcting);
        auto first = grabbedFrame(6);
        std::vector<uint8_t> buffer(deliveredSize(correcting));
        processor->deliver(first.get(), buffer.data(), false);
        // A copy is needed: the processor's own histo would follow any change and always compare
        // equal to itself.
        Histo previous;
        previous.copyFrom(*processor->deliveredImage()->histo());
        const uint32_t measure = processor->deliveredImage()->meter()->measureValue();

        auto blank = grabbedFrame(7);
        processor->deliver(blank.get(), buffer.data(), true);
        // A blank delivery sets the buffer to 250 directly, without the table, so the level is the
        // same whatever frame came before.
        for (uint8_t p : buffer) ASSERT_EQ(p, 250);
        // The lent frame is blanked as well, so reading the raw frame cannot bring back the
        // withheld pixels.
        for (uint32_t i = 0; i < blank->byteCount(); ++i) ASSERT_EQ(blank->pixels()[i], 250);
        expectSameHisto(*processor->deliveredImage()->histo(), previous);
        EXPECT_EQ(processor->deliveredImage()->meter()->measureValue(), measure);
        processor->release();
    }
}

TEST_F(ProcessorTest, ForensicImageIsTheStretchedRawFrame)
{
    for (bool correcting : {true, false}) {
        auto processor = makeProcessor(work, correcting);
        std::vector<uint8_t> forensic(72416, 9);
        processor->attachForensic(forensic.data());
        // With no frame delivered yet, the render reports false and leaves the attached buffer at
        // its fill value 9.
        EXPECT_FALSE(processor->renderForensic());
        EXPECT_EQ(forensic[0], 9);

        auto frame = grabbedFrame(8);
        std::vector<uint8_t> buffer(deliveredSize(correcting));
        processor->deliver(frame.get(), buffer.data(), false);
        ASSERT_TRUE(processor->renderForensic());

        Image expected;
        // Copied from the frame as it stands after the render, with the sampled histogram. The
        // forensic image has the sensor's size in both modes, so one buffer size fits both.
        expected.copyFrom(*frame);
        expected.histo()->computeContrast();
        expected.histo()->buildTable();
        reference::applyTable(expected.pixels(), expected.byteCount(), expected.histo()->equalContrast());
        EXPECT_EQ(forensic, bytesOf(expected));
        expectSameHisto(*processor->forensicImage()->histo(), *expected.histo());
        processor->release();
    }
}

TEST_F(ProcessorTest, DeliveryWithoutAFrameWritesNothing)
{
    for (bool correcting : {true, false}) {
        for (bool blank : {false, true}) {
            auto processor = makeProcessor(work, correcting);
            std::vector<uint8_t> buffer(deliveredSize(correcting), 5);
            // Without a frame the buffer is still attached to the delivered image, but its bytes
            // stay at 5. That holds for a blank request too, so the 250 fill also depends on
            // having a frame.
            processor->deliver(nullptr, buffer.data(), blank);
            EXPECT_EQ(processor->deliveredImage()->pixels(), buffer.data());
            EXPECT_EQ(processor->rawFrame(), nullptr);
            for (uint8_t p : buffer) ASSERT_EQ(p, 5);
        }
    }
}

} // namespace
} // namespace zel
