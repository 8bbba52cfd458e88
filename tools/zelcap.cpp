// zelcap: captures frames from the scanner through the Zel32 library and
// writes them as BMP, PNG or PGM files. Every message goes to standard
// error; standard output carries only what is asked for there (the report
// of info, the version, an image written to "-"). Every library status
// becomes its own exit code (see usage()).
#include "tools/image_file.h"
#include "tools/os.h"
#include "tools/record_file.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelcap {

namespace {

const char* const kUsage =
    "usage: zelcap [-v] info\n"
    "       zelcap [-v] capture [options]\n"
    "       zelcap serve [options]\n"
    "       zelcap replay-check [--timing] SESSION-FOLDER   (see docs/record-replay.md)\n"
    "       zelcap driver-check [--driver FILE] [--level 0|1|2] [--record DIR]   (see docs/driver-check.md)\n"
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

// The simulated driver loaded for --simulator, or "".
std::string simulatorFile;

// With -v, every library call is logged on standard error: when it began
// (seconds since zelcap started), the call, its status and how long it took.
struct CallLog {
    bool on = false;
    double startedMs = 0;
};
CallLog callLog;

void logCall(const std::string& call, const std::string& answer, double beganMs, double endedMs,
             const std::string& detail)
{
    char times[64];
    std::snprintf(times, sizeof(times), "%.3f", (beganMs - callLog.startedMs) / 1000.0);
    char took[32];
    std::snprintf(took, sizeof(took), "%.3f ms", endedMs - beganMs);
    say(std::string("[") + times + " s] " + call + " -> " + answer + " in " + took +
        (detail.empty() ? "" : ": " + detail));
}

std::string statusText(ZelStatus status) { return std::to_string(status) + " (" + ZelStatusName(status) + ")"; }

// Makes one library call, logged with -v; `describe` tells what the call
// handed back (only asked when the call succeeded and the log is on).
template <typename Call>
ZelStatus traced(const std::string& call, Call&& run, const std::function<std::string()>& describe = nullptr)
{
    if (!callLog.on) return run();
    const double began = nowMs();
    const ZelStatus status = run();
    const double ended = nowMs();
    logCall(call, statusText(status), began, ended, status == ZEL_OK && describe ? describe() : "");
    return status;
}

std::string hex16(uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(value & 0xffff));
    return text;
}

} // namespace

void say(const std::string& text)
{
    std::fputs("zelcap: ", stderr);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

int usageError(const std::string& text)
{
    say(text);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

const char* statusMeaning(ZelStatus status)
{
    switch (status) {
    case ZEL_FAILED: return "the sensor refused, a value was out of range, no frame came in time or the sensor failed";
    case ZEL_NOT_INITIALISED: return "there is no device (initialisation failed or was not done)";
    case ZEL_CANNOT_CREATE: return "the library could not create its work area or image processor (out of memory)";
    default: return "the library answered a status it does not document";
    }
}

int exitFor(ZelStatus status)
{
    switch (status) {
    case ZEL_OK: return kExitOk;
    case ZEL_FAILED: return kExitFailed;
    case ZEL_NOT_INITIALISED: return kExitNotInitialised;
    case ZEL_CANNOT_CREATE: return kExitCannotCreate;
    default: return kExitOtherStatus;
    }
}

// Reports a failed call; returns its exit code.
int libraryError(const char* call, ZelStatus status)
{
    say(std::string(call) + " answered " + std::to_string(status) + " (" + ZelStatusName(status) +
        "): " + statusMeaning(status));
    return exitFor(status);
}

// ZelInit answers ZEL_FAILED both for a driver library that cannot be found
// and for a sensor that will not open; the search tells the two apart.
int initError(ZelStatus status)
{
    if (status != ZEL_FAILED) return libraryError("ZelInit", status);
    const DriverSearch search = driverSearch(reinterpret_cast<const void*>(&ZelInit));
    std::string text = "ZelInit answered 1 (ZEL_FAILED): ";
    if (!simulatorFile.empty()) {
        text += "the simulated driver " + simulatorFile + " was loaded, but it gave no sensor or the sensor did not open";
    } else if (search.found.empty()) {
        text += "the sensor driver library " + search.fileName + " was not found; the library looked in";
        std::vector<std::string> listed;
        for (const std::string& folder : search.folders) {
            if (std::find(listed.begin(), listed.end(), folder) != listed.end()) continue;
            text += (listed.empty() ? " " : ", ") + folder;
            listed.push_back(folder);
        }
        text += " (--simulator uses the simulated scanner)";
    } else {
        text += "the sensor driver " + search.found + " was loaded, but it gave no sensor or the sensor did not open";
    }
    say(text);
    return kExitFailed;
}

bool parseNumber(const char* text, uint32_t lo, uint32_t hi, uint32_t* out)
{
    const size_t n = std::strlen(text);
    if (n == 0 || n > 10) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v < lo || v > hi) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int parseOptions(const std::vector<std::string>& args, size_t first, const std::vector<Option>& table, size_t* stoppedAt)
{
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (stoppedAt != nullptr && (arg.size() < 2 || arg[0] != '-')) {
            *stoppedAt = i;
            return 0;
        }
        const Option* option = nullptr;
        std::string value;
        bool haveValue = false;
        for (const Option& candidate : table) {
            const std::string longName = candidate.longName;
            if (arg == longName || (candidate.shortName != nullptr && arg == candidate.shortName)) {
                option = &candidate;
            } else if (arg.compare(0, longName.size() + 1, longName + "=") == 0) {
                option = &candidate;
                value = arg.substr(longName.size() + 1);
                haveValue = true;
            } else if (candidate.shortName != nullptr && candidate.takesValue &&
                       arg.compare(0, std::strlen(candidate.shortName), candidate.shortName) == 0) {
                option = &candidate; // "-n3", "-ox.png"
                value = arg.substr(std::strlen(candidate.shortName));
                haveValue = true;
            }
            if (option != nullptr) break;
        }
        if (option == nullptr) return usageError("unknown option \"" + arg + "\"");
        const std::string name = haveValue && arg.compare(0, 2, "--") == 0 ? option->longName : arg;
        if (!option->takesValue && haveValue) return usageError(name + " takes no value");
        if (option->takesValue && !haveValue) {
            if (i + 1 >= args.size()) return usageError(name + " needs a value");
            value = args[++i];
        }
        if (const int rc = option->apply(value)) return rc;
    }
    return 0;
}

namespace {

// Options that info and capture take, also before the command.
struct CommonOptions {
    bool verbose = false;
};

std::vector<Option> commonOptions(CommonOptions* o)
{
    return {
        {"-v", "--verbose", false, [o](const std::string&) { o->verbose = true; return 0; }},
    };
}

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

// Parses an image output option's name; its format is settled once all
// options are read (see settleImageFile).
int parseImageFile(const char* option, const std::string& value, OutputFile* file)
{
    std::string error;
    if (!file->pattern.parse(value, &error)) return usageError(std::string(option) + ": " + error);
    file->wanted = true;
    file->toStandardOutput = value == "-";
    return 0;
}

// The format of an image output: from its extension, or --format for "-".
int settleImageFile(const char* option, const Options& o, OutputFile* file)
{
    if (!file->wanted) return 0;
    const std::string& name = file->pattern.text();
    if (file->toStandardOutput) {
        file->format = o.standardOutputFormat;
    } else if (!formatFromName(name, &file->format)) {
        return usageError(std::string(option) + ": \"" + name + "\" must end in .bmp, .png, .pgm, .jp2 or .fir");
    }
    if (file->format != ImageFormat::Png) return checkOutputFormat(option, file->format);
    if (file->format == ImageFormat::Png && !pngSupported()) {
        say(std::string(option) + ": PNG output is not supported in this build; use a .bmp or .pgm file name" +
            (file->toStandardOutput ? " (--format bmp or pgm for standard output)" : ""));
        return kExitUnsupported;
    }
    return 0;
}

// The --config value: A,B,C.
bool parseConfig(const std::string& text, uint32_t config[3])
{
    const size_t c1 = text.find(',');
    const size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || text.find(',', c2 + 1) != std::string::npos) return false;
    return parseNumber(text.substr(0, c1).c_str(), 0, 100, &config[0]) &&
           parseNumber(text.substr(c1 + 1, c2 - c1 - 1).c_str(), 0, 100, &config[1]) &&
           parseNumber(text.substr(c2 + 1).c_str(), 1, 8, &config[2]);
}

std::vector<Option> captureOptions(Options* o)
{
    auto flag = [](bool* target) { return [target](const std::string&) { *target = true; return 0; }; };
    return {
        {"-q", "--quiet", false, flag(&o->quiet)},
        {nullptr, "--no-blank-test", false, flag(&o->noBlankTest)},
        {nullptr, "--wait-stable", false, flag(&o->waitStable)},
        {nullptr, "--keep-going", false, flag(&o->keepGoing)},
        {"-o", "--output", true, [o](const std::string& v) { return parseImageFile("--output", v, &o->output); }},
        {nullptr, "--forensic", true,
         [o](const std::string& v) { return parseImageFile("--forensic", v, &o->forensic); }},
        {nullptr, "--raw", true, [o](const std::string& v) { return parseImageFile("--raw", v, &o->raw); }},
        {nullptr, "--dump", true,
         [o](const std::string& v) {
             std::string error;
             if (!o->dumpPattern.parse(v, &error)) return usageError("--dump: " + error);
             o->dump = true;
             o->dumpToStandardOutput = v == "-";
             return 0;
         }},
        {"-n", "--count", true,
         [o](const std::string& v) {
             if (!parseNumber(v.c_str(), 1, 1000000, &o->count)) {
                 return usageError("--count must be a number from 1 to 1000000");
             }
             return 0;
         }},
        {nullptr, "--mode", true,
         [o](const std::string& v) {
             if (!parseNumber(v.c_str(), 0, 1, &o->mode)) return usageError("--mode must be 0 or 1");
             o->setMode = true;
             return 0;
         }},
        {nullptr, "--orientation", true,
         [o](const std::string& v) {
             if (!parseNumber(v.c_str(), 0, 3, &o->orientation)) return usageError("--orientation must be 0, 1, 2 or 3");
             o->setOrientation = true;
             return 0;
         }},
        {nullptr, "--config", true,
         [o](const std::string& v) {
             if (!parseConfig(v, o->config)) {
                 return usageError("--config must be A,B,C with A and B from 0 to 100 and C from 1 to 8");
             }
             o->setConfig = true;
             return 0;
         }},
        {nullptr, "--dump-image", true,
         [o](const std::string& v) {
             if (v == "raw") o->dumpImage = ZEL_DUMP_RAW;
             else if (v == "delivered") o->dumpImage = ZEL_DUMP_DELIVERED;
             else if (v == "forensic") o->dumpImage = ZEL_DUMP_FORENSIC;
             else return usageError("--dump-image must be raw, delivered or forensic");
             return 0;
         }},
        {nullptr, "--format", true,
         [o](const std::string& v) {
             if (!formatFromWord(v, &o->standardOutputFormat)) return usageError("--format must be png, bmp, pgm, jp2 or fir");
             o->setStandardOutputFormat = true;
             return 0;
         }},
    };
}

int parseCaptureOptions(const std::vector<std::string>& args, CommonOptions* common, Options* o)
{
    std::vector<Option> table = commonOptions(common);
    for (Option& option : captureOptions(o)) table.push_back(std::move(option));
    for (Option& option : recordOptions()) table.push_back(std::move(option));
    if (const int rc = parseOptions(args, 2, table)) return rc;

    if (!o->output.wanted && !o->forensic.wanted && !o->raw.wanted && !o->dump) {
        return usageError("nothing to write: give --output, --forensic, --raw or --dump");
    }
    const int toStandardOutput = static_cast<int>(o->output.toStandardOutput) + o->forensic.toStandardOutput +
                                 o->raw.toStandardOutput + o->dumpToStandardOutput;
    if (toStandardOutput > 1) return usageError("only one of the outputs can go to standard output (\"-\")");
    if (toStandardOutput == 1 && o->count > 1) {
        return usageError("standard output (\"-\") takes one frame; capture more into files named with a counter");
    }
    if (o->setStandardOutputFormat && (toStandardOutput == 0 || o->dumpToStandardOutput)) {
        return usageError("--format is for an image written to standard output (\"-\"); "
                          "files take theirs from the extension");
    }
    // Two outputs under one name would leave only the later one.
    const std::pair<bool, const NamePattern*> names[] = {
        {o->output.wanted && !o->output.toStandardOutput, &o->output.pattern},
        {o->forensic.wanted && !o->forensic.toStandardOutput, &o->forensic.pattern},
        {o->raw.wanted && !o->raw.toStandardOutput, &o->raw.pattern},
        {o->dump && !o->dumpToStandardOutput, &o->dumpPattern},
    };
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
            if (names[i].first && names[j].first && names[i].second->text() == names[j].second->text()) {
                return usageError("two outputs are named \"" + names[i].second->text() + "\"; give each its own file");
            }
        }
    }
    if (const int rc = settleImageFile("--output", *o, &o->output)) return rc;
    if (const int rc = settleImageFile("--forensic", *o, &o->forensic)) return rc;
    if (const int rc = settleImageFile("--raw", *o, &o->raw)) return rc;
    const auto isRecord = [](const OutputFile& f) { return f.wanted && f.format == ImageFormat::Record; };
    if (const int rc = checkRecordOptions(isRecord(o->output) || isRecord(o->forensic) || isRecord(o->raw))) return rc;
    if (o->count > 1) {
        const OutputFile* files[] = {&o->output, &o->forensic, &o->raw};
        for (const OutputFile* f : files) {
            if (f->wanted && !f->pattern.hasCounter()) {
                return usageError("\"" + f->pattern.text() + "\" needs a counter such as %03d for " +
                                  std::to_string(o->count) + " frames");
            }
        }
        if (o->dump && !o->dumpPattern.hasCounter()) {
            return usageError("\"" + o->dumpPattern.text() + "\" needs a counter such as %03d for " +
                              std::to_string(o->count) + " frames");
        }
    }
    return 0;
}

// What one frame writes: its files, written together all or nothing, and
// at most one output for standard output, written once the files are.
struct FrameOutput {
    std::vector<FileContent> files;
    bool toStandardOutput = false;
    std::vector<uint8_t> standardOutput;

    void add(bool standardOutputWanted, const std::string& path, std::vector<uint8_t> bytes)
    {
        if (standardOutputWanted) {
            toStandardOutput = true;
            standardOutput = std::move(bytes);
        } else {
            files.push_back(FileContent{path, std::move(bytes)});
        }
    }
};

// Encodes one grey image as BMP (through the library's bitmap export), PNG
// or PGM, for frame `number`.
int encodeOutput(const OutputFile& file, uint32_t number, const uint8_t* pixels, int width, int height,
                 FrameOutput* frame)
{
    const std::string path = file.toStandardOutput ? "standard output" : file.pattern.name(number);
    std::vector<uint8_t> bytes;
    std::string error;
    ZelStatus status = ZEL_OK;
    const double began = nowMs();
    const bool encoded = encodeImage(file.format, pixels, width, height, &bytes, &status, &error);
    if (callLog.on && file.format == ImageFormat::Bmp) {
        const char* type = width == ZEL_MODE0_WIDTH ? "ZEL_BITMAP_MODE0" : "ZEL_BITMAP_FORENSIC";
        logCall(std::string("ZelCreateBitmapImage(") + type + ", image, buffer)",
                statusText(status), began, nowMs(), "");
    }
    if (!encoded) {
        if (status != ZEL_OK) return libraryError("ZelCreateBitmapImage", status);
        say(path + ": " + error);
        return pngSupported() ? kExitFile : kExitUnsupported;
    }
    frame->add(file.toStandardOutput, path, std::move(bytes));
    return 0;
}

// The histogram dump: the library writes it to a path of its choosing, so
// it goes into a private folder (see makePrivateFolder) and is read back
// from there; the copy is then written like every other file.
class DumpFolder {
public:
    explicit DumpFolder(bool wanted) : _path(wanted ? makePrivateFolder() : "") {}
    ~DumpFolder()
    {
        if (!_path.empty()) removeFolder(_path);
    }
    DumpFolder(const DumpFolder&) = delete;
    DumpFolder& operator=(const DumpFolder&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// A whole dump: a header line and one line for each of the 256 levels.
bool dumpComplete(const std::vector<uint8_t>& bytes)
{
    return !bytes.empty() && bytes.back() == '\n' && std::count(bytes.begin(), bytes.end(), '\n') == 257;
}

int readDump(const Options& o, const DumpFolder& folder, uint32_t number, FrameOutput* frame)
{
    const std::string path = o.dumpToStandardOutput ? "standard output" : o.dumpPattern.name(number);
    const std::string temp = folder.path() + "/dump.txt";
    const ZelStatus status = traced("ZelDump(\"" + temp + "\", " + std::to_string(o.dumpImage) + ")",
                                    [&] { return ZelDump(temp.c_str(), o.dumpImage); });
    if (status != ZEL_OK) {
        removeFile(temp);
        return libraryError("ZelDump", status);
    }
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(temp.c_str(), "rb");
    if (f == nullptr) {
        say("the histogram dump for \"" + path +
            "\" was not written (no such image yet, or the library could not create " + temp + ")");
        return kExitFile;
    }
    uint8_t buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    removeFile(temp);
    if (!dumpComplete(bytes)) {
        // The library does not report a failed write of its dump.
        say("cannot write \"" + path + "\": the library's histogram dump came out incomplete (" +
            std::to_string(bytes.size()) + " bytes; disk full or file size limit in " + folder.path() + "?)");
        return kExitFile;
    }
    frame->add(o.dumpToStandardOutput, path, std::move(bytes));
    return 0;
}

int writeFrame(const FrameOutput& frame)
{
    std::string error;
    if (!writeFilesAtomically(frame.files, &error)) {
        say(error);
        return kExitFile;
    }
    if (frame.toStandardOutput &&
        !writeStandardOutput(frame.standardOutput.data(), frame.standardOutput.size(), &error)) {
        say("cannot write to standard output: " + error);
        return kExitFile;
    }
    return 0;
}

// Counts blank and steady frames for the progress line, with the tests the
// library uses: a delivered blank frame is all 250; two successive raw
// frames are alike when the L1 distance of their histograms (rows 5, 15, ...
// 285) is below 14000.
struct Progress {
    uint32_t frames = 0, blank = 0, steady = 0, failed = 0;
    uint32_t histogram[256] = {};
    bool haveHistogram = false;
    double started = 0, lastReport = 0;
    double stopped = 0; // end of capturing, so the final rate leaves out ZelStopCapture's pause

    void add(const uint8_t* delivered, size_t deliveredBytes, const uint8_t* raw)
    {
        ++frames;
        bool allWhite = true;
        for (size_t i = 0; i < deliveredBytes && allWhite; ++i) allWhite = delivered[i] == 250;
        if (allWhite) ++blank;
        uint32_t h[256] = {};
        for (int y = 5; y < ZEL_FRAME_HEIGHT; y += 10) {
            for (int x = 0; x < ZEL_FRAME_WIDTH; ++x) ++h[raw[y * ZEL_FRAME_WIDTH + x]];
        }
        if (haveHistogram && !allWhite) {
            uint32_t d = 0;
            for (int l = 0; l < 256; ++l) d += h[l] > histogram[l] ? h[l] - histogram[l] : histogram[l] - h[l];
            if (d < 14000) ++steady;
        }
        std::memcpy(histogram, h, sizeof(h));
        haveHistogram = true;
    }
    void stop() { stopped = nowMs(); }
    void report(bool force)
    {
        const double now = stopped > 0 ? stopped : nowMs();
        if (!force && now - lastReport < 1000.0) return;
        lastReport = now;
        const double seconds = (now - started) / 1000.0;
        char line[160];
        std::snprintf(line, sizeof(line), "%u frames, %.1f fps, %u blank, %u steady", frames,
                      seconds > 0 ? frames / seconds : 0.0, blank, steady);
        std::string text = line;
        if (failed > 0) text += ", " + std::to_string(failed) + " failed";
        say(text);
    }
};

// ZelDone on every path out of a command.
struct Device {
    ~Device()
    {
        traced("ZelDone()", [] { return ZelDone(); });
    }
};

std::string settingsText(uint32_t a, uint32_t b, uint32_t c)
{
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

// A setting that the sensor refuses when it is opened is only seen by
// reading the settings back: ZelSetConfig stores values while the sensor is
// closed, and the library sends them when it opens the sensor without
// answering what the sensor made of them. Answers 0 or an exit code.
int checkSettings(const Options& o)
{
    uint16_t a = 0, b = 0, c = 0;
    const ZelStatus status = traced("ZelGetConfig(&a, &b, &c)", [&] { return ZelGetConfig(&a, &b, &c); },
                                    [&] { return settingsText(a, b, c); });
    if (status != ZEL_OK) return libraryError("ZelGetConfig", status);
    const uint32_t reported[3] = {a, b, c};
    static const char* const names[3] = {"configA", "configB", "configC"};
    std::string refused;
    for (int i = 0; i < 3; ++i) {
        if (reported[i] != o.config[i]) refused += std::string(refused.empty() ? "" : ", ") + names[i];
    }
    if (refused.empty()) return kExitOk;
    say("warning: the sensor reports the settings " + settingsText(a, b, c) + ", not " +
        settingsText(o.config[0], o.config[1], o.config[2]) + " as given with --config: it did not take " + refused +
        "; the images were captured with the sensor's own values");
    return kExitFailed;
}

int info()
{
    ZelStatus status = traced("ZelInit()", [] { return ZelInit(); });
    if (status != ZEL_OK) return initError(status);
    Device device;
    char version[16] = {};
    char grabber[32] = {};
    uint16_t mode = 0, width = 0, height = 0, a = 0, b = 0, c = 0;
    uint16_t fw = 0, fh = 0, orientation = 0;
    double dpi = 0, dpt = 0;
    auto number = [](double v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.6f", v);
        return std::string(text);
    };
    const ZelStatus statuses[] = {
        traced("ZelGetVersion(text)", [&] { return ZelGetVersion(version); }, [&] { return std::string(version); }),
        traced("ZelGetFramegrabberName(name)", [&] { return ZelGetFramegrabberName(grabber); },
               [&] { return std::string(grabber); }),
        traced("ZelGetMode(&mode)", [&] { return ZelGetMode(&mode); }, [&] { return std::to_string(mode); }),
        traced("ZelGetImageDimensions(&width, &height)", [&] { return ZelGetImageDimensions(&width, &height); },
               [&] { return std::to_string(width) + " x " + std::to_string(height); }),
        traced("ZelGetResolution(ZEL_UNIT_DPI, &value)", [&] { return ZelGetResolution(ZEL_UNIT_DPI, &dpi); },
               [&] { return number(dpi); }),
        traced("ZelGetResolution(ZEL_UNIT_DOTS_PER_TMM, &value)",
               [&] { return ZelGetResolution(ZEL_UNIT_DOTS_PER_TMM, &dpt); }, [&] { return number(dpt); }),
        traced("ZelGetForensicDimensions(&width, &height)", [&] { return ZelGetForensicDimensions(&fw, &fh); },
               [&] { return std::to_string(fw) + " x " + std::to_string(fh); }),
        traced("ZelGetConfig(&a, &b, &c)", [&] { return ZelGetConfig(&a, &b, &c); },
               [&] { return settingsText(a, b, c); }),
        traced("ZelGetOrientation(&orientation)", [&] { return ZelGetOrientation(&orientation); },
               [&] { return std::to_string(orientation); }),
    };
    for (ZelStatus s : statuses) {
        if (s != ZEL_OK) return libraryError("an information call", s);
    }
    const double began = nowMs();
    const uint32_t channels = ZelChannelCount();
    if (callLog.on) logCall("ZelChannelCount()", std::to_string(channels), began, nowMs(), "");
    std::printf("version:            %s\n", version);
    std::printf("frame grabber:      %s\n", grabber);
    std::printf("channels:           %u\n", static_cast<unsigned>(channels));
    std::printf("mode:               %u\n", static_cast<unsigned>(mode));
    std::printf("image:              %u x %u\n", static_cast<unsigned>(width), static_cast<unsigned>(height));
    std::printf("resolution:         %.1f dpi (%.6f dots per 0.1 mm)\n", dpi, dpt);
    std::printf("forensic image:     %u x %u at 500 dpi\n", static_cast<unsigned>(fw), static_cast<unsigned>(fh));
    std::printf("orientation:        %u\n", static_cast<unsigned>(orientation));
    std::printf("settings:           configA %u, configB %u, configC %u\n", static_cast<unsigned>(a),
                static_cast<unsigned>(b), static_cast<unsigned>(c));
    const DriverSearch search = driverSearch(reinterpret_cast<const void*>(&ZelInit));
    const std::string& driver = !simulatorFile.empty() ? simulatorFile : search.found.empty() ? search.fileName : search.found;
    std::printf("driver library:     %s\n", driver.c_str());
    std::fflush(stdout);
    return kExitOk;
}

int capture(const Options& o)
{
    // A pipe closed by its reader (zelcap capture -o - | head) is a write
    // error, not the end of the process before ZelDone.
    ignoreBrokenPipes();
    DumpFolder dumpFolder(o.dump);
    if (o.dump && dumpFolder.path().empty()) {
        say("cannot create a private temporary folder for the histogram dump");
        return kExitFile;
    }
    ZelStatus status = traced("ZelInit()", [] { return ZelInit(); });
    if (status != ZEL_OK) return initError(status);
    Device device;

    if (o.setMode &&
        (status = traced("ZelSetMode(" + std::to_string(o.mode) + ")",
                         [&] { return ZelSetMode(static_cast<uint16_t>(o.mode)); })) != ZEL_OK) {
        return libraryError("ZelSetMode", status);
    }
    if (o.setOrientation &&
        (status = traced("ZelSetOrientation(" + std::to_string(o.orientation) + ")",
                         [&] { return ZelSetOrientation(static_cast<uint16_t>(o.orientation)); })) != ZEL_OK) {
        return libraryError("ZelSetOrientation", status);
    }
    if (o.setConfig &&
        (status = traced("ZelSetConfig(" + settingsText(o.config[0], o.config[1], o.config[2]) + ")",
                         [&] {
                             return ZelSetConfig(static_cast<uint16_t>(o.config[0]), static_cast<uint16_t>(o.config[1]),
                                                 static_cast<uint16_t>(o.config[2]));
                         })) != ZEL_OK) {
        return libraryError("ZelSetConfig", status);
    }
    uint16_t width = 0, height = 0;
    if ((status = traced("ZelGetImageDimensions(&width, &height)", [&] { return ZelGetImageDimensions(&width, &height); },
                         [&] { return std::to_string(width) + " x " + std::to_string(height); })) != ZEL_OK) {
        return libraryError("ZelGetImageDimensions", status);
    }
    if (width == 0 || height == 0) return libraryError("ZelGetImageDimensions", ZEL_CANNOT_CREATE);
    uint16_t flags = 0;
    if (o.noBlankTest) flags |= ZEL_CAPTURE_NO_BLANK_TEST;
    if (o.waitStable) flags |= ZEL_CAPTURE_WAIT_STABLE;

    std::vector<uint8_t> delivered(static_cast<size_t>(width) * height);
    std::vector<uint8_t> forensic(static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT);
    const bool continuous = o.count > 1;
    if (continuous && (status = traced("ZelStartCapture(0)", [] { return ZelStartCapture(0); })) != ZEL_OK) {
        return libraryError("ZelStartCapture", status);
    }

    Progress progress;
    progress.started = progress.lastReport = nowMs();
    int rc = kExitOk;
    int failedFrameExit = kExitOk; // with --keep-going: the exit code of the last failed frame
    const std::string captureCall = "ZelCaptureFrame(0, buffer, " + hex16(flags) + ")";
    for (uint32_t i = 0; i < o.count && rc == kExitOk; ++i) {
        if (stopRequested()) {
            rc = kExitInterrupted;
            break;
        }
        status = traced(captureCall, [&] { return ZelCaptureFrame(0, delivered.data(), flags); });
        if (status != ZEL_OK && o.keepGoing && continuous) {
            // The library reopens a failed sensor at the next call.
            failedFrameExit = libraryError(("ZelCaptureFrame (frame " + std::to_string(i) + ", going on)").c_str(), status);
            ++progress.failed;
            continue;
        }
        if (status != ZEL_OK) {
            rc = libraryError("ZelCaptureFrame", status);
            break;
        }
        uint8_t* raw = nullptr;
        if ((status = traced("ZelGetCapture(&frame)", [&] { return ZelGetCapture(&raw); })) != ZEL_OK || raw == nullptr) {
            rc = libraryError("ZelGetCapture", status != ZEL_OK ? status : ZEL_FAILED);
            break;
        }
        FrameOutput frame;
        if (o.output.wanted) rc = encodeOutput(o.output, i, delivered.data(), width, height, &frame);
        if (rc == kExitOk && o.raw.wanted) rc = encodeOutput(o.raw, i, raw, ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT, &frame);
        if (rc == kExitOk && (o.forensic.wanted || (o.dump && o.dumpImage == ZEL_DUMP_FORENSIC))) {
            if ((status = traced("ZelGetForensicImage(buffer)", [&] { return ZelGetForensicImage(forensic.data()); })) !=
                ZEL_OK) {
                rc = libraryError("ZelGetForensicImage", status);
            } else if (o.forensic.wanted) {
                rc = encodeOutput(o.forensic, i, forensic.data(), ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT, &frame);
            }
        }
        if (rc == kExitOk && o.dump) rc = readDump(o, dumpFolder, i, &frame);
        if (rc == kExitOk) rc = writeFrame(frame);
        progress.add(delivered.data(), delivered.size(), raw);
        if (continuous && !o.quiet) progress.report(false);
    }
    progress.stop();
    if (rc == kExitInterrupted) say("stopped by Ctrl-C after " + std::to_string(progress.frames) + " frames");
    const int settingsExit = o.setConfig && progress.frames > 0 ? checkSettings(o) : kExitOk;
    if (continuous) {
        traced("ZelStopCapture()", [] { return ZelStopCapture(); });
        if (!o.quiet) progress.report(true);
    }
    if (rc != kExitOk) return rc;
    return failedFrameExit != kExitOk ? failedFrameExit : settingsExit;
}

} // namespace

int run(int argc, char** argv)
{
    callLog.startedMs = nowMs();
    installInterruptHandler(kExitAborted);
    // A file size limit (RLIMIT_FSIZE) makes a write fail, reported as such,
    // instead of ending the process before ZelDone.
    ignoreFileSizeLimitSignal();
    std::vector<std::string> args(argv, argv + argc);
    // --simulator may stand anywhere; the commands never see it.
    const auto simulatorOption =
        std::remove(args.begin() + (args.empty() ? 0 : 1), args.end(), std::string("--simulator"));
    const bool useSimulator = simulatorOption != args.end();
    args.erase(simulatorOption, args.end());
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
    leading.push_back({nullptr, "--version", false, [&version](const std::string&) { version = true; return 0; }});
    size_t commandAt = args.size();
    if (const int rc = parseOptions(args, 1, leading, &commandAt)) return rc;
    if (version) {
        if (commandAt < args.size()) return usageError("--version takes no command");
        std::printf("zelcap %s\n", ZEL_VERSION_TEXT);
        return kExitOk;
    }
    if (commandAt >= args.size()) return usageError("no command given");
    // The command sees its own name as its first argument, as if given first.
    std::vector<std::string> commandArgs = {args[0]};
    commandArgs.insert(commandArgs.end(), args.begin() + commandAt, args.end());
    const std::string command = commandArgs[1];
    // A recorded session replays on the simulated scanner only.
    if (useSimulator || command == "replay-check") {
        std::string error;
        simulatorFile = loadSimulatedDriver(ZELCAP_SIMULATOR_FOLDER, reinterpret_cast<const void*>(&ZelInit), &error);
        if (simulatorFile.empty()) {
            say((useSimulator ? "--simulator: " : "replay-check: ") + error);
            return kExitFailed;
        }
    }
    if (command == "info") {
        if (const int rc = parseOptions(commandArgs, 2, commonOptions(&common))) return rc;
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
    if (command != "serve" && command != "replay-check") return usageError("unknown command \"" + command + "\"");
    if (common.verbose) return usageError("-v logs the library calls of info and capture only");
    if (command == "serve") {
        // Every serve option takes a value: "--port=0" is "--port 0".
        std::vector<std::string> split = {commandArgs[0], commandArgs[1]};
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
    std::vector<char*> pointers;
    for (std::string& arg : commandArgs) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    const int count = static_cast<int>(commandArgs.size());
    return command == "serve" ? serve(count, pointers.data()) : replayCheck(count, pointers.data());
}

} // namespace zelcap

int main(int argc, char** argv) { return zelcap::run(argc, argv); }
