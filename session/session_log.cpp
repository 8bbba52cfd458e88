/*
 * Turns the text of a recorded call log into a Log and loads the frame files that its lines name.
 * readLog fetches the file within a size limit and hands its text to parseLog, which walks it line
 * by line and gives every "call" line to parseCall. The first line must come first in fact as well
 * as in name, because the version it sets decides whether parseCall expects checksums. Trouble in
 * that line fails the whole read, while trouble further down ends the walk and keeps the calls
 * gathered so far. The small formatters produce the same spellings that the parsers accept.
 */
#include "session/session_log.h"

#include "platform/host.h"

#include <cstdio>
#include <cstring>

namespace session {

namespace host = zel::host;

namespace {

// A run of blanks counts as one separator and no empty word is ever stored, so parseLog may look
// at w[0][0] as soon as the list is not empty.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Takes digits only, with no sign or blank, and leaves *out alone on failure. Leading zeros pass
// as long as the text stays within 20 characters, the length of the largest 64-bit number.
bool parseU64(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + digit can neither pass max nor wrap. With max
        // 2147483647 and v 214748364, digit 7 gives a bound of 214748364 and passes, while digit 8
        // gives 214748363 and fails. The subtraction needs max to be at least 9.
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

bool parseI32(const std::string& text, int32_t* out)
{
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t v = 0;
    // The negative range reaches one further than the positive one, so the sign picks the limit. A
    // lone "-" leaves an empty text and "--5" leaves a second sign, and parseU64 refuses both. The
    // negation is done in 64 bits because 2147483648 does not fit an int32_t.
    if (!parseU64(negative ? text.substr(1) : text, negative ? 2147483648ull : 2147483647ull, &v)) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    return true;
}

// Text fit for a message: printable ASCII only, at most 48 characters.
std::string shown(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < 48; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (text.size() > 48) out += "...";
    return out;
}

bool parseChecksum(const std::string& text, uint32_t* out)
{
    // The exact length keeps the shifts below within 32 bits: eight digits of four bits each.
    // Uppercase digits are refused, as checksumText writes lowercase; "0000001f" gives 31.
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    *out = v;
    return true;
}

// One "call" line of a log of `version`. False with the reason in *why.
bool parseCall(const std::vector<std::string>& w, int version, Call* call, std::string* why)
{
    // Word 0 is "call" itself, words 1 to 4 are the numbers and word 5 is the operation, so the
    // fixed indices below need six words.
    if (w.size() < 6) {
        *why = "a call line needs a number, a time, a duration, a thread and an operation";
        return false;
    }
    uint64_t thread = 0;
    // A failure here or later leaves *call partly filled; parseLog then drops it. The cap on the
    // thread number makes the narrowing to 32 bits lossless.
    if (!parseU64(w[1], ~0ull, &call->seq) || !parseU64(w[2], ~0ull, &call->timeUs) ||
        !parseU64(w[3], ~0ull, &call->durationUs) || !parseU64(w[4], 1000000, &thread)) {
        *why = "bad call number, time, duration or thread";
        return false;
    }
    call->thread = static_cast<uint32_t>(thread);
    const OpInfo* info = opByName(w[5]);
    if (info == nullptr) {
        *why = "unknown operation \"" + shown(w[5]) + "\"";
        return false;
    }
    call->op = info->op;
    call->argCount = info->argCount;
    // From here i is the next unread word. In "call 7 1200 30 1 SetConfigA 30 = 0" it starts at
    // the argument 30, stands on "=" (word 7) after the loop, and reaches 9, the end of the line,
    // once the answer is taken.
    size_t i = 6;
    for (int a = 0; a < info->argCount; ++a, ++i) {
        // Stopping at "=" reports a short argument list as such, instead of calling the "=" a bad
        // argument.
        if (i >= w.size() || w[i] == "=") {
            *why = std::string(info->name) + " needs " + std::to_string(info->argCount) + " arguments";
            return false;
        }
        if (a == info->pointerArg) {
            if (w[i] != "*" && w[i] != "null") {
                *why = "a pointer argument is written * or null";
                return false;
            }
            call->args[a] = w[i] == "*" ? 1 : 0;
        } else if (!parseI32(w[i], &call->args[a])) {
            *why = "bad argument \"" + shown(w[i]) + "\"";
            return false;
        }
    }
    // A surplus argument also ends up here, because it stands where "=" is expected.
    if (i + 1 >= w.size() || w[i] != "=" || !parseI32(w[i + 1], &call->answer)) {
        *why = "the answer (\"= N\") is missing or bad";
        return false;
    }
    i += 2;
    // Optional groups follow the answer. Each pass either moves i forward or returns, so the loop
    // ends. A group on the wrong operation, or given twice, falls through to the last branch.
    while (i < w.size()) {
        if (w[i] == "settings" && info->op == kGetSettings && !call->hasSettings) {
            // The ten words sit at i + 1 to i + 10, so the last index has to exist. For a
            // GetSettings call "settings" is word 9 and the line needs at least 20 words.
            if (i + 10 >= w.size()) {
                *why = "a settings record has ten words";
                return false;
            }
            for (int k = 0; k < 10; ++k) {
                if (!parseI32(w[i + 1 + static_cast<size_t>(k)], &call->settings[k])) {
                    *why = "bad settings word";
                    return false;
                }
            }
            call->hasSettings = true;
            i += 11;
        } else if (w[i] == "frame" && info->op == kGrab && call->frame.empty() && i + 1 < w.size()) {
            // An accepted word is never empty, which lets call->frame.empty() serve as the "no
            // frame yet" test above and after the loop.
            if (w[i + 1] != "-" && !isFrameName(w[i + 1])) {
                *why = "frame names are frame-<digits>.pgm, not \"" + shown(w[i + 1]) + "\"";
                return false;
            }
            call->frame = w[i + 1];
            i += 2;
            // From version 2 on a recorded frame carries its file's checksum.
            if (version >= 2 && call->frame != "-") {
                // A version 1 line skips this branch, so a checksum word there is refused as
                // unexpected on the next pass.
                if (i >= w.size() || !parseChecksum(w[i], &call->checksum)) {
                    *why = "the frame " + call->frame + " lacks its checksum (eight hexadecimal digits)";
                    return false;
                }
                call->hasChecksum = true;
                ++i;
            }
        } else {
            *why = "unexpected \"" + shown(w[i]) + "\" after the answer";
            return false;
        }
    }
    // The rule runs one way only: a Grab with another answer may still name a frame.
    if (info->op == kGrab && call->answer == 0 && call->frame.empty()) {
        *why = "a Grab that answered 0 names its frame";
        return false;
    }
    return true;
}

} // namespace

const OpInfo* opInfo(int32_t op)
{
    // The codes have gaps (13, 16, 21, then 100), so they are searched for and not used as an
    // index. The result points into the static table and nobody frees it.
    for (const OpInfo& info : kOps) {
        if (info.op == op) return &info;
    }
    return nullptr;
}

const OpInfo* opByName(const std::string& name)
{
    for (const OpInfo& info : kOps) {
        if (name == info.name) return &info;
    }
    return nullptr;
}

std::string frameName(uint64_t number)
{
    char name[40];
    // Six digits is a minimum width: 1 gives "frame-000001.pgm" and 1234567 gives
    // "frame-1234567.pgm". Even a 20-digit number fits the buffer.
    std::snprintf(name, sizeof name, "frame-%06llu.pgm", static_cast<unsigned long long>(number));
    return name;
}

bool isFrameName(const std::string& name)
{
    const std::string head = "frame-", tail = ".pgm";
    // Valid lengths are 11 to 22 characters. The lower bound guarantees a digit and keeps head and
    // tail from overlapping, as they would in "frame-.pgm" cut any shorter.
    if (name.size() <= head.size() + tail.size() || name.size() > head.size() + 12 + tail.size()) return false;
    if (name.compare(0, head.size(), head) != 0 || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    for (size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// readFrame compares these bytes exactly, so a PGM file with a comment or other spacing in its
// header is refused.
std::string frameHeader() { return "P5\n" + std::to_string(kFrameWidth) + " " + std::to_string(kFrameHeight) + "\n255\n"; }

uint32_t checksum(uint32_t running, const void* data, size_t size)
{
    // Built on the first call; the language makes the initialisation of a local static wait for
    // one thread to finish it.
    static const struct Table {
        uint32_t entries[256];
        Table()
        {
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t c = n;
                for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                entries[n] = c;
            }
        }
    } table;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Undoes the inversion of the previous result, so checksum(checksum(0, a), b) equals the
    // checksum of a followed by b. With size 0 the two inversions cancel and running comes back.
    uint32_t c = ~running;
    for (size_t i = 0; i < size; ++i) c = table.entries[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::string checksumText(uint32_t value)
{
    char text[16];
    // Zero padding gives the eight digits that parseChecksum insists on. The cast makes the
    // argument match %lx whatever type uint32_t is.
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value));
    return text;
}

std::string describeCall(int32_t op, const int32_t* args, int argCount)
{
    // An unknown code still yields text, such as "operation 5 1 2", with every argument shown as a
    // number.
    const OpInfo* info = opInfo(op);
    std::string text = info != nullptr ? info->name : "operation " + std::to_string(op);
    for (int a = 0; a < argCount && a < kMaxArgs; ++a) {
        if (info != nullptr && a == info->pointerArg) text += args[a] != 0 ? " *" : " null";
        else text += " " + std::to_string(args[a]);
    }
    return text;
}

bool parseLog(const std::string& text, Log* log, std::string* error)
{
    *log = Log{};
    size_t pos = 0;
    uint32_t lineNumber = 0;
    // Only records the damage; the caller must still leave the loop. The calls already stored stay
    // in the log.
    auto damaged = [&](const std::string& why) {
        log->damage = std::string(kLogName) + " line " + std::to_string(lineNumber) + ": " + why;
    };
    while (pos < text.size() && log->damage.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos && lineNumber == 1) {
            *error = std::string(kLogName) + " is not a session log: its first line is not \"" + kMagic + " " +
                     std::to_string(kVersion) + "\"";
            return false;
        }
        // Without its newline a line cannot be trusted even if it parses: "= 12" may be the start
        // of "= 123".
        if (end == std::string::npos) {
            damaged("the last line is cut short (the recording was interrupted)");
            break;
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // These two checks repeat below for later lines, where they count as damage. In the first
        // line they mean that this is no log at all.
        if (lineNumber == 1 && (line.size() > kMaxLineBytes || line.find('\0') != std::string::npos)) {
            *error = std::string(kLogName) + " is not a session log: its first line " +
                     (line.size() > kMaxLineBytes ? "is longer than " + std::to_string(kMaxLineBytes) + " bytes"
                                                  : std::string("holds a NUL byte"));
            return false;
        }
        if (line.size() > kMaxLineBytes) {
            damaged("longer than " + std::to_string(kMaxLineBytes) + " bytes");
            break;
        }
        if (line.find('\0') != std::string::npos) {
            damaged("holds a NUL byte");
            break;
        }
        const std::vector<std::string> w = split(line);
        if (lineNumber == 1) {
            uint64_t version = 0;
            // The wide limit lets an unsupported number such as 3 through to the range check,
            // which gives the more exact message.
            if (w.size() != 2 || w[0] != kMagic || !parseU64(w[1], 1000000, &version)) {
                *error = std::string(kLogName) + " is not a session log: its first line is not \"" + kMagic + " " +
                         std::to_string(kVersion) + "\"";
                return false;
            }
            if (version < static_cast<uint64_t>(kOldestVersion) || version > static_cast<uint64_t>(kVersion)) {
                *error = std::string(kLogName) + " has format version " + std::to_string(version) +
                         "; this build reads versions " + std::to_string(kOldestVersion) + " to " +
                         std::to_string(kVersion);
                return false;
            }
            log->version = static_cast<int>(version);
            continue;
        }
        if (w.empty() || w[0][0] == '#') continue;
        if (log->ended) {
            damaged("text after the end line");
            break;
        }
        const std::string& key = w[0];
        // The first word has only blanks before it, so find meets it at its own place. Taking the
        // rest from the line and not from w keeps inner spacing: "driver My  Scanner" gives "My
        // Scanner".
        const size_t keyEnd = line.find(key) + key.size();
        const size_t restAt = line.find_first_not_of(" \t", keyEnd);
        const std::string rest = restAt == std::string::npos ? std::string() : line.substr(restAt);
        if (key == "call") {
            if (log->calls.size() >= kMaxCalls) {
                damaged("more than " + std::to_string(kMaxCalls) + " calls; the rest is not used");
                break;
            }
            // Must be a fresh object for each line, since parseCall reads hasSettings and frame to
            // detect repeated groups.
            Call call;
            call.line = lineNumber;
            std::string why;
            if (!parseCall(w, log->version, &call, &why)) {
                damaged(why);
                break;
            }
            log->calls.push_back(std::move(call));
        } else if (key == "started") {
            log->started = rest;
        } else if (key == "driver") {
            log->driver = rest;
        } else if (key == "frame-size") {
            // Compared as text, so "0248" is refused too. A log without this line is accepted.
            if (w.size() != 3 || w[1] != std::to_string(kFrameWidth) || w[2] != std::to_string(kFrameHeight)) {
                damaged("frames of another size than 248 x 292");
                break;
            }
        } else if (key == "frame-limit") {
            if (w.size() != 2 || !parseU64(w[1], ~0ull, &log->frameLimit)) {
                damaged("bad frame limit");
                break;
            }
        } else if (key == "thread" || key == "note") {
            // For people reading the log.
        } else if (key == "end") {
            // A text that stops cleanly after a newline but has no end line parses without damage;
            // ended staying false is the only sign of it.
            log->ended = true;
        } else {
            damaged("unknown line \"" + shown(key) + "\"");
            break;
        }
    }
    // A first line either returns or sets a version of at least 1, so zero here means that the
    // text was empty.
    if (log->version == 0) {
        *error = std::string(kLogName) + " is empty";
        return false;
    }
    // Damage ahead of the first call leaves nothing to use, so it turns into a failure and its
    // reason goes into the message.
    if (log->calls.empty()) {
        *error = std::string(kLogName) + " records no call" + (log->damage.empty() ? "" : " (" + log->damage + ")");
        return false;
    }
    return true;
}

bool readLog(const std::string& folder, Log* log, std::string* error)
{
    std::string text, why;
    switch (host::readRegularFile(folder + "/" + kLogName, kMaxLogBytes, &text, &why)) {
    case host::FileRead::kOk: return parseLog(text, log, error);
    case host::FileRead::kMissing:
        *error = "no " + std::string(kLogName) + " in \"" + folder + "\" (not a session folder)";
        return false;
    case host::FileRead::kTooLarge:
        *error = std::string(kLogName) + " in \"" + folder + "\" is larger than " + std::to_string(kMaxLogBytes >> 20) +
                 " MiB";
        return false;
    case host::FileRead::kNotRegular:
    case host::FileRead::kFailed: break;
    }
    *error = std::string(kLogName) + " in \"" + folder + "\" " + why;
    return false;
}

bool readFrame(const std::string& folder, const std::string& name, uint8_t* pixels, std::string* error,
               const uint32_t* expected)
{
    // Checked before the name becomes part of a path. A call's "-" or empty frame is also turned
    // away here.
    if (!isFrameName(name)) {
        *error = "\"" + shown(name) + "\" is not a frame name";
        return false;
    }
    const std::string header = frameHeader();
    std::string bytes, why;
    // The limit is the size of a complete frame file, so extra bytes show up as kTooLarge and
    // missing ones in the size check further down.
    switch (host::readRegularFile(folder + "/" + name, header.size() + kFrameBytes, &bytes, &why)) {
    case host::FileRead::kOk: break;
    case host::FileRead::kTooLarge: *error = name + " is longer than one frame"; return false;
    case host::FileRead::kMissing:
    case host::FileRead::kNotRegular:
    case host::FileRead::kFailed: *error = name + " " + why; return false;
    }
    if (bytes.size() < header.size() || bytes.compare(0, header.size(), header) != 0) {
        *error = name + " is not a 248 x 292 8-bit PGM file";
        return false;
    }
    if (bytes.size() != header.size() + kFrameBytes) {
        *error = name + " is cut short";
        return false;
    }
    // Covers the header as well as the pixels, and runs last so that a wrong format or a short
    // file gets its own message.
    if (expected != nullptr && checksum(0, bytes.data(), bytes.size()) != *expected) {
        *error = name + " does not match the checksum recorded for it (" + checksumText(*expected) +
                 "): its bytes changed after recording";
        return false;
    }
    // The buffer must hold kFrameBytes. It is written only here, so a failed read leaves it
    // untouched.
    std::memcpy(pixels, bytes.data() + header.size(), kFrameBytes);
    return true;
}

bool readFrame(const std::string& folder, const Call& call, uint8_t* pixels, std::string* error)
{
    return readFrame(folder, call.frame, pixels, error, call.hasChecksum ? &call.checksum : nullptr);
}

} // namespace session
