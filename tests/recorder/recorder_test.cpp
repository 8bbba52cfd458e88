// The recording driver loaded by path, as the library would load it, with
// the simulated scanner or a driver that fails at every operation behind
// it: answers, settings and frames come back unchanged, the session folder
// holds exactly what happened, and nothing it cannot write stops a call.
#include "platform/host.h"
#include "sensor/isensor.h"
#include "session/session_log.h"
#include "simulator/control/sim_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#  include <csignal>
#  include <sys/resource.h>
#endif

namespace {

namespace fs = std::filesystem;
using zel::ISensor;

namespace host = zel::host;

// Both the scratch session folders and the driver libraries are located from this folder, so the
// recorder subfolder has to sit directly beneath it.
fs::path programFolder() { return fs::path(host::besideProgram("")).parent_path(); }

// Relative to programFolder(). Besides being loaded in SetUp, this path is handed to the recorder
// as its own driver in FailsAsTheRealDriverWould.
const std::string kRecorder = std::string("recorder/test-recorder") + host::kLibraryExtension;
const std::string kSimulator = host::libraryFileName("morva.dll");
const std::string kFailing = std::string("failing-morva") + host::kLibraryExtension;
void setVariable(const char* name, const std::string& value) { host::setVariable(name, value.c_str()); }

// Binary mode keeps the line ends as they are on disk, since several tests search for text that
// includes "\n". A file that cannot be opened yields an empty string, so such a search fails
// instead of crashing.
std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder named after the running test keeps the cases of this fixture from sharing
        // session numbers.
        sessions = programFolder() / ("scratch-recorder-" +
                                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Folders left by an aborted run would shift the numbering, and the tests count on the
        // first session being session-0001.
        fs::remove_all(sessions);
        // Tests change these variables again after the recorder is loaded, so the recorder has to
        // read them when a sensor is created, not once when it is loaded.
        setVariable("MORVA_RECORD_DIR", sessions.string());
        useDriver(kSimulator);
        ASSERT_TRUE(sim.ok()) << "the simulated scanner cannot be loaded";
        sim.reset();
        module = host::loadLibrary((programFolder() / kRecorder).string());
        ASSERT_NE(module, nullptr) << "the recording driver cannot be loaded";
        // The two entry points are found by name, as a host program would find them. A name that
        // is absent gives a null pointer, which the assertions below stop at before a test body
        // can call it.
        create = reinterpret_cast<zel::SensorFactory>(host::findSymbol(module, "CreateISensor"));
        destroy = reinterpret_cast<zel::SensorDestroy>(host::findSymbol(module, "DestroySensor"));
        ASSERT_NE(create, nullptr);
        ASSERT_NE(destroy, nullptr);
    }
    void TearDown() override
    {
        // The recording driver stays loaded to the end, as a process's
        // driver does; its state then stays reachable for the leak check.
        fs::remove_all(sessions);
    }

    void useDriver(const std::string& file) { setVariable("MORVA_RECORD_DRIVER", (programFolder() / file).string()); }

    // Numbers start at 1 and are padded to four digits, so session(2) is session-0002. The
    // recorder must use the same pattern for the tests to find its output.
    fs::path session(int n = 1) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "session-%04d", n);
        return sessions / name;
    }
    // Reads a finished session through the real reader. A function that returns a value cannot use
    // ASSERT, so after a failure the log may come back with no calls; callers assert the number of
    // calls before they index into them.
    session::Log log(int n = 1) const
    {
        session::Log l;
        std::string error;
        EXPECT_TRUE(session::readLog(session(n).string(), &l, &error)) << error;
        EXPECT_TRUE(l.damage.empty()) << l.damage;
        return l;
    }

    // A sensor object of the recording driver.
    ISensor* createSensor()
    {
        // A failed creation is reported but does not stop the test, and null comes back, so
        // callers assert the pointer before they use its operations.
        int32_t slot = 0;
        ISensor* sensor = nullptr;
        EXPECT_EQ(create(&slot, &sensor), 0);
        return sensor;
    }

    // It controls the same library that kSimulator names, so answers and frames queued here come
    // out behind the recorder.
    zeltest::SimDriver sim; // the real driver of most cases
    fs::path sessions;
    host::Library* module = nullptr;
    zel::SensorFactory create = nullptr;
    zel::SensorDestroy destroy = nullptr;
};

TEST_F(RecorderTest, PassesEveryOperationOnAndRecordsIt)
{
    // Ten different words, so that a swapped or dropped one shows in the comparison.
    const int32_t words[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    sim.setSettings(words);
    // Queued answers are used up in order, so the first Open gives 7 and the second 0. The answers
    // set below differ from one operation to the next, so an answer passed back from the wrong
    // operation is noticed.
    sim.queueAnswers(MORVA_OP_OPEN, {7, 0});
    sim.setAnswer(MORVA_OP_PREPARE_GRAB, 4);
    sim.setAnswer(MORVA_OP_SET_FRAME_SIZE, 6);
    sim.setAnswer(MORVA_OP_SET_CONFIG_A, 3);
    sim.setAnswer(MORVA_OP_COMPLETE_SETUP, 8);
    sim.setAnswer(MORVA_OP_SET_ACQUISITION, 2);
    sim.setAnswer(MORVA_OP_TUNE, 5);
    sim.setAnswer(MORVA_OP_CLOSE, 9);
    // Failing and successful grabs alternate. Only the second and the fourth deliver a frame, so
    // the two frames queued below must not be used up by the failures.
    sim.queueAnswers(MORVA_OP_GRAB, {57, 0, 1234, 0});
    std::vector<uint8_t> first(session::kFrameBytes), second(session::kFrameBytes);
    for (size_t i = 0; i < first.size(); ++i) {
        // The two patterns differ at every byte: their difference is 6 * i + 1, which is odd and
        // so never a multiple of 256. At i = 1 they hold 7 and 14. A frame mixed up with the other
        // cannot pass.
        first[i] = static_cast<uint8_t>(i * 7);
        second[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    sim.queueFrame(first.data());
    sim.queueFrame(second.data());

    // Starts at -1 so that the 0 expected below proves a write took place.
    int32_t slot = -1;
    ISensor* sensor = nullptr;
    ASSERT_EQ(create(&slot, &sensor), 0);
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(slot, 0) << "the factory's slot is the real factory's to write";
    const zel::ISensorOps& ops = *sensor->ops;
    EXPECT_EQ(ops.Open(sensor, 0, 0), 7);
    EXPECT_EQ(ops.Open(sensor, 0, 0), 0);
    zel::SensorSettings record{};
    EXPECT_EQ(ops.GetSettings(sensor, &record), 0);
    EXPECT_EQ(std::vector<int32_t>(record.words, record.words + 10), std::vector<int32_t>(words, words + 10));
    EXPECT_EQ(ops.SetFrameSize(sensor, 248, 292), 6);
    EXPECT_EQ(ops.SetConfigA(sensor, 30), 3);
    EXPECT_EQ(ops.SetConfigB(sensor, 20), 0);
    EXPECT_EQ(ops.SetConfigC(sensor, 2), 0);
    EXPECT_EQ(ops.CompleteSetup(sensor, 0), 8);
    EXPECT_EQ(ops.SetAcquisition(sensor, 0, 0), 2);
    // Shared with the worker by reference. The main thread leaves it alone until the join, so no
    // lock is needed.
    std::vector<uint8_t> buffer(session::kFrameBytes, 0);
    // The worker's grabs come from a thread of their own.
    std::thread worker([&] {
        EXPECT_EQ(ops.PrepareGrab(sensor), 4);
        EXPECT_EQ(ops.Grab(sensor, buffer.data(), 300, 0, 0), 57);
        EXPECT_EQ(ops.Grab(sensor, buffer.data(), 300, 0, 0), 0);
        EXPECT_EQ(buffer, first);
        EXPECT_EQ(ops.Grab(sensor, buffer.data(), 300, 0, 0), 1234);
        EXPECT_EQ(ops.Grab(sensor, buffer.data(), 300, 0, 0), 0);
        EXPECT_EQ(buffer, second);
    });
    // Joining before Tune also fixes the order of the calls, which the comparison with expectedOps
    // depends on.
    worker.join();
    EXPECT_EQ(ops.Tune(sensor), 5);
    EXPECT_EQ(ops.Close(sensor), 9);
    // Close ends the use of the device but not the object, which lives until destroy.
    EXPECT_EQ(sim.objectsAlive(), 1);
    EXPECT_EQ(destroy(sensor), 0);
    EXPECT_EQ(sim.objectsAlive(), 0) << "the real object goes with the recording one";

    const std::vector<int32_t> expectedOps = {
        MORVA_OP_CREATE, MORVA_OP_OPEN, MORVA_OP_OPEN, MORVA_OP_GET_SETTINGS, MORVA_OP_SET_FRAME_SIZE,
        MORVA_OP_SET_CONFIG_A, MORVA_OP_SET_CONFIG_B, MORVA_OP_SET_CONFIG_C, MORVA_OP_COMPLETE_SETUP,
        MORVA_OP_SET_ACQUISITION, MORVA_OP_PREPARE_GRAB, MORVA_OP_GRAB, MORVA_OP_GRAB, MORVA_OP_GRAB,
        MORVA_OP_GRAB, MORVA_OP_TUNE, MORVA_OP_CLOSE, MORVA_OP_DESTROY};
    EXPECT_EQ(sim.ops(), expectedOps) << zeltest::describe(sim.ops());

    const session::Log l = log();
    EXPECT_TRUE(l.ended);
    ASSERT_EQ(l.calls.size(), expectedOps.size());
    // The simulator's own list of what reached it. Entry i stands for the same call as entry i of
    // the log, so arguments can be compared pair by pair.
    const std::vector<MorvaCall> calls = sim.calls();
    // Aligned with expectedOps: index 1 is the Open that gives 7, index 11 the grab that gives 57,
    // index 13 the one that gives 1234.
    const int32_t answers[] = {0, 7, 0, 0, 6, 3, 0, 0, 8, 2, 4, 57, 0, 1234, 0, 5, 9, 0};
    for (size_t i = 0; i < l.calls.size(); ++i) {
        const session::Call& c = l.calls[i];
        EXPECT_EQ(c.op, expectedOps[i]) << "call " << i;
        EXPECT_EQ(c.answer, answers[i]) << "call " << i;
        // The log numbers threads from 1 instead of using system ids. The main thread made the
        // first call and is 1; the worker, which did all the grabbing, is 2.
        EXPECT_EQ(c.thread, c.op == MORVA_OP_PREPARE_GRAB || c.op == MORVA_OP_GRAB ? 2u : 1u) << "call " << i;
        for (int a = 0; a < c.argCount; ++a) {
            // The log keeps only whether a pointer was null, read back as 0 or 1, so it cannot
            // equal the address the simulator received.
            if (a == 0 && (c.op == MORVA_OP_GRAB || c.op == MORVA_OP_GET_SETTINGS)) continue; // pointers
            EXPECT_EQ(c.args[a], calls[i].args[a]) << "call " << i << " argument " << a;
        }
        if (i > 0) {
            // Equal times are allowed, because two calls can fall within the same microsecond.
            EXPECT_GE(c.timeUs, l.calls[i - 1].timeUs);
        }
    }
    EXPECT_TRUE(l.calls[3].hasSettings);
    EXPECT_EQ(l.calls[3].settings[9], 10);
    // Frame numbers count stored frames, not calls. The failed grabs at 11 and 13 take no number,
    // so calls 12 and 14 name frames 1 and 2.
    ASSERT_EQ(l.calls[12].frame, "frame-000001.pgm");
    ASSERT_EQ(l.calls[14].frame, "frame-000002.pgm");
    EXPECT_EQ(l.version, session::kVersion);
    std::vector<uint8_t> recorded(session::kFrameBytes);
    std::string error;
    ASSERT_TRUE(l.calls[14].hasChecksum) << "a recorded frame carries its file's checksum";
    // The later frame is read first into the same buffer, so each comparison depends on the name
    // in the call and not on the order of reading.
    ASSERT_TRUE(session::readFrame(session().string(), l.calls[14], recorded.data(), &error)) << error;
    EXPECT_EQ(recorded, second);
    ASSERT_TRUE(session::readFrame(session().string(), l.calls[12], recorded.data(), &error)) << error;
    EXPECT_EQ(recorded, first);
}

TEST_F(RecorderTest, FailsAsTheRealDriverWould)
{
    // Three ways for creation to fail: a driver file that does not exist, the recorder set as its
    // own driver, which would otherwise load itself again, and a real factory that answers 5. The
    // recorder answers 1 for the first two, where no real factory was reached, and passes the 5 on
    // unchanged. A null note means no extra text is looked for.
    struct Case {
        const char* driver;
        int32_t factoryResult;
        int32_t expected;
        const char* note;
    } cases[] = {
        {"no-such-driver.so", 0, 1, "no-such-driver.so\" "},
        {kRecorder.c_str(), 0, 1, "names the recording driver itself"},
        {kSimulator.c_str(), 5, 5, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A failed creation also uses up a session folder, so the number of the case is the number
        // of its session.
        ++n;
        useDriver(c.driver);
        sim.setFactoryResult(c.factoryResult);
        // A marker that is never dereferenced. Starting from null could not tell a pointer left
        // alone from one that was cleared.
        ISensor* sensor = reinterpret_cast<ISensor*>(static_cast<uintptr_t>(0x1234));
        int32_t slot = 0;
        EXPECT_EQ(create(&slot, &sensor), c.expected) << c.driver;
        EXPECT_EQ(sensor, reinterpret_cast<ISensor*>(static_cast<uintptr_t>(0x1234))) << "no object is handed out";
        const std::string text = readText(session(n) / "session.log");
        EXPECT_NE(text.find("CreateISensor = " + std::to_string(c.expected) + "\n"), std::string::npos) << text;
        if (c.note != nullptr) {
            EXPECT_NE(text.find(c.note), std::string::npos) << text;
        }
        // No object exists that could be destroyed later, so the failed creation has to write the
        // end line itself.
        EXPECT_NE(text.find("\nend "), std::string::npos) << text;
    }
    EXPECT_EQ(sim.objectsAlive(), 0);
}

TEST_F(RecorderTest, FramesStopAtTheLimitAndCaptureGoesOn)
{
    // Zero is a valid limit and leaves no room even for the first frame. It has to be set before
    // the sensor is created.
    setVariable("MORVA_RECORD_LIMIT_MB", "0");
    ISensor* sensor = createSensor();
    ASSERT_NE(sensor, nullptr);
    std::vector<uint8_t> buffer(session::kFrameBytes, 0);
    for (int i = 0; i < 3; ++i) {
        // Cleared before each grab, otherwise the pixels of the previous frame would pass for a
        // new one.
        std::fill(buffer.begin(), buffer.end(), 0);
        EXPECT_EQ(sensor->ops->Grab(sensor, buffer.data(), 300, 0, 0), 0);
        // The count equals the buffer size only if all bytes are still zero, that is, if no
        // picture arrived.
        EXPECT_NE(std::count(buffer.begin(), buffer.end(), 0), static_cast<long>(buffer.size())) << "a frame came";
    }
    destroy(sensor);
    const std::string text = readText(session() / "session.log");
    size_t notes = 0;
    // Counts the occurrences, moving on one character after each hit. Three frames were dropped
    // but the note may appear only once.
    for (size_t at = text.find("note frames stop here"); at != std::string::npos; at = text.find("note frames stop here", at + 1)) ++notes;
    EXPECT_EQ(notes, 1u) << text;
    EXPECT_NE(text.find("frame limit of 0 bytes"), std::string::npos) << text;
    // The grab itself is still logged with its answer; the dash stands where the file name would
    // be.
    EXPECT_NE(text.find("= 0 frame -\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(session() / "frame-000001.pgm"));
}

// A limit that is not a whole number of MiB from 0 to 1048576 is refused,
// on standard error and in the log, and the default applies.
TEST_F(RecorderTest, ABadFrameLimitIsRefusedWithAMessage)
{
    // Limits are expected in bytes: the default of 512 MiB is 536870912, and 1048576 MiB is 2 to
    // the power 40. 1048577 is the first value beyond the range, 99999999999 does not fit in 32
    // bits, and 1.5 starts with a valid digit, so the whole text has to be checked and not just
    // its beginning.
    const struct {
        const char* value;
        uint64_t limit;
        bool refused;
    } cases[] = {
        {"-1", 512ull << 20, true},      {"abc", 512ull << 20, true},  {"1048577", 512ull << 20, true},
        {"99999999999", 512ull << 20, true}, {"1.5", 512ull << 20, true}, {"0", 0, false},
        {"1048576", 1ull << 40, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        setVariable("MORVA_RECORD_LIMIT_MB", c.value);
        ::testing::internal::CaptureStderr();
        ISensor* sensor = createSensor();
        // Ends the capture before any assertion can leave the loop, since GoogleTest allows only
        // one capture of standard error at a time.
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(sensor, nullptr) << c.value;
        EXPECT_EQ(destroy(sensor), 0);
        const std::string refusal = std::string("MORVA_RECORD_LIMIT_MB=\"") + c.value + "\" is refused";
        // Comparing the two truth values covers both directions: a refused value must give the
        // message and an accepted one must not.
        EXPECT_EQ(said.find("morva recorder: " + refusal) != std::string::npos, c.refused) << c.value << ": " << said;
        const std::string text = readText(session(n) / "session.log");
        EXPECT_EQ(text.find("note " + refusal) != std::string::npos, c.refused) << text;
        EXPECT_NE(text.find("\nframe-limit " + std::to_string(c.limit) + "\n"), std::string::npos) << c.value << text;
    }
    // The environment outlives the fixture, which does not set this variable, so the limit of the
    // last case would carry over into later tests of the same process.
    setVariable("MORVA_RECORD_LIMIT_MB", "");
}

// The recorder creates every file new, inside the session folder it made:
// a name already taken there is never written through or removed, and the
// lost frames are said on standard error.
TEST_F(RecorderTest, ANameTakenInTheFolderIsNeverWrittenThrough)
{
    // Made here because the victim file must exist before the recorder has had a reason to create
    // the folder.
    fs::create_directories(sessions);
    const fs::path victim = sessions / "victim";
    std::ofstream(victim, std::ios::binary) << "keep";
    ISensor* sensor = createSensor();
    ASSERT_NE(sensor, nullptr);
    // Planted after creation, when the session folder exists but no frame has been written. The
    // first grab still finds its name free and the second does not.
    const fs::path planted = session() / "frame-000002.pgm";
#if defined(_WIN32)
    // Creating symbolic links on Windows usually needs a special right, so a plain file takes the
    // name there.
    std::ofstream(planted, std::ios::binary) << "planted";
#else
    fs::create_symlink(victim, planted);
#endif
    std::vector<uint8_t> buffer(session::kFrameBytes, 0);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sensor->ops->Grab(sensor, buffer.data(), 300, 0, 0), 0) << "grab " << i;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(destroy(sensor), 0);
    EXPECT_EQ(readText(victim), "keep");
    // symlink_status looks at the link itself, so this holds only if the link is still in place,
    // whatever it leads to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "what was found in its place stays";
    EXPECT_NE(said.find("morva recorder: cannot write frame-000002.pgm"), std::string::npos) << said;
    const session::Log l = log();
    // Create, three grabs and destroy.
    ASSERT_EQ(l.calls.size(), 5u);
    EXPECT_EQ(l.calls[1].frame, "frame-000001.pgm");
    EXPECT_EQ(l.calls[2].frame, "-");
    // The name frame-000003.pgm was free, yet it is not tried.
    EXPECT_EQ(l.calls[3].frame, "-") << "frames stop at the first that cannot be written";
    std::string error;
    EXPECT_TRUE(session::readFrame(session().string(), l.calls[1], buffer.data(), &error)) << error;
}

TEST_F(RecorderTest, WithoutASessionFolderEveryCallStillPasses)
{
    fs::create_directories(sessions);
    // A plain file where a folder is needed makes the creation of a session folder fail for any
    // user, even one that permissions would not stop.
    std::ofstream(sessions / "file") << "not a folder";
    setVariable("MORVA_RECORD_DIR", (sessions / "file").string());
    sim.setAnswer(MORVA_OP_TUNE, 5);
    ISensor* sensor = createSensor();
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(sensor->ops->Tune(sensor), 5);
    std::vector<uint8_t> buffer(session::kFrameBytes, 0);
    EXPECT_EQ(sensor->ops->Grab(sensor, buffer.data(), 300, 0, 0), 0);
    EXPECT_EQ(destroy(sensor), 0);
}

#if !defined(_WIN32)
// A disk that fills up while recording: files cannot grow past 2000 bytes
// (a file size limit, as root and as any user). The frames lost are said on
// standard error, the log being full too.
TEST_F(RecorderTest, AFullDiskOnlyStopsTheRecording)
{
    // Created before the limit is lowered, so the session folder and the head of the log are
    // already there.
    ISensor* sensor = createSensor();
    ASSERT_NE(sensor, nullptr);
    // Writing past the limit raises this signal, which ends the process by default. Ignored, the
    // write fails with an error instead, the "File too large" looked for below.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t before = limit.rlim_cur;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without special rights.
    limit.rlim_cur = 2000;
    // Standard error goes to a file of its own, which the limit also bounds:
    // the messages are short.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::vector<uint8_t> buffer(session::kFrameBytes, 0);
    // Enough rounds to fill the log as well: the two lines of a round take about 70 bytes, so 40
    // rounds would need some 2800.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(sensor->ops->PrepareGrab(sensor), 0);
        ASSERT_EQ(sensor->ops->Grab(sensor, buffer.data(), 300, 0, 0), 0) << "grab " << i;
    }
    EXPECT_EQ(sensor->ops->Close(sensor), 0);
    EXPECT_EQ(destroy(sensor), 0);
    // Raised again before the results are examined, so that nothing the test program writes later
    // is cut off.
    limit.rlim_cur = before;
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(session() / "frame-000001.pgm")) << "a frame file that could not be written whole is removed";
    const std::string text = readText(session() / "session.log");
    EXPECT_LE(text.size(), 2000u);
    const std::string lost = "morva recorder: cannot write frame-000001.pgm in \"" + session().string() + "\"";
    EXPECT_NE(said.find(lost + " (File too large)"), std::string::npos) << said;
    EXPECT_NE(said.find("frames from here on are not recorded"), std::string::npos) << said;
    // Counts the messages about frame files; the 39 grabs after the first must add none.
    size_t frameMessages = 0;
    for (size_t at = said.find(".pgm in"); at != std::string::npos; at = said.find(".pgm in", at + 1)) ++frameMessages;
    EXPECT_EQ(frameMessages, 1u) << "said once: " << said;
}

// A session folder's name taken by a link (in a shared folder such as /tmp)
// is passed over: nothing is written where it leads.
TEST_F(RecorderTest, ALinkInPlaceOfASessionFolderIsPassedOver)
{
    const fs::path elsewhere = sessions / "elsewhere";
    fs::create_directories(elsewhere);
    // The link leads to a real, writable folder, so a recorder that accepted any existing folder
    // would write into it.
    fs::create_directory_symlink(elsewhere, session(1));
    ISensor* sensor = createSensor();
    ASSERT_NE(sensor, nullptr);
    EXPECT_EQ(destroy(sensor), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The session moves on to the next number and is complete there.
    EXPECT_TRUE(log(2).ended);
}
#endif

// Under the address sanitizer in that build: nothing the recording driver
// does on the way may touch memory it should not.
TEST_F(RecorderTest, ARealDriverThatFailsAtEveryOperation)
{
    useDriver(kFailing);
    int32_t slot = 0;
    ISensor* sensor = nullptr;
    ASSERT_EQ(create(&slot, &sensor), 0);
    // The failing driver writes 77, and the recorder must neither replace nor reset it.
    EXPECT_EQ(slot, 77);
    const zel::ISensorOps& ops = *sensor->ops;
    // Callers can tell a missing operation by its null entry, so the recorder must not put a
    // function of its own there.
    EXPECT_EQ(ops.CompleteSetup, nullptr) << "an empty position stays empty";
    EXPECT_EQ(ops.Tune, nullptr);
    zel::SensorSettings record{};
    // A marker in the last word: the driver fails without filling the record, so 42 must still be
    // there afterwards.
    record.words[9] = 42;
    std::vector<uint8_t> buffer(session::kFrameBytes, 9);
    EXPECT_EQ(ops.Open(sensor, 0, 0), 101);
    EXPECT_EQ(ops.PrepareGrab(sensor), 103);
    EXPECT_EQ(ops.GetSettings(sensor, &record), 104);
    EXPECT_EQ(record.words[9], 42) << "the record is the driver's to fill";
    // The recorder copies the record into its log, so it has to check for null first. The grab
    // with a null buffer below is the same case.
    EXPECT_EQ(ops.GetSettings(sensor, nullptr), 104);
    EXPECT_EQ(ops.SetFrameSize(sensor, 248, 292), 107);
    EXPECT_EQ(ops.SetConfigA(sensor, 0), 108);
    EXPECT_EQ(ops.SetConfigB(sensor, 0), 109);
    EXPECT_EQ(ops.SetConfigC(sensor, 1), 113);
    EXPECT_EQ(ops.SetAcquisition(sensor, 0, 0), 116);
    EXPECT_EQ(ops.Grab(sensor, buffer.data(), 300, 0, 0), 121);
    EXPECT_EQ(ops.Grab(sensor, nullptr, 300, 0, 0), 121);
    EXPECT_EQ(buffer, std::vector<uint8_t>(session::kFrameBytes, 9));
    EXPECT_EQ(ops.Close(sensor), 125);
    EXPECT_EQ(destroy(sensor), 0);
    // With no object to destroy the answer is 1, and the count of 13 below shows that this call is
    // not logged.
    EXPECT_EQ(destroy(nullptr), 1);

    const session::Log l = log();
    ASSERT_EQ(l.calls.size(), 13u) << "every call but the destroy the driver lacks";
    // Settings are logged even when the call failed with 104, and they show the record as the
    // caller passed it.
    EXPECT_TRUE(l.calls[3].hasSettings);
    EXPECT_EQ(l.calls[3].settings[9], 42);
    EXPECT_EQ(l.calls[4].args[0], 0) << "a null record is written as null";
    EXPECT_FALSE(l.calls[4].hasSettings);
    EXPECT_EQ(l.calls[10].answer, 121);
    // Empty differs from a dash, which marks a grab that succeeded but whose frame was not stored.
    EXPECT_TRUE(l.calls[10].frame.empty()) << "a failed grab records no frame";
    EXPECT_EQ(l.calls[11].args[0], 0);
    const std::string text = readText(session() / "session.log");
    EXPECT_NE(text.find("has no DestroySensor"), std::string::npos) << text;
}

} // namespace
