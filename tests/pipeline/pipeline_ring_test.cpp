// The pipeline's ring, tests and results driven without a worker thread:
// the test plays the worker by calling grabOne itself, with a frame source
// that serves scripted grab results and frames.
#include "support/frames.h"
#include "pipeline/pipeline.h"
#include "pipeline/ring_accounting.h"
#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/texture_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <set>

namespace zeltest {
namespace {

using zel::Image;
using zel::BlankTest;
using zel::Pipeline;
using zel::StableTest;

// Frame source of the tests: each grab pops the next scripted status (0 when
// none is left) and, for 0, writes the next queued frame (the last repeats).
struct ScriptedSource {
    std::deque<int16_t> statuses;
    std::deque<Frame> frames;
    Frame last = texturedFrame();
    uint16_t configA = 0;
    int grabs = 0;
    int lost = 0;
    int pauses = 0;
    // Run during the pause after a grab (the device's 10 ms sleep).
    std::function<void()> duringPause;

    static int16_t grab(void* self, uint8_t* pixels)
    {
        auto* s = static_cast<ScriptedSource*>(self);
        ++s->grabs;
        int16_t status = 0;
        if (!s->statuses.empty()) {
            status = s->statuses.front();
            s->statuses.pop_front();
        }
        if (status == 0) {
            if (!s->frames.empty()) {
                s->last = s->frames.front();
                s->frames.pop_front();
            }
            std::memcpy(pixels, s->last.data(), s->last.size());
        }
        return status;
    }
    static void sensorLost(void* self) { ++static_cast<ScriptedSource*>(self)->lost; }
    static uint16_t readConfigA(void* self) { return static_cast<ScriptedSource*>(self)->configA; }
    static void pause(void* self)
    {
        auto* s = static_cast<ScriptedSource*>(self);
        ++s->pauses;
        if (s->duringPause) s->duringPause();
    }

    zel::FrameSource source() { return zel::FrameSource{this, &grab, &sensorLost, &readConfigA, &pause}; }
};

class PipelineRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pipeline.valid());
        pipeline.bind(src.source());
        const Pipeline::RingView r = pipeline.ring();
        all = {r.latest, r.filling, r.spare};
    }

    // The buffer invariant, with the consumer holding `consumer`: _filling holds
    // one image, the other two are in exactly two of _latest, _spare and the
    // consumer's hand, and no image is in two places.
    void expectRingWhole(Image* consumer)
    {
        const Pipeline::RingView r = pipeline.ring();
        ASSERT_NE(r.filling, nullptr);
        int occupied = 0;
        for (Image* p : {r.latest, r.spare, consumer}) occupied += p != nullptr;
        EXPECT_EQ(occupied, 2);
        EXPECT_TRUE(everyImageOnce(r, consumer, all));
    }

    // The pipeline frees only the images in its ring: like the device, a
    // test gives the consumer's frame back before the pipeline goes.
    void TearDown() override { pipeline.handBack(held); }

    ScriptedSource src;
    Pipeline pipeline;
    std::set<Image*> all;
    Image* held = nullptr; // the consumer's frame
};

TEST_F(PipelineRing, IsBlankBeforeAnyFrameAndNothingToTake)
{
    EXPECT_EQ(pipeline.isBlank(), 1);
    EXPECT_EQ(pipeline.lastBlank(), 1);
    // Never restarted: not stopped, so the whole time-out passes.
    EXPECT_EQ(pipeline.takeFrame(&held, 20), zel::kTakeNoFrame);
    EXPECT_EQ(held, nullptr);
    expectRingWhole(held);
}

TEST_F(PipelineRing, FirstTakeWithNothingGetsTheNewestAndSpareStays)
{
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    const Image* filled = pipeline.ring().filling;
    pipeline.grabOne();
    Pipeline::RingView r = pipeline.ring();
    EXPECT_EQ(r.latest, filled);
    Image* spare = r.spare;

    ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    EXPECT_EQ(held, filled);
    r = pipeline.ring();
    EXPECT_EQ(r.latest, nullptr);
    EXPECT_EQ(r.spare, spare);
    expectRingWhole(held);

    // The next rotation takes the spare as its fill image.
    pipeline.grabOne();
    r = pipeline.ring();
    EXPECT_EQ(r.filling, spare);
    EXPECT_EQ(r.spare, nullptr);
    expectRingWhole(held);
}

TEST_F(PipelineRing, ExchangesKeepTheRingWholeAndNeverHandBackTheSameImage)
{
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        src.frames.push_back(texturedFrame(static_cast<uint32_t>(i)));
        // Between one and three grabs per take.
        for (int g = 0; g <= i % 3; ++g) {
            pipeline.grabOne();
            expectRingWhole(held);
        }
        Frame before;
        if (held != nullptr) before.assign(held->pixels(), held->pixels() + kFrameBytes);
        Image* gave = held;
        ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
        EXPECT_NE(held, gave);
        ASSERT_NE(held, nullptr);
        // The newest frame, and the worker never wrote into the image held meanwhile.
        EXPECT_TRUE(std::equal(src.last.begin(), src.last.end(), held->pixels()));
        if (gave != nullptr) {
            EXPECT_TRUE(std::equal(before.begin(), before.end(), gave->pixels()));
        }
        expectRingWhole(held);
    }
}

TEST_F(PipelineRing, HandBackFillsAnEmptySpare)
{
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    pipeline.grabOne();
    pipeline.grabOne(); // rotated once more: the taken frame's exchange will leave _spare empty
    ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    pipeline.grabOne(); // uses the spare
    ASSERT_EQ(pipeline.ring().spare, nullptr);
    pipeline.handBack(held);
    EXPECT_EQ(pipeline.ring().spare, held);
    held = nullptr;
    EXPECT_FALSE(pipeline.ring().latestParked);
    expectRingWhole(nullptr);
    pipeline.handBack(nullptr); // changes nothing
    expectRingWhole(nullptr);
}

TEST_F(PipelineRing, HandBackWhileTheSpareIsTakenParksTheImageAndNeverDeliversIt)
{
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    src.frames = {texturedFrame(1), texturedFrame(2)};
    pipeline.grabOne();
    ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    // The consumer gives up its frame before the worker completed another:
    // _spare still holds an image, _latest is empty.
    ASSERT_NE(pipeline.ring().spare, nullptr);
    ASSERT_EQ(pipeline.ring().latest, nullptr);
    Image* parked = held;
    pipeline.handBack(parked);
    held = nullptr;
    Pipeline::RingView r = pipeline.ring();
    EXPECT_EQ(r.latest, parked);
    EXPECT_TRUE(r.latestParked);
    expectRingWhole(nullptr);

    // A new consumer finds no frame: the parked one is not new.
    EXPECT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeNoFrame);
    EXPECT_EQ(held, nullptr);

    // The next rotation fills the parked image later; the frame it publishes is new.
    Image* filled = pipeline.ring().filling;
    pipeline.grabOne();
    r = pipeline.ring();
    EXPECT_EQ(r.filling, parked);
    EXPECT_EQ(r.latest, filled);
    EXPECT_FALSE(r.latestParked);
    ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    EXPECT_EQ(held, filled);
    EXPECT_TRUE(std::equal(src.last.begin(), src.last.end(), held->pixels()));
    expectRingWhole(held);
}

TEST_F(PipelineRing, TimeOutLeavesTheConsumersImage)
{
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    pipeline.grabOne();
    ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    Image* mine = held;
    EXPECT_EQ(pipeline.takeFrame(&held, 10), zel::kTakeNoFrame);
    EXPECT_EQ(held, mine);
    expectRingWhole(held);
}

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(PipelineRing, TakeAfterHaltAnswersNoFrameAfterAPause)
{
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    pipeline.grabOne();
    pipeline.halt();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeNoFrame);
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 4); // the 5 ms pause, with a millisecond of timer slack
    EXPECT_LT(elapsed, 5000); // not the time-out
    EXPECT_EQ(held, nullptr);
    expectRingWhole(held);
}

TEST_F(PipelineRing, DeviceErrorStopsTheLoopAndEveryTakeAnswersMinusOne)
{
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    src.statuses = {-1};
    pipeline.grabOne();
    EXPECT_EQ(src.lost, 1);
    EXPECT_EQ(pipeline.lastGrabStatus(), -1);
    // The signal of the error is there for a waiting consumer...
    EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeDeviceError);
    // ...and every later take answers the same after the pause.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pipeline.takeFrame(&held, 10000), zel::kTakeDeviceError);
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(held, nullptr);
    expectRingWhole(held);

    // A restart resumes: the frame after the error is delivered.
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    pipeline.grabOne();
    EXPECT_EQ(pipeline.lastGrabStatus(), 0);
    EXPECT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    expectRingWhole(held);
}

TEST_F(PipelineRing, NoFrameThisTimeChangesNothingButTheStatus)
{
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    src.statuses = {1};
    const Pipeline::RingView before = pipeline.ring();
    pipeline.grabOne();
    const Pipeline::RingView after = pipeline.ring();
    EXPECT_EQ(after.latest, before.latest);
    EXPECT_EQ(after.filling, before.filling);
    EXPECT_EQ(after.spare, before.spare);
    EXPECT_EQ(pipeline.lastGrabStatus(), 1);
    EXPECT_EQ(src.lost, 0);
    EXPECT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeNoFrame);
}

TEST(BlankThreshold, FollowsConfigA)
{
    struct Case {
        uint16_t configA;
        uint32_t threshold;
    };
    for (const Case& c : {Case{0, 60}, Case{1, 59}, Case{39, 21}, Case{40, 20}, Case{41, 20}, Case{100, 20}}) {
        SCOPED_TRACE(c.configA);
        EXPECT_EQ(zel::rules::blankThreshold(c.configA), c.threshold);
    }
}

// A frame whose texture measure lies in the thresholds' range 21..59: a
// single bright pixel on a sampled row of an even frame.
Frame frameWithMeasureInRange(uint32_t& measure)
{
    for (int level = 1; level < 256; ++level) {
        Frame f = uniformFrame(0);
        f[5 * ZEL_FRAME_WIDTH + 100] = static_cast<uint8_t>(level);
        Image probe;
        std::memcpy(probe.pixels(), f.data(), f.size());
        measure = probe.meter()->measure(probe);
        if (measure >= 21 && measure <= 59) return f;
    }
    return Frame();
}

TEST_F(PipelineRing, BlankWhenTheMeasureIsBelowTheThresholdOnly)
{
    uint32_t measure = 0;
    const Frame frame = frameWithMeasureInRange(measure);
    ASSERT_FALSE(frame.empty());
    struct Case {
        uint16_t configA;  // threshold 60 - configA
        uint8_t blank;
    };
    const uint16_t equal = static_cast<uint16_t>(60 - measure);
    for (const Case& c : {Case{equal, 0}, Case{static_cast<uint16_t>(equal - 1), 1}, Case{static_cast<uint16_t>(equal + 1), 0}}) {
        SCOPED_TRACE(c.configA);
        src.configA = c.configA;
        src.frames = {frame};
        pipeline.restart(BlankTest::kOn, StableTest::kOff);
        pipeline.grabOne();
        EXPECT_EQ(pipeline.lastBlank(), c.blank);
        ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
        EXPECT_EQ(pipeline.isBlank(), c.blank);
        pipeline.handBack(held);
        held = nullptr;
    }
}

TEST_F(PipelineRing, BlankTestOffJudgesNothingBlank)
{
    src.frames = {uniformFrame(128)};
    pipeline.restart(BlankTest::kOff, StableTest::kOff);
    pipeline.grabOne();
    EXPECT_EQ(pipeline.lastBlank(), 0);
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    pipeline.grabOne();
    EXPECT_EQ(pipeline.lastBlank(), 1);
}

TEST_F(PipelineRing, BlankVerdictTravelsWithTheTakenFrame)
{
    src.frames = {texturedFrame(), uniformFrame(128)};
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    pipeline.grabOne(); // textured: not blank
    ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
    pipeline.grabOne(); // the grab under way when the consumer halts: blank
    pipeline.halt();
    EXPECT_EQ(pipeline.lastBlank(), 1);
    EXPECT_EQ(pipeline.isBlank(), 0);
}

TEST_F(PipelineRing, EveryGrabAttemptPausesWhateverItsAnswer)
{
    src.statuses = {zel::kGrabNoFrame, zel::kGrabFrame, zel::kGrabFailed};
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    for (int i = 0; i < 3; ++i) pipeline.grabOne();
    EXPECT_EQ(src.pauses, 3);
    // The failure is handled after the pause: the sensor is closed then.
    EXPECT_EQ(src.lost, 1);
}

// The frame is measured before the pause, but the verdicts follow the
// settings as they are after it: a restart or a new configA during the pause
// decides the frame's blank verdict.
TEST_F(PipelineRing, BlankVerdictFollowsSettingsChangedDuringThePause)
{
    uint32_t measure = 0;
    const Frame middling = frameWithMeasureInRange(measure);  // blank for configA 0 only
    ASSERT_FALSE(middling.empty());
    struct Case {
        const char* name;
        Frame frame;
        BlankTest blankTestAtGrab;
        BlankTest blankTestAfter;
        uint16_t configAAfter;
        uint8_t blank;
    };
    const uint16_t notBlankConfigA = static_cast<uint16_t>(60 - measure);
    const Case cases[] = {
        {"switched on", texturedFrame(), BlankTest::kOff, BlankTest::kOn, 0, 0},
        {"switched on, even frame", uniformFrame(128), BlankTest::kOff, BlankTest::kOn, 0, 1},
        {"switched off", uniformFrame(128), BlankTest::kOn, BlankTest::kOff, 0, 0},
        {"threshold lowered", middling, BlankTest::kOn, BlankTest::kOn, notBlankConfigA, 0},
        {"unchanged", middling, BlankTest::kOn, BlankTest::kOn, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        src.frames = {c.frame};
        src.configA = 0;
        pipeline.restart(c.blankTestAtGrab, StableTest::kOff);
        src.duringPause = [&] {
            pipeline.restart(c.blankTestAfter, StableTest::kOff);
            src.configA = c.configAAfter;
        };
        pipeline.grabOne();
        src.duringPause = nullptr;
        EXPECT_EQ(pipeline.lastBlank(), c.blank);
        ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
        EXPECT_EQ(pipeline.isBlank(), c.blank);
        pipeline.handBack(held);
        held = nullptr;
    }
}

// Rows that Histo::sample visits in a 248 x 292 frame.
std::vector<int> sampledRows()
{
    std::vector<int> rows;
    Image probe;
    for (int r = 0; r < ZEL_FRAME_HEIGHT; ++r) {
        std::memset(probe.pixels(), 100, kFrameBytes);
        std::memset(probe.pixels() + r * ZEL_FRAME_WIDTH, 0, ZEL_FRAME_WIDTH);
        probe.histo()->sample(probe);
        if (probe.histo()->histogram()[0] != 0) rows.push_back(r);
    }
    return rows;
}

// A level-100 frame with `moved` sampled pixels at 200: its histogram lies
// at distance 2 x moved from the plain level-100 frame's.
Frame movedFrame(int moved)
{
    Frame f = uniformFrame(100);
    for (int r : sampledRows()) {
        for (int x = 0; x < ZEL_FRAME_WIDTH && moved > 0; ++x, --moved) f[static_cast<size_t>(r) * ZEL_FRAME_WIDTH + x] = 200;
    }
    return f;
}

// Levels 0 and 250 in a checkerboard: strong texture, and a histogram that
// shares no level with texturedFrame's.
Frame checkerFrame()
{
    Frame f(kFrameBytes);
    for (int i = 0; i < kFrameBytes; ++i) f[static_cast<size_t>(i)] = ((i + i / ZEL_FRAME_WIDTH) & 1) != 0 ? 250 : 0;
    return f;
}

// Distance of the sampled histograms of two frames.
uint32_t imageDistance(const Frame& a, const Frame& b)
{
    Image x, y;
    std::memcpy(x.pixels(), a.data(), kFrameBytes);
    std::memcpy(y.pixels(), b.data(), kFrameBytes);
    x.histo()->sample(x);
    y.histo()->sample(y);
    return x.histo()->distance(*y.histo());
}

class StableWait : public PipelineRing {
protected:
    // Grabs one frame and answers whether it was signalled (taking it then).
    bool grabSignalled(const Frame& f)
    {
        src.frames = {f};
        pipeline.grabOne();
        const bool taken = pipeline.takeFrame(&held, 0) == zel::kTakeFrame;
        if (taken) {
            pipeline.handBack(held);
            held = nullptr;
        }
        return taken;
    }
};

TEST_F(StableWait, DistancesOfTheTestFramesAreExact)
{
    Image a, b;
    std::memcpy(a.pixels(), uniformFrame(100).data(), kFrameBytes);
    std::memcpy(b.pixels(), movedFrame(7000).data(), kFrameBytes);
    a.histo()->sample(a);
    b.histo()->sample(b);
    ASSERT_EQ(a.histo()->distance(*b.histo()), 14000u);
    std::memcpy(b.pixels(), movedFrame(6999).data(), kFrameBytes);
    b.histo()->sample(b);
    ASSERT_EQ(a.histo()->distance(*b.histo()), 13998u);
}

TEST_F(StableWait, TheThirdSuccessiveAlikeFrameIsTheFirstSignalled)
{
    const Frame steady = uniformFrame(100);
    pipeline.restart(BlankTest::kOff, StableTest::kOn);
    grabSignalled(uniformFrame(0));
    EXPECT_FALSE(grabSignalled(steady)); // far from level 0: count 0
    EXPECT_EQ(pipeline.stableCount(), 0);
    EXPECT_FALSE(grabSignalled(steady));
    EXPECT_EQ(pipeline.stableCount(), 1);
    EXPECT_FALSE(grabSignalled(movedFrame(6999))); // distance 13998: alike
    EXPECT_EQ(pipeline.stableCount(), 2);
    EXPECT_TRUE(grabSignalled(steady));
    EXPECT_EQ(pipeline.stableCount(), 3);
}

TEST_F(StableWait, ADistanceOfExactlyTheThresholdResets)
{
    const Frame steady = uniformFrame(100);
    pipeline.restart(BlankTest::kOff, StableTest::kOn);
    grabSignalled(uniformFrame(0));
    grabSignalled(steady);
    grabSignalled(steady);
    grabSignalled(steady);
    ASSERT_EQ(pipeline.stableCount(), 2);
    EXPECT_FALSE(grabSignalled(movedFrame(7000)));
    EXPECT_EQ(pipeline.stableCount(), 0);
}

TEST_F(StableWait, ABlankFrameResetsTheCountAndIsNotSignalledButBecomesLatest)
{
    const Frame steady = texturedFrame();
    pipeline.restart(BlankTest::kOn, StableTest::kOn);
    grabSignalled(uniformFrame(0)); // blank: resets
    grabSignalled(steady);          // far from the blank frame: 0
    grabSignalled(steady);
    grabSignalled(steady);
    ASSERT_EQ(pipeline.stableCount(), 2);
    const Image* filled = pipeline.ring().filling;
    EXPECT_FALSE(grabSignalled(uniformFrame(90)));
    EXPECT_EQ(pipeline.stableCount(), 0);
    EXPECT_EQ(pipeline.lastBlank(), 1);
    EXPECT_EQ(pipeline.ring().latest, filled);

    // With the stable wait off the blank frame is signalled and judged blank.
    pipeline.restart(BlankTest::kOn, StableTest::kOff);
    EXPECT_TRUE(grabSignalled(uniformFrame(90)));
    EXPECT_EQ(pipeline.isBlank(), 1);
}

// The caller takes every signalled frame at once, so that _latest is empty
// whenever the next frame comes: each frame is still judged against the one
// grabbed before it, taken or not.
TEST_F(StableWait, ACallerThatKeepsUpStillHasEveryFrameJudged)
{
    const Frame steady = texturedFrame();
    const Frame blank = uniformFrame(90);
    const Frame other = checkerFrame();
    ASSERT_GE(imageDistance(steady, other), zel::rules::kStableThreshold);
    struct Step {
        const char* what;
        const Frame& frame;
        bool signalled;
        uint16_t count;
    };
    const Step steps[] = {
        {"first frame: nothing before it", steady, false, 0},
        {"alike", steady, false, 1},
        {"alike", steady, false, 2},
        {"third alike: signalled and taken", steady, true, 3},
        {"alike after a take", steady, true, 4},
        {"blank after a take", blank, false, 0},
        {"after the blank frame", steady, false, 0},
        {"alike", steady, false, 1},
        {"alike", steady, false, 2},
        {"third alike again", steady, true, 3},
        {"unlike after a take", other, false, 0},
        {"alike to the unlike one", other, false, 1},
    };
    pipeline.restart(BlankTest::kOn, StableTest::kOn);
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(index++) + ": " + step.what);
        src.frames = {step.frame};
        pipeline.grabOne();
        // Exchanged for the frame taken before, as the capture does.
        EXPECT_EQ(pipeline.takeFrame(&held, 0) == zel::kTakeFrame, step.signalled);
        EXPECT_EQ(pipeline.stableCount(), step.count);
        if (step.signalled) {
            EXPECT_EQ(pipeline.ring().latest, nullptr);
            EXPECT_EQ(pipeline.isBlank(), 0);
        }
        expectRingWhole(held);
    }
}

// A consumer woken for a signalled frame that a newer, unsignalled one
// replaced before the exchange gets neither: the newer one is held back.
TEST_F(StableWait, AFrameThatWasNotSignalledIsNeverHandedOut)
{
    const Frame steady = texturedFrame();
    const struct {
        const char* name;
        Frame frame;
    } cases[] = {
        {"blank", uniformFrame(90)},
        {"unlike", checkerFrame()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline.restart(BlankTest::kOn, StableTest::kOn);
        for (int i = 0; i < 4; ++i) {
            src.frames = {steady};
            pipeline.grabOne();
        }
        ASSERT_EQ(pipeline.stableCount(), 3); // the fourth was signalled, not taken
        src.frames = {c.frame};
        pipeline.grabOne();
        EXPECT_EQ(pipeline.stableCount(), 0);
        EXPECT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeNoFrame);
        EXPECT_EQ(held, nullptr);
        expectRingWhole(held);
        // The next frames start a new run, and its fourth frame is delivered.
        for (int i = 0; i < 4; ++i) {
            src.frames = {steady};
            pipeline.grabOne();
        }
        ASSERT_EQ(pipeline.takeFrame(&held, 0), zel::kTakeFrame);
        EXPECT_EQ(pipeline.isBlank(), 0);
        EXPECT_EQ(Frame(held->pixels(), held->pixels() + kFrameBytes), steady);
        pipeline.handBack(held);
        held = nullptr;
        pipeline.halt();
    }
}

// The count survives restart and halt. A restart of the running pipeline
// keeps the frame grabbed last as the next one's predecessor, whatever the
// tests were before; after a halt or a device error the next frame has
// none and starts a new run.
TEST_F(StableWait, TheCountSurvivesRestartAndHaltButAHaltEndsTheRun)
{
    const Frame steady = uniformFrame(100);
    enum class Break { RestartWhileRunning, Halt, DeviceError };
    const struct {
        const char* name;
        Break how;
        StableTest stableBefore;
        uint16_t countAfterRestart; // stableCount() before the next frame
        uint16_t countAfterNext;
    } cases[] = {
        {"restart while running", Break::RestartWhileRunning, StableTest::kOn, 2, 3},
        {"restart while running, stable wait off before", Break::RestartWhileRunning, StableTest::kOff, 0, 1},
        {"halt", Break::Halt, StableTest::kOn, 2, 0},
        {"device error", Break::DeviceError, StableTest::kOn, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline.restart(BlankTest::kOff, StableTest::kOn);
        grabSignalled(uniformFrame(0)); // unlike the steady frames: count 0
        pipeline.restart(BlankTest::kOff, c.stableBefore);
        for (int i = 0; i < 3; ++i) grabSignalled(steady);
        ASSERT_EQ(pipeline.stableCount(), c.stableBefore == StableTest::kOn ? 2 : 0);
        if (c.how == Break::Halt) pipeline.halt();
        if (c.how == Break::DeviceError) {
            src.statuses = {zel::kGrabFailed};
            pipeline.grabOne();
        }
        pipeline.restart(BlankTest::kOff, StableTest::kOn);
        EXPECT_EQ(pipeline.stableCount(), c.countAfterRestart);
        grabSignalled(steady);
        EXPECT_EQ(pipeline.stableCount(), c.countAfterNext);
        pipeline.halt();
    }
}

} // namespace
} // namespace zeltest
