// zelcap capture: frames captured through the library and written as image
// files, histogram dumps or to standard output, with a progress line.
#include "imaging/frame_rules.h"
#include "tools/call_log.h"
#include "tools/commands.h"
#include "tools/image_file.h"
#include "platform/host.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zelcap {

using zel::host::ignoreBrokenPipes;
using zel::host::makePrivateFolder;
using zel::host::nowMs;
using zel::host::removeFile;
using zel::host::removeFolder;
using zel::host::stopRequested;
using zel::host::writeStandardOutput;

namespace {

std::string hex16(uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(value & 0xffff));
    return text;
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
    explicit DumpFolder(bool wanted) : _path(wanted ? makePrivateFolder("zelcap-") : "") {}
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

// Counts blank and steady frames for the progress line, with the library's
// rules: the library whitens the raw frame of a blank one (a frame that
// passes has some texture, so it is never one level throughout); two
// successive raw frames are alike when their histograms (rows 5, 15, ...
// 285) are close enough for the stable wait.
struct Progress {
    uint32_t frames = 0, blank = 0, steady = 0, failed = 0;
    uint32_t histogram[256] = {};
    bool haveHistogram = false;
    double started = 0, lastReport = 0;
    double stopped = 0; // end of capturing, so the final rate leaves out ZelStopCapture's pause

    void add(const uint8_t* raw)
    {
        ++frames;
        const size_t rawBytes = static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT;
        const bool allWhite = std::all_of(raw, raw + rawBytes, [](uint8_t v) { return v == zel::rules::kWhite; });
        if (allWhite) ++blank;
        uint32_t h[256] = {};
        for (int y = 5; y < ZEL_FRAME_HEIGHT; y += 10) {
            for (int x = 0; x < ZEL_FRAME_WIDTH; ++x) ++h[raw[y * ZEL_FRAME_WIDTH + x]];
        }
        if (haveHistogram && !allWhite) {
            if (zel::rules::alike(zel::rules::histogramDistance(h, histogram))) ++steady;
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

} // namespace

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
        progress.add(raw);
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

} // namespace zelcap
