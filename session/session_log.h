// The session folder of the recording driver: the call log `session.log`
// (version 2, one event per line) and one PGM file per grabbed frame, whose
// checksum its line in the log carries (version 1 logs, still read, have
// none). The
// recording driver writes it; the simulated scanner's `session` scene and
// `zelcap replay-check` read it. The format is described in
// docs/record-replay.md.
//
// A session folder is outside input: the reader bounds every line, number,
// count and file size, and accepts frame names of one fixed pattern only,
// so nothing in a log can reach a file outside its folder; only regular
// files are read (platform/host.h, readRegularFile).
#pragma once

#include "sensor/isensor.h"
#include "zel32.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace session {

// The version written; readers take every version from kOldestVersion on.
constexpr int kVersion = 2;
constexpr int kOldestVersion = 1;
constexpr const char* kMagic = "morva-session";
constexpr const char* kLogName = "session.log";
constexpr int kFrameWidth = ZEL_FRAME_WIDTH;
constexpr int kFrameHeight = ZEL_FRAME_HEIGHT;
constexpr size_t kFrameBytes = static_cast<size_t>(kFrameWidth) * kFrameHeight;
// Limits of the reader.
constexpr size_t kMaxLineBytes = 1024;
constexpr size_t kMaxCalls = 4000000;
constexpr uint64_t kMaxLogBytes = 512ull << 20;

// Operations: the sensor object's table positions, and the two exports.
enum Op : int32_t {
    kOpen = 1,
    kPrepareGrab = 3,
    kGetSettings = 4,
    kSetFrameSize = 7,
    kSetConfigA = 8,
    kSetConfigB = 9,
    kCompleteSetup = 11,
    kSetConfigC = 13,
    kSetAcquisition = 16,
    kGrab = 21,
    kTune = 24,
    kClose = 25,
    kCreate = 100,
    kDestroy = 101,
};

constexpr int kMaxArgs = 4;

struct OpInfo {
    int32_t op;
    const char* name;
    int argCount;
    int pointerArg; // index of the argument that is a pointer, -1 for none
};

// Every operation of a log: the sensor table's, by their slot, then the
// factory's two.
inline constexpr OpInfo kOps[] = {
    {kOpen, "Open", 2, -1},
    {kPrepareGrab, "PrepareGrab", 0, -1},
    {kGetSettings, "GetSettings", 1, 0},
    {kSetFrameSize, "SetFrameSize", 2, -1},
    {kSetConfigA, "SetConfigA", 1, -1},
    {kSetConfigB, "SetConfigB", 1, -1},
    {kCompleteSetup, "CompleteSetup", 1, -1},
    {kSetConfigC, "SetConfigC", 1, -1},
    {kSetAcquisition, "SetAcquisition", 2, -1},
    {kGrab, "Grab", 4, 0},
    {kTune, "Tune", 0, -1},
    {kClose, "Close", 0, -1},
    {kCreate, "CreateISensor", 0, -1},
    {kDestroy, "DestroySensor", 0, -1},
};

// The operation of a code or a name; null when there is none.
const OpInfo* opInfo(int32_t op);
const OpInfo* opByName(const std::string& name);

// The name of frame file `number` ("frame-000001.pgm").
std::string frameName(uint64_t number);
// True for names of that pattern only: "frame-", 1 to 12 digits, ".pgm".
bool isFrameName(const std::string& name);
// The header of a frame file; the raster of kFrameBytes follows it.
std::string frameHeader();
// The CRC-32 (the polynomial of zlib and PNG) of `size` bytes, continuing
// `running` (0 to begin with): a frame file's checksum covers the whole file.
uint32_t checksum(uint32_t running, const void* data, size_t size);
// A checksum as written in the log: eight lowercase hexadecimal digits.
std::string checksumText(uint32_t value);

// One recorded call.
struct Call {
    uint32_t line = 0;      // line number in session.log, from 1
    uint64_t seq = 0;
    uint64_t timeUs = 0;    // start, microseconds since the session began
    uint64_t durationUs = 0;
    uint32_t thread = 0;    // 1 for the first calling thread, 2 for the next...
    int32_t op = 0;
    int argCount = 0;
    int32_t args[kMaxArgs] = {0, 0, 0, 0}; // a pointer argument is 1 (given) or 0 (null)
    int32_t answer = 0;
    bool hasSettings = false;
    int32_t settings[10] = {};
    // Grab that delivered a frame: the frame's file, or "-" when it was not
    // recorded (frame limit or write error). Empty otherwise.
    std::string frame;
    // The frame file's checksum as recorded (version 2 on).
    bool hasChecksum = false;
    uint32_t checksum = 0;
};

// A recorded Grab whose answer was a failed device.
inline bool failedGrab(const Call& c) { return c.op == kGrab && zel::grabFailed(c.answer); }

struct Log {
    int version = 0;
    std::string started;
    std::string driver;
    uint64_t frameLimit = 0;
    std::vector<Call> calls;
    bool ended = false;
    // Set when the log could not be read whole: the calls before the
    // damaged line are kept, and this says where and why.
    std::string damage;
};

// Reads `folder`/session.log. False with a message when there is no usable
// log at all (missing, not a regular file, unreadable, another format or
// version, no call);
// true otherwise, with log->damage set when only a leading part was usable.
bool readLog(const std::string& folder, Log* log, std::string* error);
// Parses the text of a log (for tests and the reader itself).
bool parseLog(const std::string& text, Log* log, std::string* error);

// Reads a frame file of the folder into 248 x 292 bytes. False with a
// message for a name outside the pattern, a missing or damaged file, one
// that is not a regular file, or one whose bytes do not give `checksum`
// (when given).
bool readFrame(const std::string& folder, const std::string& name, uint8_t* pixels, std::string* error,
               const uint32_t* checksum = nullptr);
// The same for the frame of a recorded call, against its checksum if it has one.
bool readFrame(const std::string& folder, const Call& call, uint8_t* pixels, std::string* error);

// Renders a call's operation and arguments as they appear in the log
// ("SetConfigA 30", "Grab * 300 0 0").
std::string describeCall(int32_t op, const int32_t* args, int argCount);

} // namespace session
