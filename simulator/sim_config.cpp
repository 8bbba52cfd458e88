/*
 * Turns the text of the MORVA_SIM_* settings into a SimConfig and prints their documentation from
 * the same data. Each row of one static table carries closures, built by a small reader function
 * for the form of the value, that parse text into a field, print the field and copy it from
 * another SimConfig. applyConfig looks a key up in that table and puts the key's default back when
 * the value is refused; configFromEnvironment runs it for each key over a default SimConfig, and
 * documentationTable prints the rows of one group. The table and the list of keys are built on
 * first use and constant afterwards, so no call has to come before another.
 */
#include "simulator/sim_config.h"

#include <cstdlib>
#include <type_traits>
#include <utility>

namespace morva {

namespace {

// Longest value in bytes that folder() and frameCounts() take; exactly 4096 still passes. The
// other readers have tighter limits of their own or compare with fixed words.
constexpr size_t kMaxValueLength = 4096;

// Value text fit for a message: printable ASCII only, at most 64 characters.
std::string shown(const std::string& value)
{
    std::string text;
    for (size_t i = 0; i < value.size() && i < 64; ++i) {
        // As unsigned char, bytes from 0x80 count as 128 to 255 and fail the upper bound, so each
        // byte of a multi-byte character becomes its own question mark. Line breaks become
        // question marks too, which keeps a message on one line.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    // A value of 64 bytes is shown whole; one of 65 loses its last byte and gets the dots.
    if (value.size() > 64) text += "...";
    return text;
}

// Changes A to Z only and does not depend on the locale; other bytes pass through as they are.
std::string lower(const std::string& s)
{
    std::string t = s;
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
}

// Decimal whole number within [lo, hi]; no sign, no spaces, at most 10 digits.
bool parseUnsigned(const std::string& text, uint32_t lo, uint32_t hi, uint32_t* out)
{
    // Ten digits make at most 9999999999, which a 64-bit v holds, so the loop below cannot
    // overflow. Leading zeros count towards the ten: 00000000001 is refused although its value is
    // 1.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Compared in 64 bits, before the value is narrowed: 4294967296 is refused against a limit of
    // 4294967295 instead of wrapping to 0. On every refusal *out keeps what it had.
    if (v < lo || v > hi) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Takes the words in any case. For other text, empty text included, it answers false and leaves
// *out alone.
bool parseSwitch(const std::string& text, bool* out)
{
    const std::string t = lower(text);
    if (t == "1" || t == "on" || t == "yes" || t == "true") { *out = true; return true; }
    if (t == "0" || t == "off" || t == "no" || t == "false") { *out = false; return true; }
    return false;
}

// Answers false in every case, so that a caller can report and refuse in one return statement. The
// value is outside text and goes through shown(); the key does not, because applyConfig passes it
// only once it has matched a name in the table.
bool fail(std::string* message, const std::string& key, const std::string& value, const std::string& expected,
          const std::string& fallback)
{
    if (message != nullptr) {
        *message = "morva simulator: " + key + "=\"" + shown(value) + "\" is not " + expected + "; using " + fallback;
    }
    return false;
}

// "a, b or c" (`last` before the last item).
std::string joined(const std::vector<std::string>& items, const char* separator, const char* last)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // The last separator goes only before the final item: 57 and 58 joined with " and " give
        // "57 and 58", and a single item gets no separator at all.
        if (i > 0) text += i + 1 == items.size() ? last : separator;
        text += items[i];
    }
    return text;
}

// The parts of a key's row that follow from the form of its values. The
// key's meaning may hold "{range}" and "{choices}", filled from here.
struct Reader {
    // Completes the sentence "... is not ..." in the message of fail(), so it has to read as a
    // noun phrase.
    std::string expected;
    // Answers false for a refused value. The readers below write to the config only after the
    // whole value has passed, so a refusal leaves it unchanged.
    std::function<bool(SimConfig&, const std::string&)> take;
    // Gives the field as text; applied to a default SimConfig it supplies the fallback named in
    // messages and the Default column of the documentation.
    std::function<std::string(const SimConfig&)> show;
    // Copies just this key's field or fields from the second config to the first; applyConfig
    // restores a default with it without touching other keys.
    std::function<void(SimConfig&, const SimConfig&)> copy;
    // Set by number() only; with the other readers a "{range}" in the meaning would be replaced by
    // nothing.
    std::string range;   // "0 to 255"
    // Set by choice() only.
    std::string choices; // "`crop` or `refuse`"
};

template <typename T>
std::function<void(SimConfig&, const SimConfig&)> copyOf(T SimConfig::*field)
{
    // Captures the member pointer, not a config, so one closure serves whatever pair of configs it
    // is called with.
    return [field](SimConfig& c, const SimConfig& from) { c.*field = from.*field; };
}

// A whole number from lo to hi, none of `excluded`; `noun` says what it
// counts ("a whole number of milliseconds").
template <typename T>
Reader number(T SimConfig::*field, uint32_t lo, uint32_t hi, const std::string& noun,
              const std::vector<uint32_t>& excluded = {})
{
    std::vector<std::string> others;
    for (uint32_t x : excluded) others.push_back(std::to_string(x));
    Reader r;
    r.range = std::to_string(lo) + " to " + std::to_string(hi);
    // Takes the range before the exclusions are added to it, since the two texts word them
    // differently. With 1 to 100000 and 57 and 58 excluded, this ends as "a failure code from 1 to
    // 100000 other than 57 and 58", while the range becomes "1 to 100000, not 57 or 58".
    r.expected = noun + " from " + r.range;
    if (!others.empty()) {
        r.expected += " other than " + joined(others, ", ", " and ");
        r.range += ", not " + joined(others, ", ", " or ");
    }
    // The excluded list is captured by value: the parameter is a reference, often to a temporary
    // that is gone long before the closure runs.
    r.take = [field, lo, hi, excluded](SimConfig& c, const std::string& value) {
        uint32_t u = 0;
        if (!parseUnsigned(value, lo, hi, &u)) return false;
        for (uint32_t x : excluded) {
            if (u == x) return false;
        }
        // The cast checks nothing, so a row's upper limit must be a value that the field's type
        // can hold.
        c.*field = static_cast<T>(u);
        return true;
    };
    r.show = [field](const SimConfig& c) { return std::to_string(c.*field); };
    r.copy = copyOf(field);
    return r;
}

// A switch: `on` or `off` goes into the field.
template <typename T>
Reader onOff(T SimConfig::*field, std::common_type_t<T> on, std::common_type_t<T> off)
{
    // The common_type_t parameters take no part in deducing T, which comes from the field alone; a
    // row can therefore pass plain literals such as 1 and 0 whatever the field's exact type.
    Reader r;
    r.expected = "on or off";
    r.take = [field, on, off](SimConfig& c, const std::string& value) {
        bool b = false;
        if (!parseSwitch(value, &b)) return false;
        // Either value may stand for "on": MORVA_SIM_FAULTS fills faultsOff, so its row passes
        // false for on and true for off.
        c.*field = b ? on : off;
        return true;
    };
    // Whatever differs from the on value is shown as off.
    r.show = [field, on](const SimConfig& c) { return std::string(c.*field == on ? "on" : "off"); };
    r.copy = copyOf(field);
    return r;
}

// One of the words (in any case), each standing for a value of the field.
template <typename T>
Reader choice(T SimConfig::*field, const std::vector<std::pair<std::string, T>>& words)
{
    std::vector<std::string> names, quoted;
    for (const auto& w : words) {
        names.push_back(w.first);
        quoted.push_back("`" + w.first + "`");
    }
    Reader r;
    // Two words read "crop or refuse"; a longer list reads "one of print, placement, empty" and so
    // on, with commas throughout.
    r.expected = names.size() == 2 ? names[0] + " or " + names[1] : "one of " + joined(names, ", ", ", ");
    r.choices = joined(quoted, ", ", " or ");
    r.take = [field, words](SimConfig& c, const std::string& value) {
        // Only the user's text is lowered, so the words given in a row must be in lower case or
        // they would not match.
        const std::string t = lower(value);
        for (const auto& w : words) {
            if (t == w.first) {
                c.*field = w.second;
                return true;
            }
        }
        return false;
    };
    r.show = [field, words](const SimConfig& c) {
        for (const auto& w : words) {
            if (c.*field == w.second) return w.first;
        }
        // A field value without a word gives empty text, which documentationTable prints as "none"
        // and applyConfig reports as "no folder"; a choice's default should therefore be among its
        // words.
        return std::string();
    };
    r.copy = copyOf(field);
    return r;
}

// One of the words (in any case) or a count from 0 to hi.
Reader wordOrCount(int32_t SimConfig::*field, const std::vector<std::pair<std::string, int32_t>>& words, uint32_t hi,
                   const std::string& expected)
{
    Reader r;
    r.expected = expected;
    r.take = [field, words, hi](SimConfig& c, const std::string& value) {
        const std::string t = lower(value);
        // Words are tried before digits. parseUnsigned takes no minus sign, so a special value of
        // -1 can be set through its word only, not typed as a number.
        for (const auto& w : words) {
            if (t == w.first) {
                c.*field = w.second;
                return true;
            }
        }
        uint32_t u = 0;
        if (!parseUnsigned(value, 0, hi, &u)) return false;
        // Fits as long as hi stays within int32_t; the largest limit in the table is 100000000.
        c.*field = static_cast<int32_t>(u);
        return true;
    };
    r.show = [field, words](const SimConfig& c) {
        for (const auto& w : words) {
            // The first word with the value wins, so the order in a row matters: with always and
            // on both -1, the field is shown as "always". A count that equals a word's value is
            // shown as the word too: a stall after 0 frames prints as "on".
            if (c.*field == w.second) return w.first;
        }
        return std::to_string(c.*field);
    };
    r.copy = copyOf(field);
    return r;
}

// A folder name: any bytes but zero, bounded.
Reader folder(std::string SimConfig::*field)
{
    Reader r;
    r.expected = "a folder name of at most " + std::to_string(kMaxValueLength) + " bytes";
    r.take = [field](SimConfig& c, const std::string& value) {
        // Only the form is checked; whether the folder exists is not looked at here. A zero byte
        // would end the name early wherever it is used as a C string.
        if (value.size() > kMaxValueLength || value.find('\0') != std::string::npos) return false;
        c.*field = value;
        return true;
    };
    r.show = [field](const SimConfig& c) { return c.*field; };
    r.copy = copyOf(field);
    return r;
}

// The placement scene's four frame counts: empty,settle,steady,lift.
Reader frameCounts()
{
    Reader r;
    r.expected = "four frame counts empty,settle,steady,lift (steady at least 1)";
    r.take = [](SimConfig& c, const std::string& value) {
        uint32_t n[4] = {0, 0, 0, 0};
        size_t start = 0;
        int count = 0;
        bool ok = value.size() <= kMaxValueLength;
        bool ended = false;
        // Reads one part per round until the text ends, a part is bad or four are read. For
        // "10,5,20,5" the fourth part has no comma after it, so ended is set with count at 4. An
        // empty part, as in "1,,3,4", fails in parseUnsigned.
        while (ok && !ended && count < 4) {
            const size_t comma = value.find(',', start);
            const std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            ok = parseUnsigned(part, 0, 100000, &n[count]);
            ++count;
            ended = comma == std::string::npos;
            if (!ended) start = comma + 1;
        }
        // Both tests of the count are needed: "1,2,3" ends with count 3, while "1,2,3,4,5" leaves
        // the loop at count 4 with ended still false. A trailing comma is refused in the same way
        // as a fifth number.
        if (!ok || !ended || count != 4 || n[2] == 0) return false;
        c.emptyFrames = n[0];
        c.settleFrames = n[1];
        c.steadyFrames = n[2];
        c.liftFrames = n[3];
        return true;
    };
    // Prints the form that take reads, so the default shown in the documentation can be pasted
    // back as a value.
    r.show = [](const SimConfig& c) {
        return std::to_string(c.emptyFrames) + "," + std::to_string(c.settleFrames) + "," +
               std::to_string(c.steadyFrames) + "," + std::to_string(c.liftFrames);
    };
    r.copy = [](SimConfig& c, const SimConfig& from) {
        c.emptyFrames = from.emptyFrames;
        c.settleFrames = from.settleFrames;
        c.steadyFrames = from.steadyFrames;
        c.liftFrames = from.liftFrames;
    };
    return r;
}

// The settings the sensor refuses, as letters a, b, c (commas between are
// allowed), or off.
Reader settingLetters()
{
    Reader r;
    r.expected = "off or the letters of the refused settings (a, b, c)";
    r.take = [](SimConfig& c, const std::string& value) {
        const std::string t = lower(value);
        if (t == "off" || t == "none") {
            c.refusedSettings = 0;
            return true;
        }
        uint32_t mask = 0;
        // The limit of 16 counts commas as well as letters.
        bool ok = !t.empty() && t.size() <= 16;
        for (char ch : t) {
            // One bit per letter: "a,c" gives 1 | 4 = 5. Repeating a letter sets the same bit
            // again and changes nothing.
            if (ch == 'a') mask |= 1;
            else if (ch == 'b') mask |= 2;
            else if (ch == 'c') mask |= 4;
            else if (ch != ',') ok = false;
        }
        if (!ok) return false;
        c.refusedSettings = mask;
        return true;
    };
    r.show = [](const SimConfig& c) {
        std::string letters;
        // Goes through the bits from a to c, so the text comes out sorted and without commas:
        // "c,a" is shown as "ac", and a mask of 0 as "off".
        for (int i = 0; i < 3; ++i) {
            if (c.refusedSettings & (1u << i)) letters += static_cast<char>('a' + i);
        }
        return letters.empty() ? std::string("off") : letters;
    };
    r.copy = copyOf(&SimConfig::refusedSettings);
    return r;
}

std::string filled(std::string text, const std::string& placeholder, const std::string& value)
{
    // Replaces the first occurrence only, so a meaning can use each placeholder once; text without
    // the placeholder comes back unchanged.
    const size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

ConfigKey key(const char* name, KeyGroup group, Reader r, const std::string& meaning)
{
    // The closures are moved out of r, but its range and choices are still whole when the meaning
    // is filled in. The values must stay in the order of ConfigKey's members.
    return ConfigKey{name,   group, r.expected, std::move(r.take), std::move(r.show), std::move(r.copy),
                     filled(filled(meaning, "{range}", r.range), "{choices}", r.choices)};
}

// A scene that is not listed here cannot be chosen with MORVA_SIM_SCENE. The order is the one in
// which the documentation and the refusal message name the scenes.
const Scene kScenes[] = {Scene::Print, Scene::Placement, Scene::Empty,       Scene::Grid,    Scene::Ramp,
                         Scene::Level, Scene::LowContrast, Scene::Playback, Scene::Session};

std::vector<std::pair<std::string, Scene>> sceneWords()
{
    // The words come from sceneName(), so the accepted text and the printed name of a scene cannot
    // differ.
    std::vector<std::pair<std::string, Scene>> words;
    for (Scene s : kScenes) words.emplace_back(sceneName(s), s);
    return words;
}

} // namespace

// A key is added here and nowhere else (its field goes into SimConfig).
// docs/simulator.md holds documentationTable() of each group; the settings
// test fails while the two differ, and prints the table the page needs.
const std::vector<ConfigKey>& configTable()
{
    using G = KeyGroup;
    // Built once, on the first call, and initialised safely even if several threads make it; the
    // reference stays good until the program ends. The order of the rows is also the order in the
    // documentation and of the messages about the environment.
    static const std::vector<ConfigKey> table = {
        key("MORVA_SIM_SCENE", G::Scene, choice(&SimConfig::scene, sceneWords()), "{choices} (below)"),
        key("MORVA_SIM_SEED", G::Scene, number(&SimConfig::seed, 0, 4294967295u, "a whole number"),
            "{range}. Picks the finger: pattern class, cores and deltas, ridge period and flow, minutiae, contact "
            "area. The same seed gives the same bytes on every run and on both builds"),
        key("MORVA_SIM_IMPRESSION", G::Scene, number(&SimConfig::impression, 0, 4294967295u, "a whole number"),
            "{range}. Picks the impression of the finger: how it lies on the platen this time (below). `0` is the "
            "finger laid down squarely. In the `placement` scene it is the impression of the first placement; each "
            "later placement shows the next one"),
        key("MORVA_SIM_NOISE", G::Scene,
            number(&SimConfig::noise, 0, 200, "a whole number of tenths of a grey level"),
            "temporal sensor noise in tenths of a grey level ({range}). `0` makes successive frames identical"),
        key("MORVA_SIM_PERIOD_MS", G::Scene, number(&SimConfig::periodMs, 0, 10000, "a whole number of milliseconds"),
            "{range}. With 0 a frame is ready at every `Grab`; otherwise a new frame is due every so many "
            "milliseconds and `Grab` answers 57 (no frame yet) until then. A late `Grab` gets the newest due "
            "frame, the ones in between are lost as on a real sensor"),
        key("MORVA_SIM_COUNTER", G::Scene, onOff(&SimConfig::counter, true, false),
            "`on` burns the frame number into every frame: a strip of 32 bits along the top 4 rows (most "
            "significant first, 4 pixels per bit, level 16 for 0 and 240 for 1) and the number in large digits "
            "below it"),
        key("MORVA_SIM_PLACEMENT", G::Scene, frameCounts(),
            "the frame counts of the `placement` scene: empty, settle, steady, lift"),
        key("MORVA_SIM_LEVEL", G::Scene, number(&SimConfig::level, 0, 255, "a grey level"),
            "grey level of the `level` scene ({range})"),
        key("MORVA_SIM_TEXTURE", G::Scene, number(&SimConfig::texture, 0, 5000, "a texture measure"),
            "texture measure of the `level` scene ({range})"),
        key("MORVA_SIM_PLAYBACK_DIR", G::Scene, folder(&SimConfig::playbackDir), "the folder of the `playback` scene"),
        key("MORVA_SIM_PLAYBACK_FIT", G::Scene,
            choice(&SimConfig::playbackRefuseSize, {{"crop", false}, {"refuse", true}}),
            "`crop`: frames of another size are centred, cropped and padded with 250; `refuse`: such files are "
            "skipped"),
        key("MORVA_SIM_SESSION_DIR", G::Scene, folder(&SimConfig::sessionDir),
            "the recorded session folder of the `session` scene"),
        key("MORVA_SIM_SESSION_TIMING", G::Scene, onOff(&SimConfig::sessionTiming, true, false),
            "`on`: each replayed call lasts as long as it did when recorded"),

        key("MORVA_SIM_FAULTS", G::Fault, onOff(&SimConfig::faultsOff, false, true),
            "`off` switches every fault below off at once, whatever they say"),
        key("MORVA_SIM_FAULT_FACTORY", G::Fault, onOff(&SimConfig::factoryFailure, 1, 0),
            "`on`: `CreateISensor` answers 1 and hands out no object (`ZelInit` answers 1)"),
        key("MORVA_SIM_FAULT_OPEN", G::Fault,
            wordOrCount(&SimConfig::openRefusals, {{"always", -1}, {"on", -1}, {"off", 0}}, 1000000,
                        "always, off or a count of refusals"),
            "`always`: every `Open` answers 1; a number n: the next n calls of `Open` answer 1. `ZelInit` opens "
            "the sensor once, every capture after a close opens it again"),
        key("MORVA_SIM_FAULT_GRAB_EVERY", G::Fault,
            wordOrCount(&SimConfig::grabFailEvery, {{"off", -1}}, 100000000, "off or a frame count"),
            "a number n: after every n frames one `Grab` fails (`0`: every `Grab` fails). The library's worker "
            "closes the sensor; what the caller sees is in [A failed grab](#a-failed-grab) below"),
        key("MORVA_SIM_FAULT_GRAB_CODE", G::Fault,
            number(&SimConfig::grabFailCode, 1, 100000, "a failure code", {57, 58}),
            "the answer of a failing `Grab` ({range})"),
        key("MORVA_SIM_FAULT_STALL", G::Fault,
            wordOrCount(&SimConfig::stallAfter, {{"on", 0}, {"always", 0}, {"off", -1}}, 100000000,
                        "on, off or a frame count"),
            "`on`: `Grab` answers 57 (no frame) for ever; a number n: after n frames. The library's capture then "
            "answers 1 after its 10-second wait"),
        key("MORVA_SIM_FAULT_DELAY_MS", G::Fault,
            number(&SimConfig::grabDelayMs, 0, 60000, "a whole number of milliseconds"),
            "every `Grab` takes this long ({range} ms)"),
        key("MORVA_SIM_FAULT_SETTING", G::Fault, settingLetters(),
            "letters of the settings the sensor refuses, e.g. `a`, `bc`, `a,b,c`: `SetConfigA/B/C` answer 1 and "
            "keep the old value (`ZelSetConfig` answers 1 while the sensor is open)"),
        key("MORVA_SIM_FAULT_DROP_PERCENT", G::Fault, number(&SimConfig::dropPercent, 0, 100, "a percentage"),
            "this share of frames ({range}) is lost: `Grab` answers 58. Which frames are lost follows from the seed"),
        key("MORVA_SIM_FAULT_CRASH_GRAB", G::Fault,
            wordOrCount(&SimConfig::crashGrab, {{"off", 0}}, 100000000, "off or the number of a Grab"),
            "a number n (from 1): the nth `Grab` of the process ends the driver's process at once with exit code "
            "99, without an answer, as a crashing driver does. Meant for the driver host (`ZEL32_DRIVER_HOST=1`, "
            "see docs/api.md), where only the host ends and a new host counts from 1 again; in process it ends "
            "the application"),
    };
    return table;
}

const std::vector<std::string>& configKeys()
{
    // The lambda is called on the spot, so the names are collected from the table once and later
    // calls return the same list.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        for (const ConfigKey& k : configTable()) names.push_back(k.name);
        return names;
    }();
    return keys;
}

const char* sceneName(Scene scene)
{
    // Without a default label a compiler can warn when a new Scene has no case; the return after
    // the switch serves values outside the enumeration.
    switch (scene) {
    case Scene::Print: return "print";
    case Scene::Placement: return "placement";
    case Scene::Empty: return "empty";
    case Scene::Grid: return "grid";
    case Scene::Ramp: return "ramp";
    case Scene::Level: return "level";
    case Scene::LowContrast: return "lowcontrast";
    case Scene::Playback: return "playback";
    case Scene::Session: return "session";
    }
    return "print";
}

bool applyConfig(SimConfig& c, const std::string& key, const std::string& value, std::string* message)
{
    for (const ConfigKey& k : configTable()) {
        // Names must match exactly, upper and lower case included.
        if (k.name != key) continue;
        if (k.take(c, value)) return true;
        const SimConfig defaults;
        // A refused value also drops what was set before: if the level was 200 and 300 is now
        // asked for, the field goes to its default, not back to 200.
        k.copy(c, defaults);
        // Only the folders have no default value.
        const std::string fallback = k.show(defaults);
        return fail(message, key, value, k.expected, fallback.empty() ? "no folder" : fallback);
    }
    // An unknown key leaves the config as it was. The key is arbitrary text at this point, so it
    // is cleaned for display like a value.
    if (message != nullptr) *message = "morva simulator: unknown setting \"" + shown(key) + "\"; ignored";
    return false;
}

std::string documentationTable(KeyGroup group)
{
    const SimConfig defaults;
    std::string text = "| Variable | Default | Meaning |\n|---|---|---|\n";
    for (const ConfigKey& k : configTable()) {
        if (k.group != group) continue;
        // The default is read from a fresh SimConfig, so the page follows the field's initial
        // value without a second place to edit.
        const std::string value = k.show(defaults);
        // The meaning goes in as it is; a vertical bar in it would split the table cell.
        text += "| `" + k.name + "` | " + (value.empty() ? "none" : "`" + value + "`") + " | " + k.meaning + " |\n";
    }
    return text;
}

SimConfig configFromEnvironment(std::vector<std::string>* messages)
{
    SimConfig config;
    for (const std::string& key : configKeys()) {
        const char* value = std::getenv(key.c_str());
        // Only an unset variable is skipped. One that is set to empty text is applied like any
        // other value, and a number key, for example, refuses it with a message.
        if (value == nullptr) continue;
        std::string message;
        // applyConfig stands first in the condition so that it runs even when messages is null;
        // the text is then dropped but the default still applies. A bad value does not stop the
        // keys after it.
        if (!applyConfig(config, key, value, &message) && messages != nullptr) messages->push_back(message);
    }
    return config;
}

} // namespace morva
