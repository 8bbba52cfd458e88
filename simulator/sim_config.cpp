#include "simulator/sim_config.h"

#include <cstdlib>

namespace morva {

namespace {

constexpr size_t kMaxValueLength = 4096;

// Value text fit for a message: printable ASCII only, at most 64 characters.
std::string shown(const std::string& value)
{
    std::string text;
    for (size_t i = 0; i < value.size() && i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (value.size() > 64) text += "...";
    return text;
}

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
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < lo || v > hi) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parseSwitch(const std::string& text, bool* out)
{
    const std::string t = lower(text);
    if (t == "1" || t == "on" || t == "yes" || t == "true") { *out = true; return true; }
    if (t == "0" || t == "off" || t == "no" || t == "false") { *out = false; return true; }
    return false;
}

bool fail(std::string* message, const std::string& key, const std::string& value, const char* expected,
          const std::string& fallback)
{
    if (message != nullptr) {
        *message = "morva simulator: " + key + "=\"" + shown(value) + "\" is not " + expected + "; using " + fallback;
    }
    return false;
}


} // namespace

const std::vector<std::string>& configKeys()
{
    static const std::vector<std::string> keys = {
        "MORVA_SIM_SCENE", "MORVA_SIM_SEED", "MORVA_SIM_IMPRESSION", "MORVA_SIM_PERIOD_MS", "MORVA_SIM_NOISE", "MORVA_SIM_COUNTER",
        "MORVA_SIM_LEVEL", "MORVA_SIM_TEXTURE", "MORVA_SIM_PLAYBACK_DIR", "MORVA_SIM_PLAYBACK_FIT",
        "MORVA_SIM_SESSION_DIR", "MORVA_SIM_SESSION_TIMING",
        "MORVA_SIM_PLACEMENT", "MORVA_SIM_FAULTS", "MORVA_SIM_FAULT_OPEN", "MORVA_SIM_FAULT_GRAB_EVERY",
        "MORVA_SIM_FAULT_GRAB_CODE", "MORVA_SIM_FAULT_STALL", "MORVA_SIM_FAULT_DELAY_MS",
        "MORVA_SIM_FAULT_SETTING", "MORVA_SIM_FAULT_FACTORY", "MORVA_SIM_FAULT_DROP_PERCENT",
    };
    return keys;
}

const char* sceneName(Scene scene)
{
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
    const SimConfig d; // defaults
    const bool tooLong = value.size() > kMaxValueLength;
    uint32_t u = 0;
    bool b = false;

    if (key == "MORVA_SIM_SCENE") {
        const std::string t = lower(value);
        for (Scene s : {Scene::Print, Scene::Placement, Scene::Empty, Scene::Grid, Scene::Ramp, Scene::Level,
                        Scene::LowContrast, Scene::Playback, Scene::Session}) {
            if (!tooLong && t == sceneName(s)) { c.scene = s; return true; }
        }
        c.scene = d.scene;
        return fail(message, key, value, "one of print, placement, empty, grid, ramp, level, lowcontrast, playback, session",
                    "print");
    }
    if (key == "MORVA_SIM_SEED") {
        if (parseUnsigned(value, 0, 4294967295u, &u)) { c.seed = u; return true; }
        c.seed = d.seed;
        return fail(message, key, value, "a whole number from 0 to 4294967295", "1");
    }
    if (key == "MORVA_SIM_IMPRESSION") {
        if (parseUnsigned(value, 0, 4294967295u, &u)) { c.impression = u; return true; }
        c.impression = d.impression;
        return fail(message, key, value, "a whole number from 0 to 4294967295", "0");
    }
    if (key == "MORVA_SIM_PERIOD_MS") {
        if (parseUnsigned(value, 0, 10000, &u)) { c.periodMs = u; return true; }
        c.periodMs = d.periodMs;
        return fail(message, key, value, "a whole number of milliseconds from 0 to 10000", "0");
    }
    if (key == "MORVA_SIM_NOISE") {
        if (parseUnsigned(value, 0, 200, &u)) { c.noise = u; return true; }
        c.noise = d.noise;
        return fail(message, key, value, "a whole number of tenths of a grey level from 0 to 200", "10");
    }
    if (key == "MORVA_SIM_COUNTER") {
        if (parseSwitch(value, &b)) { c.counter = b; return true; }
        c.counter = d.counter;
        return fail(message, key, value, "on or off", "off");
    }
    if (key == "MORVA_SIM_LEVEL") {
        if (parseUnsigned(value, 0, 255, &u)) { c.level = u; return true; }
        c.level = d.level;
        return fail(message, key, value, "a grey level from 0 to 255", "200");
    }
    if (key == "MORVA_SIM_TEXTURE") {
        if (parseUnsigned(value, 0, 5000, &u)) { c.texture = u; return true; }
        c.texture = d.texture;
        return fail(message, key, value, "a texture measure from 0 to 5000", "0");
    }
    if (key == "MORVA_SIM_PLAYBACK_DIR") {
        if (!tooLong && value.find('\0') == std::string::npos) { c.playbackDir = value; return true; }
        c.playbackDir = d.playbackDir;
        return fail(message, key, value, "a folder name of at most 4096 bytes", "no folder");
    }
    if (key == "MORVA_SIM_SESSION_DIR") {
        if (!tooLong && value.find('\0') == std::string::npos) { c.sessionDir = value; return true; }
        c.sessionDir = d.sessionDir;
        return fail(message, key, value, "a folder name of at most 4096 bytes", "no folder");
    }
    if (key == "MORVA_SIM_SESSION_TIMING") {
        if (parseSwitch(value, &b)) { c.sessionTiming = b; return true; }
        c.sessionTiming = d.sessionTiming;
        return fail(message, key, value, "on or off", "off");
    }
    if (key == "MORVA_SIM_PLAYBACK_FIT") {
        const std::string t = lower(value);
        if (t == "crop") { c.playbackRefuseSize = false; return true; }
        if (t == "refuse") { c.playbackRefuseSize = true; return true; }
        c.playbackRefuseSize = d.playbackRefuseSize;
        return fail(message, key, value, "crop or refuse", "crop");
    }
    if (key == "MORVA_SIM_PLACEMENT") {
        // Four frame counts: empty,settle,steady,lift.
        uint32_t n[4] = {0, 0, 0, 0};
        size_t start = 0;
        int count = 0;
        bool ok = !tooLong;
        bool ended = false;
        while (ok && !ended && count < 4) {
            const size_t comma = value.find(',', start);
            const std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            ok = parseUnsigned(part, 0, 100000, &n[count]);
            ++count;
            ended = comma == std::string::npos;
            if (!ended) start = comma + 1;
        }
        if (ok && ended && count == 4 && n[2] > 0) {
            c.emptyFrames = n[0];
            c.settleFrames = n[1];
            c.steadyFrames = n[2];
            c.liftFrames = n[3];
            return true;
        }
        c.emptyFrames = d.emptyFrames;
        c.settleFrames = d.settleFrames;
        c.steadyFrames = d.steadyFrames;
        c.liftFrames = d.liftFrames;
        return fail(message, key, value, "four frame counts empty,settle,steady,lift (steady at least 1)", "6,8,40,4");
    }
    if (key == "MORVA_SIM_FAULTS") {
        if (parseSwitch(value, &b)) { c.faultsOff = !b; return true; }
        c.faultsOff = d.faultsOff;
        return fail(message, key, value, "on or off", "on");
    }
    if (key == "MORVA_SIM_FAULT_OPEN") {
        const std::string t = lower(value);
        if (t == "always" || t == "on") { c.openRefusals = -1; return true; }
        if (t == "off") { c.openRefusals = 0; return true; }
        if (parseUnsigned(value, 0, 1000000, &u)) { c.openRefusals = static_cast<int32_t>(u); return true; }
        c.openRefusals = d.openRefusals;
        return fail(message, key, value, "always, off or a count of refusals", "off");
    }
    if (key == "MORVA_SIM_FAULT_GRAB_EVERY") {
        if (lower(value) == "off") { c.grabFailEvery = -1; return true; }
        if (parseUnsigned(value, 0, 100000000, &u)) { c.grabFailEvery = static_cast<int32_t>(u); return true; }
        c.grabFailEvery = d.grabFailEvery;
        return fail(message, key, value, "off or a frame count", "off");
    }
    if (key == "MORVA_SIM_FAULT_GRAB_CODE") {
        if (parseUnsigned(value, 1, 100000, &u) && u != 57 && u != 58) {
            c.grabFailCode = static_cast<int32_t>(u);
            return true;
        }
        c.grabFailCode = d.grabFailCode;
        return fail(message, key, value, "a failure code from 1 to 100000 other than 57 and 58", "1");
    }
    if (key == "MORVA_SIM_FAULT_STALL") {
        const std::string t = lower(value);
        if (t == "on" || t == "always") { c.stallAfter = 0; return true; }
        if (t == "off") { c.stallAfter = -1; return true; }
        if (parseUnsigned(value, 0, 100000000, &u)) { c.stallAfter = static_cast<int32_t>(u); return true; }
        c.stallAfter = d.stallAfter;
        return fail(message, key, value, "on, off or a frame count", "off");
    }
    if (key == "MORVA_SIM_FAULT_DELAY_MS") {
        if (parseUnsigned(value, 0, 60000, &u)) { c.grabDelayMs = u; return true; }
        c.grabDelayMs = d.grabDelayMs;
        return fail(message, key, value, "a whole number of milliseconds from 0 to 60000", "0");
    }
    if (key == "MORVA_SIM_FAULT_SETTING") {
        const std::string t = lower(value);
        uint32_t mask = 0;
        bool ok = !t.empty() && t.size() <= 16;
        if (t == "off" || t == "none") {
            c.refusedSettings = 0;
            return true;
        }
        for (char ch : t) {
            if (ch == 'a') mask |= 1;
            else if (ch == 'b') mask |= 2;
            else if (ch == 'c') mask |= 4;
            else if (ch != ',') ok = false;
        }
        if (ok) { c.refusedSettings = mask; return true; }
        c.refusedSettings = d.refusedSettings;
        return fail(message, key, value, "off or the letters of the refused settings (a, b, c)", "off");
    }
    if (key == "MORVA_SIM_FAULT_FACTORY") {
        if (parseSwitch(value, &b)) { c.factoryFailure = b ? 1 : 0; return true; }
        c.factoryFailure = d.factoryFailure;
        return fail(message, key, value, "on or off", "off");
    }
    if (key == "MORVA_SIM_FAULT_DROP_PERCENT") {
        if (parseUnsigned(value, 0, 100, &u)) { c.dropPercent = u; return true; }
        c.dropPercent = d.dropPercent;
        return fail(message, key, value, "a percentage from 0 to 100", "0");
    }
    if (message != nullptr) *message = "morva simulator: unknown setting \"" + shown(key) + "\"; ignored";
    return false;
}

SimConfig configFromEnvironment(std::vector<std::string>* messages)
{
    SimConfig config;
    for (const std::string& key : configKeys()) {
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) continue;
        std::string message;
        if (!applyConfig(config, key, value, &message) && messages != nullptr) messages->push_back(message);
    }
    return config;
}

} // namespace morva
