// What the commands of zelcap share: exit codes, messages and number parsing.
#pragma once

#include "zel32.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelcap {

// Exit codes.
enum Exit {
    kExitOk = 0,
    kExitUsage = 2,
    kExitFile = 3,
    kExitUnsupported = 4,
    kExitInterrupted = 5,
    kExitAborted = 6,
    kExitServer = 7,          // serve: the address or port cannot be had
    kExitSessionUnusable = 8, // replay-check: the session folder cannot be used
    kExitReplayDiffers = 9,   // replay-check: statuses or frames differ from the recording
    kExitFailed = 10,         // ZEL_FAILED
    kExitNotInitialised = 11, // ZEL_NOT_INITIALISED
    kExitCannotCreate = 12,   // ZEL_CANNOT_CREATE
    kExitOtherStatus = 13,
    kExitCheckFailed = 14,    // driver-check: a check failed
    kExitDamaged = 15,        // inspect: the file is no sound record or JP2 file
};

// One line on standard error, prefixed "zelcap: ".
void say(const std::string& text);
// Says `text`, then prints the usage; returns kExitUsage.
int usageError(const std::string& text);
const char* statusMeaning(ZelStatus status);
int exitFor(ZelStatus status);
// Reports a failed library call; returns its exit code.
int libraryError(const char* call, ZelStatus status);
// A decimal number from lo to hi, digits only.
bool parseNumber(const char* text, uint32_t lo, uint32_t hi, uint32_t* out);

// One command-line option: its names, whether it takes a value, and what it
// does with it (answers 0, or an exit code once it has said why).
struct Option {
    const char* shortName; // "-o", or nullptr
    const char* longName;  // "--output"
    bool takesValue;
    std::function<int(const std::string& value)> apply;
};
// Applies args[first], args[first + 1], ... in order against the table:
// "--name value", "--name=value", "-x value" and "-xvalue". Answers 0, or
// the exit code of the first bad or unknown option (after its message).
// With `stoppedAt`, the first argument that is no option ends the options
// and its index goes there (left alone when every argument was an option).
int parseOptions(const std::vector<std::string>& args, size_t first, const std::vector<Option>& table,
                 size_t* stoppedAt = nullptr);

// zelcap serve: the live view (serve.cpp).
int serve(int argc, char** argv);
// zelcap replay-check: a recorded session replayed and compared (replay_check.cpp).
int replayCheck(int argc, char** argv);
// zelcap driver-check: a sensor driver checked against the library's
// contract (driver_check.cpp); args as for parseOptions, the options from 2.
int driverCheck(const std::vector<std::string>& args, const std::string& simulatorFile);
// zelcap dataset: simulated fingers by impressions into a folder with a
// manifest (dataset.cpp); args as for parseOptions, the options from 2.
int dataset(const std::vector<std::string>& args, const std::string& simulatorFile);

} // namespace zelcap
