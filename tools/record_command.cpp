// The capture options of finger image records, and zelcap inspect.
#include "tools/record_file.h"

#include "export/image_codec.h"
#include "export/record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelcap {

namespace {

// The table answers for codes 0 to 10 and must be tested first. Code 10 gives "left little", while
// 11 lies past the end and falls through to the range test, where codes up to kLastFingerPosition
// are plain multi-finger and anything above is a palm.
const char* positionName(uint8_t position)
{
    // The index is the finger position code itself, so the order of the names must not change.
    static const char* const names[] = {"unknown finger", "right thumb", "right index", "right middle", "right ring",
                                        "right little", "left thumb", "left index", "left middle", "left ring",
                                        "left little"};
    if (position < sizeof(names) / sizeof(names[0])) return names[position];
    return position <= zel::kLastFingerPosition ? "plain multi-finger" : "palm";
}

const char* impressionName(uint8_t type)
{
    switch (type) {
    case zel::kImpressionLivePlain: return "live-scan plain";
    case zel::kImpressionLiveRolled: return "live-scan rolled";
    case zel::kImpressionNonlivePlain: return "nonlive-scan plain";
    case zel::kImpressionNonliveRolled: return "nonlive-scan rolled";
    case zel::kImpressionSwipe: return "live-scan swipe";
    default: return "unknown";
    }
}

// Replaces what bytes held with the file's content, read in blocks of up to 65536 bytes. After a
// failed read bytes may hold the part read so far, so callers must go by the result. An empty file
// is a success with no bytes.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    bytes->clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    // fread returns 0 both at the end of the file and on an error, so ferror decides between them.
    // It has to be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) *error = "read error";
    return !failed;
}

// Decodes and reports the image; 0, or the exit code after the message.
int reportDecoded(const std::string& path, bool decodable, bool decoded, const std::string& error, uint32_t width,
                  uint32_t height)
{
    // Tested before decoded, so that a failed decode in a build without the codec ends with
    // kExitUnsupported and does not blame the file with kExitDamaged.
    if (!decodable) {
        say(path + ": the image is not decoded in this build: " + error);
        return kExitUnsupported;
    }
    if (!decoded) {
        say(path + ": damaged image data: " + error);
        return kExitDamaged;
    }
    std::printf("  image: decoded, %u x %u pixels\n", width, height);
    return 0;
}

// Prints the record's general fields, then each view with its decoded size. The first view that
// cannot be decoded ends the report with its exit code, so later views are not listed. A record
// that fails to parse prints no fields at all.
int inspectRecord(const std::string& path, const std::vector<uint8_t>& bytes)
{
    zel::FingerRecord r;
    std::string error;
    if (!zel::parseRecord(bytes.data(), bytes.size(), &r, &error)) {
        say(path + ": damaged finger image record: " + error);
        return kExitDamaged;
    }
    std::printf("%s: finger image record, version 010, %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(r.recordLength));
    std::printf("  capture device: %u%s\n", r.captureDeviceId, r.captureDeviceId == 0 ? " (not reported)" : "");
    std::printf("  acquisition level: %u\n", r.acquisitionLevel);
    std::printf("  finger views: %u\n", r.fingerCount);
    // Any scale unit other than pixels per inch is printed as pixels per cm.
    const char* unit = r.scaleUnits == zel::kScalePixelsPerInch ? "ppi" : "pixels per cm";
    std::printf("  scan resolution: %u x %u %s\n", r.scanResolutionX, r.scanResolutionY, unit);
    std::printf("  image resolution: %u x %u %s\n", r.imageResolutionX, r.imageResolutionY, unit);
    std::printf("  pixel depth: %u bits\n", r.pixelDepth);
    std::printf("  compression: %s (%u)\n", zel::compressionName(r.compression), r.compression);
    for (size_t i = 0; i < r.views.size(); ++i) {
        const zel::FingerView& v = r.views[i];
        std::printf("  view %u of %u: %u x %u pixels, %zu bytes of image data\n", v.viewNumber, v.viewCount, v.width,
                    v.height, v.dataSize);
        std::printf("    finger position: %u (%s)\n", v.position, positionName(v.position));
        std::printf("    impression type: %u (%s)\n", v.impression, impressionName(v.impression));
        if (v.quality == zel::kQualityNotReported) {
            std::printf("    image quality: %u (not reported)\n", v.quality);
        } else {
            std::printf("    image quality: %u\n", v.quality);
        }
        std::vector<uint8_t> pixels;
        // Only PNG and JPEG 2000 depend on the build. For every other compression this is true, so
        // a failed decode counts as damage.
        const bool decodable =
            !(r.compression == static_cast<uint8_t>(zel::RecordCompression::Png) && !zel::pngDecodeSupported()) &&
            !(r.compression == static_cast<uint8_t>(zel::RecordCompression::Jpeg2000) && !zel::jp2Supported());
        const bool decoded = zel::decodeRecordImage(bytes.data(), r, i, &pixels, &error);
        // Pushes out the buffered lines before reportDecoded may call say, so that the view's
        // details come ahead of the message even if it goes to another stream.
        std::fflush(stdout);
        if (const int rc = reportDecoded(path, decodable, decoded, error, v.width, v.height)) return rc;
    }
    return 0;
}

// Reads the header and the resolution before decoding, so a build without JPEG 2000 decoding can
// still print the size and resolution before it returns kExitUnsupported. A malformed header or
// resolution box ends the report before anything is printed.
int inspectJp2(const std::string& path, const std::vector<uint8_t>& bytes)
{
    zel::CodedImageHeader header;
    std::string error;
    double horizontal = 0, vertical = 0;
    if (!zel::readJp2Header(bytes.data(), bytes.size(), &header, &error)) {
        say(path + ": damaged JP2 file: " + error);
        return kExitDamaged;
    }
    if (!zel::readJp2Resolution(bytes.data(), bytes.size(), &horizontal, &vertical)) {
        say(path + ": damaged JP2 file: malformed resolution box");
        return kExitDamaged;
    }
    std::printf("%s: JP2 file, %u x %u pixels, %u component(s) of %u bits\n", path.c_str(), header.width,
                header.height, header.components, header.bitsPerSample);
    // Both values start at 0, and a horizontal value of 0 is reported as no resolution given.
    if (horizontal > 0) {
        std::printf("  capture resolution: %.2f x %.2f dpi\n", horizontal, vertical);
    } else {
        std::printf("  capture resolution: none given\n");
    }
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    const bool decoded = zel::decodeJp2(bytes.data(), bytes.size(), &pixels, &width, &height, &error);
    std::fflush(stdout);
    return reportDecoded(path, zel::jp2Supported(), decoded, error, width, height);
}

} // namespace

// Each handler checks its value before it changes recordSettings and returns 0 or the result of
// usageError, so a rejected value leaves the settings as they were. Each accepted option also sets
// given, which checkRecordOptions reads later.
std::vector<Option> recordOptions()
{
    return {
        {nullptr, "--record-compression", true,
         [](const std::string& v) {
             if (v == "none") recordSettings.compression = static_cast<uint8_t>(zel::RecordCompression::Uncompressed);
             else if (v == "png") recordSettings.compression = static_cast<uint8_t>(zel::RecordCompression::Png);
             else if (v == "jpeg2000") recordSettings.compression = static_cast<uint8_t>(zel::RecordCompression::Jpeg2000);
             else return usageError("--record-compression must be none, png or jpeg2000");
             recordSettings.given = true;
             return 0;
         }},
        {nullptr, "--finger", true,
         [](const std::string& v) {
             uint32_t position = 0;
             if (!parseNumber(v.c_str(), 0, 10, &position)) {
                 return usageError("--finger must be from 0 (unknown) to 10 (left little finger)");
             }
             recordSettings.position = static_cast<uint8_t>(position);
             recordSettings.given = true;
             return 0;
         }},
        {nullptr, "--impression", true,
         [](const std::string& v) {
             uint32_t type = 0;
             // The range alone is not enough, because the accepted codes have a gap: 5 passes
             // parseNumber but is refused by impressionValid. The upper limit of 8 also keeps the
             // cast to uint8_t from changing the value.
             if (!parseNumber(v.c_str(), 0, 8, &type) || !zel::impressionValid(static_cast<uint8_t>(type))) {
                 return usageError("--impression must be 0 (live-scan plain), 1 (live-scan rolled), 2 or 3 "
                                   "(nonlive-scan plain or rolled) or 8 (swipe)");
             }
             recordSettings.impression = static_cast<uint8_t>(type);
             recordSettings.given = true;
             return 0;
         }},
    };
}

// Prefixes the reason from formatSupported with the option's name. For a record the answer depends
// on the chosen compression, so call it once --record-compression has been handled.
int checkOutputFormat(const std::string& option, ImageFormat format)
{
    std::string why;
    if (formatSupported(format, &why)) return 0;
    say(option + ": " + why);
    return kExitUnsupported;
}

// Needs all options parsed first, since the output may be named after the record options. It goes
// by given and not by the values, so an option that repeats a default is refused too when no
// record is wanted.
int checkRecordOptions(bool recordWanted)
{
    if (!recordSettings.given || recordWanted) return 0;
    return usageError("--record-compression, --finger and --impression are for a .fir output");
}

int inspect(const std::vector<std::string>& args)
{
    // args[0] is the program, args[1] "inspect".
    if (args.size() < 3) return usageError("inspect needs a file (a .fir record or a .jp2 file)");
    // Checks every argument before any file is opened, so "a.fir -x" fails without a report on
    // a.fir. A lone "-" has size 1 and passes as a file name.
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i].size() > 1 && args[i][0] == '-') return usageError("inspect takes no option \"" + args[i] + "\"");
    }
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& path = args[i];
        std::vector<uint8_t> bytes;
        std::string error;
        if (!readWholeFile(path, &bytes, &error)) {
            say(path + ": cannot be read: " + error);
            return kExitFile;
        }
        static const uint8_t jp2Start[4] = {0, 0, 0, 12};
        // A JP2 file starts with a signature box: a big-endian length of 12, then the type "jP  ".
        // The size test comes first so that neither comparison reads past a short or empty file.
        // Everything else goes to inspectRecord, which reports a file of another kind as a damaged
        // record.
        const bool jp2 = bytes.size() >= 8 && std::memcmp(bytes.data(), jp2Start, 4) == 0 &&
                         std::memcmp(bytes.data() + 4, "jP  ", 4) == 0;
        const int rc = jp2 ? inspectJp2(path, bytes) : inspectRecord(path, bytes);
        // The first file that fails ends the run with its exit code, and the files after it are
        // not inspected.
        if (rc) return rc;
    }
    return 0;
}

} // namespace zelcap
