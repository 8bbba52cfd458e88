// The fault matrix: every sensor operation the library calls, and the
// driver's factory, failing at every point of the device's life where the
// library calls it: once, or for a whole step. Grab also answers -1, stalls,
// and answers "no frame" for a whole step. Each row checks the status of the
// step (never ZEL_OK when the caller's work failed, and the buffer written
// exactly when the capture answered ZEL_OK), that nothing crashes or hangs
// (the test's time-out), that the next capture after the fault is removed
// delivers a frame, and that no sensor object is left behind.
//
// One table; every row is its own test case, so ctest runs rows in parallel
// processes.
//
// Built a second time with ZEL_FAULT_MATRIX_OVER_HOST, the same table runs
// with the driver in the library's driver host: the program sets
// ZEL32_DRIVER_HOST=1 and a control section of its own (MORVA_SIM_CONTROL)
// before anything loads the driver, so that its control binding scripts the
// driver that runs in the host. In the x64 Windows build it runs from
// bin/driver32, beside the 32-bit simulated driver, which the library drives
// through its 32-bit host by itself; its control binding scripts it with the
// 64-bit simulator of the folder above, through the same control section.
#include "support/library_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(ZEL_FAULT_MATRIX_OVER_HOST)
#  include "platform/host.h"

#  include <random>
#endif

namespace zeltest {
namespace {

#if defined(ZEL_FAULT_MATRIX_OVER_HOST)
constexpr bool kOverHost = true;

// Before main, so before any test loads the driver: the host inherits both.
const bool kHostEnvironment = [] {
    const std::string section =
        "morva-fault-matrix-" + std::to_string(zel::host::processId()) + "-" + std::to_string(std::random_device{}());
    zel::host::setVariable("ZEL32_DRIVER_HOST", "1");
    zel::host::setVariable("MORVA_SIM_CONTROL", section.c_str());
    return true;
}();
#else
constexpr bool kOverHost = false;
#endif

// Where in the device's life the fault strikes: the step under test.
enum class Position { Init, FirstCapture, LaterCapture, StartContinuous, DuringContinuous, Stop, Done, ReInit, Tune };

// What the failing operation does.
enum class Fault {
    Refuse,  // answers 1 (the factory: 1, no object)
    Minus1,  // Grab answers -1
    Stall,   // Grab blocks before answering
    NoFrame, // Grab answers 57, "no frame this time"
};

enum class Span { Once, Step };

struct Row {
    int32_t op; // MORVA_OP_*, MORVA_OP_CREATE for the factory
    Fault fault;
    Span span;
    Position position;
};

const char* positionName(Position p)
{
    switch (p) {
    case Position::Init: return "Init";
    case Position::FirstCapture: return "FirstCapture";
    case Position::LaterCapture: return "LaterCapture";
    case Position::StartContinuous: return "StartContinuous";
    case Position::DuringContinuous: return "DuringContinuous";
    case Position::Stop: return "Stop";
    case Position::Done: return "Done";
    case Position::ReInit: return "ReInit";
    case Position::Tune: return "Tune";
    }
    return "?";
}

const char* faultName(Fault f)
{
    switch (f) {
    case Fault::Refuse: return "Refuse";
    case Fault::Minus1: return "Minus1";
    case Fault::Stall: return "Stall";
    case Fault::NoFrame: return "NoFrame";
    }
    return "?";
}

std::vector<Row> matrix()
{
    const int32_t ops[] = {
        MORVA_OP_CREATE,         MORVA_OP_OPEN,         MORVA_OP_GET_SETTINGS,  MORVA_OP_SET_FRAME_SIZE,
        MORVA_OP_SET_CONFIG_A,   MORVA_OP_SET_CONFIG_B, MORVA_OP_SET_CONFIG_C,  MORVA_OP_COMPLETE_SETUP,
        MORVA_OP_SET_ACQUISITION, MORVA_OP_PREPARE_GRAB, MORVA_OP_GRAB,          MORVA_OP_TUNE,
        MORVA_OP_CLOSE,
    };
    const Position positions[] = {Position::Init,           Position::FirstCapture, Position::LaterCapture,
                                  Position::StartContinuous, Position::DuringContinuous, Position::Stop,
                                  Position::Done,           Position::ReInit,       Position::Tune};
    struct Kind {
        Fault fault;
        Span span;
    };
    const std::vector<Kind> everyOp = {{Fault::Refuse, Span::Once}, {Fault::Refuse, Span::Step}};
    const std::vector<Kind> grabOnly = {{Fault::Minus1, Span::Once}, {Fault::Minus1, Span::Step},
                                        {Fault::Stall, Span::Once},  {Fault::Stall, Span::Step},
                                        {Fault::NoFrame, Span::Step}};
    std::vector<Row> rows;
    for (int32_t op : ops) {
        std::vector<Kind> kinds = everyOp;
        if (op == MORVA_OP_GRAB) kinds.insert(kinds.end(), grabOnly.begin(), grabOnly.end());
        for (const Kind& k : kinds) {
            for (Position p : positions) rows.push_back({op, k.fault, k.span, p});
        }
    }
    return rows;
}

// The statuses the step may answer with the fault in place.
std::set<int> expectedStatuses(const Row& r)
{
    const Position p = r.position;
    if (p == Position::Done) return {ZEL_OK};
    switch (r.op) {
    case MORVA_OP_CREATE:
        return p == Position::Init || p == Position::ReInit ? std::set<int>{ZEL_FAILED} : std::set<int>{ZEL_OK};
    case MORVA_OP_OPEN:
        // Opened by every init, and by the first capture or start after it.
        if (p == Position::Init || p == Position::ReInit || p == Position::FirstCapture ||
            p == Position::StartContinuous) {
            return {ZEL_FAILED};
        }
        return {ZEL_OK};
    case MORVA_OP_TUNE:
        return p == Position::Tune ? std::set<int>{ZEL_FAILED} : std::set<int>{ZEL_OK};
    case MORVA_OP_GRAB:
        // A stall only delays the frame.
        if (r.fault == Fault::Stall) return {ZEL_OK};
        if (p == Position::FirstCapture || p == Position::LaterCapture) return {ZEL_FAILED};
        // The worker grabs on its own between captures: a frame grabbed
        // before the fault struck may be the one delivered.
        if (p == Position::DuringContinuous) return {ZEL_OK, ZEL_FAILED};
        return {ZEL_OK};
    default:
        // The library ignores every other answer.
        return {ZEL_OK};
    }
}

constexpr uint8_t kUntouched = 0x11;
constexpr uint32_t kStallOnceMs = 800;
// A stall for a whole step ends with the step, or after this long when the
// step itself waits for the stalled grab (a halt of the worker, or a capture
// waiting for its frame). Short beside the library's bounds (5 s for a halt,
// 10 s for a frame), so that a slow machine still sees the frame in time.
constexpr uint32_t kStallStepMaxMs = 1000;
// How long to wait at most for the worker to close a sensor whose grab failed
// (it does so at once; this only ends the wait of a test that fails).
constexpr uint32_t kCloseWaitMs = 10000;

// Holds the driver's grabs from construction until release() or the time
// limit, whichever comes first.
class GrabStall {
public:
    GrabStall(SimDriver& driver, uint32_t limitMs) : _driver(driver)
    {
        _driver.holdGrabs(true);
        _thread = std::thread([this, limitMs] {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return _released; });
            _driver.holdGrabs(false);
        });
    }
    ~GrabStall()
    {
        release();
        _thread.join();
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    SimDriver& _driver;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _released = false;
    std::thread _thread;
};

class FaultMatrix : public LibraryTest, public ::testing::WithParamInterface<Row> {
protected:
#if defined(ZEL_FAULT_MATRIX_OVER_HOST) && defined(_WIN32)
    FaultMatrix() : LibraryTest(zel::host::besideProgram("..\\morva.dll")) {}
#endif

    // Settings other than the start values, so that every init sends all three.
    void offerOddSettings()
    {
        int32_t words[10] = {0};
        words[4] = 20;
        words[5] = 10;
        words[9] = 3;
        driver.setSettings(words);
    }

    // A capture whose buffer must be written exactly when it answers ZEL_OK.
    ZelStatus capture()
    {
        std::fill(buffer.begin(), buffer.end(), kUntouched);
        const ZelStatus status = ZelCaptureFrame(0, buffer.data(), 0);
        const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v == kUntouched; });
        EXPECT_EQ(untouched, status != ZEL_OK) << "status " << status;
        return status;
    }

    // A capture that must deliver. With the driver in the host, a machine
    // loaded far beyond its cores (three ASan suites beside a stress run) has
    // starved a new host for the library's whole 10-s frame wait; a capture
    // that failed by waiting that long, not by an answer of the library, is
    // tried once more.
    ZelStatus wantedCapture()
    {
        const auto start = std::chrono::steady_clock::now();
        ZelStatus status = capture();
        if (kOverHost && status == ZEL_FAILED && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(9500)) {
            std::fprintf(stderr, "note: a capture over the host waited out the frame wait; trying once more\n");
            status = capture();
        }
        return status;
    }

    void prelude(Position p)
    {
        if (p == Position::Init) return;
        ASSERT_EQ(ZelInit(), ZEL_OK);
        if (p == Position::LaterCapture || p == Position::Done || p == Position::ReInit) {
            ASSERT_EQ(wantedCapture(), ZEL_OK);
        }
        if (p == Position::DuringContinuous || p == Position::Stop) {
            ASSERT_EQ(ZelStartCapture(0), ZEL_OK);
            ASSERT_EQ(wantedCapture(), ZEL_OK);
        }
    }

    ZelStatus step(Position p)
    {
        switch (p) {
        case Position::Init:
        case Position::ReInit: return ZelInit();
        case Position::FirstCapture:
        case Position::LaterCapture:
        case Position::DuringContinuous: return capture();
        case Position::StartContinuous: return ZelStartCapture(0);
        case Position::Stop: return ZelStopCapture();
        case Position::Done: return ZelDone();
        case Position::Tune: return ZelTune(0);
        }
        return ZEL_FAILED;
    }

    void arm(const Row& r)
    {
        armedAt = driver.ops().size();
        if (r.fault == Fault::Stall) {
            stall = std::make_unique<GrabStall>(driver, r.span == Span::Once ? kStallOnceMs : kStallStepMaxMs);
            return;
        }
        if (r.op == MORVA_OP_CREATE) {
            driver.setFactoryResult(1); // called once per init: once and step are alike
            return;
        }
        const int32_t answer = r.fault == Fault::Minus1 ? -1 : r.fault == Fault::NoFrame ? 57 : 1;
        if (r.span == Span::Once) driver.queueAnswers(r.op, {answer});
        else driver.setAnswer(r.op, answer);
    }

    void disarm()
    {
        driver.clearAnswers();
        stall.reset();
    }

    std::vector<uint8_t> buffer = std::vector<uint8_t>(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT, kUntouched);
    std::unique_ptr<GrabStall> stall;
    size_t armedAt = 0; // length of the driver's call log when the fault was armed
};

TEST_P(FaultMatrix, StatusRecoveryAndCleanUp)
{
    const Row& r = GetParam();
    if (kOverHost && r.fault == Fault::Stall && (r.position == Position::Stop || r.position == Position::Done)) {
        // Through the host, a grab that has not returned while the capture
        // stops or the device is released ends the host after 1 s: whether
        // the stall or that bound comes first depends on the machine's load,
        // and an ended host takes its sensor object with it unreleased.
        GTEST_SKIP() << "a stall across stop or release races the host's bound";
    }
    offerOddSettings();
    prelude(r.position);
    if (HasFatalFailure()) return;

    if (r.position == Position::ReInit) offerOddSettings();
    arm(r);
    const ZelStatus status = step(r.position);
    // A stall of a whole step ends with the step (disarm releases it).
    disarm();
    // The driver logs each grab as it answers it: the grabs logged by now
    // are the only ones the fault can have reached.
    const std::vector<int32_t> opsWhileArmed = driver.ops();

    const std::set<int> allowed = expectedStatuses(r);
    EXPECT_TRUE(allowed.count(status) == 1) << "step answered " << status;

    // The fault is gone: the device works again.
    const bool initialised = !((r.position == Position::Init || r.position == Position::ReInit) && status != ZEL_OK) &&
                             r.position != Position::Done;
    if (!initialised) {
        ASSERT_EQ(ZelInit(), ZEL_OK);
    }
    const bool continuous = r.position == Position::DuringContinuous ||
                            (r.position == Position::StartContinuous && status == ZEL_OK);
    const auto armedGrabs = opsWhileArmed.begin() + static_cast<std::ptrdiff_t>(std::min(armedAt, opsWhileArmed.size()));
    const bool faultMet = std::find(armedGrabs, opsWhileArmed.end(), MORVA_OP_GRAB) != opsWhileArmed.end();
    if (continuous && r.op == MORVA_OP_GRAB && faultMet && (r.fault == Fault::Refuse || r.fault == Fault::Minus1)) {
        // A failed grab in continuous capture closes the sensor on the worker
        // thread; a capture that begins before that close still sees the
        // failure. So wait for the close, however late a busy machine runs
        // the worker. Once the sensor is closed the next capture reopens it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
        for (;;) {
            const std::vector<int32_t> ops = driver.ops();
            const auto since = ops.begin() + static_cast<std::ptrdiff_t>(std::min(armedAt, ops.size()));
            if (std::find(since, ops.end(), MORVA_OP_CLOSE) != ops.end()) break;
            if (std::chrono::steady_clock::now() > limit) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(wantedCapture(), ZEL_OK) << "the next capture after the fault";

    EXPECT_EQ(ZelStopCapture(), ZEL_OK);
    EXPECT_EQ(ZelDone(), ZEL_OK);
    EXPECT_EQ(driver.objectsAlive(), 0);
}

void PrintTo(const Row& r, std::ostream* os)
{
    *os << opName(r.op) << " " << faultName(r.fault) << (r.span == Span::Once ? " once at " : " for the step at ")
        << positionName(r.position);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    const Row& r = info.param;
    return opName(r.op) + "_" + faultName(r.fault) + (r.span == Span::Once ? "Once_" : "Step_") +
           positionName(r.position);
}

#if defined(ZEL_FAULT_MATRIX_OVER_HOST)
INSTANTIATE_TEST_SUITE_P(OverHost, FaultMatrix, ::testing::ValuesIn(matrix()), rowName);
#else
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(matrix()), rowName);
#endif

} // namespace
} // namespace zeltest
