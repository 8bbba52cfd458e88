// zelcap: captures frames from the scanner through the Zel32 library and
// writes them as BMP, PNG or PGM files. Every message goes to standard
// error; standard output carries only what is asked for there (the report
// of info, the version, an image written to "-"). Every library status
// becomes its own exit code (see usage()).
// This file holds the usage and picks the command; the commands and their
// shared parts are in the files that tools/commands.h names.
#include "tools/commands.h"
#include "tools/call_log.h"
#include "platform/host.h"
#include "tools/record_file.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zelcap {

using zel::host::ignoreFileSizeLimitSignal;
using zel::host::installInterruptHandler;
using zel::host::loadSimulatedDriver;
using zel::host::nowMs;

namespace {

// Both the help branch in run() and usageError() print this text to standard error. It spells out
// option ranges, defaults and exit codes by hand, so a change to any of them has to be repeated
// here.
const char* const kUsage =
    "usage: zelcap [-v] info\n"
    "       zelcap [-v] capture [options]\n"
    "       zelcap serve [options]\n"
    "       zelcap replay-check [--timing] SESSION-FOLDER   (see docs/record-replay.md)\n"
    "       zelcap driver-check [--driver FILE] [--level 0|1|2] [--record DIR] [--hang-ms MS]\n"
    "       zelcap --simulator dataset -o FOLDER [--seeds A-B] [--impressions A-B] [--format F[,F]]\n"
    "              [--images frame|delivered|both] [--mode M] [-q]   (see docs/simulator.md)\n"
    "       zelcap inspect FILE...   (checks .fir records and .jp2 files, see docs/records.md)\n"
    "       zelcap --help | --version\n"
    "\n"
    "Options take their value as the next argument or after '=' (--count=3).\n"
    "  -v, --verbose           log every library call with its status and time (info, capture)\n"
    "\n"
    "capture options:\n"
    "  -o, --output FILE       delivered image (.bmp, .png, .pgm, .jp2 lossless JPEG 2000 or\n"
    "                          .fir finger image record; - for standard output)\n"
    "  -n, --count N           frames to capture (1 to 1000000); N > 1 uses continuous\n"
    "                          capture and needs a counter such as %03d in every file name\n"
    "      --mode M            0 corrected 256 x 255 at 340 dpi (default), 1 plain 248 x 292 at 500 dpi\n"
    "      --orientation O     0 as grabbed, 1 flipped, 2 mirrored, 3 turned (library default)\n"
    "      --config A,B,C      sensor settings: configA 0-100, configB 0-100, configC 1-8\n"
    "      --no-blank-test     deliver blank frames as captured (flags 0x8000)\n"
    "      --wait-stable       wait for a steady finger (flags 0x3000)\n"
    "      --keep-going        in a sequence, go on past frames that fail (their numbers\n"
    "                          are left out); the exit code still reports the failure\n"
    "      --forensic FILE     forensic image, 248 x 292 (same formats)\n"
    "      --raw FILE          raw frame, 248 x 292 (same formats)\n"
    "      --record-compression C  image data of .fir records: png (default), none or jpeg2000\n"
    "      --finger P          finger position of .fir records: 0 unknown (default) to 10\n"
    "      --impression T      impression type of .fir records: 0 live-scan plain (default),\n"
    "                          1 live-scan rolled, 2 or 3 nonlive-scan, 8 swipe\n"
    "      --dump FILE         histogram dump of one image (text)\n"
    "      --dump-image WHAT   raw, delivered (default) or forensic\n"
    "      --format F          format of an image written to standard output: png (default), bmp, pgm, jp2 or fir\n"
    "  -q, --quiet             no progress lines\n"
    "\n"
    "serve options (a live view in the browser, host build only):\n"
    "      --port P            TCP port (default 8032; 0 picks a free one)\n"
    "      --listen ADDR       serve on this IP address instead of 127.0.0.1\n"
    "      --save-dir DIR      folder for the page's \"save\" button (none: no saving)\n"
    "\n"
    "exit codes: 0 done, 2 bad arguments, 3 a file could not be written, 4 not\n"
    "supported in this build, 5 stopped by Ctrl-C, 6 aborted by a second Ctrl-C,\n"
    "7 the serve address cannot be had, 8 the session folder cannot be used (or no\n"
    "frame could be compared), 9 the replay differs from the recording,\n"
    "10 the library answered FAILED (or the sensor refused a --config value),\n"
    "11 NOT_INITIALISED, 12 CANNOT_CREATE, 13 another status, 14 a driver check failed,\n"
    "15 inspect found a damaged file.\n"
    "\n"
    "every command:\n"
    "      --simulator         use the simulated scanner installed with zelcap instead of the\n"
    "                          driver the library finds (replay-check always uses it)\n";

} // namespace

// Prints the reason first and the whole usage after it. It returns the exit code so that a caller
// can report and leave in one statement, as in "return usageError(...)".
int usageError(const std::string& text)
{
    say(text);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Works in stages whose order matters: process-wide handlers, removal of --simulator, help,
// options before the command, loading of the simulated driver, then the command itself. Its result
// is the exit code of the process, and a stage that fails returns at once, so later stages can
// rely on what earlier ones checked.
int run(int argc, char** argv)
{
    callLog.startedMs = nowMs();
    installInterruptHandler(kExitAborted);
    // A file size limit (RLIMIT_FSIZE) makes a write fail, reported as such,
    // instead of ending the process before ZelDone.
    ignoreFileSizeLimitSignal();
    // A copy, because options are erased from the list below while argv stays as it was.
    std::vector<std::string> args(argv, argv + argc);
    // --simulator may stand anywhere; the commands never see it.
    const auto simulatorOption =
        std::remove(args.begin() + (args.empty() ? 0 : 1), args.end(), std::string("--simulator"));
    // std::remove has moved the kept arguments forward and returned their new end, so a difference
    // from end() means that at least one --simulator was there. This has to be read before the
    // erase, which invalidates the iterator. For {zelcap, --simulator, info} it points at index 2
    // of 3, and the erase leaves {zelcap, info}.
    const bool useSimulator = simulatorOption != args.end();
    args.erase(simulatorOption, args.end());
    // Runs before any option is parsed, so a request for help wins even beside wrong options. The
    // bare word "help" counts only in first place; later it may be a file name, as in "inspect
    // help".
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-h" || args[i] == "--help" || (i == 1 && args[i] == "help")) {
            std::fputs(kUsage, stderr);
            return kExitOk;
        }
    }
    // Options before the command: the common ones, and --version.
    CommonOptions common;
    bool version = false;
    std::vector<Option> leading = commonOptions(&common);
    // Only sets a flag; the answer waits until parsing has ended, when it is known whether a
    // command follows.
    leading.push_back({nullptr, "--version", false, [&version](const std::string&) { version = true; return 0; }});
    // The size of the list stands for "no command", which both tests of commandAt below look for.
    size_t commandAt = args.size();
    // A result other than 0 is already the exit code; 0 means go on.
    if (const int rc = parseOptions(args, 1, leading, &commandAt)) return rc;
    if (version) {
        if (commandAt < args.size()) return usageError("--version takes no command");
        std::printf("zelcap %s\n", ZEL_VERSION_TEXT);
        return kExitOk;
    }
    // Past this check args[commandAt] exists, so commandArgs has at least two entries and
    // commandArgs[1] can be read.
    if (commandAt >= args.size()) return usageError("no command given");
    // The command sees its own name as its first argument, as if given first.
    std::vector<std::string> commandArgs = {args[0]};
    // For "zelcap -v capture -n 3" commandAt is 2 and the result is {zelcap, capture, -n, 3}. The
    // -v is not lost: it has been noted in common.
    commandArgs.insert(commandArgs.end(), args.begin() + commandAt, args.end());
    const std::string command = commandArgs[1];
    // A recorded session replays on the simulated scanner only.
    if (useSimulator || command == "replay-check") {
        std::string error;
        // Done before any command is entered, so the driver is in place by a command's first
        // library call. An empty name means failure, with the reason in error; otherwise the name
        // is kept for dataset and driver-check.
        simulatorFile = loadSimulatedDriver(ZELCAP_SIMULATOR_FOLDER, reinterpret_cast<const void*>(&ZelInit), &error);
        if (simulatorFile.empty()) {
            say((useSimulator ? "--simulator: " : "replay-check: ") + error);
            return kExitFailed;
        }
    }
    if (command == "info") {
        // Parsing starts at index 2, behind the program and command names, and fills the same
        // common as before, so -v may stand on either side of the command.
        if (const int rc = parseOptions(commandArgs, 2, commonOptions(&common))) return rc;
        // Switched on before the command starts, so that its first library call is logged too.
        callLog.on = common.verbose;
        return info();
    }
    if (command == "capture") {
        Options options;
        if (const int rc = parseCaptureOptions(commandArgs, &common, &options)) return rc;
        callLog.on = common.verbose;
        return capture(options);
    }
    if (command == "dataset") return common.verbose ? usageError("-v logs the library calls of info and capture only") : dataset(commandArgs, simulatorFile);
    if (command == "driver-check") {
        if (common.verbose) return usageError("-v logs the library calls of info and capture only");
        return driverCheck(commandArgs, simulatorFile);
    }
    if (command == "inspect") return inspect(commandArgs);
    // From here on the command is either serve or replay-check, which the two-way choice in the
    // return at the end relies on.
    if (command != "serve" && command != "replay-check") return usageError("unknown command \"" + command + "\"");
    if (common.verbose) return usageError("-v logs the library calls of info and capture only");
    if (command == "serve") {
        // Every serve option takes a value: "--port=0" is "--port 0".
        std::vector<std::string> split = {commandArgs[0], commandArgs[1]};
        // Splits at the first '=' only: "--save-dir=a=b" becomes "--save-dir" and "a=b". An
        // argument that does not begin with "--" stays whole, whatever it contains.
        for (size_t i = 2; i < commandArgs.size(); ++i) {
            const std::string& arg = commandArgs[i];
            const size_t equals = arg.find('=');
            if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
                split.push_back(arg.substr(0, equals));
                split.push_back(arg.substr(equals + 1));
            } else {
                split.push_back(arg);
            }
        }
        commandArgs = split;
    }
    // The pointers lead into the strings of commandArgs, so they are collected after its last
    // change, and it must outlive the call below.
    std::vector<char*> pointers;
    for (std::string& arg : commandArgs) pointers.push_back(&arg[0]);
    // Ends the array as argv ends, but is not counted: "serve --port=0" gives a count of 4 and
    // five pointers.
    pointers.push_back(nullptr);
    const int count = static_cast<int>(commandArgs.size());
    return command == "serve" ? serve(count, pointers.data()) : replayCheck(count, pointers.data());
}

} // namespace zelcap

int main(int argc, char** argv) { return zelcap::run(argc, argv); }
