// zelcap's commands info and capture, their options, and what they share
// with the command line (zelcap.cpp).
#pragma once

#include "tools/call_log.h"
#include "tools/image_file.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelcap {

// The simulated driver loaded for --simulator, or "".
extern std::string simulatorFile;

// The reason ZelInit failed, said; returns the exit code (messages.cpp).
int initError(ZelStatus status);

// "A,B,C".
std::string settingsText(uint32_t a, uint32_t b, uint32_t c);

// ZelDone on every path out of a command.
struct Device {
    ~Device()
    {
        traced("ZelDone()", [] { return ZelDone(); });
    }
};

// Options that info and capture take, also before the command.
struct CommonOptions {
    bool verbose = false;
};

std::vector<Option> commonOptions(CommonOptions* o);

struct OutputFile {
    bool wanted = false;
    bool toStandardOutput = false; // the name "-"
    NamePattern pattern;
    ImageFormat format = ImageFormat::Bmp;
};

struct Options {
    uint32_t count = 1;
    bool setMode = false;
    uint32_t mode = 0;
    bool setOrientation = false;
    uint32_t orientation = 0;
    bool setConfig = false;
    uint32_t config[3] = {0, 0, 1};
    bool noBlankTest = false;
    bool waitStable = false;
    bool quiet = false;
    bool keepGoing = false;
    OutputFile output, forensic, raw;
    bool dump = false;
    bool dumpToStandardOutput = false;
    NamePattern dumpPattern;
    uint32_t dumpImage = ZEL_DUMP_DELIVERED;
    bool setStandardOutputFormat = false;
    ImageFormat standardOutputFormat = ImageFormat::Png;
};

// Reads capture's options (from args[2]) into *o, the common ones into
// *common; 0, or the exit code of the first bad one after its message.
int parseCaptureOptions(const std::vector<std::string>& args, CommonOptions* common, Options* o);

// zelcap info (info_command.cpp).
int info();
// zelcap capture (capture_command.cpp).
int capture(const Options& o);

} // namespace zelcap
