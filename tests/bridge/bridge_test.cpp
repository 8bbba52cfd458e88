// The library with the sensor driver in its host process
// (ZEL32_DRIVER_HOST=1): frames as in process, a host that crashes, is
// killed, hangs or is missing, two applications at once, and a run of
// captures with crashes and failed grabs mixed in. Faults come from the
// simulated driver's MORVA_SIM_* settings, which the host reads at start.
#include "bridge/bridge_support.h"
#include "zel32.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {
namespace {

constexpr size_t kRawBytes = static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT;
// The delivered image of either mode fits.
constexpr size_t kImageBytes = 256 * 292;
// The library's promise for ZelStopCapture and ZelDone over a hanging host
// is 2.5 s; the tests allow far more, so that a loaded machine cannot fail
// them, yet far less than the hanging grab (60 s) would hold them in process.
constexpr double kStopMarginMs = 15000;

const Settings kPlainScene = {{"MORVA_SIM_SCENE", "grid"}, {"MORVA_SIM_NOISE", "0"}, {"MORVA_SIM_PERIOD_MS", "0"}};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setEnvironment(kPlainScene);
        setVariable("ZEL32_DRIVER_HOST", "1");
    }
    void TearDown() override
    {
        ZelDone();
        // Every host this process started has ended with the device.
        EXPECT_TRUE(eventually([] { return ownHosts().empty(); }, 10000));
    }

    std::vector<uint8_t> rawFrame()
    {
        uint8_t* pixels = nullptr;
        if (ZelGetCapture(&pixels) != ZEL_OK || pixels == nullptr) return {};
        return std::vector<uint8_t>(pixels, pixels + kRawBytes);
    }

    std::vector<uint8_t> image = std::vector<uint8_t>(kImageBytes);
};

TEST_F(BridgeTest, FramesMatchTheDriverInProcess)
{
    // Two capture kinds, each compared against the same driver in process.
    for (bool continuous : {false, true}) {
        std::vector<uint8_t> frames[2];
        for (int hosted = 0; hosted < 2; ++hosted) {
            setVariable("ZEL32_DRIVER_HOST", hosted != 0 ? "1" : "0");
            ASSERT_EQ(ZelInit(), ZEL_OK);
            if (continuous) {
                ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
            }
            ASSERT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
            // Only the hosted device has a host process.
            EXPECT_EQ(ownHosts().size(), static_cast<size_t>(hosted));
            frames[hosted] = rawFrame();
            if (continuous) {
                EXPECT_EQ(ZelStopCapture(), ZEL_OK);
            }
            ASSERT_EQ(ZelDone(), ZEL_OK);
        }
        ASSERT_EQ(frames[0].size(), kRawBytes);
        EXPECT_TRUE(frames[0] == frames[1]) << (continuous ? "continuous" : "single") << " capture";
    }
}

TEST_F(BridgeTest, SettingsReachTheHostedSensorAcrossReopens)
{
    ASSERT_EQ(ZelInit(), ZEL_OK);
    ASSERT_EQ(ZelSetConfig(40, 7, 3), ZEL_OK);
    ASSERT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(ZelGetConfig(&a, &b, &c), ZEL_OK);
    EXPECT_EQ(a, 40);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(ZelTune(0), ZEL_OK);
}

// A host that ends in the middle of capture: the capture under way fails,
// the library says how the host ended, and the next capture starts a new
// host that delivers frames again.
TEST_F(BridgeTest, CrashedHostFailsTheCaptureAndANewHostTakesOver)
{
    setVariable("MORVA_SIM_FAULT_CRASH_GRAB", "3");
    StderrCapture errors;
    ASSERT_EQ(ZelInit(), ZEL_OK);
    const std::vector<pid_t> first = ownHosts();
    ASSERT_EQ(first.size(), 1u);
    for (bool continuous : {false, true}) {
        if (continuous) {
            ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
        }
        int failures = 0;
        int framesAfterFailure = 0;
        // The third grab of every host ends it; later captures recover.
        for (int i = 0; i < 12 && framesAfterFailure < 3; ++i) {
            const ZelStatus status = ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
            if (status != ZEL_OK) ++failures;
            else if (failures > 0) ++framesAfterFailure;
        }
        EXPECT_GE(failures, 1) << (continuous ? "continuous" : "single");
        EXPECT_EQ(framesAfterFailure, 3) << (continuous ? "continuous" : "single");
        if (continuous) {
            EXPECT_EQ(ZelStopCapture(), ZEL_OK);
        }
    }
    EXPECT_TRUE(processEnded(first[0]));
    EXPECT_NE(errors.text().find("ended with exit code 99 in Grab"), std::string::npos) << errors.text();
}

// A host killed while capture waits for its 60-s grab: the capture fails
// through the library's sensor-loss path, the library says how the host
// ended, and the next capture delivers through a new host.
TEST_F(BridgeTest, HostKilledDuringAGrabFailsTheCapture)
{
    setVariable("MORVA_SIM_FAULT_DELAY_MS", "60000");
    StderrCapture errors;
    ASSERT_EQ(ZelInit(), ZEL_OK);
    ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
    const std::vector<pid_t> hosts = ownHosts();
    ASSERT_EQ(hosts.size(), 1u);
    std::atomic<int> status{-1};
    // The worker grabs once a capture waits for a frame.
    std::thread capture([&] { status = ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    killProcess(hosts[0]);
    capture.join();
    EXPECT_EQ(status.load(), ZEL_FAILED);
    // Killed inside the grab, or (on a slow start) just before it.
    const std::string text = errors.text();
    EXPECT_NE(text.find("the driver host (process " + std::to_string(hosts[0]) + ")"), std::string::npos) << text;
    EXPECT_TRUE(text.find(" in Grab") != std::string::npos || text.find(" in PrepareGrab") != std::string::npos) << text;
    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
    unsetVariable("MORVA_SIM_FAULT_DELAY_MS");
    // A new host reads the settings afresh: no delay any more.
    EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK);
    EXPECT_TRUE(processEnded(hosts[0]));
}

// A Grab that never returns (60 s): the capture gives up after its frame
// wait, and then neither ZelStopCapture nor ZelDone is held by the grab:
// past the stop bound the host is ended and both return.
TEST_F(BridgeTest, HangingGrabHoldsNeitherStopNorDone)
{
    setVariable("MORVA_SIM_FAULT_DELAY_MS", "60000");
    const struct {
        const char* name;
        bool continuous;
    } cases[] = {{"continuous: ZelStopCapture, then ZelDone", true}, {"single: ZelDone", false}};
    for (const auto& c : cases) {
        StderrCapture errors;
        ASSERT_EQ(ZelInit(), ZEL_OK);
        if (c.continuous) {
            ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
        }
        EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_FAILED) << c.name;
        // The worker is still inside the grab, and its host still runs.
        EXPECT_EQ(ownHosts().size(), 1u) << c.name;
        const auto began = std::chrono::steady_clock::now();
        if (c.continuous) {
            EXPECT_EQ(ZelStopCapture(), ZEL_OK) << c.name;
        }
        EXPECT_EQ(ZelDone(), ZEL_OK) << c.name;
        const double took = elapsedMs(began);
        EXPECT_LT(took, kStopMarginMs) << c.name;
        std::printf("%s: returned after %.0f ms\n", c.name, took);
        EXPECT_TRUE(ownHosts().empty()) << c.name;
        EXPECT_NE(errors.text().find("did not answer within"), std::string::npos) << c.name << ": " << errors.text();
    }
}

#if !defined(_WIN32)
// Two applications at once: each has its own host, and each one's frames
// are its own scene's.
TEST_F(BridgeTest, TwoApplicationsEachHaveTheirOwnHost)
{
    const int levels[2] = {40, 180};
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t apps[2];
    for (int i = 0; i < 2; ++i) {
        apps[i] = fork();
        ASSERT_GE(apps[i], 0);
        if (apps[i] == 0) {
            close(go[1]);
            char start = 0;
            if (read(go[0], &start, 1) != 1) _exit(3);
            setVariable("MORVA_SIM_SCENE", "level");
            setVariable("MORVA_SIM_LEVEL", std::to_string(levels[i]).c_str());
            if (ZelInit() != ZEL_OK || ZelStartCapture(0) != ZEL_OK) _exit(4);
            if (ownHosts().size() != 1) _exit(5);
            std::vector<uint8_t> buffer(kImageBytes);
            for (int n = 0; n < 40; ++n) {
                if (ZelCaptureFrame(0, buffer.data(), ZEL_CAPTURE_NO_BLANK_TEST) != ZEL_OK) _exit(6);
                uint8_t* pixels = nullptr;
                if (ZelGetCapture(&pixels) != ZEL_OK) _exit(7);
                for (size_t p = 0; p < kRawBytes; ++p) {
                    if (pixels[p] != levels[i]) _exit(8);
                }
            }
            _exit(ZelDone() == ZEL_OK ? 0 : 9);
        }
    }
    close(go[0]);
    // Both start together.
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(apps[i], &status, 0), apps[i]);
        EXPECT_TRUE(WIFEXITED(status)) << "application " << i;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "application " << i;
    }
}
#endif

// Many captures with hosts crashing and grabs failing: every failure is
// followed by frames again, and no host, section or thread is left over.
TEST_F(BridgeTest, CapturesGoOnThroughCrashesAndFailedGrabs)
{
    setEnvironment({{"MORVA_SIM_FAULT_CRASH_GRAB", "23"}, {"MORVA_SIM_FAULT_GRAB_EVERY", "9"},
                    {"MORVA_SIM_COUNTER", "on"}});
    StderrCapture errors;
    int frames = 0;
    int failures = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(ZelInit(), ZEL_OK);
        ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
        int failedInARow = 0;
        for (int i = 0; i < 60; ++i) {
            const ZelStatus status = ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST);
            if (status == ZEL_OK) {
                ++frames;
                failedInARow = 0;
            } else {
                ++failures;
                // Frames come again after each failure: a new host follows a
                // crash. (A capture that began before the worker's close
                // after a failed grab sees that failure too, so two or three
                // in a row can happen on a busy machine; a host that did not
                // come back would fail every capture after it.)
                ++failedInARow;
                EXPECT_LE(failedInARow, 5) << "cycle " << cycle << ", capture " << i;
            }
            if (i % 20 == 19) {
                ASSERT_EQ(ZelStopCapture(), ZEL_OK);
            }
            if (i % 20 == 19) {
                ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
            }
        }
        ASSERT_EQ(ZelDone(), ZEL_OK);
        EXPECT_TRUE(ownHosts().empty());
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(frames, 3 * 60 / 2);
#if !defined(_WIN32)
    // The sections were all removed (their names carry this process's id).
    DIR* shm = opendir("/dev/shm");
    ASSERT_NE(shm, nullptr);
    const std::string mine = "zel32-host-" + std::to_string(getpid()) + "-";
    while (dirent* entry = readdir(shm)) EXPECT_NE(std::string(entry->d_name).rfind(mine, 0), 0u) << entry->d_name;
    closedir(shm);
#endif
}

// The faults of the simulated driver, each in one fixed sequence of calls,
// answer the same statuses through the host as in process.
struct FaultRow {
    const char* name;
    Settings settings;
};

std::ostream& operator<<(std::ostream& out, const FaultRow& row) { return out << row.name; }

class SameStatusesThroughTheHost : public ::testing::TestWithParam<FaultRow> {
protected:
    void TearDown() override { ZelDone(); }
};

// Single captures only, and grab faults that strike every grab: whether the
// worker grabs once more between a capture's frame and its halt is a
// matter of pace, so a fault every n grabs is left out.
std::vector<int> statusesOfTheSequence()
{
    std::vector<int> statuses;
    std::vector<uint8_t> image(kImageBytes);
    uint16_t a = 0, b = 0, c = 0;
    statuses.push_back(ZelInit());
    statuses.push_back(ZelSetConfig(10, 20, 3));
    for (int i = 0; i < 4; ++i) statuses.push_back(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST));
    statuses.push_back(ZelSetConfig(30, 40, 5));
    statuses.push_back(ZelGetConfig(&a, &b, &c));
    statuses.push_back(a * 10000 + b * 100 + c);
    statuses.push_back(ZelTune(0));
    statuses.push_back(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST));
    statuses.push_back(ZelStopCapture());
    statuses.push_back(ZelDone());
    return statuses;
}

TEST_P(SameStatusesThroughTheHost, Sequence)
{
    setEnvironment(kPlainScene);
    setEnvironment(GetParam().settings);
    std::vector<int> statuses[2];
    for (int hosted = 0; hosted < 2; ++hosted) {
        setVariable("ZEL32_DRIVER_HOST", hosted != 0 ? "1" : "0");
        StderrCapture errors;
        statuses[hosted] = statusesOfTheSequence();
        EXPECT_EQ(ownHosts().size(), 0u);
    }
    EXPECT_EQ(statuses[0], statuses[1]);
}

INSTANTIATE_TEST_SUITE_P(Faults, SameStatusesThroughTheHost,
                         ::testing::Values(FaultRow{"None", {}},
                                           FaultRow{"FactoryFails", {{"MORVA_SIM_FAULT_FACTORY", "on"}}},
                                           FaultRow{"OpenRefusedOnce", {{"MORVA_SIM_FAULT_OPEN", "1"}}},
                                           FaultRow{"OpenRefusedTwice", {{"MORVA_SIM_FAULT_OPEN", "2"}}},
                                           FaultRow{"OpenAlwaysRefused", {{"MORVA_SIM_FAULT_OPEN", "always"}}},
                                           FaultRow{"SettingsRefused", {{"MORVA_SIM_FAULT_SETTING", "a,c"}}},
                                           FaultRow{"EveryGrabFailsWithItsCode",
                                                    {{"MORVA_SIM_FAULT_GRAB_EVERY", "0"},
                                                     {"MORVA_SIM_FAULT_GRAB_CODE", "7"}}},
                                           FaultRow{"FaultsSwitchedOff",
                                                    {{"MORVA_SIM_FAULT_GRAB_EVERY", "0"}, {"MORVA_SIM_FAULTS", "off"}}}),
                         [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

} // namespace
} // namespace zeltest
