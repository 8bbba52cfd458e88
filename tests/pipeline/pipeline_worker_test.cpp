// The pipeline with its worker thread: lifecycle, halt, device errors, and
// many exchanges against a worker that grabs as fast as it can, with the
// image processors as consumers.
#include "support/frames.h"
#include "pipeline/pipeline.h"
#include "pipeline/ring_accounting.h"
#include "imaging/image.h"
#include "imaging/processor.h"
#include "imaging/work_area.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace zeltest {
namespace {

using zel::Image;
using zel::BlankTest;
using zel::Pipeline;
using zel::StableTest;

// Frame source for a real worker: every frame carries its sequence number
// in its first four bytes; a failure can be injected every `failEvery` grabs.
struct LiveSource {
    std::atomic<uint32_t> grabs{0};
    std::atomic<uint32_t> lost{0};
    std::atomic<uint32_t> failEvery{0};
    std::atomic<uint32_t> exitAtGrab{0}; // Windows: end the worker thread inside its loop
    std::atomic<bool> lostOnWorker{true};
    std::thread::id consumer = std::this_thread::get_id();
    Frame pattern = texturedFrame();

    static int16_t grab(void* self, uint8_t* pixels)
    {
        auto* s = static_cast<LiveSource*>(self);
        const uint32_t n = ++s->grabs;
#if defined(_WIN32)
        if (s->exitAtGrab.load() == n) ExitThread(0);
#endif
        const uint32_t every = s->failEvery.load();
        if (every != 0 && n % every == 0) return -1;
        std::memcpy(pixels, s->pattern.data(), s->pattern.size());
        std::memcpy(pixels, &n, sizeof n);
        return 0;
    }
    static void sensorLost(void* self)
    {
        auto* s = static_cast<LiveSource*>(self);
        ++s->lost;
        if (std::this_thread::get_id() == s->consumer) s->lostOnWorker = false;
    }
    static uint16_t configA(void*) { return 0; }

    zel::FrameSource source() { return zel::FrameSource{this, &grab, &sensorLost, &configA}; }
};

uint32_t sequenceOf(const Image* image)
{
    uint32_t n = 0;
    std::memcpy(&n, image->pixels(), sizeof n);
    return n;
}

TEST(PipelineWorker, DestroyingAnIdlePipelineEndsTheWorkerWithoutAGrab)
{
    LiveSource src;
    auto pipeline = std::make_unique<Pipeline>();
    ASSERT_TRUE(pipeline->start(src.source()));
    EXPECT_FALSE(pipeline->workerRunning());
    pipeline.reset(); // waits for the worker to end
    EXPECT_EQ(src.grabs.load(), 0u);
}

TEST(PipelineWorker, RestartDeliversAndHaltLeavesTheWorkerIdle)
{
    LiveSource src;
    Pipeline pipeline;
    ASSERT_TRUE(pipeline.start(src.source()));
    Image* held = nullptr;
    for (int round = 0; round < 5; ++round) {
        pipeline.restart(BlankTest::kOff, StableTest::kOff);
        ASSERT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeFrame);
        pipeline.halt();
        EXPECT_FALSE(pipeline.workerRunning());
        const uint32_t grabs = src.grabs.load();
        // Halted: a take answers at once, and the worker grabs no more.
        EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeNoFrame);
        EXPECT_EQ(src.grabs.load(), grabs);
    }
    pipeline.handBack(held);
}

TEST(PipelineWorker, DeviceErrorWakesTheConsumerAndSensorLostRunsOnTheWorker)
{
    LiveSource src;
    src.failEvery = 1;
    Pipeline pipeline;
    ASSERT_TRUE(pipeline.start(src.source()));
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    Image* held = nullptr;
    EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeDeviceError);
    EXPECT_EQ(held, nullptr);
    pipeline.halt(); // the worker stopped itself already
    EXPECT_EQ(src.lost.load(), 1u);
    EXPECT_TRUE(src.lostOnWorker.load());
    EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeDeviceError);

    src.failEvery = 0;
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeFrame);
    pipeline.halt();
    pipeline.handBack(held);
}

TEST(PipelineWorker, HaltReturnsWhenTheWorkerWasEndedInsideItsLoop)
{
#if defined(_WIN32)
    // As at process exit, when the system has already stopped the worker.
    LiveSource src;
    src.exitAtGrab = 3;
    Pipeline pipeline;
    ASSERT_TRUE(pipeline.start(src.source()));
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    Image* held = nullptr;
    ASSERT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeFrame);
    while (src.grabs.load() < 3) Sleep(1);
    pipeline.halt(); // _running stays set, the thread is gone
    EXPECT_TRUE(pipeline.workerRunning());
    pipeline.handBack(held);
#else
    GTEST_SKIP() << "POSIX threads are not ended by the system before the library's unload at exit";
#endif
}

// A consumer that trades frames with a free-running worker: every frame it
// receives is newer than the one before (a parked or handed-back image is
// never delivered again without being refilled), and the ring stays whole.
TEST(PipelineWorker, ManyExchangesDeliverOnlyNewFramesAndKeepEveryImage)
{
    LiveSource src;
    Pipeline pipeline;
    ASSERT_TRUE(pipeline.start(src.source()));
    const Pipeline::RingView start = pipeline.ring();
    const std::set<Image*> all = {start.latest, start.filling, start.spare};

    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    Image* held = nullptr;
    uint32_t lastSequence = 0;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeFrame) << i;
        const uint32_t sequence = sequenceOf(held);
        ASSERT_GT(sequence, lastSequence) << i;
        lastSequence = sequence;
        if (i % 7 == 3) {
            // The consumer is replaced: its frame goes back for good, at
            // once (often finding _spare taken) or after a moment.
            pipeline.handBack(held);
            held = nullptr;
        }
    }
    pipeline.halt();
    EXPECT_TRUE(everyImageOnce(pipeline.ring(), held, all));
    pipeline.handBack(held);
}

// The capture protocol of the device with real processors: single captures,
// continuous runs, mode switches that destroy the processor (its frame goes
// back through handBack) and injected sensor failures. After every step the
// three images are where the ring's rule says, each exactly once.
TEST(PipelineWorker, CaptureProtocolStressAccountsForEveryImage)
{
    zel::WorkArea work;
    ASSERT_TRUE(work.init());
    LiveSource src;
    src.failEvery = 97;
    Pipeline pipeline;
    ASSERT_TRUE(pipeline.start(src.source()));
    const Pipeline::RingView start = pipeline.ring();
    const std::set<Image*> all = {start.latest, start.filling, start.spare};

    std::unique_ptr<zel::Processor> processor(zel::CorrectingProcessor::create(work));
    ASSERT_NE(processor, nullptr);
    uint16_t mode = 0;
    std::vector<uint8_t> output(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT);
    int delivered = 0;
    int errors = 0;

    auto accountFor = [&](int step) {
        ASSERT_TRUE(everyImageOnce(pipeline.ring(), processor ? processor->lentFrame() : nullptr, all)) << step;
    };
    auto capture = [&](bool single) {
        Image* frame = processor->lentFrame();
        if (single) pipeline.restart(BlankTest::kOn, StableTest::kOff);
        const int16_t status = pipeline.takeFrame(&frame, 10000);
        if (single) pipeline.halt();
        if (status != zel::kTakeFrame) {
            ++errors;
            return;
        }
        processor->deliver(frame, output.data(), pipeline.isBlank() != 0);
        ++delivered;
    };

    for (int step = 0; step < 2000; ++step) {
        switch (step % 10) {
        case 0: // a continuous run of a few frames
            pipeline.restart(BlankTest::kOn, StableTest::kOff);
            for (int k = 0; k < 4; ++k) capture(false);
            pipeline.halt();
            break;
        case 5: // mode switch
            pipeline.handBack(processor->release());
            processor.reset();
            mode = static_cast<uint16_t>(1 - mode);
            processor.reset(mode == 0 ? static_cast<zel::Processor*>(zel::CorrectingProcessor::create(work))
                                      : zel::PlainProcessor::create());
            ASSERT_NE(processor, nullptr);
            break;
        default:
            capture(true);
            break;
        }
        accountFor(step);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(delivered, 1000);
    EXPECT_GT(errors, 0);
    pipeline.handBack(processor->release());
}

} // namespace
} // namespace zeltest
