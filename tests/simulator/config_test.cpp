// MORVA_SIM_* settings and the fault knobs of the simulation.
#include "simulator/simulation.h"
#include "simulator/sim_config.h"
#include "simulator/measures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

using namespace morva;

// The other tests build on these defaults: they ask for frames back to back and expect each grab
// to deliver unless they set a fault themselves.
TEST(Config, DefaultsSuitTheLibraryTests)
{
    const SimConfig c;
    EXPECT_EQ(c.scene, Scene::Print);
    EXPECT_EQ(c.periodMs, 0u);
    EXPECT_FALSE(c.counter);
    Simulation sim(c);
    std::vector<uint8_t> f(kFrameBytes);
    // Each time comes twice. With a period of 0 a second grab within the same millisecond must
    // still deliver a frame rather than answer 57.
    for (uint64_t t : {0u, 0u, 1u, 1u}) {
        ASSERT_EQ(sim.grab(f.data(), FrameContext{}, t), 0) << "a frame at every Grab";
        EXPECT_FALSE(simtest::isBlank(f.data(), 0));
    }
    EXPECT_EQ(sim.openAnswer(), 0);
    EXPECT_EQ(sim.factoryAnswer(), 0);
    // The indexes 0, 1 and 2 are the three settings that MORVA_SIM_FAULT_SETTING calls a, b and c.
    for (int w = 0; w < 3; ++w) EXPECT_EQ(sim.settingAnswer(w), 0);
}

// Applies one good value for each key to the same SimConfig, so the checks at the end also show
// that no later key disturbed an earlier one. Many values sit at the edge of their range, such as
// 4294967295, the largest 32-bit number, and "Placement" shows that capitals do not matter.
TEST(Config, GoodValuesAreTaken)
{
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"MORVA_SIM_SCENE", "Placement"}, {"MORVA_SIM_SEED", "4294967295"}, {"MORVA_SIM_IMPRESSION", "4294967295"},
        {"MORVA_SIM_PERIOD_MS", "40"},
        {"MORVA_SIM_NOISE", "0"}, {"MORVA_SIM_COUNTER", "on"}, {"MORVA_SIM_LEVEL", "255"},
        {"MORVA_SIM_TEXTURE", "20"}, {"MORVA_SIM_PLAYBACK_DIR", "frames"}, {"MORVA_SIM_PLAYBACK_FIT", "refuse"},
        {"MORVA_SIM_PLACEMENT", "0,0,1,0"}, {"MORVA_SIM_FAULTS", "off"}, {"MORVA_SIM_FAULT_OPEN", "always"},
        {"MORVA_SIM_FAULT_GRAB_EVERY", "5"}, {"MORVA_SIM_FAULT_GRAB_CODE", "59"}, {"MORVA_SIM_FAULT_STALL", "on"},
        {"MORVA_SIM_FAULT_DELAY_MS", "60000"}, {"MORVA_SIM_FAULT_SETTING", "a,c"}, {"MORVA_SIM_FAULT_FACTORY", "on"},
        {"MORVA_SIM_FAULT_DROP_PERCENT", "100"}, {"MORVA_SIM_SESSION_DIR", "sessions/session-0001"},
        {"MORVA_SIM_SESSION_TIMING", "on"}, {"MORVA_SIM_FAULT_CRASH_GRAB", "3"},
    };
    SimConfig c;
    for (const auto& k : cases) {
        std::string message;
        EXPECT_TRUE(applyConfig(c, k.key, k.value, &message)) << k.key << "=" << k.value << ": " << message;
    }
    EXPECT_EQ(c.scene, Scene::Placement);
    EXPECT_EQ(c.seed, 4294967295u);
    EXPECT_EQ(c.impression, 4294967295u);
    EXPECT_EQ(c.periodMs, 40u);
    // "always" is held as -1, which leaves 0 and up free for a count of refusals.
    EXPECT_EQ(c.openRefusals, -1);
    // One bit for each setting: a is 1, b is 2 and c is 4, so "a,c" gives 5.
    EXPECT_EQ(c.refusedSettings, 5u);
    EXPECT_EQ(c.grabFailCode, 59);
    // "on" is held as a stall after 0 frames, which is why "off" needs a value other than 0.
    EXPECT_EQ(c.stallAfter, 0);
    EXPECT_TRUE(c.faultsOff);
    EXPECT_TRUE(c.playbackRefuseSize);
    EXPECT_EQ(c.sessionDir, "sessions/session-0001");
    EXPECT_TRUE(c.sessionTiming);
    EXPECT_EQ(c.crashGrab, 3);
    // Every documented key is handled.
    EXPECT_EQ(configKeys().size(), sizeof(cases) / sizeof(cases[0]));
}

// A bad value: a message naming key and value, and the key's default.
TEST(Config, BadValuesFallBackToDefaults)
{
    // Many entries sit just outside a limit, such as 4294967296, 10001, 256 and 101. Others have a
    // good number with something around it, such as "12abc", "3 " and " 5", so a parser that stops
    // early or skips spaces fails. 57 and 58 are refused as failure codes because a grab already
    // answers them for no frame and for a dropped frame.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"MORVA_SIM_SCENE", "fingers"}, {"MORVA_SIM_SCENE", ""}, {"MORVA_SIM_SEED", "-1"},
        {"MORVA_SIM_SEED", "4294967296"}, {"MORVA_SIM_SEED", "12abc"}, {"MORVA_SIM_IMPRESSION", "-2"},
        {"MORVA_SIM_IMPRESSION", "4294967296"}, {"MORVA_SIM_IMPRESSION", "3 "}, {"MORVA_SIM_PERIOD_MS", "10001"},
        {"MORVA_SIM_PERIOD_MS", " 5"}, {"MORVA_SIM_PERIOD_MS", "99999999999999999999"}, {"MORVA_SIM_NOISE", "1.5"},
        {"MORVA_SIM_COUNTER", "maybe"}, {"MORVA_SIM_LEVEL", "256"}, {"MORVA_SIM_TEXTURE", "x"},
        {"MORVA_SIM_PLAYBACK_FIT", "stretch"}, {"MORVA_SIM_PLACEMENT", "1,2,3"}, {"MORVA_SIM_PLACEMENT", "1,2,0,4"},
        {"MORVA_SIM_PLACEMENT", "1,2,3,4,5"}, {"MORVA_SIM_PLACEMENT", ",,,"}, {"MORVA_SIM_FAULTS", "%s%n"},
        {"MORVA_SIM_FAULT_OPEN", "-3"}, {"MORVA_SIM_FAULT_GRAB_CODE", "57"}, {"MORVA_SIM_FAULT_GRAB_CODE", "0"},
        {"MORVA_SIM_FAULT_STALL", "soon"}, {"MORVA_SIM_FAULT_DELAY_MS", "60001"}, {"MORVA_SIM_FAULT_SETTING", "d"},
        {"MORVA_SIM_FAULT_FACTORY", "2"}, {"MORVA_SIM_FAULT_DROP_PERCENT", "101"},
        {"MORVA_SIM_SESSION_TIMING", "sometimes"}, {"MORVA_SIM_FAULT_CRASH_GRAB", "first"},
        {"MORVA_SIM_FAULT_CRASH_GRAB", "-1"},
    };
    const SimConfig defaults;
    for (const auto& k : cases) {
        SimConfig c;
        // Move every key away from its default first, so the fallback shows.
        for (const char* kv : {"MORVA_SIM_SCENE=grid", "MORVA_SIM_SEED=9", "MORVA_SIM_IMPRESSION=4", "MORVA_SIM_PERIOD_MS=7", "MORVA_SIM_NOISE=3",
                               "MORVA_SIM_COUNTER=on", "MORVA_SIM_LEVEL=3", "MORVA_SIM_TEXTURE=3",
                               "MORVA_SIM_PLAYBACK_FIT=refuse", "MORVA_SIM_PLACEMENT=1,1,1,1", "MORVA_SIM_FAULTS=off",
                               "MORVA_SIM_FAULT_OPEN=3", "MORVA_SIM_FAULT_GRAB_CODE=9", "MORVA_SIM_FAULT_STALL=3",
                               "MORVA_SIM_FAULT_DELAY_MS=3", "MORVA_SIM_FAULT_SETTING=b", "MORVA_SIM_FAULT_FACTORY=on",
                               "MORVA_SIM_FAULT_DROP_PERCENT=3", "MORVA_SIM_SESSION_TIMING=on",
                               "MORVA_SIM_FAULT_CRASH_GRAB=7"}) {
            // Splits at the first equals sign into key and value. The ASSERT stops the test if a
            // value here is no longer accepted, since the fallback check would then prove nothing.
            const std::string s = kv;
            ASSERT_TRUE(applyConfig(c, s.substr(0, s.find('=')), s.substr(s.find('=') + 1), nullptr)) << kv;
        }
        std::string message;
        // The order matters: the key holds a good value that is not its default when the bad one
        // arrives, so a parser that simply ignored bad input would be caught below.
        EXPECT_FALSE(applyConfig(c, k.key, k.value, &message)) << k.key << "=" << k.value;
        EXPECT_NE(message.find(k.key), std::string::npos) << message;
        EXPECT_NE(message.find("using"), std::string::npos) << message;
        const SimConfig& fresh = defaults;
        const std::string key = k.key;
        // Looks at the field of the key under test alone. A key added to cases needs a line here
        // and a value in the list above, or its fallback goes unchecked. The braces keep the
        // EXPECT macro, which expands to an if with an else, apart from the if around it.
        if (key == "MORVA_SIM_SCENE") { EXPECT_EQ(c.scene, fresh.scene); }
        if (key == "MORVA_SIM_SEED") { EXPECT_EQ(c.seed, fresh.seed); }
        if (key == "MORVA_SIM_IMPRESSION") { EXPECT_EQ(c.impression, fresh.impression); }
        if (key == "MORVA_SIM_PERIOD_MS") { EXPECT_EQ(c.periodMs, fresh.periodMs); }
        if (key == "MORVA_SIM_NOISE") { EXPECT_EQ(c.noise, fresh.noise); }
        if (key == "MORVA_SIM_COUNTER") { EXPECT_EQ(c.counter, fresh.counter); }
        if (key == "MORVA_SIM_LEVEL") { EXPECT_EQ(c.level, fresh.level); }
        if (key == "MORVA_SIM_TEXTURE") { EXPECT_EQ(c.texture, fresh.texture); }
        if (key == "MORVA_SIM_PLAYBACK_FIT") { EXPECT_EQ(c.playbackRefuseSize, fresh.playbackRefuseSize); }
        // The third of the four counts stands for all of them: it was moved to 1, and its default
        // is 40.
        if (key == "MORVA_SIM_PLACEMENT") { EXPECT_EQ(c.steadyFrames, fresh.steadyFrames); }
        if (key == "MORVA_SIM_FAULTS") { EXPECT_EQ(c.faultsOff, fresh.faultsOff); }
        if (key == "MORVA_SIM_FAULT_OPEN") { EXPECT_EQ(c.openRefusals, fresh.openRefusals); }
        if (key == "MORVA_SIM_FAULT_GRAB_CODE") { EXPECT_EQ(c.grabFailCode, fresh.grabFailCode); }
        if (key == "MORVA_SIM_FAULT_STALL") { EXPECT_EQ(c.stallAfter, fresh.stallAfter); }
        if (key == "MORVA_SIM_FAULT_DELAY_MS") { EXPECT_EQ(c.grabDelayMs, fresh.grabDelayMs); }
        if (key == "MORVA_SIM_FAULT_SETTING") { EXPECT_EQ(c.refusedSettings, fresh.refusedSettings); }
        if (key == "MORVA_SIM_FAULT_FACTORY") { EXPECT_EQ(c.factoryFailure, fresh.factoryFailure); }
        if (key == "MORVA_SIM_FAULT_DROP_PERCENT") { EXPECT_EQ(c.dropPercent, fresh.dropPercent); }
        if (key == "MORVA_SIM_SESSION_TIMING") { EXPECT_EQ(c.sessionTiming, fresh.sessionTiming); }
        if (key == "MORVA_SIM_FAULT_CRASH_GRAB") { EXPECT_EQ(c.crashGrab, fresh.crashGrab); }
    }
}

// The whole message of a bad value names what the key takes and the default
// it falls back to, for every key.
TEST(Config, BadValueMessagesSayWhatTheKeyTakes)
{
    // The value is a std::string so that it can hold a zero byte: "a\0b" is built with its length
    // of 3 and shown as "a?b". A long value is cut to its first 64 characters and three dots, as
    // the folder name of 4097 bytes, one over the limit, shows.
    const struct {
        const char* key;
        std::string value;
        std::string message;
    } cases[] = {
        {"MORVA_SIM_SCENE", "fingers",
         "MORVA_SIM_SCENE=\"fingers\" is not one of print, placement, empty, grid, ramp, level, lowcontrast, playback, "
         "session; using print"},
        {"MORVA_SIM_SEED", "-1", "MORVA_SIM_SEED=\"-1\" is not a whole number from 0 to 4294967295; using 1"},
        {"MORVA_SIM_PERIOD_MS", "soon",
         "MORVA_SIM_PERIOD_MS=\"soon\" is not a whole number of milliseconds from 0 to 10000; using 0"},
        {"MORVA_SIM_NOISE", "201",
         "MORVA_SIM_NOISE=\"201\" is not a whole number of tenths of a grey level from 0 to 200; using 10"},
        {"MORVA_SIM_COUNTER", "maybe", "MORVA_SIM_COUNTER=\"maybe\" is not on or off; using off"},
        {"MORVA_SIM_PLACEMENT", "1,2,0,4",
         "MORVA_SIM_PLACEMENT=\"1,2,0,4\" is not four frame counts empty,settle,steady,lift (steady at least 1); "
         "using 6,8,40,4"},
        {"MORVA_SIM_LEVEL", "256", "MORVA_SIM_LEVEL=\"256\" is not a grey level from 0 to 255; using 200"},
        {"MORVA_SIM_TEXTURE", "5001", "MORVA_SIM_TEXTURE=\"5001\" is not a texture measure from 0 to 5000; using 0"},
        {"MORVA_SIM_PLAYBACK_DIR", std::string(4097, 'd'),
         "MORVA_SIM_PLAYBACK_DIR=\"" + std::string(64, 'd') +
             "...\" is not a folder name of at most 4096 bytes; using no folder"},
        {"MORVA_SIM_SESSION_DIR", std::string("a\0b", 3),
         "MORVA_SIM_SESSION_DIR=\"a?b\" is not a folder name of at most 4096 bytes; using no folder"},
        {"MORVA_SIM_PLAYBACK_FIT", "stretch", "MORVA_SIM_PLAYBACK_FIT=\"stretch\" is not crop or refuse; using crop"},
        {"MORVA_SIM_SESSION_TIMING", "2", "MORVA_SIM_SESSION_TIMING=\"2\" is not on or off; using off"},
        {"MORVA_SIM_FAULTS", "none", "MORVA_SIM_FAULTS=\"none\" is not on or off; using on"},
        {"MORVA_SIM_FAULT_FACTORY", "always", "MORVA_SIM_FAULT_FACTORY=\"always\" is not on or off; using off"},
        {"MORVA_SIM_FAULT_OPEN", "never",
         "MORVA_SIM_FAULT_OPEN=\"never\" is not always, off or a count of refusals; using off"},
        {"MORVA_SIM_FAULT_GRAB_EVERY", "on", "MORVA_SIM_FAULT_GRAB_EVERY=\"on\" is not off or a frame count; using off"},
        {"MORVA_SIM_FAULT_GRAB_CODE", "58",
         "MORVA_SIM_FAULT_GRAB_CODE=\"58\" is not a failure code from 1 to 100000 other than 57 and 58; using 1"},
        {"MORVA_SIM_FAULT_STALL", "100000001",
         "MORVA_SIM_FAULT_STALL=\"100000001\" is not on, off or a frame count; using off"},
        {"MORVA_SIM_FAULT_DELAY_MS", "1e3",
         "MORVA_SIM_FAULT_DELAY_MS=\"1e3\" is not a whole number of milliseconds from 0 to 60000; using 0"},
        {"MORVA_SIM_FAULT_SETTING", "ab,d",
         "MORVA_SIM_FAULT_SETTING=\"ab,d\" is not off or the letters of the refused settings (a, b, c); using off"},
        {"MORVA_SIM_FAULT_DROP_PERCENT", "50%",
         "MORVA_SIM_FAULT_DROP_PERCENT=\"50%\" is not a percentage from 0 to 100; using 0"},
    };
    for (const auto& k : cases) {
        SimConfig c;
        std::string message;
        EXPECT_FALSE(applyConfig(c, k.key, k.value, &message)) << k.key;
        // Compares the whole text, so a new wording, range or default in the table of keys has to
        // be repeated here.
        EXPECT_EQ(message, "morva simulator: " + k.message);
    }
}

// A value comes from the environment and the message may end up on a terminal, so control
// characters must not get through and the length must stay bounded however long the value is.
TEST(Config, MessagesShowOnlyPrintableTextAndUnknownKeysAreNamed)
{
    SimConfig c;
    std::string message;
    // Starts with the escape sequence that turns terminal text red, followed by 5000 letters, so
    // one value tests both the filtering and the cutting.
    const std::string nasty = std::string("\x1b[31m") + std::string(5000, 'x');
    EXPECT_FALSE(applyConfig(c, "MORVA_SIM_SCENE", nasty, &message));
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
    EXPECT_LT(message.size(), 300u);
    // An unknown key has no default to fall back to, so what is checked is that it is refused and
    // that its name appears.
    EXPECT_FALSE(applyConfig(c, "MORVA_SIM_SPEED", "1", &message));
    EXPECT_NE(message.find("MORVA_SIM_SPEED"), std::string::npos);
    EXPECT_FALSE(applyConfig(c, "MORVA_SIM_PLAYBACK_DIR", std::string(5000, 'd'), &message));
    // The folder's default is no folder, so the refused name must not be kept, not even cut short.
    EXPECT_TRUE(c.playbackDir.empty());
}

// docs/simulator.md holds each group's table under its heading exactly as the
// table of keys makes it, and no row for a key the table lacks: a key added,
// dropped or changed in one place only fails here.
TEST(Config, DocumentationHoldsTheTableOfKeys)
{
    // MORVA_SIM_DOCUMENTATION is a macro that the build has to define as the path of the document.
    std::ifstream file(MORVA_SIM_DOCUMENTATION);
    ASSERT_TRUE(file.is_open()) << MORVA_SIM_DOCUMENTATION;
    std::stringstream read;
    read << file.rdbuf();
    const std::string docs = read.str();
    const struct {
        KeyGroup group;
        const char* heading;
    } groups[] = {{KeyGroup::Scene, "## Scenes"}, {KeyGroup::Fault, "## Faults"}};
    std::string rows;
    for (const auto& g : groups) {
        const std::string table = documentationTable(g.group);
        // The heading, one blank line and the table must follow each other directly, so a sentence
        // put between heading and table fails too. The message prints the whole table, ready to
        // paste.
        EXPECT_TRUE(docs.find(std::string(g.heading) + "\n\n" + table) != std::string::npos)
            << "docs/simulator.md should have under \"" << g.heading << "\":\n\n" << table;
        rows += table;
    }
    std::istringstream lines(docs);
    std::string line;
    while (std::getline(lines, line)) {
        // The 12 characters are those of the text compared with: a bar, a space, a backquote and
        // MORVA_SIM. Table headings and other tables in the document do not begin like this and
        // are left alone.
        if (line.compare(0, 12, "| `MORVA_SIM") == 0) {
            // getline has taken the newline off; putting it back makes the match reach the end of
            // the row, so a row cut short is not accepted as part of a longer one.
            EXPECT_TRUE(rows.find(line + "\n") != std::string::npos)
                << "a row the table of keys does not make: " << line;
        }
    }
}

namespace {

// Turns a configuration into a tuple of copies that can be compared as a whole. A field added to
// SimConfig has to be added here as well, or ShownDefaultsAreTheDefaults does not notice when it
// differs.
auto fieldsOf(const SimConfig& c)
{
    return std::make_tuple(c.scene, c.seed, c.impression, c.periodMs, c.noise, c.counter, c.level, c.texture, c.playbackDir,
                           c.playbackRefuseSize, c.sessionDir, c.sessionTiming, c.emptyFrames, c.settleFrames,
                           c.steadyFrames, c.liftFrames, c.faultsOff, c.openRefusals, c.grabFailEvery, c.grabFailCode,
                           c.stallAfter, c.grabDelayMs, c.refusedSettings, c.factoryFailure, c.dropPercent,
                           c.crashGrab);
}

} // namespace

// The default that a message names and the documentation shows is a value
// the key takes, and taking it gives the key's default.
TEST(Config, ShownDefaultsAreTheDefaults)
{
    const SimConfig defaults;
    SimConfig moved;
    for (const char* kv : {"MORVA_SIM_SCENE=grid", "MORVA_SIM_SEED=9", "MORVA_SIM_IMPRESSION=4", "MORVA_SIM_PERIOD_MS=7", "MORVA_SIM_NOISE=3",
                           "MORVA_SIM_COUNTER=on", "MORVA_SIM_LEVEL=3", "MORVA_SIM_TEXTURE=3",
                           "MORVA_SIM_PLAYBACK_FIT=refuse", "MORVA_SIM_PLACEMENT=1,1,1,1", "MORVA_SIM_FAULTS=off",
                           "MORVA_SIM_FAULT_OPEN=3", "MORVA_SIM_FAULT_GRAB_EVERY=3", "MORVA_SIM_FAULT_GRAB_CODE=9",
                           "MORVA_SIM_FAULT_STALL=3", "MORVA_SIM_FAULT_DELAY_MS=3", "MORVA_SIM_FAULT_SETTING=b",
                           "MORVA_SIM_FAULT_FACTORY=on", "MORVA_SIM_FAULT_DROP_PERCENT=3",
                           "MORVA_SIM_SESSION_TIMING=on", "MORVA_SIM_FAULT_CRASH_GRAB=3"}) {
        const std::string s = kv;
        ASSERT_TRUE(applyConfig(moved, s.substr(0, s.find('=')), s.substr(s.find('=') + 1), nullptr)) << kv;
    }
    for (const ConfigKey& k : configTable()) {
        const std::string shownDefault = k.show(defaults);
        if (shownDefault.empty()) continue; // no value: the folders
        SimConfig taken = moved;
        EXPECT_TRUE(applyConfig(taken, k.name, shownDefault, nullptr)) << k.name << "=" << shownDefault;
        SimConfig expected = moved;
        k.copy(expected, defaults);
        // Compares all the fields, so this also fails if parsing one key changes a field that
        // belongs to another.
        EXPECT_EQ(fieldsOf(taken), fieldsOf(expected)) << k.name << "=" << shownDefault;
        // Guards the list above: for a key missing from it the copy would change nothing, and the
        // comparison before would pass without having tested the parser.
        EXPECT_NE(fieldsOf(expected), fieldsOf(moved)) << k.name << " was not moved off its default";
    }
}

namespace {

// Makes every grab at time 0. That gives a frame each time only while the period is 0, the
// default; with a period set, the grabs after the first would answer 57.
std::vector<int32_t> grabs(Simulation& sim, int n)
{
    std::vector<uint8_t> f(kFrameBytes);
    std::vector<int32_t> answers;
    for (int i = 0; i < n; ++i) answers.push_back(sim.grab(f.data(), FrameContext{}, 0));
    return answers;
}

// Starts from the defaults and applies the settings in the order given. It returns a value, so it
// cannot use ASSERT; a refused setting is reported by EXPECT and the test goes on with that key's
// default.
SimConfig with(std::initializer_list<std::pair<const char*, const char*>> settings)
{
    SimConfig c;
    c.scene = Scene::Grid; // cheap frames
    for (const auto& kv : settings) EXPECT_TRUE(applyConfig(c, kv.first, kv.second, nullptr)) << kv.first;
    return c;
}

} // namespace

TEST(Faults, GrabAnswersFollowTheKnobs)
{
    using V = std::vector<int32_t>;
    // The number for GRAB_EVERY counts the good frames between failures: with 2, two frames are
    // delivered and the third grab fails, then it starts again. 0 leaves no good frames between
    // failures, so it means every grab and is not the same as "off". Failures answer 1 unless
    // GRAB_CODE says otherwise, a stall answers 57 and a dropped frame 58. The last case sets
    // three faults, and the one switch silences them all.
    const struct {
        const char* name;
        SimConfig config;
        V answers;
    } cases[] = {
        {"none", with({}), V{0, 0, 0, 0}},
        {"failure every 2 frames", with({{"MORVA_SIM_FAULT_GRAB_EVERY", "2"}}), V{0, 0, 1, 0, 0, 1, 0}},
        {"failure code", with({{"MORVA_SIM_FAULT_GRAB_EVERY", "1"}, {"MORVA_SIM_FAULT_GRAB_CODE", "9"}}), V{0, 9, 0, 9}},
        {"every grab fails", with({{"MORVA_SIM_FAULT_GRAB_EVERY", "0"}}), V{1, 1, 1}},
        {"stall from the start", with({{"MORVA_SIM_FAULT_STALL", "on"}}), V{57, 57, 57}},
        {"stall after 2", with({{"MORVA_SIM_FAULT_STALL", "2"}}), V{0, 0, 57, 57, 57}},
        {"all frames dropped", with({{"MORVA_SIM_FAULT_DROP_PERCENT", "100"}}), V{58, 58, 58}},
        {"faults off wins", with({{"MORVA_SIM_FAULT_STALL", "on"}, {"MORVA_SIM_FAULT_DROP_PERCENT", "100"},
                                  {"MORVA_SIM_FAULT_GRAB_EVERY", "1"}, {"MORVA_SIM_FAULTS", "off"}}),
         V{0, 0, 0}},
    };
    for (const auto& c : cases) {
        Simulation sim(c.config);
        // The length of the expected list decides how many grabs are made, so a case can be made
        // longer by adding answers.
        EXPECT_EQ(grabs(sim, static_cast<int>(c.answers.size())), c.answers) << c.name;
    }
}

// crashDue() counts its own calls and merely tells whether the crash is due, so the test can ask
// without crashing. The caller has to ask once for each grab, or the count goes wrong.
TEST(Faults, CrashIsDueAtTheNthGrabOnly)
{
    const struct {
        const char* value;
        // The entries after the true one matter: the crash is due at that one grab and not at
        // those that follow.
        std::vector<bool> due;
    } cases[] = {
        {"1", {true, false, false}},
        {"3", {false, false, true, false}},
        {"off", {false, false, false}},
    };
    for (const auto& c : cases) {
        Simulation sim(with({{"MORVA_SIM_FAULT_CRASH_GRAB", c.value}}));
        std::vector<bool> due;
        for (size_t i = 0; i < c.due.size(); ++i) due.push_back(sim.crashDue());
        EXPECT_EQ(due, c.due) << c.value;
    }
    Simulation off(with({{"MORVA_SIM_FAULT_CRASH_GRAB", "1"}, {"MORVA_SIM_FAULTS", "off"}}));
    EXPECT_FALSE(off.crashDue());
}

// At 30 percent about 300 of 1000 grabs are dropped. If the drops were independent, the standard
// deviation would be about 14.5, so the limits lie nearly five of them away on either side: wide
// enough for another seed, narrow enough to notice a wrong percentage.
TEST(Faults, DropShareIsRoughlyThePercentage)
{
    Simulation sim(with({{"MORVA_SIM_FAULT_DROP_PERCENT", "30"}}));
    int dropped = 0;
    for (int32_t a : grabs(sim, 1000)) dropped += a == 58;
    EXPECT_GT(dropped, 230);
    EXPECT_LT(dropped, 370);
}

TEST(Faults, OpenSettingsAndFactory)
{
    // A count of 2 refuses the first two opens and lets the third through.
    Simulation counted(with({{"MORVA_SIM_FAULT_OPEN", "2"}}));
    EXPECT_EQ(counted.openAnswer(), 1);
    EXPECT_EQ(counted.openAnswer(), 1);
    EXPECT_EQ(counted.openAnswer(), 0);
    // Another key changing keeps the count used up.
    counted.reconfigure(with({{"MORVA_SIM_FAULT_OPEN", "2"}, {"MORVA_SIM_SEED", "5"}}));
    // If reconfigure() had started the count again, this open would be refused with 1.
    EXPECT_EQ(counted.openAnswer(), 0);

    Simulation always(with({{"MORVA_SIM_FAULT_OPEN", "always"}}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(always.openAnswer(), 1);
    // The refusals have no count to run out here, so it is the faults switch, taken over by
    // reconfigure(), that lets the sensor open.
    always.reconfigure(with({{"MORVA_SIM_FAULT_OPEN", "always"}, {"MORVA_SIM_FAULTS", "off"}}));
    EXPECT_EQ(always.openAnswer(), 0);

    Simulation settings(with({{"MORVA_SIM_FAULT_SETTING", "b"}}));
    EXPECT_EQ(settings.settingAnswer(0), 0);
    // The letter b is index 1, and its neighbours on both sides must stay unaffected.
    EXPECT_EQ(settings.settingAnswer(1), 1);
    EXPECT_EQ(settings.settingAnswer(2), 0);

    EXPECT_EQ(Simulation(with({{"MORVA_SIM_FAULT_FACTORY", "on"}})).factoryAnswer(), 1);
    // The delay is read back as a number; no grab is made, so the test does not wait.
    EXPECT_EQ(Simulation(with({{"MORVA_SIM_FAULT_DELAY_MS", "25"}})).grabDelayMs(), 25u);
}

// The frame clock, driven with explicit times.
TEST(Faults, PeriodPacesTheFrames)
{
    // The counter is switched on so that the number of the frame can be read back from its pixels.
    Simulation sim(with({{"MORVA_SIM_PERIOD_MS", "100"}, {"MORVA_SIM_COUNTER", "on"}}));
    std::vector<uint8_t> f(kFrameBytes);
    // With 100 ms a frame, the frame number is the time divided by 100, rounded down. At 430 ms
    // that is frame 4: frames 2 and 3 were never fetched and are gone, not queued. At 440 ms frame
    // 4 has already been delivered, so the answer is 57 until frame 5 is due at 500 ms.
    const struct {
        uint64_t now;
        int32_t answer;
        int64_t frame; // the counter in the frame when answered 0
    } steps[] = {{0, 0, 0}, {10, 57, -1}, {99, 57, -1}, {100, 0, 1}, {150, 57, -1}, {430, 0, 4}, {440, 57, -1}, {500, 0, 5}};
    for (const auto& s : steps) {
        const int32_t answer = sim.grab(f.data(), FrameContext{}, s.now);
        EXPECT_EQ(answer, s.answer) << "at " << s.now << " ms";
        // A grab that answers 57 has no new frame, so the counter is not read; the -1 in those
        // steps is a filler.
        if (answer == 0) {
            EXPECT_EQ(readCounter(f.data()), s.frame) << "at " << s.now << " ms";
        }
    }
    // The index is that of the last frame delivered, not the number of grabs or of frames: eight
    // grabs delivered four frames, and the last was frame 5.
    EXPECT_EQ(sim.lastIndex(), 5);
}
