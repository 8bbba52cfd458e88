// Calls from several threads, calls that the driver makes back into the
// library from inside its operations, a Grab that never returns, settings
// out of range read back from the driver, and fork: each must answer a
// status and leave memory intact, never crash or hang.
#include "support/frames.h"
#include "support/library_fixture.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

// The address sanitizer's runtime here does not hold its allocator's locks
// across fork: when another of the parent's threads was inside malloc at
// the fork, the child's leak check at exit waits for ever on a lock that no
// thread of the child will release. The forked child turns that check off
// (the parent still runs it); its own buffer is allocated before the fork.
namespace {
volatile int gForkedChild = 0;
}
extern "C" int __lsan_is_turned_off() { return gForkedChild; }
#endif

namespace zeltest {
namespace {

// A one-shot signal between threads. wait() gives up after a generous
// safety limit so that a broken library fails the test instead of hanging
// it; no verdict depends on how long anything takes.
class Latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> g(_lock);
        _open = true;
        _changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> g(_lock);
        return _changed.wait_for(g, std::chrono::seconds(60), [&] { return _open; });
    }
    bool isOpen()
    {
        std::lock_guard<std::mutex> g(_lock);
        return _open;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _open = false;
};

// Driver hooks: the first call of the hooked operation opens `entered`;
// with `hang` set it then blocks until `release` opens (a Grab that never
// returns, for as long as the test needs it).
struct HookState {
    Latch entered;
    Latch release;
    bool hang = false;
};

void openAndMaybeHang(int32_t, void* context)
{
    HookState* state = static_cast<HookState*>(context);
    if (state->entered.isOpen()) return;
    state->entered.open();
    if (state->hang) state->release.wait();
}

// Grab's answer for "no frame yet".
constexpr int32_t kGrabNoFrameAnswer = 57;

// A driver hook that calls back into the library the first time it runs.
struct CallBackState {
    ZelStatus (*callBack)() = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> answer{-1};
};

void callBackOnce(int32_t, void* context)
{
    CallBackState* state = static_cast<CallBackState*>(context);
    if (state->calls++ == 0) state->answer = state->callBack();
}

bool answerIsAStatus(ZelStatus s) { return s == ZEL_OK || s == ZEL_FAILED || s == ZEL_NOT_INITIALISED; }

class Threads : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        driver.queueFrame(texturedFrame().data());
        initDevice();
    }
    void TearDown() override
    {
        // A hung Grab ends before the device does.
        hook.release.open();
        LibraryTest::TearDown();
    }

    // Both outlive every call of the driver: TearDown ends the device first.
    HookState hook;
    CallBackState callBack;
};

// The Stop button: a capture that waits for a frame while another thread
// stops capture or ends the device. The waiting capture is woken and answers
// ZEL_FAILED; the stopping call then does its work and answers ZEL_OK. (Had
// the capture not been woken, the stopping call would give up waiting for
// it, since the capture waits 10 s for a frame and the stopping call only
// 5 s for the capture.)
struct StopCase {
    const char* name;
    ZelStatus (*stop)();
    ZelStatus afterwards; // ZelGetMode once stopped
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"StopCapture", [] { return ZelStopCapture(); }, ZEL_OK},
    {"Done", [] { return ZelDone(); }, ZEL_NOT_INITIALISED},
};

class StopButton : public Threads, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopButton, WakesTheWaitingSingleCaptureWhichAnswersFailed)
{
    driver.setAnswer(MORVA_OP_GRAB, kGrabNoFrameAnswer);
    // The worker grabs only once the capture has restarted it, right before
    // the capture's wait: from the first Grab on, the capture waits or is
    // about to.
    driver.setHook(MORVA_OP_GRAB, openAndMaybeHang, &hook);
    std::atomic<int> captured{-1};
    std::vector<uint8_t> buffer(kFrameBytes);
    std::thread capture([&] { captured = ZelCaptureFrame(0, buffer.data(), 0); });
    ASSERT_TRUE(hook.entered.wait());
    EXPECT_EQ(GetParam().stop(), ZEL_OK);
    // The stopping call did its work only once the capture had halted the
    // worker: no Grab follows the close.
    const std::vector<int32_t> ops = driver.ops();
    bool closed = false;
    for (int32_t op : ops) {
        if (op == MORVA_OP_CLOSE) {
            closed = true;
        } else if (op == MORVA_OP_GRAB) {
            EXPECT_FALSE(closed) << describe(ops);
        }
    }
    EXPECT_TRUE(closed);
    capture.join();
    EXPECT_EQ(captured.load(), ZEL_FAILED);
    uint16_t mode = 9;
    EXPECT_EQ(ZelGetMode(&mode), GetParam().afterwards);
}

TEST_P(StopButton, EndsAContinuousCaptureLoopOnAnotherThread)
{
    // Several rounds: each stops the loop at a different point of its calls.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(ZelInit(), ZEL_OK);
        }
        ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
        std::atomic<bool> quit{false};
        std::atomic<int> frames{0};
        std::atomic<bool> odd{false};
        Latch gotFrames;
        std::thread loop([&] {
            std::vector<uint8_t> buffer(kFrameBytes);
            while (!quit.load()) {
                const ZelStatus s = ZelCaptureFrame(0, buffer.data(), 0);
                if (!answerIsAStatus(s)) odd = true;
                if (s == ZEL_OK && ++frames == 3) gotFrames.open();
                if (s == ZEL_NOT_INITIALISED) break;
            }
        });
        EXPECT_TRUE(gotFrames.wait());
        EXPECT_EQ(GetParam().stop(), ZEL_OK);
        quit = true;
        loop.join();
        EXPECT_FALSE(odd.load());
        if (GetParam().afterwards == ZEL_OK) {
            ASSERT_EQ(ZelDone(), ZEL_OK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, StopButton, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

TEST_F(Threads, FourThreadsCapturingAtOnceEachGetAFrameOrFailed)
{
    ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
    std::atomic<int> frames{0};
    std::atomic<int> failed{0};
    std::atomic<bool> odd{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<uint8_t> buffer(kFrameBytes);
            for (int i = 0; i < 40; ++i) {
                const ZelStatus s = ZelCaptureFrame(0, buffer.data(), 0);
                if (s == ZEL_OK) ++frames;
                else if (s == ZEL_FAILED) ++failed;
                else odd = true;
                uint16_t mode = 0;
                if (ZelGetMode(&mode) == ZEL_OK && mode != 0) odd = true;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(odd.load());
    EXPECT_EQ(frames + failed, 160);
    EXPECT_GT(frames.load(), 0);
    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
    // The device is whole afterwards: a single capture delivers a frame.
    std::vector<uint8_t> buffer(kFrameBytes);
    EXPECT_EQ(ZelCaptureFrame(0, buffer.data(), 0), ZEL_OK);
}

// A capture that starts while another thread's capture waits for a frame
// answers ZEL_FAILED at once, and the waiting one is not disturbed.
TEST_F(Threads, ASecondCaptureWhileOneWaitsAnswersFailed)
{
    driver.setAnswer(MORVA_OP_GRAB, kGrabNoFrameAnswer);
    driver.setHook(MORVA_OP_GRAB, openAndMaybeHang, &hook);
    std::atomic<int> first{-1};
    std::vector<uint8_t> buffer(kFrameBytes);
    std::thread capture([&] { first = ZelCaptureFrame(0, buffer.data(), 0); });
    ASSERT_TRUE(hook.entered.wait());
    driver.clearCalls();
    std::vector<uint8_t> second(kFrameBytes, 0x5A);
    EXPECT_EQ(ZelCaptureFrame(0, second.data(), 0), ZEL_FAILED);
    EXPECT_EQ(second, std::vector<uint8_t>(kFrameBytes, 0x5A));
    // Turned away before it reached the sensor: only the worker's grabs.
    for (int32_t op : driver.ops()) EXPECT_TRUE(op == MORVA_OP_GRAB || op == MORVA_OP_PREPARE_GRAB) << opName(op);
    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
    capture.join();
    EXPECT_EQ(first.load(), ZEL_FAILED);
}

// A driver that calls back into the library from inside one of its
// operations: the call back answers ZEL_FAILED and the operation around it
// completes.
struct ReentryCase {
    const char* name;
    int32_t op;            // the operation that calls back
    ZelStatus (*callBack)();
    ZelStatus (*trigger)(); // the call that makes the driver run op
    ZelStatus triggerAnswer;
};

ZelStatus captureOne()
{
    std::vector<uint8_t> buffer(kFrameBytes);
    return ZelCaptureFrame(0, buffer.data(), 0);
}

ZelStatus captureContinuously()
{
    const ZelStatus started = ZelStartCapture(0);
    if (started != ZEL_OK) return started;
    return captureOne();
}

void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

const ReentryCase kReentryCases[] = {
    {"OpenCallsInit", MORVA_OP_OPEN, [] { return ZelInit(); }, [] { return ZelInit(); }, ZEL_OK},
    {"OpenCallsDone", MORVA_OP_OPEN, [] { return ZelDone(); }, captureOne, ZEL_OK},
    {"GrabCallsStopCapture", MORVA_OP_GRAB, [] { return ZelStopCapture(); }, captureContinuously, ZEL_OK},
    {"GrabCallsDone", MORVA_OP_GRAB, [] { return ZelDone(); }, captureContinuously, ZEL_OK},
    {"GrabCallsInit", MORVA_OP_GRAB, [] { return ZelInit(); }, captureOne, ZEL_OK},
    {"GrabCallsCapture", MORVA_OP_GRAB, captureOne, captureOne, ZEL_OK},
    {"SetConfigCallsSetConfig", MORVA_OP_SET_CONFIG_A, [] { return ZelSetConfig(1, 2, 3); }, captureOne, ZEL_OK},
    {"TuneCallsGetMode", MORVA_OP_TUNE, [] { uint16_t m = 0; return ZelGetMode(&m); }, [] { return ZelTune(0); },
     ZEL_OK},
    {"CloseCallsStopCapture", MORVA_OP_CLOSE, [] { return ZelStopCapture(); }, [] { return ZelStopCapture(); },
     ZEL_OK},
    {"GetSettingsCallsGetConfig", MORVA_OP_GET_SETTINGS,
     [] { uint16_t a = 0, b = 0, c = 0; return ZelGetConfig(&a, &b, &c); },
     [] { uint16_t a = 0, b = 0, c = 0; return ZelGetConfig(&a, &b, &c); }, ZEL_OK},
};

class Reentry : public Threads, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(Reentry, TheCallBackAnswersFailedAndTheOperationCompletes)
{
    const ReentryCase& c = GetParam();
    // A capture first, so that the close of CloseCallsStopCapture has an
    // open sensor to close.
    if (c.op == MORVA_OP_CLOSE) {
        ASSERT_EQ(captureContinuously(), ZEL_OK);
    }
    callBack.callBack = c.callBack;
    driver.setHook(c.op, callBackOnce, &callBack);
    EXPECT_EQ(c.trigger(), c.triggerAnswer);
    ASSERT_GT(callBack.calls.load(), 0) << "the driver never ran the operation";
    EXPECT_EQ(callBack.answer.load(), ZEL_FAILED);
    driver.setHook(c.op, nullptr, nullptr);
    // The device still works.
    ZelStopCapture();
    EXPECT_EQ(captureOne(), ZEL_OK);
}

INSTANTIATE_TEST_SUITE_P(Calls, Reentry, ::testing::ValuesIn(kReentryCases),
                         [](const ::testing::TestParamInfo<ReentryCase>& p) { return std::string(p.param.name); });

// A Grab that never returns holds the sensor mutex: the calls that need the
// sensor give up after their bound and answer ZEL_FAILED, and so does ZelDone,
// which leaves the device in place rather than unload the driver under the
// running Grab. Once the Grab returns, the device ends normally.
TEST_F(Threads, AGrabThatNeverReturnsLeavesEveryCallABoundedFailure)
{
    // Continuous capture runs, and its worker's next Grab hangs.
    ASSERT_EQ(captureContinuously(), ZEL_OK);
    hook.hang = true;
    driver.setHook(MORVA_OP_GRAB, openAndMaybeHang, &hook);
    ASSERT_TRUE(hook.entered.wait());
    EXPECT_EQ(ZelSetConfig(10, 20, 3), ZEL_FAILED);
    EXPECT_EQ(ZelDone(), ZEL_FAILED);
    uint16_t mode = 9;
    EXPECT_EQ(ZelGetMode(&mode), ZEL_OK) << "the device is still there";
    hook.release.open();
    EXPECT_EQ(ZelDone(), ZEL_OK);
    EXPECT_EQ(ZelGetMode(&mode), ZEL_NOT_INITIALISED);
}

// Settings read back from the driver reach it again at the next reopen, and
// only inside their ranges.
struct ReadBackCase {
    int32_t a, b, c;           // what GetSettings reports
    int32_t sentA, sentB, sentC; // what the reopen sends
};

void PrintTo(const ReadBackCase& c, std::ostream* os)
{
    *os << "read " << c.a << ", " << c.b << ", " << c.c << "; sent " << c.sentA << ", " << c.sentB << ", " << c.sentC;
}

const ReadBackCase kReadBackCases[] = {
    {INT_MIN, 1000, 58, 0, 100, 8},
    {-1, -1, 0, 0, 0, 1},
    {101, INT_MAX, -5, 100, 100, 1},
    {0, 100, 1, 0, 100, 1},
    {50, 42, 8, 50, 42, 8},
};

class ReadBack : public Threads, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBack, IsClampedBeforeItIsSentBack)
{
    const ReadBackCase& c = GetParam();
    int32_t words[10] = {0};
    words[5] = c.a;
    words[4] = c.b;
    words[9] = c.c;
    driver.setSettings(words);
    uint16_t a = 0, b = 0, cc = 0;
    ASSERT_EQ(ZelGetConfig(&a, &b, &cc), ZEL_OK);
    driver.clearCalls();
    ASSERT_EQ(captureOne(), ZEL_OK);
    const std::vector<MorvaCall> calls = driver.calls();
    auto sent = [&](int32_t op) {
        for (const MorvaCall& call : calls) {
            if (call.op == op) return call.args[0];
        }
        return INT_MIN + 1;
    };
    EXPECT_EQ(sent(MORVA_OP_SET_CONFIG_A), c.sentA);
    EXPECT_EQ(sent(MORVA_OP_SET_CONFIG_B), c.sentB);
    EXPECT_EQ(sent(MORVA_OP_SET_CONFIG_C), c.sentC);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReadBack, ::testing::ValuesIn(kReadBackCases));

#if !defined(_WIN32)
// Fork after open: the child cannot use the parent's device (its worker
// thread does not exist there); its calls answer ZEL_FAILED, ZelDone forgets
// the device, and the child ends, whichever way it leaves.
struct ForkCase {
    const char* name;
    bool continuous; // capture running in the parent at the fork
    int leave;       // 0: exit(), 1: ZelDone then exit(), 2: ZelStopCapture then exit()
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

const ForkCase kForkCases[] = {
    {"ContinuousExit", true, 0},
    {"ContinuousDoneExit", true, 1},
    {"ContinuousStopExit", true, 2},
    {"SingleExit", false, 0},
    {"SingleDoneExit", false, 1},
};

// The child's checks; its exit status is the number of the first that failed.
int childChecks(int leave, uint8_t* buffer)
{
    uint16_t mode = 9;
    if (ZelCaptureFrame(0, buffer, 0) != ZEL_FAILED) return 10;
    if (ZelGetMode(&mode) != ZEL_FAILED) return 11;
    if (ZelStartCapture(0) != ZEL_FAILED) return 12;
    if (leave == 2 && ZelStopCapture() != ZEL_FAILED) return 13;
    if (leave == 1) {
        if (ZelDone() != ZEL_OK) return 14;
        if (ZelGetMode(&mode) != ZEL_NOT_INITIALISED) return 15;
    }
    return 0;
}

class Fork : public Threads, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(Fork, TheChildCannotUseTheParentsDeviceAndEnds)
{
    const ForkCase& c = GetParam();
    ASSERT_EQ(captureOne(), ZEL_OK);
    if (c.continuous) {
        ASSERT_EQ(captureContinuously(), ZEL_OK);
        // The fork comes while the worker waits inside a Grab: the parent is
        // in continuous capture, and no thread of it is inside malloc, whose
        // locks the address sanitizer's runtime here does not carry across
        // fork (the simulated driver allocates while it makes a frame).
        driver.holdGrabs(true);
        driver.setHook(MORVA_OP_GRAB, openAndMaybeHang, &hook);
        ASSERT_TRUE(hook.entered.wait());
    }
    std::vector<uint8_t> buffer(kFrameBytes);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        gForkedChild = 1;
        // exit() runs the library's exit handler (ZelDone) too.
        std::exit(childChecks(c.leave, buffer.data()));
    }
    // A child that hangs is ended after a generous limit and fails the test.
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 600 && done == 0; ++waited) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (c.continuous) {
        driver.setHook(MORVA_OP_GRAB, nullptr, nullptr);
        driver.holdGrabs(false);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check that failed in the child";
    // The parent's device is untouched.
    EXPECT_EQ(captureOne(), ZEL_OK);
}

INSTANTIATE_TEST_SUITE_P(Variants, Fork, ::testing::ValuesIn(kForkCases),
                         [](const ::testing::TestParamInfo<ForkCase>& p) { return std::string(p.param.name); });
#endif

} // namespace
} // namespace zeltest
