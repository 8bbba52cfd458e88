// The device object linked straight into the test: a processor that cannot be
// created, and a stress run of captures whose images are all accounted for.
#include "support/frames.h"
#include "pipeline/pipeline.h"
#include "pipeline/ring_accounting.h"
#include "imaging/image.h"
#include "imaging/processor.h"
#include "interface/scanner.h"
#include "simulator/control/sim_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace {
// Armed, the nothrow array allocation of a mode-0 delivered image's pixels fails.
std::atomic<bool> gFailMode0Image{false};
} // namespace

// Images own their pixels through the aligned form.
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    if (gFailMode0Image.load() && size == static_cast<std::size_t>(ZEL_MODE0_WIDTH) * ZEL_MODE0_HEIGHT) return nullptr;
    try {
        return ::operator new[](size, alignment);
    } catch (...) {
        return nullptr;
    }
}

namespace zeltest {
namespace {

class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver.ok());
        driver.reset();
        driver.queueFrame(texturedFrame().data());
        ASSERT_EQ(scanner.initialise(), ZEL_OK);
    }

    // The three frame images: in the ring or in the processor's hand, each
    // exactly once.
    void expectEveryImageOnce(const std::set<zel::Image*>& all)
    {
        const zel::Processor* processor = scanner.processor();
        EXPECT_TRUE(everyImageOnce(scanner.pipeline()->ring(), processor != nullptr ? processor->lentFrame() : nullptr,
                                   all));
    }

    std::set<zel::Image*> ringImages()
    {
        const zel::Pipeline::RingView r = scanner.pipeline()->ring();
        return {r.latest, r.filling, r.spare};
    }

    SimDriver driver;
    zel::Scanner scanner;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kFrameBytes, 0x11);
};

TEST_F(ScannerTest, WithoutAProcessorEveryExportThatNeedsOneFailsSafely)
{
    ASSERT_EQ(scanner.captureFrame(buffer.data(), 0), ZEL_OK);
    ASSERT_EQ(scanner.setMode(1), ZEL_OK);
    gFailMode0Image = true;
    EXPECT_EQ(scanner.setMode(0), ZEL_CANNOT_CREATE);
    gFailMode0Image = false;
    ASSERT_EQ(scanner.processor(), nullptr);
    EXPECT_EQ(scanner.mode(), 0);

    uint16_t width = 9, height = 9;
    scanner.getImageDimensions(&width, &height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    uint16_t code = 9;
    EXPECT_EQ(scanner.getOrientation(&code), ZEL_FAILED);
    EXPECT_EQ(code, 9);
    EXPECT_EQ(scanner.setOrientation(1), ZEL_FAILED);
    driver.clearCalls();
    EXPECT_EQ(scanner.captureFrame(buffer.data(), 0), ZEL_FAILED);
    EXPECT_TRUE(driver.calls().empty());
    uint8_t* raw = nullptr;
    EXPECT_EQ(scanner.getCapture(&raw), ZEL_FAILED);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(scanner.getForensicImage(buffer.data()), ZEL_FAILED);
    EXPECT_EQ(scanner.dump("never_written.txt", ZEL_DUMP_DELIVERED), ZEL_FAILED);
    // The frame the old processor held went back to the ring.
    const zel::Pipeline::RingView r = scanner.pipeline()->ring();
    EXPECT_NE(r.latest, nullptr);
    EXPECT_NE(r.spare, nullptr);

    // The same mode can be asked for again, and then it works.
    EXPECT_EQ(scanner.setMode(0), ZEL_OK);
    ASSERT_NE(scanner.processor(), nullptr);
    EXPECT_EQ(scanner.captureFrame(buffer.data(), 0), ZEL_OK);
}

TEST_F(ScannerTest, StressOfCapturesFailuresAndModeSwitchesKeepsEveryImage)
{
    const std::set<zel::Image*> all = ringImages();
    expectEveryImageOnce(all);
    int delivered = 0;
    for (int step = 0; step < 240; ++step) {
        SCOPED_TRACE(step);
        // Continuous capture for 20 steps of every 40, single captures
        // otherwise (closing the sensor costs its pause, so stops are few).
        switch (step % 40) {
        case 0:
            ASSERT_EQ(scanner.startCapture(), ZEL_OK);
            break;
        case 20:
            ASSERT_EQ(scanner.stopCapture(), ZEL_OK);
            break;
        case 6:
        case 13:
        case 27:
        case 33:
            ASSERT_EQ(scanner.setMode(static_cast<uint16_t>(1 - scanner.mode())), ZEL_OK);
            break;
        case 9:
        case 30:
            if (step % 80 < 40) driver.queueAnswers(MORVA_OP_GRAB, {3}); // a sensor failure
            [[fallthrough]];
        default: {
            const uint16_t flags = static_cast<uint16_t>((step % 5 == 0) ? 0x8000 : (step % 7 == 0) ? 0x4000 : 0);
            if (scanner.captureFrame(buffer.data(), flags) == ZEL_OK) ++delivered;
            break;
        }
        }
        expectEveryImageOnce(all);
        if (HasFailure()) return;
    }
    EXPECT_GT(delivered, 120);
}

// A Grab that never returns, on the worker, after a single capture started
// it: that capture and every later call that needs the sensor or the worker
// give up after the wait bound and answer ZEL_FAILED, writing nothing; once
// the Grab returns, the device works again. (The bound is short here; the
// Grab hangs until released, so no verdict depends on time.)
namespace {
struct HangingGrab {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

void hangOnce(int32_t, void* context)
{
    HangingGrab* h = static_cast<HangingGrab*>(context);
    std::unique_lock<std::mutex> g(h->lock);
    if (h->entered) return;
    h->entered = true;
    h->changed.notify_all();
    h->changed.wait(g, [&] { return h->released; });
}
} // namespace

TEST_F(ScannerTest, AGrabThatNeverReturnsMakesEveryCallThatNeedsTheSensorFail)
{
    ASSERT_EQ(scanner.captureFrame(buffer.data(), 0), ZEL_OK);
    HangingGrab hang;
    std::atomic<bool> cancel{false};
    scanner.watchCancel(&cancel);
    // The frame wait is long: the capture is woken once the Grab hangs.
    scanner.setWaits(600000, 50);
    driver.setHook(MORVA_OP_GRAB, hangOnce, &hang);
    auto release = [&] {
        std::lock_guard<std::mutex> g(hang.lock);
        hang.released = true;
        hang.changed.notify_all();
    };

    std::atomic<int> first{-1};
    std::thread capture([&] { first = scanner.captureFrame(buffer.data(), 0); });
    {
        std::unique_lock<std::mutex> g(hang.lock);
        const bool entered = hang.changed.wait_for(g, std::chrono::seconds(60), [&] { return hang.entered; });
        EXPECT_TRUE(entered);
    }
    cancel = true;
    scanner.wakeCapture();
    capture.join();
    cancel = false;
    EXPECT_EQ(first.load(), ZEL_FAILED);

    struct Call {
        const char* name;
        std::function<ZelStatus()> call;
    };
    std::vector<uint8_t> untouched(kFrameBytes, 0x3C);
    uint16_t a = 7, b = 7, c = 7;
    const Call calls[] = {
        {"single capture", [&] { return scanner.captureFrame(untouched.data(), 0); }},
        {"setConfig", [&] { return scanner.setConfig(10, 20, 3); }},
        {"getConfig", [&] { return scanner.getConfig(&a, &b, &c); }},
        {"tune", [&] { return scanner.tune(); }},
        {"stopCapture", [&] { return scanner.stopCapture(); }},
        {"startCapture", [&] { return scanner.startCapture(); }},
        {"quiesce", [&] { return scanner.quiesce() ? ZEL_OK : ZEL_FAILED; }},
    };
    for (const Call& call : calls) EXPECT_EQ(call.call(), ZEL_FAILED) << call.name;
    EXPECT_EQ(untouched, std::vector<uint8_t>(kFrameBytes, 0x3C));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 7);

    release();
    // Released, the worker leaves the Grab when the machine lets it: the
    // checks from here on wait as long as a loaded machine may need.
    scanner.setWaits(600000, 60000);
    EXPECT_TRUE(scanner.quiesce());
    EXPECT_EQ(scanner.stopCapture(), ZEL_OK);
    EXPECT_EQ(scanner.captureFrame(buffer.data(), 0), ZEL_OK);
    driver.setHook(MORVA_OP_GRAB, nullptr, nullptr);
}

} // namespace
} // namespace zeltest
