// The simulated scanner end to end through the library: the scenes and
// every fault knob give the status the library promises, and the capture
// after a fault recovers.
#include "simulator/morva_control.h"
#include "simulator/control/sim_driver.h"
#include "simulator/measures.h"
#include "simulator/playback_fixture.h"
#include "zel32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr size_t kRawBytes = simtest::kW * simtest::kH;

// The frame number strip that MORVA_SIM_COUNTER burns into the top rows:
// 32 bits, most significant first, 4 pixels each, dark 0 and light 1.
int64_t readCounter(const std::vector<uint8_t>& frame)
{
    uint32_t number = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const uint8_t v = frame[static_cast<size_t>(bit) * 4 + 1];
        if (v > 200) number |= 1u << (31 - bit);
        else if (v > 56) return -1;
    }
    return number;
}

// The driver module that the library loads (the same instance).
class SimulatedScanner : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_sim.ok());
        _sim.reset();
    }
    void TearDown() override
    {
        ZelDone();
        if (_sim.ok()) _sim.reset();
    }
    void configure(const char* key, const char* value) { ASSERT_EQ(_sim.configure(key, value), 0) << key << "=" << value; }

    // ZelInit, plain mode, frames as grabbed.
    void initPlain()
    {
        ASSERT_EQ(ZelInit(), ZEL_OK);
        ASSERT_EQ(ZelSetMode(ZEL_MODE_PLAIN), ZEL_OK);
        ASSERT_EQ(ZelSetOrientation(ZEL_ORIENT_AS_GRABBED), ZEL_OK);
    }
    std::vector<uint8_t> raw()
    {
        uint8_t* pixels = nullptr;
        EXPECT_EQ(ZelGetCapture(&pixels), ZEL_OK);
        return pixels != nullptr ? std::vector<uint8_t>(pixels, pixels + kRawBytes) : std::vector<uint8_t>();
    }
    static bool allWhite(const std::vector<uint8_t>& image)
    {
        for (uint8_t v : image) {
            if (v != 250) return false;
        }
        return !image.empty();
    }

    std::vector<uint8_t> delivered = std::vector<uint8_t>(kRawBytes);
    zeltest::SimDriver _sim;
};

} // namespace

TEST_F(SimulatedScanner, DefaultSceneDeliversAPrint)
{
    initPlain();
    ASSERT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
    EXPECT_FALSE(allWhite(delivered));
    EXPECT_FALSE(simtest::isBlank(raw().data(), 0));
}

TEST_F(SimulatedScanner, PlacementWithStableWaitDeliversASteadyFinger)
{
    configure("MORVA_SIM_SCENE", "placement");
    // A steady phase longer than the worker can grab during one capture
    // (a grab every 10 ms at most, a 10 s wait), so that a capture woken
    // late on a busy machine still ends inside it.
    configure("MORVA_SIM_PLACEMENT", "6,8,2000,4");
    initPlain();
    ASSERT_EQ(ZelCaptureFrame(0, delivered.data(), ZEL_CAPTURE_WAIT_STABLE), ZEL_OK);
    EXPECT_FALSE(allWhite(delivered));
    const std::vector<uint8_t> frame = raw();
    EXPECT_FALSE(simtest::isBlank(frame.data(), 0));
    // Delivered from the steady phase (frames 14 to 2013), not while settling.
    const int32_t last = _sim.lastFrameNumber();
    EXPECT_GE(last, 14);
    EXPECT_LT(last, 2014);
}

// A settling frame of the placement scene (default seed and timeline) lies
// in one exposure band: 0..120, or 135..255 reaching above 235, which no
// empty, steady or lifting frame does (they stay at 228 and below). The
// frame counter cannot tell the phase here: its digits give the empty
// platen texture, so that the library would no longer judge it blank.
bool isSettling(const std::vector<uint8_t>& frame)
{
    const auto range = std::minmax_element(frame.begin(), frame.end());
    return *range.second <= 120 || (*range.first >= 135 && *range.second > 235);
}

// The stable-frame wait, capture after capture on the placement scene: no
// delivered frame is blank (all 250) or settling, whichever capture of the
// cycle it is. Each capture must wait for its own steady run of frames.
TEST_F(SimulatedScanner, StableWaitDeliversNeitherBlankNorSettlingFramesCaptureAfterCapture)
{
    constexpr int32_t kCycle = 58;
    const struct {
        const char* name;
        bool continuous;
    } cases[] = {
        {"single captures", false},
        {"continuous capture", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _sim.reset();
        configure("MORVA_SIM_SCENE", "placement");
        configure("MORVA_SIM_PLACEMENT", "6,8,40,4");
        initPlain();
        if (c.continuous) {
            // A frame at every grab, each the scene's next.
            ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
        } else {
            // A frame at every other grab, each the scene's next: the grab
            // after a delivered frame brings none, as with a sensor slower
            // than the worker, so the next capture finds no newer frame.
            std::vector<int32_t> answers(8000);
            for (size_t i = 0; i < answers.size(); ++i) answers[i] = (i % 2) != 0 ? 57 : 0;
            auto queue = reinterpret_cast<MorvaSimQueueAnswersFn>(_sim.symbol("MorvaSimQueueAnswers"));
            ASSERT_NE(queue, nullptr);
            queue(MORVA_OP_GRAB, answers.data(), static_cast<int32_t>(answers.size()));
        }
        // Captures until the scene has gone through its empty and settling
        // phases twice more after the first steady finger.
        int blank = 0;
        int settling = 0;
        int captures = 0;
        while (_sim.lastFrameNumber() < 3 * kCycle && captures < 1000) {
            ASSERT_EQ(ZelCaptureFrame(0, delivered.data(), ZEL_CAPTURE_WAIT_STABLE), ZEL_OK) << "capture " << captures;
            ++captures;
            if (allWhite(delivered)) {
                ++blank;
            } else if (isSettling(raw())) {
                ++settling;
            }
        }
        EXPECT_EQ(blank, 0) << "of " << captures << " captures";
        EXPECT_EQ(settling, 0) << "of " << captures << " captures";
        EXPECT_GE(_sim.lastFrameNumber(), 3 * kCycle);
        ZelDone();
    }
}

TEST_F(SimulatedScanner, EmptyPlatenIsJudgedBlank)
{
    configure("MORVA_SIM_SCENE", "empty");
    ASSERT_EQ(ZelInit(), ZEL_OK); // mode 0
    std::vector<uint8_t> image(ZEL_MODE0_WIDTH * ZEL_MODE0_HEIGHT);
    for (uint16_t flags : {0x0000, 0xC000}) {
        ASSERT_EQ(ZelCaptureFrame(0, image.data(), flags), ZEL_OK);
        EXPECT_TRUE(allWhite(image)) << "flags " << flags;
        EXPECT_TRUE(allWhite(raw())) << "flags " << flags;
    }
    // With the blank test off the platen is delivered as captured.
    ASSERT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
    EXPECT_FALSE(allWhite(raw()));
}

// Each knob, its status through the library, and the capture once it is off.
TEST_F(SimulatedScanner, FaultKnobsGiveTheLibraryStatusAndCaptureRecovers)
{
    const struct {
        const char* key;
        const char* value;
        ZelStatus capture; // status of the capture with the fault on
    } cases[] = {
        {"MORVA_SIM_FAULT_OPEN", "always", ZEL_FAILED},
        {"MORVA_SIM_FAULT_GRAB_EVERY", "0", ZEL_FAILED},
        {"MORVA_SIM_FAULT_GRAB_CODE", "1000", ZEL_OK}, // a code alone changes nothing
        {"MORVA_SIM_FAULT_DELAY_MS", "200", ZEL_OK},
        {"MORVA_SIM_FAULT_DROP_PERCENT", "60", ZEL_OK},
        {"MORVA_SIM_FAULT_SETTING", "abc", ZEL_OK},    // no setting is sent by a capture
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        initPlain();
        configure(c.key, c.value);
        EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), c.capture);
        configure("MORVA_SIM_FAULTS", "off");
        EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
        EXPECT_FALSE(simtest::isBlank(raw().data(), 0));
        configure(c.key, nullptr);
        configure("MORVA_SIM_FAULTS", nullptr);
        ZelDone();
    }
}

TEST_F(SimulatedScanner, OpenRefusedOnceRecoversByItself)
{
    initPlain();
    configure("MORVA_SIM_FAULT_OPEN", "1");
    EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_FAILED);
    EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
}

TEST_F(SimulatedScanner, InitFailsWhileFactoryOrOpenFails)
{
    for (const char* key : {"MORVA_SIM_FAULT_FACTORY", "MORVA_SIM_FAULT_OPEN"}) {
        configure(key, "on");
        EXPECT_EQ(ZelInit(), ZEL_FAILED) << key;
        uint16_t mode = 0;
        EXPECT_EQ(ZelGetMode(&mode), ZEL_NOT_INITIALISED) << key;
        configure(key, "off");
        EXPECT_EQ(ZelInit(), ZEL_OK) << key;
        ZelDone();
    }
}

TEST_F(SimulatedScanner, RefusedSettingFailsWhileTheSensorIsOpen)
{
    initPlain();
    ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
    configure("MORVA_SIM_FAULT_SETTING", "b");
    EXPECT_EQ(ZelSetConfig(10, 20, 2), ZEL_FAILED);
    configure("MORVA_SIM_FAULT_SETTING", "off");
    EXPECT_EQ(ZelSetConfig(10, 20, 2), ZEL_OK);
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
    EXPECT_EQ(b, 20);
    EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
}

TEST_F(SimulatedScanner, GrabFailureInContinuousCaptureRecovers)
{
    initPlain();
    ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
    ASSERT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
    configure("MORVA_SIM_FAULT_GRAB_EVERY", "0");
    // Up to two good frames may still come: one published before the fault
    // was set and one whose grab had begun by then. The failure follows.
    ZelStatus status = ZEL_OK;
    for (int capture = 0; capture < 3 && status == ZEL_OK; ++capture) {
        status = ZelCaptureFrame(0, delivered.data(), 0);
    }
    EXPECT_EQ(status, ZEL_FAILED);
    configure("MORVA_SIM_FAULT_GRAB_EVERY", "off");
    EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
}

// A stalled sensor: the library waits its full frame time-out, then fails.
TEST_F(SimulatedScanner, StalledSensorTimesOutThenRecovers)
{
    initPlain();
    configure("MORVA_SIM_FAULT_STALL", "on");
    EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_FAILED);
    configure("MORVA_SIM_FAULT_STALL", "off");
    EXPECT_EQ(ZelCaptureFrame(0, delivered.data(), 0), ZEL_OK);
}

TEST_F(SimulatedScanner, PlaybackFramesComeBackInOrderAsTheRawFrame)
{
    simtest::ScratchFolder folder("library-playback");
    const int files = 3;
    for (int i = 0; i < files; ++i) folder.write("f" + std::to_string(i) + ".pgm", simtest::pgm(simtest::kW, simtest::kH, static_cast<uint8_t>(i + 1)));
    configure("MORVA_SIM_SCENE", "playback");
    configure("MORVA_SIM_PLAYBACK_DIR", folder.path().c_str());
    configure("MORVA_SIM_COUNTER", "on");
    initPlain();
    int64_t previous = -1;
    for (int k = 0; k < 7; ++k) {
        ASSERT_EQ(ZelCaptureFrame(0, delivered.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
        const std::vector<uint8_t> frame = raw();
        // The counter says which frame this is; frame n is file n modulo 3.
        const int64_t n = readCounter(frame);
        ASSERT_GT(n, previous) << "capture " << k;
        previous = n;
        const std::vector<uint8_t> expected = simtest::pixels(simtest::kW, simtest::kH, static_cast<uint8_t>(n % files + 1));
        // Below the counter (rows 40 on) the frame is the file's.
        EXPECT_TRUE(std::equal(frame.begin() + 40 * simtest::kW, frame.end(), expected.begin() + 40 * simtest::kW))
            << "capture " << k << " frame " << n;
    }
}
