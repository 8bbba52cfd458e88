// The library with the sensor driver in its host process
// (ZEL32_DRIVER_HOST=1, or by itself for a 32-bit driver under the x64
// library): frames as in process, the choice without the setting, a host that crashes, is
// killed, hangs or is missing, two applications at once, and a run of
// captures with crashes and failed grabs mixed in. Faults come from the
// simulated driver's MORVA_SIM_* settings, which the host reads at start.
#include "bridge/bridge_support.h"
#include "bridge/fault_sequence.h"
#include "zel32.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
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
            // Only the hosted device has a host process (a 32-bit driver
            // under the 64-bit library has one either way).
            EXPECT_EQ(ownHosts().size(), hosted != 0 || driverNeedsTheHost() ? 1u : 0u);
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

// Without the setting, the driver's machine decides: a 32-bit driver under
// the 64-bit library runs in the host, any other driver in process; frames
// come either way.
TEST_F(BridgeTest, WithoutTheSettingTheDriversMachineChoosesWhereItRuns)
{
    for (const char* setting : {"", "0", "yes"}) {
        setVariable("ZEL32_DRIVER_HOST", setting);
        ASSERT_EQ(ZelInit(), ZEL_OK) << "'" << setting << "'";
        EXPECT_EQ(ownHosts().size(), driverNeedsTheHost() ? 1u : 0u) << "'" << setting << "'";
        EXPECT_EQ(ZelCaptureFrame(0, image.data(), ZEL_CAPTURE_NO_BLANK_TEST), ZEL_OK) << "'" << setting << "'";
        EXPECT_EQ(ZelDone(), ZEL_OK);
        EXPECT_TRUE(eventually([] { return ownHosts().empty(); }, 10000)) << "'" << setting << "'";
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

// Two applications at once: each has its own host, and each one's frames
// are its own scene's. The application's part: 0 when every frame held
// `level` alone, else the step that failed.
int oneOfTwoApplications(int level)
{
    setVariable("MORVA_SIM_SCENE", "level");
    setVariable("MORVA_SIM_LEVEL", std::to_string(level));
    if (ZelInit() != ZEL_OK || ZelStartCapture(0) != ZEL_OK) return 4;
    if (ownHosts().size() != 1) return 5;
    std::vector<uint8_t> buffer(kImageBytes);
    for (int n = 0; n < 40; ++n) {
        if (ZelCaptureFrame(0, buffer.data(), ZEL_CAPTURE_NO_BLANK_TEST) != ZEL_OK) return 6;
        uint8_t* pixels = nullptr;
        if (ZelGetCapture(&pixels) != ZEL_OK) return 7;
        for (size_t p = 0; p < kRawBytes; ++p) {
            if (pixels[p] != level) return 8;
        }
    }
    return ZelDone() == ZEL_OK ? 0 : 9;
}

const int kLevels[2] = {40, 180};

#if !defined(_WIN32)
TEST_F(BridgeTest, TwoApplicationsEachHaveTheirOwnHost)
{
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
            _exit(oneOfTwoApplications(kLevels[i]));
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
#else
// The application: this program again, running the case below alone, with
// its level in ZEL_TEST_APPLICATION_LEVEL.
TEST_F(BridgeTest, DISABLED_OneOfTwoApplications)
{
    const char* level = std::getenv("ZEL_TEST_APPLICATION_LEVEL");
    ASSERT_NE(level, nullptr);
    const int step = oneOfTwoApplications(std::atoi(level));
    EXPECT_EQ(step, 0) << "the step that failed";
}

TEST_F(BridgeTest, TwoApplicationsEachHaveTheirOwnHost)
{
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    std::string commandLine = std::string("\"") + program +
                              "\" --gtest_filter=BridgeTest.DISABLED_OneOfTwoApplications --gtest_also_run_disabled_tests";
    PROCESS_INFORMATION apps[2] = {};
    // Started one after the other, suspended; then both run together. Each
    // takes its level from the environment it is started with.
    for (int i = 0; i < 2; ++i) {
        setVariable("ZEL_TEST_APPLICATION_LEVEL", std::to_string(kLevels[i]));
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        std::vector<char> writable(commandLine.begin(), commandLine.end());
        writable.push_back('\0');
        ASSERT_TRUE(CreateProcessA(program, writable.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                   nullptr, &startup, &apps[i]))
            << "application " << i;
    }
    unsetVariable("ZEL_TEST_APPLICATION_LEVEL");
    for (const PROCESS_INFORMATION& app : apps) ResumeThread(app.hThread);
    for (int i = 0; i < 2; ++i) {
        // A bound against a hang only: 40 frames each take well under a second.
        EXPECT_EQ(WaitForSingleObject(apps[i].hProcess, 120000), WAIT_OBJECT_0) << "application " << i;
        DWORD code = 1;
        GetExitCodeProcess(apps[i].hProcess, &code);
        EXPECT_EQ(code, 0u) << "application " << i;
        CloseHandle(apps[i].hThread);
        CloseHandle(apps[i].hProcess);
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

#if defined(_WIN32)
// Beside a 32-bit driver the library always uses the host: the statuses in
// process come from the x64 build's bridge_fault_sequence.exe in bin, one
// folder up, where the 64-bit simulator is loaded in process. It inherits
// the settings.
std::vector<int> statusesInProcessOneFolderUp()
{
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    std::string path(program, length);
    path = path.substr(0, path.find_last_of("\\/"));
    path = path.substr(0, path.find_last_of("\\/") + 1) + "bridge_fault_sequence.exe";
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {};
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = "\"" + path + "\"";
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessA(path.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    CloseHandle(writeEnd);
    std::string text;
    char buffer[256];
    DWORD got = 0;
    while (started && ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(readEnd);
    if (!started) return {};
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::vector<int> statuses;
    std::istringstream numbers(text);
    for (int value = 0; numbers >> value;) statuses.push_back(value);
    return statuses;
}
#endif

TEST_P(SameStatusesThroughTheHost, Sequence)
{
    setEnvironment(kPlainScene);
    setEnvironment(GetParam().settings);
    std::vector<int> statuses[2];
    for (int hosted = 0; hosted < 2; ++hosted) {
        setVariable("ZEL32_DRIVER_HOST", hosted != 0 ? "1" : "0");
        StderrCapture errors;
#if defined(_WIN32)
        if (hosted == 0 && driverNeedsTheHost()) {
            statuses[0] = statusesInProcessOneFolderUp();
            ASSERT_FALSE(statuses[0].empty()) << "no statuses from bridge_fault_sequence.exe";
            continue;
        }
#endif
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
