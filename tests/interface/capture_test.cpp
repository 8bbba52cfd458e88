// Capture control end to end: the library with the scriptable driver behind
// it, observed through the exports and the driver's call log.
#include "support/frames.h"
#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/warp.h"
#include "imaging/work_area.h"
#include "support/library_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zeltest {
namespace {

// Pixel count of a mode 0 image. The tests that capture in mode 0 compare just this leading part
// of the buffer, which has room for a whole raw frame.
constexpr int kMode0Bytes = ZEL_MODE0_WIDTH * ZEL_MODE0_HEIGHT;

bool allEqual(const uint8_t* p, size_t n, uint8_t level)
{
    return std::all_of(p, p + n, [level](uint8_t v) { return v == level; });
}

// Picks the calls with one op code and keeps them in log order. The result holds copies, so it
// stays usable after clearCalls or further captures.
std::vector<MorvaCall> callsOf(const std::vector<MorvaCall>& log, int32_t op)
{
    std::vector<MorvaCall> out;
    for (const MorvaCall& c : log) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

// Base of the single-capture tests. The base SetUp has to run before initDevice. The buffer is
// filled with 0x11 as a marker, so a test can show that a refused capture left the caller's memory
// as it was.
class Capture : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        initDevice();
    }
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kFrameBytes, 0x11);
};

// The settings are given before the sensor is open, so ZelSetConfig can merely store them. They
// have to turn up in the open sequence as configA 44, configB 33 and configC 5, between the frame
// size and the completed setup.
TEST_F(Capture, FirstSingleCaptureCallsTheSensorInOrder)
{
    int32_t words[10] = {0, 0, 0, 0, 33, 44, 0, 0, 0, 5};
    driver.setSettings(words);
    ASSERT_EQ(ZelSetConfig(44, 33, 5), ZEL_OK); // stored while closed
    driver.queueFrame(texturedFrame().data());
    driver.clearCalls();

    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);

    const std::vector<MorvaCall> log = driver.calls();
    const std::string ops = describe(driver.ops());
    struct Expected {
        int32_t op;
        std::vector<int32_t> args;
    };
    // These nine calls must open the log in exactly this order. In the acquisition call the second
    // argument tells start (0) from stop (1), so the entry here is the start and the loop below
    // looks for the 1.
    const std::vector<Expected> prefix = {
        {MORVA_OP_OPEN, {0, 0}},          {MORVA_OP_SET_FRAME_SIZE, {248, 292}}, {MORVA_OP_SET_CONFIG_A, {44}},
        {MORVA_OP_SET_CONFIG_B, {33}},    {MORVA_OP_SET_CONFIG_C, {5}},          {MORVA_OP_COMPLETE_SETUP, {0}},
        {MORVA_OP_SET_ACQUISITION, {0, 0}}, {MORVA_OP_PREPARE_GRAB, {}},          {MORVA_OP_GRAB, {0, 300, 0, 0}},
    };
    // One call more than the prefix is the least that can pass, because the stop of acquisition
    // must follow. The assertion also keeps the indexing of log in the loop below within bounds.
    ASSERT_GE(log.size(), prefix.size() + 1) << ops;
    for (size_t i = 0; i < prefix.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].op, prefix[i].op) << ops;
        ASSERT_EQ(log[i].argCount, static_cast<int32_t>(prefix[i].args.size())) << ops;
        for (size_t a = 0; a < prefix[i].args.size(); ++a) EXPECT_EQ(log[i].args[a], prefix[i].args[a]) << ops;
    }
    // Then only grabs (in pairs), the stop of acquisition once, and at most
    // the one grab that was under way when the worker was halted.
    size_t stopAt = 0;
    // The index starts at 9, so log[i - 1] exists and a stopAt of 0 can stand for "no stop seen
    // yet". Prepare and grab must be neighbours: a stop that lands between the two fails the test,
    // and so does a prepare at the end of the log with no grab after it.
    for (size_t i = prefix.size(); i < log.size(); ++i) {
        if (log[i].op == MORVA_OP_SET_ACQUISITION) {
            EXPECT_EQ(stopAt, 0u) << ops;
            stopAt = i;
            EXPECT_EQ(log[i].args[1], 1) << ops;
        } else if (log[i].op == MORVA_OP_PREPARE_GRAB) {
            ASSERT_LT(i + 1, log.size()) << ops;
            EXPECT_EQ(log[i + 1].op, MORVA_OP_GRAB) << ops;
        } else {
            EXPECT_EQ(log[i].op, MORVA_OP_GRAB) << ops;
            EXPECT_EQ(log[i - 1].op, MORVA_OP_PREPARE_GRAB) << ops;
        }
    }
    ASSERT_NE(stopAt, 0u) << ops;
    // The grab under way counts as two entries, its prepare and the grab itself. With the stop at
    // index 9 of a log of 12 calls, 12 - 9 - 1 = 2 still passes; a second pair after the stop does
    // not.
    EXPECT_LE(log.size() - stopAt - 1, 2u) << ops;

    // The worker is halted: nothing more reaches the sensor.
    const size_t calls = driver.calls().size();
    uint8_t* raw = nullptr;
    ASSERT_EQ(ZelGetCapture(&raw), ZEL_OK);
    EXPECT_EQ(driver.calls().size(), calls);
}

// The sensor stays open between single captures, so the second one begins directly with the start
// of acquisition. That this is log[0] also relies on the worker being halted when the first
// capture returns; a late grab would come ahead of it. The two acquisition calls are the start and
// the stop.
TEST_F(Capture, SecondSingleCaptureDoesNotReopen)
{
    driver.queueFrame(texturedFrame().data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    driver.clearCalls();
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    const std::vector<MorvaCall> log = driver.calls();
    EXPECT_TRUE(callsOf(log, MORVA_OP_OPEN).empty());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].op, MORVA_OP_SET_ACQUISITION);
    EXPECT_EQ(callsOf(log, MORVA_OP_SET_ACQUISITION).size(), 2u);
}

// A refused open must end the attempt at once: the log holds the open and nothing after it, and
// there is no raw frame to lend. The queued refusal serves one open, so the following capture
// succeeds without resetting the driver.
TEST_F(Capture, OpenRefusedFailsWithoutTouchingTheBuffer)
{
    driver.queueAnswers(MORVA_OP_OPEN, {1});
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_FAILED);
    EXPECT_TRUE(allEqual(buffer.data(), kMode0Bytes, 0x11));
    EXPECT_EQ(driver.ops(), std::vector<int32_t>{MORVA_OP_OPEN});
    uint8_t* raw = nullptr;
    EXPECT_EQ(ZelGetCapture(&raw), ZEL_FAILED);
    // The next call tries again.
    driver.queueFrame(texturedFrame().data());
    EXPECT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);

    // The sensor is open at this point, so it has to be stopped first to make ZelStartCapture open
    // it again. The stop itself opens nothing, which leaves the queued refusal for the start.
    driver.queueAnswers(MORVA_OP_OPEN, {1});
    ASSERT_EQ(ZelStopCapture(), ZEL_OK);
    EXPECT_EQ(ZelStartCapture(0), ZEL_FAILED);
}

struct BlankCase {
    const char* name;
    uint16_t flags;
    bool white;
};

class BlankFrames : public Capture, public ::testing::WithParamInterface<BlankCase> {};

// A uniform frame comes out as level 250 throughout unless bit 0x8000 is set while bit 0x4000 is
// clear. So 0xB000 (0x8000 + 0x3000) lets the frame through, while 0xC000 has both bits and gives
// white. Mode 1 is chosen because its image fills the whole buffer, so one size serves for both
// checks.
TEST_P(BlankFrames, AreDeliveredWhiteUnlessTheTestIsOff)
{
    const BlankCase& c = GetParam();
    ASSERT_EQ(ZelSetMode(1), ZEL_OK);
    driver.queueFrame(uniformFrame(120).data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), c.flags), ZEL_OK);
    EXPECT_EQ(allEqual(buffer.data(), kFrameBytes, 250), c.white);
    uint8_t* raw = nullptr;
    ASSERT_EQ(ZelGetCapture(&raw), ZEL_OK);
    EXPECT_EQ(allEqual(raw, kFrameBytes, 250), c.white);
    // With the test off, the exact level is checked on the raw frame alone. The delivered image
    // has gone through the contrast table, so its level need not be 120.
    if (!c.white) {
        EXPECT_TRUE(allEqual(raw, kFrameBytes, 120));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlankFrames,
                         ::testing::Values(BlankCase{"NoFlags", 0x0000, true}, BlankCase{"TestOff", 0x8000, false},
                                           BlankCase{"BothBits", 0xC000, true}, BlankCase{"KeepBit", 0x4000, true},
                                           BlankCase{"TestOffWithStableWait", 0xB000, false},
                                           BlankCase{"LowBitsIgnored", 0x0FFF, true}),
                         [](const ::testing::TestParamInfo<BlankCase>& p) { return std::string(p.param.name); });

// The counterpart to the blank cases: without it, a library that answered every frame with white
// would pass those that expect white.
TEST_F(Capture, TexturedFrameIsNotBlank)
{
    driver.queueFrame(texturedFrame().data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    EXPECT_FALSE(allEqual(buffer.data(), kMode0Bytes, 250));
}

// A frame as the processors make it, computed here with the imaging kernels:
// oriented raw frame, then copy (mode 1) or warp (mode 0), the raw frame's
// histogram, contrast and table.
struct Expected {
    // The frame after orientation but before the contrast table, as ZelGetCapture lends it.
    Frame raw;
    // The image the caller's buffer receives; its size depends on the mode.
    Frame delivered;
};

Expected expectedImages(const Frame& grabbed, uint16_t mode, uint16_t orientation)
{
    zel::Image raw;
    std::memcpy(raw.pixels(), grabbed.data(), grabbed.size());
    raw.histo()->sample(raw);
    // Codes other than 1, 2 and 3 leave the frame as grabbed, which is why the cases below include
    // 7 beside 0.
    if (orientation == 1) raw.flip();
    else if (orientation == 2) raw.mirror();
    else if (orientation == 3) raw.rotate180();

    Expected e;
    e.raw.assign(raw.pixels(), raw.pixels() + kFrameBytes);
    if (mode == 1) {
        zel::Image delivered;
        delivered.copyFrom(raw);
        delivered.histo()->computeContrast();
        delivered.histo()->buildTable();
        delivered.applyTable();
        e.delivered.assign(delivered.pixels(), delivered.pixels() + kFrameBytes);
    } else {
        zel::WorkArea work;
        // The function returns a value, and the fatal ASSERT macros work only in functions
        // returning void, so a failed init is recorded here without leaving the function.
        EXPECT_TRUE(work.init());
        zel::WarpMesh mesh{};
        zel::buildMesh(mesh, ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT, ZEL_MODE0_WIDTH, ZEL_MODE0_HEIGHT,
                       zel::builtinCalibrationGrid, zel::GridUnits{0, 340});
        zel::Image delivered(ZEL_MODE0_WIDTH, ZEL_MODE0_HEIGHT);
        zel::warpImage(raw, delivered, work.arena, mesh, work.interpolation);
        // The stretch in mode 0 is worked out from the histogram of the raw frame, not from the
        // warped pixels. Sampling the warped image instead would give a different table and so
        // different expected bytes.
        delivered.histo()->copyFrom(*raw.histo());
        delivered.histo()->computeContrast();
        delivered.histo()->buildTable();
        delivered.applyTable();
        e.delivered.assign(delivered.pixels(), delivered.pixels() + kMode0Bytes);
    }
    return e;
}

struct ImageCase {
    uint16_t mode;
    uint16_t orientation;
};

class DeliveredImage : public Capture, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(DeliveredImage, EqualsTheKernelsAppliedDirectly)
{
    const ImageCase& c = GetParam();
    const Frame grabbed = texturedFrame(7);
    // The mode has to be set before the orientation, because a mode switch puts the orientation
    // back to 3. In the other order the cases with codes 0, 1, 2 and 7 would be captured with 3.
    ASSERT_EQ(ZelSetMode(c.mode), ZEL_OK);
    ASSERT_EQ(ZelSetOrientation(c.orientation), ZEL_OK);
    driver.queueFrame(grabbed.data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);

    const Expected e = expectedImages(grabbed, c.mode, c.orientation);
    uint16_t width = 0, height = 0;
    ASSERT_EQ(ZelGetImageDimensions(&width, &height), ZEL_OK);
    ASSERT_EQ(static_cast<size_t>(width) * height, e.delivered.size());
    EXPECT_TRUE(std::equal(e.delivered.begin(), e.delivered.end(), buffer.begin()));
    uint8_t* raw = nullptr;
    ASSERT_EQ(ZelGetCapture(&raw), ZEL_OK);
    EXPECT_TRUE(std::equal(e.raw.begin(), e.raw.end(), raw));
    // For these codes the raw frame must equal the grabbed one byte for byte. This check does not
    // go through the imaging kernels, so an error shared by the library and expectedImages would
    // still show.
    if (c.orientation == 0 || c.orientation > 3) {
        EXPECT_TRUE(std::equal(grabbed.begin(), grabbed.end(), raw));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveredImage,
                         ::testing::Values(ImageCase{0, 3}, ImageCase{1, 3}, ImageCase{1, 0}, ImageCase{1, 1},
                                           ImageCase{1, 2}, ImageCase{1, 7}, ImageCase{0, 0}),
                         [](const ::testing::TestParamInfo<ImageCase>& p) {
                             return "Mode" + std::to_string(p.param.mode) + "Orientation" +
                                    std::to_string(p.param.orientation);
                         });

// The orientation is set to 0 first, so reading back 3 proves that the switch reset it. After the
// switch the earlier frame is gone for both the raw and the forensic image, and the refused
// forensic call must leave its buffer at 0x22.
TEST_F(Capture, ModeSwitchResetsOrientationAndEndsTheLoan)
{
    driver.queueFrame(texturedFrame().data());
    ASSERT_EQ(ZelSetOrientation(0), ZEL_OK);
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    ASSERT_EQ(ZelSetMode(1), ZEL_OK);
    uint16_t code = 9;
    ASSERT_EQ(ZelGetOrientation(&code), ZEL_OK);
    EXPECT_EQ(code, 3);
    // The new processor has no frame yet.
    uint8_t* raw = nullptr;
    EXPECT_EQ(ZelGetCapture(&raw), ZEL_FAILED);
    EXPECT_EQ(raw, nullptr);
    std::vector<uint8_t> forensic(kFrameBytes, 0x22);
    EXPECT_EQ(ZelGetForensicImage(forensic.data()), ZEL_FAILED);
    EXPECT_TRUE(allEqual(forensic.data(), kFrameBytes, 0x22));
    // And captures as before.
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    EXPECT_EQ(ZelGetCapture(&raw), ZEL_OK);
}

// The resolution is answered once ZelGetForensicImage has succeeded for the current frame, and a
// new capture withdraws it until then. A refused query still writes its output: value starts at
// -1.0 and must come back as 0.0.
TEST_F(Capture, ForensicImageAndItsResolutionFollowTheFrames)
{
    std::vector<uint8_t> forensic(kFrameBytes, 0x22);
    double value = -1.0;
    EXPECT_EQ(ZelGetForensicImage(forensic.data()), ZEL_FAILED); // no frame yet
    EXPECT_TRUE(allEqual(forensic.data(), kFrameBytes, 0x22));
    EXPECT_EQ(ZelGetForensicResolution(ZEL_UNIT_DPI, &value), ZEL_FAILED);
    EXPECT_EQ(value, 0.0);

    const Frame grabbed = texturedFrame(3);
    driver.queueFrame(grabbed.data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    ASSERT_EQ(ZelGetForensicImage(forensic.data()), ZEL_OK);
    // The oriented raw frame with its own stretch; not warped.
    const Expected e = expectedImages(grabbed, 1, 3);
    EXPECT_TRUE(std::equal(e.delivered.begin(), e.delivered.end(), forensic.begin()));
    EXPECT_EQ(ZelGetForensicResolution(ZEL_UNIT_DPI, &value), ZEL_OK);
    EXPECT_EQ(value, 500.0);
    EXPECT_EQ(ZelGetForensicResolution(ZEL_UNIT_DOTS_PER_TMM, &value), ZEL_OK);
    // 500 dots per inch divided by the 254 tenths of a millimetre in an inch: 500 / 254 =
    // 1.968503937007874.
    EXPECT_EQ(value, 1.968503937007874);
    EXPECT_EQ(ZelGetForensicResolution(2, &value), ZEL_FAILED);
    EXPECT_EQ(value, 0.0);
    uint16_t width = 0, height = 0;
    ASSERT_EQ(ZelGetForensicDimensions(&width, &height), ZEL_OK);
    EXPECT_EQ(width, 248);
    EXPECT_EQ(height, 292);

    // The next delivered frame, blank ones included, invalidates it.
    driver.queueFrame(uniformFrame(90).data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    EXPECT_EQ(ZelGetForensicResolution(ZEL_UNIT_DPI, &value), ZEL_FAILED);
    EXPECT_EQ(value, 0.0);
}

// The default answer 0 gives ZEL_OK and the queued 4 gives ZEL_FAILED. Two logged calls show that
// each ZelTune reaches the sensor once and that a refusal is not retried.
TEST_F(Capture, TuneReportsTheSensorsAnswer)
{
    EXPECT_EQ(ZelTune(0), ZEL_OK);
    driver.queueAnswers(MORVA_OP_TUNE, {4});
    EXPECT_EQ(ZelTune(0), ZEL_FAILED);
    EXPECT_EQ(callsOf(driver.calls(), MORVA_OP_TUNE).size(), 2u);
}

bool fileExists(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

TEST_F(Capture, DumpWritesOnlyWhenThereIsAnImage)
{
    const std::string path = "capture_dump_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt";
    // A file left behind by an earlier run would make the check for no file fail, so it is removed
    // before the refused dumps.
    std::remove(path.c_str());
    EXPECT_EQ(ZelDump(path.c_str(), ZEL_DUMP_RAW), ZEL_FAILED); // no frame yet
    EXPECT_EQ(ZelDump(path.c_str(), 3), ZEL_FAILED);
    EXPECT_FALSE(fileExists(path));

    driver.queueFrame(texturedFrame().data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    for (uint32_t type : {ZEL_DUMP_RAW, ZEL_DUMP_DELIVERED, ZEL_DUMP_FORENSIC}) {
        SCOPED_TRACE(type);
        // Removing the file before every dump makes its presence afterwards prove that this type
        // wrote it, not the previous one.
        std::remove(path.c_str());
        EXPECT_EQ(ZelDump(path.c_str(), type), ZEL_OK);
        EXPECT_TRUE(fileExists(path));
    }
    std::remove(path.c_str());
    // A file that cannot be created is no failure.
    EXPECT_EQ(ZelDump("no_such_folder/dump.txt", ZEL_DUMP_RAW), ZEL_OK);
}

TEST_F(Capture, BitmapOfADeliveredImage)
{
    driver.queueFrame(texturedFrame().data());
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    std::vector<uint8_t> file(ZEL_BITMAP_HEADER_BYTES + kMode0Bytes, 0);
    ASSERT_EQ(ZelCreateBitmapImage(ZEL_BITMAP_MODE0, buffer.data(), file.data()), ZEL_OK);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    // The bottom row is stored first.
    EXPECT_TRUE(std::equal(file.begin() + ZEL_BITMAP_HEADER_BYTES, file.begin() + ZEL_BITMAP_HEADER_BYTES + ZEL_MODE0_WIDTH,
                           buffer.begin() + (ZEL_MODE0_HEIGHT - 1) * ZEL_MODE0_WIDTH));
    EXPECT_EQ(ZelCreateBitmapImage(3, buffer.data(), file.data()), ZEL_FAILED);
}

// Base of the tests with capture running. The frame is queued before the start so that the worker
// has something to deliver from its first grab, and the capture is stopped before the base
// TearDown so that no worker is still grabbing then.
class Continuous : public Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        driver.queueFrame(texturedFrame().data());
        ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
    }
    void TearDown() override
    {
        ZelStopCapture();
        Capture::TearDown();
    }
    // Captures one frame and counts the starts of acquisition it caused. The log is cleared first,
    // so earlier starts do not count, and a stop in this span fails the test through its second
    // argument.
    size_t acquisitionStartsDuring(uint16_t flags)
    {
        driver.clearCalls();
        EXPECT_EQ(ZelCaptureFrame(0, buffer.data(), flags), ZEL_OK);
        size_t starts = 0;
        for (const MorvaCall& c : callsOf(driver.calls(), MORVA_OP_SET_ACQUISITION)) {
            EXPECT_EQ(c.args[1], 0);
            ++starts;
        }
        return starts;
    }
};

TEST_F(Continuous, StartOpensTheSensorAndStartsAcquisitionOnce)
{
    // A start with the sensor closed opens it and starts acquisition once.
    ASSERT_EQ(ZelStopCapture(), ZEL_OK);
    driver.clearCalls();
    ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
    const std::vector<MorvaCall> first = driver.calls();
    EXPECT_EQ(callsOf(first, MORVA_OP_OPEN).size(), 1u);
    const std::vector<MorvaCall> starts = callsOf(first, MORVA_OP_SET_ACQUISITION);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args[1], 0);  // start, not stop
    // A second start calls nothing.
    driver.clearCalls();
    EXPECT_EQ(ZelStartCapture(0), ZEL_OK);
    // The worker goes on grabbing while the log is read, so an empty log cannot be demanded here.
    // What must be absent is another open and another start of acquisition.
    EXPECT_TRUE(driver.calls().empty() || describe(driver.ops()).find("Open") == std::string::npos);
    EXPECT_TRUE(callsOf(driver.calls(), MORVA_OP_SET_ACQUISITION).empty());
}

TEST_F(Continuous, OnlyChangesOfTheBlankBitsRestartAcquisition)
{
    struct Step {
        uint16_t flags;
        size_t starts;
    };
    // The first capture after the reopen starts acquisition (the grab hold).
    const std::vector<Step> steps = {
        {0x0000, 1}, {0x0000, 0}, {0x2000, 0}, {0x1000, 0}, {0x3000, 0}, {0x8000, 1}, {0xB000, 0},
        {0x8000, 0}, {0x4000, 1}, {0xC000, 1}, {0xC000, 0}, {0x0FFF, 1}, {0x0000, 0},
    };
    // Each expected count depends on the flags of the step before, so the order of the steps
    // matters. Just 0x8000 and 0x4000 are compared: from 0x8000 to 0xB000 neither changes and
    // nothing restarts, from 0x8000 to 0x4000 both change and there is one restart, and from
    // 0xC000 to 0x0FFF both are cleared, again one.
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(acquisitionStartsDuring(steps[i].flags), steps[i].starts);
    }
}

TEST_F(Continuous, StopHaltsStopsAcquisitionAndClosesOnce)
{
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    driver.clearCalls();
    ASSERT_EQ(ZelStopCapture(), ZEL_OK);
    // The worker may fit in some grabs before it halts, and their number depends on timing. They
    // are filtered out so that the order of the rest can be compared exactly: acquisition stops
    // before the sensor closes.
    std::vector<int32_t> ops;
    for (int32_t op : driver.ops()) {
        if (op != MORVA_OP_PREPARE_GRAB && op != MORVA_OP_GRAB) ops.push_back(op);
    }
    EXPECT_EQ(ops, (std::vector<int32_t>{MORVA_OP_SET_ACQUISITION, MORVA_OP_CLOSE}));
    driver.clearCalls();
    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
    EXPECT_TRUE(driver.calls().empty());
}

// Each setting is clamped to its range before it is sent: configA and
// configB to 0..100, configC to 1..8, both ends of each range included.
TEST_F(Continuous, SetConfigWithTheSensorOpenSendsClampedValues)
{
    struct Case {
        uint16_t a, b, c;            // given to ZelSetConfig
        int32_t sentA, sentB, sentC; // sent to the sensor
    };
    // In the first row 500 and 65535 both come down to 100 and 0 is raised to 1. The second row
    // lies one above each upper limit, and the last two rows lie on the limits and must pass
    // unchanged.
    const Case cases[] = {
        {500, 65535, 0, 100, 100, 1},
        {101, 101, 9, 100, 100, 8},
        {100, 100, 8, 100, 100, 8},
        {0, 0, 1, 0, 0, 1},
    };
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.a << ", " << k.b << ", " << k.c);
        driver.clearCalls();
        ASSERT_EQ(ZelSetConfig(k.a, k.b, k.c), ZEL_OK);
        const std::vector<MorvaCall> log = driver.calls();
        const std::vector<MorvaCall> a = callsOf(log, MORVA_OP_SET_CONFIG_A);
        const std::vector<MorvaCall> b = callsOf(log, MORVA_OP_SET_CONFIG_B);
        const std::vector<MorvaCall> c = callsOf(log, MORVA_OP_SET_CONFIG_C);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(a[0].args[0], k.sentA);
        EXPECT_EQ(b[0].args[0], k.sentB);
        EXPECT_EQ(c[0].args[0], k.sentC);
    }
}

TEST_F(Continuous, RefusedConfigAIsStoredAndStopsTheRest)
{
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    // This refusal stays in force until it is set back to 0 below, unlike an answer given through
    // queueAnswers, which is used up by one call.
    driver.setAnswer(MORVA_OP_SET_CONFIG_A, 1);
    driver.clearCalls();
    EXPECT_EQ(ZelSetConfig(30, 40, 5), ZEL_FAILED);
    const std::vector<MorvaCall> log = driver.calls();
    ASSERT_EQ(callsOf(log, MORVA_OP_SET_CONFIG_A).size(), 1u);
    EXPECT_EQ(callsOf(log, MORVA_OP_SET_CONFIG_A)[0].args[0], 30);
    EXPECT_TRUE(callsOf(log, MORVA_OP_SET_CONFIG_B).empty());
    EXPECT_TRUE(callsOf(log, MORVA_OP_SET_CONFIG_C).empty());

    // The next reopen sends the stored configA and the old configB and configC.
    ASSERT_EQ(ZelStopCapture(), ZEL_OK);
    driver.setAnswer(MORVA_OP_SET_CONFIG_A, 0);
    driver.clearCalls();
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    const std::vector<MorvaCall> reopen = driver.calls();
    ASSERT_EQ(callsOf(reopen, MORVA_OP_SET_CONFIG_A).size(), 1u);
    EXPECT_EQ(callsOf(reopen, MORVA_OP_SET_CONFIG_A)[0].args[0], 30);
    // 0 and 1 are the values from before the refused call. The 40 and 5 given along with the
    // refused configA were neither sent nor stored.
    EXPECT_EQ(callsOf(reopen, MORVA_OP_SET_CONFIG_B)[0].args[0], 0);
    EXPECT_EQ(callsOf(reopen, MORVA_OP_SET_CONFIG_C)[0].args[0], 1);
}

// Settings given while the sensor is closed: a query in between reports what
// the sensor reads back, yet the accepted (clamped) values reach the sensor
// at the next open, also when that open is refused at first.
TEST_F(Capture, SettingsAcceptedWhileClosedSurviveQueriesUntilTheNextOpen)
{
    struct Case {
        uint16_t a, b, c;          // given to ZelSetConfig
        int32_t sentA, sentB, sentC; // what the next open must send
        int refusedOpens;
    };
    const std::vector<Case> cases = {
        {30, 50, 2, 30, 50, 2, 0},
        {500, 65535, 0, 100, 100, 1, 0},
        {7, 100, 9, 7, 100, 8, 0},
        {30, 50, 2, 30, 50, 2, 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(i);
        // The case before left the sensor open, whereas the settings must be given while it is
        // closed. The driver and the library therefore start over for each case.
        driver.reset();
        ASSERT_EQ(ZelInit(), ZEL_OK);
        driver.queueFrame(texturedFrame().data());

        ASSERT_EQ(ZelSetConfig(k.a, k.b, k.c), ZEL_OK);
        // The 9s differ from the expected 0, 0, 1, so they show that the query wrote its outputs.
        // The query is the point of the test: if the values it reads back replaced the stored
        // ones, the next open would send 0, 0, 1 instead of the accepted settings.
        uint16_t a = 9, b = 9, c = 9;
        ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
        EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({0, 0, 1})) << "the sensor's own values";
        for (int r = 0; r < k.refusedOpens; ++r) {
            driver.queueAnswers(MORVA_OP_OPEN, {1});
            ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_FAILED);
            // Asking again after each refused open checks that neither the refusal nor the query
            // drops the waiting settings.
            ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
        }

        driver.clearCalls();
        ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
        const std::vector<MorvaCall> log = driver.calls();
        for (const auto& sent : {std::make_pair(MORVA_OP_SET_CONFIG_A, k.sentA),
                                 std::make_pair(MORVA_OP_SET_CONFIG_B, k.sentB),
                                 std::make_pair(MORVA_OP_SET_CONFIG_C, k.sentC)}) {
            const std::vector<MorvaCall> calls = callsOf(log, sent.first);
            ASSERT_EQ(calls.size(), 1u) << opName(sent.first);
            EXPECT_EQ(calls[0].args[0], sent.second) << opName(sent.first);
        }
        ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
        EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({k.sentA, k.sentB, k.sentC}));
    }
}

// Captures until the sensor failure reaches the consumer; at most one frame
// grabbed before the failure can still be waiting.
void captureUntilFailure(std::vector<uint8_t>& buffer)
{
    ZelStatus status = ZEL_OK;
    // The loop ends at the first status that is not ZEL_OK. If three captures in a row succeed,
    // status is still ZEL_OK and the check below reports that the failure did not get through.
    for (int i = 0; i < 3 && status == ZEL_OK; ++i) status = ZelCaptureFrame(0, buffer.data(), 0);
    EXPECT_EQ(status, ZEL_FAILED);
}

TEST_F(Continuous, SensorFailureClosesAndTheNextCaptureReopensAndDelivers)
{
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    driver.setAnswer(MORVA_OP_GRAB, 7);
    captureUntilFailure(buffer);
    // Closed by the worker (a capture that took a frame grabbed before the
    // failure may have reopened the sensor, which then failed again).
    EXPECT_GE(callsOf(driver.calls(), MORVA_OP_CLOSE).size(), 1u);

    // The grab answer must be back to 0 before the next capture, or the reopened sensor would fail
    // again. With the sensor closed and the worker quiet, the open is then the first call in the
    // cleared log.
    driver.setAnswer(MORVA_OP_GRAB, 0);
    driver.clearCalls();
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    const std::vector<MorvaCall> log = driver.calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].op, MORVA_OP_OPEN);
    EXPECT_EQ(callsOf(log, MORVA_OP_SET_ACQUISITION).size(), 1u);
    // And it keeps delivering.
    EXPECT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
}

// Recovery through ZelStartCapture instead of through the next capture: the start reopens the
// sensor, and the capture after it must get a frame.
TEST_F(Continuous, StartAfterASensorFailureResumesDelivery)
{
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    driver.setAnswer(MORVA_OP_GRAB, 7);
    captureUntilFailure(buffer);
    driver.setAnswer(MORVA_OP_GRAB, 0);
    ASSERT_EQ(ZelStartCapture(0), ZEL_OK); // reopens
    EXPECT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
}

// Switches to mode 1 after the first capture, back to 0 after the second, and so on, without
// stopping in between. The buffer has room for a whole frame, so it serves both modes.
TEST_F(Continuous, ModeSwitchWhileRunningKeepsDelivering)
{
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
        ASSERT_EQ(ZelSetMode(static_cast<uint16_t>((i + 1) % 2)), ZEL_OK);
    }
}

// The queued 9 spoils a single grab. That is enough to close the sensor and fail the capture, yet
// the next capture needs no change to the driver, because the answer is used up and the sensor is
// opened afresh.
TEST_F(Capture, SingleCaptureSensorFailureAnswersFailedAndReopensNextTime)
{
    driver.queueFrame(texturedFrame().data());
    driver.queueAnswers(MORVA_OP_GRAB, {9});
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_FAILED);
    EXPECT_TRUE(allEqual(buffer.data(), kMode0Bytes, 0x11));
    const std::vector<MorvaCall> log = driver.calls();
    EXPECT_EQ(callsOf(log, MORVA_OP_CLOSE).size(), 1u);
    // No stop of acquisition without a frame.
    EXPECT_EQ(callsOf(log, MORVA_OP_SET_ACQUISITION).size(), 1u);
    driver.clearCalls();
    ASSERT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
    EXPECT_EQ(driver.ops().front(), MORVA_OP_OPEN);
}

// Unlike the grab answers 7 and 9 in the tests above, 57 does not close the sensor: the worker
// keeps trying and the capture fails when its wait runs out. That wait is about ten seconds, so
// this test takes as long.
TEST_F(Capture, NoFrameCodesKeepGrabbingUntilTheWaitEnds)
{
    using Clock = std::chrono::steady_clock;
    driver.setAnswer(MORVA_OP_GRAB, 57);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_FAILED);
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(elapsed, 9990);
    EXPECT_LT(elapsed, 20000);
    const std::vector<MorvaCall> log = driver.calls();
    // Grabbing on through the wait: one every 10 ms or so, far fewer on a
    // busy machine, yet more than a worker that gave up would make.
    EXPECT_GT(callsOf(log, MORVA_OP_GRAB).size(), 10u);
    EXPECT_TRUE(callsOf(log, MORVA_OP_CLOSE).empty());
    // Acquisition was started and, without a frame, not stopped.
    EXPECT_EQ(callsOf(log, MORVA_OP_SET_ACQUISITION).size(), 1u);
    EXPECT_TRUE(allEqual(buffer.data(), kMode0Bytes, 0x11));
}

} // namespace
} // namespace zeltest
