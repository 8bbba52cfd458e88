// The session log and frame files as the reader sees them: what it takes,
// and the clear message it gives for every kind of damage.
#include "session/session_fixture.h"

#include <gtest/gtest.h>

namespace {

using sessiontest::head;

TEST(SessionFormat, ReadsEveryFieldOfACall)
{
    const std::string text = head() +
                             "thread 1 os 42\n"
                             "call 1 0 12 1 CreateISensor = 0\n"
                             "call 2 15 3 1 GetSettings * = 0 settings 1 2 3 4 5 6 7 8 9 10\n"
                             "call 3 20 4 1 SetAcquisition 0 0 = 0\n"
                             "note frames stop here\n"
                             "call 4 30 150 2 Grab * 300 0 0 = 0 frame frame-000001.pgm\r\n"
                             "call 5 40 1 2 Grab null 300 0 0 = -7\n"
                             "call 6 50 1 2 Grab * 300 0 0 = 0 frame -\n"
                             "end 60 6\n";
    session::Log log;
    std::string error;
    ASSERT_TRUE(session::parseLog(text, &log, &error)) << error;
    EXPECT_TRUE(log.damage.empty()) << log.damage;
    EXPECT_TRUE(log.ended);
    EXPECT_EQ(log.driver, "test");
    ASSERT_EQ(log.calls.size(), 6u);
    const session::Call& settings = log.calls[1];
    EXPECT_EQ(settings.op, session::kGetSettings);
    EXPECT_EQ(settings.line, 8u);
    EXPECT_TRUE(settings.hasSettings);
    EXPECT_EQ(settings.settings[0], 1);
    EXPECT_EQ(settings.settings[9], 10);
    const session::Call& grab = log.calls[3];
    EXPECT_EQ(grab.seq, 4u);
    EXPECT_EQ(grab.timeUs, 30u);
    EXPECT_EQ(grab.durationUs, 150u);
    EXPECT_EQ(grab.thread, 2u);
    EXPECT_EQ(grab.op, session::kGrab);
    EXPECT_EQ(grab.argCount, 4);
    EXPECT_EQ(grab.args[0], 1);
    EXPECT_EQ(grab.args[1], 300);
    EXPECT_EQ(grab.frame, "frame-000001.pgm");
    EXPECT_EQ(log.calls[4].args[0], 0);
    EXPECT_EQ(log.calls[4].answer, -7);
    EXPECT_EQ(log.calls[5].frame, "-");
}

struct Damage {
    const char* name;
    std::string text;
    bool usable;       // a leading part of the log can be used
    const char* says;  // part of the message
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class SessionDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(SessionDamage, GivesAClearMessage)
{
    const Damage& d = GetParam();
    session::Log log;
    std::string error;
    const bool read = session::parseLog(d.text, &log, &error);
    ASSERT_EQ(read, d.usable) << error;
    const std::string message = d.usable ? log.damage : error;
    EXPECT_NE(message.find(d.says), std::string::npos) << message;
    if (d.usable) {
        EXPECT_EQ(log.calls.size(), 1u) << "only the call before the damage is kept";
    }
}

const std::string kFirst = "call 1 0 1 1 CreateISensor = 0\n";

INSTANTIATE_TEST_SUITE_P(
    Logs, SessionDamage,
    ::testing::Values(
        Damage{"empty", "", false, "session.log is empty"},
        Damage{"not_a_log", "P5\n248 292\n", false, "not a session log"},
        Damage{"other_version", "morva-session 2\n" + kFirst, false, "format version 2; this build reads version 1"},
        Damage{"no_call", head() + "end 1 0\n", false, "records no call"},
        Damage{"cut_short", head() + kFirst + "call 2 5 1 1 Op", true, "line 7: the last line is cut short"},
        Damage{"unknown_operation", head() + kFirst + "call 2 5 1 1 Explode = 0\n", true, "unknown operation \"Explode\""},
        Damage{"missing_argument", head() + kFirst + "call 2 5 1 1 SetFrameSize 248 = 0\n", true, "needs 2 arguments"},
        Damage{"bad_answer", head() + kFirst + "call 2 5 1 1 Tune = 99999999999\n", true, "answer"},
        Damage{"bad_number", head() + kFirst + "call x 5 1 1 Tune = 0\n", true, "bad call number"},
        Damage{"short_settings", head() + kFirst + "call 2 5 1 1 GetSettings * = 0 settings 1 2 3\n", true,
               "ten words"},
        Damage{"path_in_frame", head() + kFirst + "call 2 5 1 2 Grab * 300 0 0 = 0 frame ../../secret.pgm\n", true,
               "frame names are frame-<digits>.pgm"},
        Damage{"absolute_frame", head() + kFirst + "call 2 5 1 2 Grab * 300 0 0 = 0 frame /etc/passwd\n", true,
               "frame names are"},
        Damage{"grab_without_frame", head() + kFirst + "call 2 5 1 2 Grab * 300 0 0 = 0\n", true, "names its frame"},
        Damage{"long_line", head() + kFirst + "note " + std::string(2000, 'x') + "\n", true, "longer than 1024 bytes"},
        Damage{"nul_byte", head() + kFirst + std::string("note a\0b\n", 9), true, "NUL"},
        Damage{"other_frame_size", head() + kFirst + "frame-size 500 500\n", true, "another size"},
        Damage{"after_end", head() + kFirst + "end 5 1\ncall 2 5 1 1 Tune = 0\n", true, "text after the end line"},
        Damage{"unknown_line", head() + kFirst + "launch rockets\n", true, "unknown line \"launch\""}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

TEST(SessionFormat, FrameNamesOfOnePatternOnly)
{
    EXPECT_TRUE(session::isFrameName("frame-000001.pgm"));
    EXPECT_TRUE(session::isFrameName("frame-1.pgm"));
    EXPECT_EQ(session::frameName(12), "frame-000012.pgm");
    EXPECT_EQ(session::frameName(1234567), "frame-1234567.pgm");
    for (const char* bad : {"frame-.pgm", "frame-1.PGM", "../frame-1.pgm", "frame-1.pgm/x", "frame-1/2.pgm",
                            "frame-0000000000001.pgm", "x/frame-1.pgm", "frame-1.pgm ", "", "-"}) {
        EXPECT_FALSE(session::isFrameName(bad)) << bad;
    }
}

TEST(SessionFormat, ReadsOnlyWholeFramesOfItsFolder)
{
    sessiontest::SessionFolder folder("format-frames");
    const std::vector<uint8_t> pixels = sessiontest::frame(77, 3);
    folder.frame("frame-000001.pgm", pixels);
    folder.write("frame-000002.pgm", session::frameHeader() + std::string(100, 'x'));
    folder.write("frame-000003.pgm", session::frameHeader() + std::string(session::kFrameBytes + 1, 'x'));
    folder.write("frame-000004.pgm", "P5\n100 100\n255\n" + std::string(10000, 'x'));

    std::vector<uint8_t> got(session::kFrameBytes);
    std::string error;
    ASSERT_TRUE(session::readFrame(folder.path(), "frame-000001.pgm", got.data(), &error)) << error;
    EXPECT_EQ(got, pixels);
    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"frame-000002.pgm", "cut short"},       {"frame-000003.pgm", "longer than one frame"},
        {"frame-000004.pgm", "not a 248 x 292"}, {"frame-000009.pgm", "missing"},
        {"../frame-000001.pgm", "not a frame name"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(session::readFrame(folder.path(), c.name, got.data(), &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

TEST(SessionFormat, MissingFolderOrLog)
{
    session::Log log;
    std::string error;
    EXPECT_FALSE(session::readLog("no-such-session-folder", &log, &error));
    EXPECT_NE(error.find("no session.log"), std::string::npos) << error;
}

} // namespace
