// The session scene's replay: answers in recorded order, the worker's pace
// absorbed, departures reported once with their place, damage survived.
#include "session/session_fixture.h"
#include "simulator/generators/session_replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace session;

// Lines 6 to 22 hold calls 1 to 17.
const std::string kLog = sessiontest::head() +
                         "call 1 0 1 1 CreateISensor = 0\n"
                         "call 2 1 1 1 Open 0 0 = 0\n"
                         "call 3 2 1 1 GetSettings * = 0 settings 0 0 0 0 5 6 0 0 0 2\n"
                         "call 4 3 1 1 SetConfigA 30 = 1\n"
                         "call 5 4 1 1 SetAcquisition 0 0 = 0\n"
                         "call 6 5 1 2 PrepareGrab = 0\n"
                         "call 7 6 1 2 Grab * 300 0 0 = 57\n"
                         "call 8 7 1 2 PrepareGrab = 0\n"
                         "call 9 8 1 2 Grab * 300 0 0 = 0 frame frame-000001.pgm\n"
                         "call 10 9 1 2 PrepareGrab = 0\n"
                         "call 11 10 1 2 Grab * 300 0 0 = 0 frame frame-000002.pgm\n"
                         "call 12 11 1 1 SetAcquisition 0 1 = 0\n"
                         "call 13 12 1 2 PrepareGrab = 0\n"
                         "call 14 13 1 2 Grab * 300 0 0 = 1234\n"
                         "call 15 14 1 2 Close = 0\n"
                         "call 16 15 1 1 Tune = 5\n"
                         "call 17 16 1 1 DestroySensor = 0\n"
                         "end 17 17\n";

// Plays the 17 calls of kLog through one replay. Members are destroyed in reverse order of
// declaration, so _replay, declared last, goes before the folder it reads and the messages vector
// it holds a pointer to. Keep it last.
class SessionReplayTest : public ::testing::Test {
protected:
    // Runs before the test body, so a test can still replace the log or spoil a frame file, as
    // long as it does so before its first use of replay().
    void SetUp() override
    {
        folder.log(kLog);
        folder.frame("frame-000001.pgm", sessiontest::frame(10, 1));
        folder.frame("frame-000002.pgm", sessiontest::frame(20, 2));
    }

    // Builds the replay at first use and then keeps it, so a log written by the test body is the
    // one that gets read. A log written after that has no effect on this object; tests with
    // several cases therefore make a SessionReplay for each case.
    morva::SessionReplay& replay()
    {
        if (!_replay) _replay = std::make_unique<morva::SessionReplay>(folder.path(), false, &messages);
        return *_replay;
    }

    // Hands answer() the shared frame and settings buffers whatever the operation is, so a test
    // reads what a grab or GetSettings delivered from the members after the call.
    int32_t call(int32_t op, std::initializer_list<int32_t> args = {})
    {
        return replay().answer(op, args.begin(), static_cast<int>(args.size()), frame.data(), settings);
    }
    // The star in the log's "Grab * 300 0 0" accepts the 1 passed first, and the other arguments
    // equal the recorded ones, so a grab never departs because of its arguments.
    int32_t grab() { return call(kGrab, {1, 300, 0, 0}); }
    // Uses up calls 1 to 5 and leaves the replay before call 6, the first PrepareGrab. SetConfigA
    // has to answer 1 because the log says so. The function returns void because ASSERT_EQ leaves
    // it with a plain return.
    void opening()
    {
        ASSERT_EQ(call(kCreate), 0);
        ASSERT_EQ(call(kOpen, {0, 0}), 0);
        ASSERT_EQ(call(kGetSettings, {1}), 0);
        ASSERT_EQ(call(kSetConfigA, {30}), 1);
        ASSERT_EQ(call(kSetAcquisition, {0, 0}), 0);
    }
    // Searches the replay's own reports, which is where departures go. Being const it uses _replay
    // directly, so a call must have gone through replay() first, or the pointer is still null.
    bool reportedWith(const std::string& text) const
    {
        for (const std::string& m : _replay->reported()) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // A folder of each test's own: the cases run in parallel.
    sessiontest::SessionFolder folder{std::string("replay-") +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::vector<std::string> messages;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameBytes, 0);
    // Ten values, as many as the log's GetSettings line records after the word "settings".
    int32_t settings[10] = {};

private:
    std::unique_ptr<morva::SessionReplay> _replay;
};

// Makes all 17 calls with the recorded order and arguments, so nothing may be skipped, added or
// reported. The other tests each bend this sequence in one way.
TEST_F(SessionReplayTest, AnswersAsRecordedInOrder)
{
    opening();
    // The array starts as zeros and the log records 0 0 0 0 5 6 0 0 0 2, so positions 4, 5 and 9
    // show that the values arrived, each in its place.
    EXPECT_EQ(settings[4], 5);
    EXPECT_EQ(settings[5], 6);
    EXPECT_EQ(settings[9], 2);
    EXPECT_EQ(call(kPrepareGrab), 0);
    EXPECT_EQ(grab(), 57);
    EXPECT_EQ(call(kPrepareGrab), 0);
    EXPECT_EQ(grab(), 0);
    EXPECT_EQ(frame, sessiontest::frame(10, 1));
    EXPECT_EQ(call(kPrepareGrab), 0);
    EXPECT_EQ(grab(), 0);
    EXPECT_EQ(frame, sessiontest::frame(20, 2));
    EXPECT_EQ(call(kSetAcquisition, {0, 1}), 0);
    EXPECT_EQ(call(kPrepareGrab), 0);
    EXPECT_EQ(grab(), 1234) << "faults are replayed";
    EXPECT_EQ(call(kClose), 0);
    EXPECT_EQ(call(kTune), 5);
    EXPECT_EQ(call(kDestroy), 0);
    // position() equal to callCount() means that every recorded call has been used up, with none
    // left waiting behind the destroy.
    EXPECT_EQ(replay().position(), replay().callCount());
    EXPECT_EQ(replay().departures(), 0u);
    EXPECT_TRUE(replay().reported().empty());
    EXPECT_TRUE(messages.empty());
}

TEST_F(SessionReplayTest, AbsorbsTheWorkersPace)
{
    opening();
    call(kPrepareGrab);
    grab();
    call(kPrepareGrab);
    ASSERT_EQ(grab(), 0);
    // Stopped after one frame where the recording had grabbed another.
    EXPECT_EQ(call(kSetAcquisition, {0, 1}), 0);
    // The stop is call 12, so calls 10 and 11 were passed over. A PrepareGrab and its Grab count
    // separately here, hence 2 for a single pair; extraGrabs() below counts 3 for three pairs.
    EXPECT_EQ(replay().skippedGrabs(), 2u);
    call(kPrepareGrab);
    EXPECT_EQ(grab(), 1234);
    EXPECT_EQ(call(kClose), 0);
    // Grabs the recording does not have: no frame yet.
    for (int i = 0; i < 3; ++i) {
        // The next recorded call is now the Tune, call 16. The extra pairs are answered without
        // using it up, which shows when the Tune below still gets its 5.
        EXPECT_EQ(call(kPrepareGrab), 0);
        EXPECT_EQ(grab(), 57);
    }
    EXPECT_EQ(replay().extraGrabs(), 3u);
    EXPECT_EQ(call(kTune), 5);
    EXPECT_EQ(replay().departures(), 0u);
    EXPECT_TRUE(replay().reported().empty());
}

// Calls 13 and 14 are a grab pair like the one skipped in AbsorbsTheWorkersPace, but call 14
// answers 1234. Skipping it silently would lose a recorded fault, so the Tune counts as a
// departure, and still gets the 5 of call 16.
TEST_F(SessionReplayTest, NeverPassesOverAFailure)
{
    opening();
    call(kPrepareGrab);
    grab();
    call(kPrepareGrab);
    grab();
    call(kPrepareGrab);
    grab();
    call(kSetAcquisition, {0, 1});
    // The failing grab at line 19 lies between here and the Tune.
    EXPECT_EQ(call(kTune), 5);
    EXPECT_EQ(replay().departures(), 1u);
    EXPECT_EQ(replay().firstDepartureLine(), 18u);
    EXPECT_TRUE(reportedWith("departs from the session at session.log line 18 (call 13): it called Tune, "
                             "the recording has PrepareGrab"));
}

// A continuous run whose grab failed and whose worker closed the sensor:
// whether the library reopens it then follows the application's pace, so
// either of recording and replay may have the reopen.
TEST_F(SessionReplayTest, AbsorbsAReopenOnlyOneSideHas)
{
    // The eight calls that every case starts with: one good grab, then one that answers 1, then a
    // Close from the thread that grabbed. Each case continues the numbering at call 9.
    const std::string failed = "call 1 0 1 1 CreateISensor = 0\n"
                               "call 2 1 1 1 Open 0 0 = 0\n"
                               "call 3 2 1 1 SetAcquisition 0 0 = 0\n"
                               "call 4 3 1 2 PrepareGrab = 0\n"
                               "call 5 4 1 2 Grab * 300 0 0 = 0 frame frame-000001.pgm\n"
                               "call 6 5 1 2 PrepareGrab = 0\n"
                               "call 7 6 1 2 Grab * 300 0 0 = 1\n"
                               "call 8 7 1 2 Close = 0\n";
    struct Call {
        int32_t op;
        std::vector<int32_t> args;
        int32_t answer;
    };
    // The same eight calls as the library makes them, each with the answer the log gives it.
    const std::vector<Call> run = {{kCreate, {}, 0},       {kOpen, {0, 0}, 0},          {kSetAcquisition, {0, 0}, 0},
                                   {kPrepareGrab, {}, 0},  {kGrab, {1, 300, 0, 0}, 0},   {kPrepareGrab, {}, 0},
                                   {kGrab, {1, 300, 0, 0}, 1}, {kClose, {}, 0}};
    // In the first case the replay's Open, start, grab pair and Close have no record; they are
    // answered, the grab with 57, and the recorded stop and destroy still match. In the second,
    // recorded calls 9 to 12 and the Close at call 14 are passed over. In the third a Tune meets
    // the recorded Open at call 9; that is no matter of pace, so it departs, yet gets its recorded
    // 5.
    const struct {
        const char* name;
        std::string recorded; // after the worker's Close
        std::vector<Call> replayed;
        uint32_t departures;
        int calls; // recorded in all
    } cases[] = {
        {"the replay reopens",
         "call 9 8 1 1 SetAcquisition 0 1 = 0\ncall 10 9 1 1 DestroySensor = 0\n",
         {{kOpen, {0, 0}, 0}, {kSetAcquisition, {0, 0}, 0}, {kPrepareGrab, {}, 0}, {kGrab, {1, 300, 0, 0}, 57},
          {kSetAcquisition, {0, 1}, 0}, {kClose, {}, 0}, {kDestroy, {}, 0}},
         0, 10},
        {"the recording reopens",
         "call 9 8 1 1 Open 0 0 = 0\ncall 10 9 1 1 SetAcquisition 0 0 = 0\ncall 11 10 1 2 PrepareGrab = 0\n"
         "call 12 11 1 2 Grab * 300 0 0 = 0 frame frame-000002.pgm\ncall 13 12 1 1 SetAcquisition 0 1 = 0\n"
         "call 14 13 1 1 Close = 0\ncall 15 14 1 1 DestroySensor = 0\n",
         {{kSetAcquisition, {0, 1}, 0}, {kDestroy, {}, 0}},
         0, 15},
        {"another call on the closed sensor departs",
         "call 9 8 1 1 Open 0 0 = 0\ncall 10 9 1 1 Tune = 5\ncall 11 10 1 1 DestroySensor = 0\n",
         {{kTune, {}, 5}, {kDestroy, {}, 0}},
         1, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string count = std::to_string(c.calls);
        // The last number of the end line is the number of calls, as in kLog's "end 17 17". A call
        // added to c.recorded therefore needs c.calls raised with it.
        folder.log(sessiontest::head() + failed + c.recorded + "end " + count + " " + count + "\n");
        std::vector<std::string> heard;
        // A replay and a message list for each case: the fixture's replay() would keep the first
        // case's log.
        morva::SessionReplay replay(folder.path(), false, &heard);
        std::vector<Call> calls = run;
        calls.insert(calls.end(), c.replayed.begin(), c.replayed.end());
        for (const Call& call : calls) {
            EXPECT_EQ(replay.answer(call.op, call.args.data(), static_cast<int>(call.args.size()), frame.data(),
                                    settings),
                      call.answer)
                << "operation " << call.op;
        }
        EXPECT_EQ(replay.departures(), c.departures);
        EXPECT_EQ(replay.position(), replay.callCount()) << "the destroy is the recorded one";
        // This holds for the departing case too: a departure goes to reported(), not into the
        // vector given to the constructor.
        EXPECT_TRUE(heard.empty());
    }
}

// Makes three departures: SetConfigA with 40, SetConfigB, and a Tune while the recorded grabs, the
// failing one among them, still lie ahead. The SetAcquisition in between matches call 5, so an
// operation the log lacks uses up no recorded call.
TEST_F(SessionReplayTest, ReportsTheFirstDepartureOnceAndCarriesOn)
{
    ASSERT_EQ(call(kCreate), 0);
    ASSERT_EQ(call(kOpen, {0, 0}), 0);
    ASSERT_EQ(call(kGetSettings, {1}), 0);
    EXPECT_EQ(call(kSetConfigA, {40}), 1) << "other arguments: the recorded answer of the same operation";
    EXPECT_EQ(replay().firstDepartureLine(), 9u);
    EXPECT_EQ(call(kSetConfigB, {7}), 0) << "an operation the recording lacks answers 0";
    EXPECT_EQ(call(kSetAcquisition, {0, 0}), 0);
    EXPECT_EQ(call(kTune), 5);
    EXPECT_EQ(call(kDestroy), 0);
    EXPECT_EQ(replay().departures(), 3u);
    size_t departuresReported = 0;
    // Each match adds 1. The summary line says "departures", which does not contain "departs", so
    // it is not counted as a report of its own.
    for (const std::string& m : replay().reported()) departuresReported += m.find("departs") != std::string::npos;
    EXPECT_EQ(departuresReported, 1u);
    EXPECT_TRUE(reportedWith("it called SetConfigA 40, the recording has SetConfigA 30"));
    EXPECT_TRUE(reportedWith("3 departures from the session in all"));
}

TEST_F(SessionReplayTest, AfterTheEndRepeatsTheLastFrame)
{
    opening();
    for (int i = 0; i < 3; ++i) {
        call(kPrepareGrab);
        grab();
    }
    call(kSetAcquisition, {0, 1});
    call(kPrepareGrab);
    grab();
    call(kClose);
    call(kTune);
    call(kDestroy);
    // All 17 calls are used up from here on. Open and GetSettings answer as they did in the
    // recording, and the grab delivers the last frame even without a PrepareGrab before it.
    EXPECT_EQ(call(kOpen, {0, 0}), 0);
    EXPECT_EQ(grab(), 0);
    EXPECT_EQ(frame, sessiontest::frame(20, 2));
    EXPECT_EQ(call(kGetSettings, {1}), 0);
    EXPECT_EQ(settings[9], 2);
    size_t ends = 0;
    for (const std::string& m : replay().reported()) ends += m.find("the session ends at session.log line 22") != std::string::npos;
    EXPECT_EQ(ends, 1u);
}

TEST_F(SessionReplayTest, AMissingFrameDeliversTheOneBefore)
{
    fs::remove(fs::path(folder.path()) / "frame-000002.pgm");
    opening();
    for (int i = 0; i < 3; ++i) {
        call(kPrepareGrab);
        EXPECT_EQ(grab(), i == 0 ? 57 : 0);
    }
    EXPECT_EQ(frame, sessiontest::frame(10, 1));
    EXPECT_TRUE(reportedWith("session.log line 16: frame-000002.pgm is missing"));
}

// The same log in version 2: each frame with its file's checksum.
std::string versionTwo(std::string log)
{
    // Replaces the text before the first newline, so the version line changes and the line count,
    // with the line numbers the tests expect, stays the same.
    log.replace(0, log.find('\n'), "morva-session 2");
    for (const auto& [name, pixels] : {std::make_pair(std::string("frame-000001.pgm"), sessiontest::frame(10, 1)),
                                       std::make_pair(std::string("frame-000002.pgm"), sessiontest::frame(20, 2))}) {
        // The checksum follows the file name after one space. kLog names each frame once, so the
        // first match is the right place.
        const size_t at = log.find(name) + name.size();
        log.insert(at, " " + sessiontest::checksumOf(pixels));
    }
    return log;
}

// A frame file whose bytes changed after recording, or that is not a
// regular file (a FIFO would wait for a writer for ever), is reported once
// and replaced by the frame before it.
TEST_F(SessionReplayTest, ADamagedOrIrregularFrameDeliversTheOneBefore)
{
    const fs::path second = fs::path(folder.path()) / "frame-000002.pgm";
    // The changed file is written by the same helper as an intact one, so the checksum is what
    // gives it away. The other cases put something at the name that must be refused by its type,
    // before anything is read from it.
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* says;
    } cases[] = {
        {"changed bytes", [&] { folder.frame("frame-000002.pgm", sessiontest::frame(21, 2)); },
         "frame-000002.pgm does not match the checksum recorded for it"},
        {"directory", [&] { fs::remove(second), fs::create_directory(second); }, "is not a regular file (a directory)"},
#if !defined(_WIN32)
        {"FIFO", [&] { fs::remove(second), mkfifo(second.c_str(), 0600); }, "is not a regular file (a FIFO)"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a directory at this name. remove_all takes that as well as
        // a plain file, so the frame can be written anew.
        fs::remove_all(second);
        folder.log(versionTwo(kLog));
        folder.frame("frame-000002.pgm", sessiontest::frame(20, 2));
        // Comes after the log was given the checksum of the intact pixels and before the replay is
        // built, so log and file disagree however early the file is looked at.
        c.spoil();
        morva::SessionReplay replay(folder.path(), false, &messages);
        ASSERT_TRUE(replay.usable());
        // Hides the fixture's call(), which would talk to the fixture's own replay instead of this
        // case's.
        auto call = [&](int32_t op, std::initializer_list<int32_t> args) {
            return replay.answer(op, args.begin(), static_cast<int>(args.size()), frame.data(), settings);
        };
        call(kCreate, {});
        call(kOpen, {0, 0});
        call(kGetSettings, {1});
        call(kSetConfigA, {30});
        call(kSetAcquisition, {0, 0});
        for (int i = 0; i < 3; ++i) {
            call(kPrepareGrab, {});
            EXPECT_EQ(call(kGrab, {1, 300, 0, 0}), i == 0 ? 57 : 0);
            if (i == 1) {
                // Shows that a matching checksum is accepted. Without this, a replay that refused
                // every version 2 frame could look right at the last grab.
                EXPECT_EQ(frame, sessiontest::frame(10, 1)) << "the intact frame with its checksum";
            }
        }
        EXPECT_EQ(frame, sessiontest::frame(10, 1));
        ASSERT_EQ(replay.reported().size(), 1u);
        EXPECT_NE(replay.reported()[0].find("session.log line 16: frame-000002.pgm"), std::string::npos)
            << replay.reported()[0];
        EXPECT_NE(replay.reported()[0].find(c.says), std::string::npos) << replay.reported()[0];
    }
}

TEST_F(SessionReplayTest, ADamagedLogReplaysWhatComesBeforeTheDamage)
{
    folder.log(kLog.substr(0, kLog.find("call 7 ")) + "call 7 6 1 2 Grab * 300 0 0 = 0 frame ../x.pgm\n");
    ASSERT_TRUE(replay().usable());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("damaged at session.log line 12"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("replaying the 6 calls before it"), std::string::npos) << messages[0];
    opening();
    EXPECT_EQ(call(kPrepareGrab), 0);
    // opening() and the PrepareGrab have used up the six calls, so this grab lies past the end.
    // With no earlier frame to repeat, it answers 57, not 0 as in AfterTheEndRepeatsTheLastFrame.
    EXPECT_EQ(grab(), 57) << "no frame was recorded before the damage";
}

TEST_F(SessionReplayTest, WithTimingEachCallLastsAsLongAsRecorded)
{
    // The third number of a call line is its duration in microseconds: 150000 makes the Tune last
    // 150 ms.
    folder.log(sessiontest::head() + "call 1 0 1 1 CreateISensor = 0\ncall 2 5 150000 1 Tune = 3\nend 150010 2\n");
    morva::SessionReplay timed(folder.path(), true, &messages);
    // Gives answer() a valid pointer to go with an argument count of 0. Neither call delivers a
    // frame or settings, so those buffers are null.
    int32_t none[1] = {0};
    timed.answer(kCreate, none, 0, nullptr, nullptr);
    // Taken after the create, so the Tune alone is measured. There is no upper limit, since a busy
    // machine may stretch any sleep.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed.answer(kTune, none, 0, nullptr, nullptr), 3);
    // A margin for system timers that end a sleep a tick early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(130));
}

TEST_F(SessionReplayTest, AnUnusableFolderSaysWhy)
{
    const struct {
        std::string log;
        const char* says;
    } cases[] = {
        {"", "session.log is empty"},
        {"morva-session 3\n", "format version 3"},
        {"GIF89a", "not a session log"},
    };
    for (const auto& c : cases) {
        folder.log(c.log);
        // The constructor appends to this vector, so without clearing it the second case would
        // find two messages.
        messages.clear();
        morva::SessionReplay unusable(folder.path(), false, &messages);
        EXPECT_FALSE(unusable.usable());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(c.says), std::string::npos) << messages[0];
        // The message also has to say what is shown instead of the session.
        EXPECT_NE(messages[0].find("showing the print"), std::string::npos) << messages[0];
    }
}

} // namespace
