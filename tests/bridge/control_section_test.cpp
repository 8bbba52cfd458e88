// The simulated driver's control section (MORVA_SIM_CONTROL): the test's
// control binding scripts and reads the driver that runs in the library's
// driver host. Answers and holds cross before a host starts and while it
// runs, the call log and counts come back, and a host that crashes while it
// holds the section's lock leaves the section usable for the next host.
// In the x64 Windows build it runs from bin/driver32, where the library
// drives the 32-bit simulated driver in its 32-bit host by itself, and
// scripts it with the 64-bit simulator of the folder above.
#include "platform/host.h"
#include "support/library_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {
namespace {

// Before main, so before any test loads the driver: every host inherits both.
const bool kHostEnvironment = [] {
    const std::string section =
        "morva-control-test-" + std::to_string(zel::host::processId()) + "-" + std::to_string(std::random_device{}());
    zel::host::setVariable("ZEL32_DRIVER_HOST", "1");
    zel::host::setVariable("MORVA_SIM_CONTROL", section.c_str());
    zel::host::setVariable("MORVA_SIM_PERIOD_MS", "0");
    return true;
}();

class ControlSection : public LibraryTest {
protected:
#if defined(_WIN32)
    ControlSection() : LibraryTest(zel::host::besideProgram("..\\morva.dll")) {}
#endif
    void TearDown() override
    {
        zel::host::setVariable("MORVA_SIM_FAULT_CRASH_GRAB", nullptr);
        LibraryTest::TearDown();
    }
    std::vector<uint8_t> image = std::vector<uint8_t>(256 * 292);
};

TEST_F(ControlSection, ScriptedAnswersReachTheHostAndItsCallsComeBack)
{
    ASSERT_TRUE(kHostEnvironment);
    // Scripted before any host exists; the first host's factory sees it.
    driver.setFactoryResult(1);
    EXPECT_EQ(ZelInit(), ZEL_FAILED);
    driver.clearAnswers();
    driver.queueAnswers(MORVA_OP_OPEN, {1});
    EXPECT_EQ(ZelInit(), ZEL_FAILED);
    ASSERT_EQ(ZelInit(), ZEL_OK);
    const std::vector<int32_t> ops = driver.ops();
    const std::vector<int32_t> expectedStart = {MORVA_OP_CREATE, MORVA_OP_CREATE, MORVA_OP_OPEN};
    ASSERT_GE(ops.size(), expectedStart.size()) << describe(ops);
    EXPECT_EQ(std::vector<int32_t>(ops.begin(), ops.begin() + 3), expectedStart) << describe(ops);

    // A standing answer set while the host runs.
    driver.setAnswer(MORVA_OP_GRAB, 1);
    EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_FAILED);
    driver.clearAnswers();
    EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
    EXPECT_EQ(driver.objectsAlive(), 1);
    EXPECT_EQ(ZelDone(), ZEL_OK);
    EXPECT_EQ(driver.objectsAlive(), 0);
}

TEST_F(ControlSection, HeldGrabsWaitForTheTestAndGrabsAreCounted)
{
    ASSERT_EQ(ZelInit(), ZEL_OK);
    driver.clearCalls();
    driver.holdGrabs(true);
    ZelStatus status = ZEL_FAILED;
    std::thread capture([&] { status = ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST); });
    // No grab can answer while held, however long the test waits.
    EXPECT_FALSE(driver.waitForGrabs(1, 300));
    driver.holdGrabs(false);
    EXPECT_TRUE(driver.waitForGrabs(1, 30000));
    capture.join();
    EXPECT_EQ(status, ZEL_OK);
}

// The crash knob ends the host inside Grab, with the section's lock held.
TEST_F(ControlSection, AHostThatCrashesHoldingTheLockLeavesTheSectionUsable)
{
    zel::host::setVariable("MORVA_SIM_FAULT_CRASH_GRAB", "2");
    ASSERT_EQ(ZelInit(), ZEL_OK);
    // The second grab of each host ends it, and a crashed host leaves its
    // sensor object counted: capture until one has crashed.
    for (int i = 0; i < 20 && driver.objectsAlive() < 2; ++i) {
        ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
    }
    EXPECT_EQ(ZelDone(), ZEL_OK);
    EXPECT_GE(driver.objectsAlive(), 1);
    // A new host without the knob. The log is read and written again: the
    // lock went to the next taker each time.
    zel::host::setVariable("MORVA_SIM_FAULT_CRASH_GRAB", nullptr);
    driver.clearCalls();
    ASSERT_EQ(ZelInit(), ZEL_OK);
    driver.queueAnswers(MORVA_OP_GRAB, {1});
    EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_FAILED);
    EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
    const std::vector<int32_t> ops = driver.ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), MORVA_OP_CREATE), ops.end()) << describe(ops);
    EXPECT_NE(std::find(ops.begin(), ops.end(), MORVA_OP_GRAB), ops.end()) << describe(ops);
    EXPECT_EQ(ZelDone(), ZEL_OK);
}

} // namespace
} // namespace zeltest
