// zelcap dataset: simulated fingers for matcher tests. N fingers (seeds) by
// M impressions, each captured through the library from the simulated
// scanner and written into one folder with a manifest of what each file
// shows. The simulator's temporal noise is off, so that a file is a function
// of seed, impression and options only: the same command writes the same
// bytes (every impression carries its own sensor noise).
#include "platform/host.h"
#include "tools/image_file.h"
#include "tools/record_file.h"
#include "tools/zelcap.h"

#include "simulator/morva_control.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zelcap {

namespace {

struct Range {
    uint32_t first, last;
};

// "A-B" or "A", both within lo..hi; the range at most `most` long.
bool parseRange(const std::string& text, uint32_t lo, uint32_t hi, uint32_t most, Range* out)
{
    // Only the first dash splits the text. "3-7" gives a = "3" and b = "7"; "12" has no dash, so
    // substr takes the whole text and b repeats a, which makes the range 12 to 12.
    const size_t dash = text.find('-');
    const std::string a = text.substr(0, dash);
    const std::string b = dash == std::string::npos ? a : text.substr(dash + 1);
    // The result is built in a local, so *out keeps its earlier value, here the option's default,
    // when the text is refused.
    Range r{};
    if (!parseNumber(a.c_str(), lo, hi, &r.first) || !parseNumber(b.c_str(), lo, hi, &r.last)) return false;
    // The order is tested first because the unsigned difference would wrap if last were below
    // first. The difference is compared rather than the length, since 0 to 4294967295 has a length
    // that wraps to 0 in 32 bits. With most = 100000, 0-99999 passes (99999) and 0-100000 is
    // refused.
    if (r.last < r.first || r.last - r.first >= most) return false;
    *out = r;
    return true;
}

// formats and extensions run in parallel: extensions[i] is the file ending for formats[i], so both
// must change together. The defaults make 10 seeds x 5 impressions x 1 file = 50 images.
struct DatasetOptions {
    std::string folder;
    Range seeds{1, 10};
    Range impressions{0, 4};
    std::vector<ImageFormat> formats{ImageFormat::Png};
    std::vector<std::string> extensions{"png"};
    bool frame = false;     // the raw 500 dpi frame (ZelGetCapture)
    bool delivered = true;  // the delivered image of the mode
    uint32_t mode = 1;
    bool quiet = false;
};

// The folder, made here (closed to others) or there already.
bool makeFolder(const std::string& path) { return zel::host::makeFolder(path) || zel::host::isFolder(path); }

void drawProgress(uint32_t done, uint32_t total)
{
    // The carriage return redraws the bar over itself, and the newline comes only with the last
    // image. 25 of 50 fills 25 * 30 / 50 = 15 cells; a total of 0 shows a full bar instead of
    // dividing by zero.
    constexpr uint32_t kBar = 30;
    const uint32_t filled = total == 0 ? kBar : done * kBar / total;
    std::string bar(filled, '#');
    bar.append(kBar - filled, '.');
    std::fprintf(stderr, "\rzelcap: dataset [%s] %u/%u images", bar.c_str(), done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The simulated scanner's control exports that the command needs.
struct Simulator {
    // Both stay null until dataset() has looked them up; run and description call them without a
    // test, so neither may be null by then.
    MorvaSimConfigureFn configure = nullptr;
    MorvaSimDescribeImpressionFn describe = nullptr;

    std::string description(uint32_t seed, uint32_t impression) const
    {
        std::vector<char> text(512);
        const int32_t n = describe(seed, impression, text.data(), static_cast<int32_t>(text.size()));
        // The answer of describe is taken as the text's length without its terminator. 511 fits
        // the 512 bytes; 512 or more does not, so for 600 the buffer grows to 601 and the text is
        // fetched again.
        if (n >= static_cast<int32_t>(text.size())) {
            text.resize(static_cast<size_t>(n) + 1);
            describe(seed, impression, text.data(), static_cast<int32_t>(text.size()));
        }
        return text.data();
    }
};

// One capture of the configured finger: captured until two successive
// frames agree, so that a frame the sensor had made before the finger was
// set is never the one kept.
ZelStatus captureSteady(uint16_t flags, std::vector<uint8_t>* image, std::vector<uint8_t>* frame)
{
    // image must already have the size of the mode's image, since the library writes through its
    // data pointer; frame is sized here by assign.
    std::vector<uint8_t> lastImage, lastFrame;
    // Agreement takes at least two captures. If the first shows the old finger and the next two
    // the new one, the third returns; eight without an equal neighbouring pair give ZEL_FAILED.
    // The comparison is byte for byte, so it depends on run having switched the temporal noise
    // off.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ZelStatus status = ZelCaptureFrame(0, image->data(), flags);
        if (status != ZEL_OK) return status;
        uint8_t* raw = nullptr;
        if ((status = ZelGetCapture(&raw)) != ZEL_OK) return status;
        if (raw == nullptr) return ZEL_FAILED;
        frame->assign(raw, raw + static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT);
        if (attempt > 0 && *image == lastImage && *frame == lastFrame) return ZEL_OK;
        lastImage = *image;
        lastFrame = *frame;
    }
    return ZEL_FAILED;
}

int run(const DatasetOptions& o, const Simulator& sim)
{
    if (!makeFolder(o.folder)) {
        say("dataset: cannot create the folder " + o.folder);
        return kExitFile;
    }
    ZelStatus status = ZelInit();
    if (status != ZEL_OK) return libraryError("ZelInit", status);
    int rc = kExitOk;
    uint16_t width = 0, height = 0;
    if ((status = ZelSetMode(static_cast<uint16_t>(o.mode))) != ZEL_OK ||
        (status = ZelGetImageDimensions(&width, &height)) != ZEL_OK) {
        rc = libraryError(o.mode == 0 ? "ZelSetMode(0)" : "ZelSetMode(1)", status);
        ZelDone();
        return rc;
    }
    const uint32_t fingers = o.seeds.last - o.seeds.first + 1;
    const uint32_t impressions = o.impressions.last - o.impressions.first + 1;
    // One capture serves all its files. With png and pgm and both images wanted this is 2 * 2 = 4,
    // so 10 fingers x 5 impressions make a total of 200.
    const uint32_t perCapture = static_cast<uint32_t>(o.formats.size()) * ((o.frame ? 1u : 0u) + (o.delivered ? 1u : 0u));
    const uint32_t total = fingers * impressions * perCapture;
    std::string manifest = "file\tseed\timpression\timage\twidth\theight\tdpi\tparameters\n";
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    std::vector<uint8_t> frame;
    uint32_t written = 0;
    if (!o.quiet) drawProgress(0, total);
    // The blank test is off: a finger whose ridges run along the rows can
    // look smooth to it, and the dataset is of fingers, never of blanks.
    const uint16_t flags = ZEL_CAPTURE_NO_BLANK_TEST;
    // rc is part of each loop's condition, so the first failure or Ctrl-C ends all the nested
    // loops and control still reaches ZelDone and the manifest.
    for (uint32_t s = o.seeds.first; rc == kExitOk && s <= o.seeds.last; ++s) {
        for (uint32_t k = o.impressions.first; rc == kExitOk && k <= o.impressions.last; ++k) {
            if (zel::host::stopRequested()) {
                rc = kExitInterrupted;
                break;
            }
            // The simulator has to be told the finger before captureSteady runs; the same s and k
            // then go to description, so the manifest's parameters belong to the captured finger.
            sim.configure("MORVA_SIM_SCENE", "print");
            sim.configure("MORVA_SIM_NOISE", "0");
            sim.configure("MORVA_SIM_SEED", std::to_string(s).c_str());
            sim.configure("MORVA_SIM_IMPRESSION", std::to_string(k).c_str());
            if ((status = captureSteady(flags, &image, &frame)) != ZEL_OK) {
                rc = libraryError("ZelCaptureFrame", status);
                break;
            }
            const std::string parameters = sim.description(s, k);
            char stem[64];
            // Seed 7, impression 2 gives "f00007-i002". The widths are minimums: a ten-digit seed
            // is written in full, and even two ten-digit numbers fit the 64 bytes.
            std::snprintf(stem, sizeof stem, "f%05u-i%03u", s, k);
            for (int which = 0; rc == kExitOk && which < 2; ++which) {
                const bool isFrame = which == 0;
                if (isFrame ? !o.frame : !o.delivered) continue;
                const uint8_t* pixels = isFrame ? frame.data() : image.data();
                const int w = isFrame ? ZEL_FRAME_WIDTH : width;
                const int h = isFrame ? ZEL_FRAME_HEIGHT : height;
                const int dpi = isFrame || o.mode == 1 ? 500 : 340;
                for (size_t f = 0; rc == kExitOk && f < o.formats.size(); ++f) {
                    const std::string name = std::string(stem) + (isFrame ? "-frame." : "-image.") + o.extensions[f];
                    std::vector<uint8_t> bytes;
                    std::string error;
                    ZelStatus encodeStatus = ZEL_OK;
                    // The write is tried only if the encoding succeeded, and the row is added to
                    // the manifest only after both, so a failed file is not listed.
                    if (!encodeImage(o.formats[f], pixels, w, h, &bytes, &encodeStatus, &error) ||
                        !writeFileAtomically(o.folder + "/" + name, bytes, &error)) {
                        say("dataset: " + name + ": " + error);
                        rc = kExitFile;
                        break;
                    }
                    manifest += name + "\t" + std::to_string(s) + "\t" + std::to_string(k) + "\t" +
                                (isFrame ? "frame" : "delivered") + "\t" + std::to_string(w) + "\t" +
                                std::to_string(h) + "\t" + std::to_string(dpi) + "\t" + parameters + "\n";
                    ++written;
                    if (!o.quiet) drawProgress(written, total);
                }
            }
        }
    }
    ZelDone();
    // The manifest lists what was written, also when the run stopped early.
    std::string error;
    if (!writeFileAtomically(o.folder + "/manifest.tsv", std::vector<uint8_t>(manifest.begin(), manifest.end()), &error)) {
        say("dataset: manifest.tsv: " + error);
        // An earlier failure or interruption keeps its own exit code; a manifest failure sets one
        // only when the run was fine until then.
        if (rc == kExitOk) rc = kExitFile;
    }
    if (rc == kExitInterrupted) say("dataset: stopped by Ctrl-C after " + std::to_string(written) + " images");
    if (rc == kExitOk && !o.quiet) {
        say("dataset: " + std::to_string(fingers) + " fingers x " + std::to_string(impressions) + " impressions, " +
            std::to_string(written) + " images and manifest.tsv in " + o.folder);
    }
    return rc;
}

} // namespace

int dataset(const std::vector<std::string>& args, const std::string& simulatorFile)
{
    if (simulatorFile.empty()) return usageError("dataset needs --simulator: it draws the simulated fingers");
    DatasetOptions o;
    // Both lists are kept as text and read after parseOptions, so the order of the options does
    // not matter and the defaults take the same path as given values.
    std::string formats = "png";
    std::string images = "delivered";
    const std::vector<Option> table = {
        {"-o", "--output", true, [&](const std::string& v) { o.folder = v; return 0; }},
        {nullptr, "--seeds", true,
         [&](const std::string& v) {
             return parseRange(v, 0, 4294967295u, 100000, &o.seeds)
                        ? 0
                        : usageError("--seeds takes A-B or A (0 to 4294967295, at most 100000 fingers), not \"" + v + "\"");
         }},
        {nullptr, "--impressions", true,
         [&](const std::string& v) {
             return parseRange(v, 0, 4294967295u, 10000, &o.impressions)
                        ? 0
                        : usageError("--impressions takes A-B or A (0 to 4294967295, at most 10000), not \"" + v + "\"");
         }},
        {nullptr, "--format", true, [&](const std::string& v) { formats = v; return 0; }},
        {nullptr, "--images", true, [&](const std::string& v) { images = v; return 0; }},
        {nullptr, "--mode", true,
         [&](const std::string& v) { return parseNumber(v.c_str(), 0, 1, &o.mode) ? 0 : usageError("--mode takes 0 or 1"); }},
        {"-q", "--quiet", false, [&](const std::string&) { o.quiet = true; return 0; }},
    };
    if (const int rc = parseOptions(args, 2, table)) return rc;
    if (o.folder.empty()) return usageError("dataset needs an output folder (-o FOLDER)");
    if (images == "frame" || images == "delivered" || images == "both") {
        o.frame = images != "delivered";
        o.delivered = images != "frame";
    } else {
        return usageError("--images takes frame, delivered or both, not \"" + images + "\"");
    }
    // The defaults are dropped first, or png would be found twice below.
    o.formats.clear();
    o.extensions.clear();
    // start may equal the size, so that an empty word after a last comma is tested too: "png,"
    // yields "png" and then "". For "png,bmp" the comma is at 3 and the next word starts at 4.
    for (size_t start = 0; start <= formats.size();) {
        const size_t comma = formats.find(',', start);
        const std::string word = formats.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ImageFormat format;
        if (!formatFromWord(word, &format)) return usageError("--format takes png, pgm, bmp, jp2 or fir (or a list), not \"" + word + "\"");
        if (const int rc = checkOutputFormat("--format", format)) return rc;
        // The same format twice would give two files one name, the second replacing the first.
        for (ImageFormat seen : o.formats) {
            if (seen == format) return usageError("--format names " + word + " twice");
        }
        o.formats.push_back(format);
        std::string ext;
        for (char c : word) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        o.extensions.push_back(ext);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string reason;
    zel::host::Library* module = zel::host::loadLibrary(simulatorFile, &reason);
    Simulator sim;
    if (module != nullptr) {
        sim.configure = reinterpret_cast<MorvaSimConfigureFn>(zel::host::findSymbol(module, "MorvaSimConfigure"));
        sim.describe =
            reinterpret_cast<MorvaSimDescribeImpressionFn>(zel::host::findSymbol(module, "MorvaSimDescribeImpression"));
    }
    // A file that did not load leaves both pointers null, so this one test covers it as well as a
    // missing export; reason is added when it has text.
    if (sim.configure == nullptr || sim.describe == nullptr) {
        say("dataset: the simulated driver " + simulatorFile + " offers no finger control" +
            (reason.empty() ? "" : ": " + reason));
        return kExitFailed;
    }
    return run(o, sim);
}

} // namespace zelcap
