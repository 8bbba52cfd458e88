// The session log and frame files as the reader sees them: what it takes,
// and the clear message it gives for every kind of damage.
#include "session/session_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#if !defined(_WIN32)
#  include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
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
    // The thread, note and end lines are read but add no calls.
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
    // A star, meaning a pointer that was not null, reads as 1; the word null reads as 0.
    EXPECT_EQ(grab.args[0], 1);
    EXPECT_EQ(grab.args[1], 300);
    // The carriage return at the end of that line must not become part of the name.
    EXPECT_EQ(grab.frame, "frame-000001.pgm");
    EXPECT_EQ(log.calls[4].args[0], 0);
    // Answers are signed, and a grab that failed needs no frame after its answer.
    EXPECT_EQ(log.calls[4].answer, -7);
    EXPECT_EQ(log.calls[5].frame, "-");
}

TEST(SessionFormat, VersionTwoFramesCarryTheirChecksum)
{
    // The standard check value of CRC-32: the polynomial of zlib and PNG.
    EXPECT_EQ(session::checksum(0, "123456789", 9), 0xCBF43926u);
    // The first argument is the result so far, so a frame file's header and pixels can be summed
    // in two steps, as checksumOf does.
    EXPECT_EQ(session::checksum(session::checksum(0, "1234", 4), "56789", 5), 0xCBF43926u) << "it continues";
    // Always eight digits, with the leading zero kept.
    EXPECT_EQ(session::checksumText(0x0a1b2c3d), "0a1b2c3d");

    // In version 2 a stored frame is followed by its checksum, while a dash stands alone. The
    // reader must accept both in the same log.
    const std::string text = head(2) +
                             "call 1 0 1 1 CreateISensor = 0\n"
                             "call 2 5 1 2 Grab * 300 0 0 = 0 frame frame-000001.pgm 0a1b2c3d\n"
                             "call 3 6 1 2 Grab * 300 0 0 = 0 frame -\n"
                             "end 7 3\n";
    session::Log log;
    std::string error;
    ASSERT_TRUE(session::parseLog(text, &log, &error)) << error;
    EXPECT_TRUE(log.damage.empty()) << log.damage;
    EXPECT_EQ(log.version, 2);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_TRUE(log.calls[1].hasChecksum);
    EXPECT_EQ(log.calls[1].checksum, 0x0a1b2c3du);
    EXPECT_FALSE(log.calls[2].hasChecksum) << "a frame not written has no checksum";
}

struct Damage {
    // Also becomes the name of the generated test, so it has to be unique and may hold only
    // letters, digits and underscores.
    const char* name;
    std::string text;
    // Decides where the message is found: when true, parseLog succeeds and explains itself in
    // log.damage; when false, it fails and fills in the error.
    bool usable;       // a leading part of the log can be used
    const char* says;  // part of the message
};

// GoogleTest finds this function through the type's namespace. Without it, a failing case would be
// printed as the raw bytes of the struct.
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
        // The usable texts all place exactly one sound call before the damage, so a count of 0 or
        // 2 means that the reader stopped too early or too late.
        EXPECT_EQ(log.calls.size(), 1u) << "only the call before the damage is kept";
    }
}

// The shortest sound call. Behind a bad first line it also shows that good lines further down do
// not rescue a log.
const std::string kFirst = "call 1 0 1 1 CreateISensor = 0\n";

// A text with a NUL byte is built with an explicit length, 17 and 9 bytes, because a string made
// from a plain literal would end at the NUL. In "cut_short" the head takes five lines and the
// first call the sixth, so the unfinished line is 7; the missing line end is what marks it as cut.
// In "checksum_bad" the length of eight is right but g is not a hexadecimal digit. A new case
// needs a message part that no other kind of damage would produce.
INSTANTIATE_TEST_SUITE_P(
    Logs, SessionDamage,
    ::testing::Values(
        Damage{"empty", "", false, "session.log is empty"},
        Damage{"not_a_log", "P5\n248 292\n", false, "not a session log"},
        Damage{"other_version", "morva-session 3\n" + kFirst, false,
               "format version 3; this build reads versions 1 to 2"},
        Damage{"version_zero", "morva-session 0\n" + kFirst, false, "format version 0;"},
        Damage{"nul_in_first_line", std::string("morva-session 1\0\n", 17) + kFirst, false,
               "its first line holds a NUL byte"},
        Damage{"long_first_line", "morva-session 1" + std::string(2000, ' ') + "\n" + kFirst, false,
               "its first line is longer than 1024 bytes"},
        Damage{"checksum_missing", head(2) + kFirst + "call 2 5 1 2 Grab * 300 0 0 = 0 frame frame-000001.pgm\n", true,
               "frame-000001.pgm lacks its checksum"},
        Damage{"checksum_bad", head(2) + kFirst + "call 2 5 1 2 Grab * 300 0 0 = 0 frame frame-000001.pgm 12g45678\n",
               true, "lacks its checksum"},
        Damage{"checksum_in_version_1",
               head(1) + kFirst + "call 2 5 1 2 Grab * 300 0 0 = 0 frame frame-000001.pgm 0a1b2c3d\n", true,
               "unexpected \"0a1b2c3d\" after the answer"},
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
    // Reading is more lenient than writing: the writer pads to six digits, but a shorter number is
    // accepted.
    EXPECT_TRUE(session::isFrameName("frame-1.pgm"));
    EXPECT_EQ(session::frameName(12), "frame-000012.pgm");
    // Six digits are a minimum width, so larger numbers grow longer and are not cut.
    EXPECT_EQ(session::frameName(1234567), "frame-1234567.pgm");
    // The whole name has to match, so a folder before or after it, a trailing blank or a capital
    // extension is enough to refuse it. The digits are limited in number too. The dash is refused
    // because in a log it means that there is no file.
    for (const char* bad : {"frame-.pgm", "frame-1.PGM", "../frame-1.pgm", "frame-1.pgm/x", "frame-1/2.pgm",
                            "frame-0000000000001.pgm", "x/frame-1.pgm", "frame-1.pgm ", "", "-"}) {
        EXPECT_FALSE(session::isFrameName(bad)) << bad;
    }
}

TEST(SessionFormat, ReadsOnlyWholeFramesOfItsFolder)
{
    sessiontest::SessionFolder folder("format-frames");
    // All pixels are 77 except the first, which is 3, so a read shifted by even one byte would be
    // noticed.
    const std::vector<uint8_t> pixels = sessiontest::frame(77, 3);
    folder.frame("frame-000001.pgm", pixels);
    // These files each have one fault: 100 pixel bytes instead of a full frame, one byte too many,
    // and a picture of 100 x 100 whose 10000 bytes do fit its own header, so that only the size is
    // wrong.
    folder.write("frame-000002.pgm", session::frameHeader() + std::string(100, 'x'));
    folder.write("frame-000003.pgm", session::frameHeader() + std::string(session::kFrameBytes + 1, 'x'));
    folder.write("frame-000004.pgm", "P5\n100 100\n255\n" + std::string(10000, 'x'));

    std::vector<uint8_t> got(session::kFrameBytes);
    std::string error;
    ASSERT_TRUE(session::readFrame(folder.path(), "frame-000001.pgm", got.data(), &error)) << error;
    EXPECT_EQ(got, pixels);
    // Against the checksum recorded for it: a frame whose bytes changed is damaged.
    session::Call call;
    call.frame = "frame-000001.pgm";
    call.hasChecksum = true;
    // The helper returns the checksum as hexadecimal text, hence base 16. It covers the header and
    // the pixels, as the reader's own sum must.
    call.checksum = static_cast<uint32_t>(std::stoul(sessiontest::checksumOf(pixels), nullptr, 16));
    EXPECT_TRUE(session::readFrame(folder.path(), call, got.data(), &error)) << error;
    std::vector<uint8_t> changed = pixels;
    // Flips a single bit. Header and length stay right, so only the checksum can reveal the
    // change.
    changed[1000] ^= 1;
    folder.frame("frame-000001.pgm", changed);
    EXPECT_FALSE(session::readFrame(folder.path(), call, got.data(), &error));
    EXPECT_NE(error.find("frame-000001.pgm does not match the checksum recorded for it"), std::string::npos) << error;
    // The same changed file is now accepted, which shows that the refusal above came from the
    // checksum alone.
    call.hasChecksum = false;
    EXPECT_TRUE(session::readFrame(folder.path(), call, got.data(), &error)) << "version 1: no checksum to check";
    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"frame-000002.pgm", "cut short"},       {"frame-000003.pgm", "longer than one frame"},
        {"frame-000004.pgm", "not a 248 x 292"}, {"frame-000009.pgm", "missing"},
        {"../frame-000001.pgm", "not a frame name"},
    };
    // frame-000009.pgm was never written. The last name leads out of the folder and must be
    // refused as a name, with a message different from that for a missing file.
    for (const auto& c : cases) {
        EXPECT_FALSE(session::readFrame(folder.path(), c.name, got.data(), &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

// Only regular files are read: never a directory, a link (out of the folder
// or within it) or a FIFO, which would wait for a writer for ever; the
// message says what the file is.
TEST(SessionFormat, ReadsOnlyRegularFiles)
{
    // Holds a sound log and a sound frame, so a reader that followed the link would succeed. The
    // refusal can then only come from the link itself.
    sessiontest::SessionFolder outside("format-outside");
    outside.log(head() + "call 1 0 1 1 CreateISensor = 0\n");
    outside.frame("frame-000001.pgm", sessiontest::frame(9, 1));
    const struct {
        const char* what;
        // Puts the object under test at the given path; the name is used only by the link that
        // leads to the file of the same name in the outside folder.
        std::function<void(const fs::path& at, const std::string& name)> make;
        const char* says;
    } kinds[] = {
        {"directory", [](const fs::path& at, const std::string&) { fs::create_directory(at); }, "(a directory)"},
#if !defined(_WIN32)
        {"FIFO", [](const fs::path& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "(a FIFO)"},
        {"link out of the folder",
         [&](const fs::path& at, const std::string& name) { fs::create_symlink(fs::path(outside.path()) / name, at); },
         "(a symbolic link)"},
        {"link within the folder",
         [](const fs::path& at, const std::string&) {
             // The link's target is relative and is resolved from the folder the link is in, so it
             // leads to this file beside it.
             std::ofstream(at.parent_path() / "real", std::ios::binary) << "x";
             fs::create_symlink("real", at);
         },
         "(a symbolic link)"},
#endif
    };
    for (const auto& kind : kinds) {
        // Both the log and a frame are tried, since they are read through different functions that
        // must apply the same rule.
        for (const std::string& name : {std::string(session::kLogName), std::string("frame-000001.pgm")}) {
            // Created anew on each pass and removed at its end, so no object from the previous
            // kind is left under the name.
            sessiontest::SessionFolder folder("format-kind");
            // When a frame is tested, the folder gets a sound log, so the object in the frame's
            // place is its only fault.
            if (name != session::kLogName) folder.log(head() + "call 1 0 1 1 CreateISensor = 0\n");
            kind.make(fs::path(folder.path()) / name, name);
            std::string error;
            if (name == session::kLogName) {
                session::Log log;
                EXPECT_FALSE(session::readLog(folder.path(), &log, &error)) << kind.what;
            } else {
                std::vector<uint8_t> pixels(session::kFrameBytes);
                EXPECT_FALSE(session::readFrame(folder.path(), name, pixels.data(), &error)) << kind.what;
            }
            EXPECT_NE(error.find(name), std::string::npos) << kind.what << ": " << error;
            EXPECT_NE(error.find(std::string("is not a regular file ") + kind.says), std::string::npos)
                << kind.what << " as " << name << ": " << error;
        }
    }
}

TEST(SessionFormat, MissingFolderOrLog)
{
    session::Log log;
    std::string error;
    // A folder that does not exist is reported in the same words as one without a log, so callers
    // need no check of their own beforehand.
    EXPECT_FALSE(session::readLog("no-such-session-folder", &log, &error));
    EXPECT_NE(error.find("no session.log"), std::string::npos) << error;
}

} // namespace
