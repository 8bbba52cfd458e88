// zelcap: captures frames from the scanner through the Zel32 library and
// writes them as BMP or PNG files. Every message goes to standard error;
// every library status becomes its own exit code (see usage()).
#include "tools/image_file.h"
#include "tools/os.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelcap {

namespace {

const char* const kUsage =
    "usage: zelcap info\n"
    "       zelcap capture [options]\n"
    "       zelcap serve [options]\n"
    "       zelcap replay-check [--timing] SESSION-FOLDER   (see docs/record-replay.md)\n"
    "       zelcap --help\n"
    "\n"
    "capture options:\n"
    "  -o, --output FILE       delivered image (.bmp or .png)\n"
    "  -n, --count N           frames to capture (1 to 1000000); N > 1 uses continuous\n"
    "                          capture and needs a counter such as %03d in every file name\n"
    "      --mode M            0 corrected 256 x 255 at 340 dpi (default), 1 plain 248 x 292 at 500 dpi\n"
    "      --orientation O     0 as grabbed, 1 flipped, 2 mirrored, 3 turned (library default)\n"
    "      --config A,B,C      sensor settings: configA 0-100, configB 0-100, configC 1-8\n"
    "      --no-blank-test     deliver blank frames as captured (flags 0x8000)\n"
    "      --wait-stable       wait for a steady finger (flags 0x3000)\n"
    "      --keep-going        in a sequence, go on past frames that fail (their numbers\n"
    "                          are left out); the exit code still reports the failure\n"
    "      --forensic FILE     forensic image, 248 x 292 (.bmp or .png)\n"
    "      --raw FILE          raw frame, 248 x 292 (.bmp or .png)\n"
    "      --dump FILE         histogram dump of one image (text)\n"
    "      --dump-image WHAT   raw, delivered (default) or forensic\n"
    "  -q, --quiet             no progress lines\n"
    "\n"
    "serve options (a live view in the browser, host build only):\n"
    "      --port P            TCP port (default 8032; 0 picks a free one)\n"
    "      --listen ADDR       serve on this IP address instead of 127.0.0.1\n"
    "      --save-dir DIR      folder for the page's \"save\" button (none: no saving)\n"
    "\n"
    "exit codes: 0 done, 2 bad arguments, 3 a file could not be written, 4 not\n"
    "supported in this build, 5 stopped by Ctrl-C, 6 aborted by a second Ctrl-C,\n"
    "8 the session folder cannot be used, 9 the replay differs from the recording,\n"
    "10 the library answered FAILED, 11 NOT_INITIALISED, 12 CANNOT_CREATE,\n"
    "13 another status.\n"
    "\n"
    "every command:\n"
    "      --simulator         use the simulated scanner installed with zelcap instead of the\n"
    "                          driver the library finds (replay-check always uses it)\n";

// The simulated driver loaded for --simulator, or "".
std::string simulatorFile;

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

namespace {

struct OutputFile {
    bool wanted = false;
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
    NamePattern dumpPattern;
    uint32_t dumpImage = ZEL_DUMP_DELIVERED;
};

// Parses an image output option; returns 0 or an exit code.
int parseImageFile(const char* option, const char* value, OutputFile* file)
{
    std::string error;
    if (!file->pattern.parse(value, &error)) return usageError(std::string(option) + ": " + error);
    if (!formatFromName(value, &file->format)) {
        return usageError(std::string(option) + ": \"" + value + "\" must end in .bmp or .png");
    }
    if (file->format == ImageFormat::Png && !pngSupported()) {
        say(std::string(option) + ": PNG output is not supported in this build; use a .bmp file name");
        return kExitUnsupported;
    }
    file->wanted = true;
    return 0;
}

int parseCaptureOptions(int argc, char** argv, Options* o)
{
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        int rc = 0;
        if (arg == "-q" || arg == "--quiet") {
            o->quiet = true;
        } else if (arg == "--no-blank-test") {
            o->noBlankTest = true;
        } else if (arg == "--wait-stable") {
            o->waitStable = true;
        } else if (arg == "--keep-going") {
            o->keepGoing = true;
        } else if (arg == "-o" || arg == "--output" || arg == "--forensic" || arg == "--raw" || arg == "--dump" ||
                   arg == "-n" || arg == "--count" || arg == "--mode" || arg == "--orientation" ||
                   arg == "--config" || arg == "--dump-image") {
            if (!value(&v)) return usageError(arg + " needs a value");
            if (arg == "-o" || arg == "--output") rc = parseImageFile("--output", v, &o->output);
            else if (arg == "--forensic") rc = parseImageFile("--forensic", v, &o->forensic);
            else if (arg == "--raw") rc = parseImageFile("--raw", v, &o->raw);
            else if (arg == "--dump") {
                std::string error;
                if (!o->dumpPattern.parse(v, &error)) return usageError("--dump: " + error);
                o->dump = true;
            } else if (arg == "-n" || arg == "--count") {
                if (!parseNumber(v, 1, 1000000, &o->count)) return usageError("--count must be a number from 1 to 1000000");
            } else if (arg == "--mode") {
                if (!parseNumber(v, 0, 1, &o->mode)) return usageError("--mode must be 0 or 1");
                o->setMode = true;
            } else if (arg == "--orientation") {
                if (!parseNumber(v, 0, 3, &o->orientation)) return usageError("--orientation must be 0, 1, 2 or 3");
                o->setOrientation = true;
            } else if (arg == "--config") {
                const std::string text = v;
                const size_t c1 = text.find(',');
                const size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
                bool ok = c1 != std::string::npos && c2 != std::string::npos && text.find(',', c2 + 1) == std::string::npos;
                ok = ok && parseNumber(text.substr(0, c1).c_str(), 0, 100, &o->config[0]) &&
                     parseNumber(text.substr(c1 + 1, c2 - c1 - 1).c_str(), 0, 100, &o->config[1]) &&
                     parseNumber(text.substr(c2 + 1).c_str(), 1, 8, &o->config[2]);
                if (!ok) return usageError("--config must be A,B,C with A and B from 0 to 100 and C from 1 to 8");
                o->setConfig = true;
            } else if (arg == "--dump-image") {
                const std::string what = v;
                if (what == "raw") o->dumpImage = ZEL_DUMP_RAW;
                else if (what == "delivered") o->dumpImage = ZEL_DUMP_DELIVERED;
                else if (what == "forensic") o->dumpImage = ZEL_DUMP_FORENSIC;
                else return usageError("--dump-image must be raw, delivered or forensic");
            }
            if (rc != 0) return rc;
        } else {
            return usageError("unknown option \"" + arg + "\"");
        }
    }
    if (!o->output.wanted && !o->forensic.wanted && !o->raw.wanted && !o->dump) {
        return usageError("nothing to write: give --output, --forensic, --raw or --dump");
    }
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

// Writes one grey image as BMP (through the library's bitmap export) or PNG.
int writeImage(const OutputFile& file, uint32_t number, const uint8_t* pixels, int width, int height)
{
    const std::string path = file.pattern.name(number);
    std::vector<uint8_t> bytes;
    std::string error;
    ZelStatus status = ZEL_OK;
    if (!encodeImage(file.format, pixels, width, height, &bytes, &status, &error)) {
        if (status != ZEL_OK) return libraryError("ZelCreateBitmapImage", status);
        say(path + ": " + error);
        return pngSupported() ? kExitFile : kExitUnsupported;
    }
    if (!writeFileAtomically(path, bytes, &error)) {
        say(error);
        return kExitFile;
    }
    return 0;
}

int writeDump(const Options& o, uint32_t number)
{
    const std::string path = o.dumpPattern.name(number);
    const std::string temp = temporaryName(path);
    const ZelStatus status = ZelDump(temp.c_str(), o.dumpImage);
    if (status != ZEL_OK) {
        removeFile(temp);
        return libraryError("ZelDump", status);
    }
    std::FILE* check = std::fopen(temp.c_str(), "rb");
    if (check == nullptr) {
        say("the histogram dump \"" + path + "\" was not written (no such image yet, or the folder is not writable)");
        return kExitFile;
    }
    std::fclose(check);
    if (!replaceFile(temp, path)) {
        removeFile(temp);
        say("cannot rename the finished dump to \"" + path + "\"");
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

int info()
{
    ZelStatus status = ZelInit();
    if (status != ZEL_OK) return initError(status);
    char version[16] = {};
    char grabber[32] = {};
    uint16_t mode = 0, width = 0, height = 0, a = 0, b = 0, c = 0;
    uint16_t fw = 0, fh = 0, orientation = 0;
    double dpi = 0, dpt = 0;
    const ZelStatus statuses[] = {
        ZelGetVersion(version), ZelGetFramegrabberName(grabber), ZelGetMode(&mode), ZelGetImageDimensions(&width, &height),
        ZelGetResolution(ZEL_UNIT_DPI, &dpi), ZelGetResolution(ZEL_UNIT_DOTS_PER_TMM, &dpt),
        ZelGetForensicDimensions(&fw, &fh), ZelGetConfig(&a, &b, &c), ZelGetOrientation(&orientation),
    };
    for (ZelStatus s : statuses) {
        if (s != ZEL_OK) {
            ZelDone();
            return libraryError("an information call", s);
        }
    }
    std::printf("version:            %s\n", version);
    std::printf("frame grabber:      %s\n", grabber);
    std::printf("channels:           %u\n", static_cast<unsigned>(ZelChannelCount()));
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
    ZelDone();
    return kExitOk;
}

int capture(const Options& o)
{
    ZelStatus status = ZelInit();
    if (status != ZEL_OK) return initError(status);
    struct Device { ~Device() { ZelDone(); } } device; // ZelDone on every path

    if (o.setMode && (status = ZelSetMode(static_cast<uint16_t>(o.mode))) != ZEL_OK) return libraryError("ZelSetMode", status);
    if (o.setOrientation && (status = ZelSetOrientation(static_cast<uint16_t>(o.orientation))) != ZEL_OK) {
        return libraryError("ZelSetOrientation", status);
    }
    if (o.setConfig &&
        (status = ZelSetConfig(static_cast<uint16_t>(o.config[0]), static_cast<uint16_t>(o.config[1]),
                               static_cast<uint16_t>(o.config[2]))) != ZEL_OK) {
        return libraryError("ZelSetConfig", status);
    }
    uint16_t width = 0, height = 0;
    if ((status = ZelGetImageDimensions(&width, &height)) != ZEL_OK) return libraryError("ZelGetImageDimensions", status);
    if (width == 0 || height == 0) return libraryError("ZelGetImageDimensions", ZEL_CANNOT_CREATE);
    uint16_t flags = 0;
    if (o.noBlankTest) flags |= ZEL_CAPTURE_NO_BLANK_TEST;
    if (o.waitStable) flags |= ZEL_CAPTURE_WAIT_STABLE;

    std::vector<uint8_t> delivered(static_cast<size_t>(width) * height);
    std::vector<uint8_t> forensic(static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT);
    const bool continuous = o.count > 1;
    if (continuous && (status = ZelStartCapture(0)) != ZEL_OK) return libraryError("ZelStartCapture", status);

    Progress progress;
    progress.started = progress.lastReport = nowMs();
    int rc = kExitOk;
    int failedFrameExit = kExitOk; // with --keep-going: the exit code of the last failed frame
    for (uint32_t i = 0; i < o.count && rc == kExitOk; ++i) {
        if (stopRequested()) {
            rc = kExitInterrupted;
            break;
        }
        status = ZelCaptureFrame(0, delivered.data(), flags);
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
        if ((status = ZelGetCapture(&raw)) != ZEL_OK || raw == nullptr) {
            rc = libraryError("ZelGetCapture", status != ZEL_OK ? status : ZEL_FAILED);
            break;
        }
        if (o.output.wanted) rc = writeImage(o.output, i, delivered.data(), width, height);
        if (rc == kExitOk && o.raw.wanted) rc = writeImage(o.raw, i, raw, ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT);
        if (rc == kExitOk && (o.forensic.wanted || (o.dump && o.dumpImage == ZEL_DUMP_FORENSIC))) {
            if ((status = ZelGetForensicImage(forensic.data())) != ZEL_OK) rc = libraryError("ZelGetForensicImage", status);
            else if (o.forensic.wanted) rc = writeImage(o.forensic, i, forensic.data(), ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT);
        }
        if (rc == kExitOk && o.dump) rc = writeDump(o, i);
        progress.add(delivered.data(), delivered.size(), raw);
        if (continuous && !o.quiet) progress.report(false);
    }
    progress.stop();
    if (rc == kExitInterrupted) say("stopped by Ctrl-C after " + std::to_string(progress.frames) + " frames");
    if (continuous) {
        ZelStopCapture();
        if (!o.quiet) progress.report(true);
    }
    return rc != kExitOk ? rc : failedFrameExit;
}

} // namespace

int run(int argc, char** argv)
{
    installInterruptHandler(kExitAborted);
    // --simulator may stand anywhere; the commands never see it.
    std::vector<char*> args(argv, argv + argc);
    const auto simulatorOption = std::remove_if(args.begin() + (argc > 0 ? 1 : 0), args.end(),
                                                [](const char* a) { return std::strcmp(a, "--simulator") == 0; });
    const bool useSimulator = simulatorOption != args.end();
    args.erase(simulatorOption, args.end());
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    if (argc < 2) return usageError("no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stderr);
        return kExitOk;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stderr);
            return kExitOk;
        }
    }
    // A recorded session replays on the simulated scanner only.
    const bool replay = command == "replay-check";
    if (useSimulator || replay) {
        std::string error;
        simulatorFile = loadSimulatedDriver(ZELCAP_SIMULATOR_FOLDER, reinterpret_cast<const void*>(&ZelInit), &error);
        if (simulatorFile.empty()) {
            say((useSimulator ? "--simulator: " : "replay-check: ") + error);
            return kExitFailed;
        }
    }
    if (command == "replay-check") return replayCheck(argc, argv);
    if (command == "info") {
        if (argc > 2) return usageError("info takes no options");
        return info();
    }
    if (command == "capture") {
        Options options;
        const int rc = parseCaptureOptions(argc, argv, &options);
        if (rc != 0) return rc;
        return capture(options);
    }
    if (command == "serve") return serve(argc, argv);
    return usageError("unknown command \"" + command + "\"");
}

} // namespace zelcap

int main(int argc, char** argv) { return zelcap::run(argc, argv); }
