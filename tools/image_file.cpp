#include "tools/image_file.h"

#include "platform/host.h"
#include "tools/record_file.h"

#include <cstdio>

#include <cstdlib>

#if defined(ZELCAP_HAVE_PNG)
#  include <zlib.h>
#endif

namespace zelcap {

using zel::host::NewFile;
using zel::host::randomBytes;
using zel::host::removeFile;
using zel::host::replaceFile;

namespace {

// The most of the target's name that goes into its temporary name.
constexpr size_t kTemporaryBaseLength = 100;

} // namespace

bool NamePattern::parse(const std::string& text, std::string* error)
{
    _text = text;
    _prefix.clear();
    _suffix.clear();
    _hasCounter = false;
    _zeroPad = false;
    _width = 0;
    if (text.empty()) {
        *error = "empty file name";
        return false;
    }
    std::string* part = &_prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%') {
            *part += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        if (_hasCounter) {
            *error = "the file name \"" + text + "\" has more than one %-field; use exactly one, like %03d";
            return false;
        }
        size_t j = i + 1;
        bool zero = false;
        if (j < text.size() && text[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        int digits = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 2) {
            width = width * 10 + (text[j] - '0');
            ++j;
            ++digits;
        }
        if (j >= text.size() || (text[j] != 'd' && text[j] != 'u')) {
            *error = "the file name \"" + text + "\" has a %-field other than an integer counter like %d or %03d";
            return false;
        }
        _hasCounter = true;
        _zeroPad = zero;
        _width = width;
        part = &_suffix;
        i = j;
    }
    return true;
}

std::string NamePattern::name(uint32_t number) const
{
    if (!_hasCounter) return _prefix;
    std::string digits = std::to_string(number);
    while (static_cast<int>(digits.size()) < _width) digits.insert(digits.begin(), _zeroPad ? '0' : ' ');
    return _prefix + digits + _suffix;
}

bool formatFromWord(std::string word, ImageFormat* format)
{
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "bmp") { *format = ImageFormat::Bmp; return true; }
    if (word == "png") { *format = ImageFormat::Png; return true; }
    if (word == "pgm") { *format = ImageFormat::Pgm; return true; }
    if (word == "jp2") { *format = ImageFormat::Jp2; return true; }
    if (word == "fir") { *format = ImageFormat::Record; return true; }
    return false;
}

bool formatFromName(const std::string& name, ImageFormat* format)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    return formatFromWord(name.substr(dot + 1), format);
}

std::string temporaryName(const std::string& path)
{
    // Same folder, so that the final rename never crosses file systems; a
    // random part, so that nobody can have a link waiting under the name.
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > kTemporaryBaseLength) base.resize(kTemporaryBaseLength); // room for the rest in a name
    uint8_t random[8];
    if (!randomBytes(random, sizeof(random))) return "";
    std::string name = folder + "." + base + ".zelcap-";
    for (const uint8_t b : random) {
        name += "0123456789abcdef"[b >> 4];
        name += "0123456789abcdef"[b & 15];
    }
    return name + ".tmp";
}

namespace {

// Writes one file's content under a new temporary name; answers that name,
// or "" with *error set.
std::string writeTemporary(const FileContent& file, std::string* error)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temp = temporaryName(file.path);
        if (temp.empty()) {
            *error = "cannot write \"" + file.path + "\": the system gave no random numbers for a temporary name";
            return "";
        }
        NewFile out(temp);
        if (!out.isOpen()) {
            if (out.nameTaken()) continue; // someone has that name: draw another
            *error = "cannot write \"" + file.path + "\": " + out.reason();
            return "";
        }
        const bool written = file.bytes.empty() || out.write(file.bytes.data(), file.bytes.size());
        if (written && out.close()) return temp;
        *error = "cannot write \"" + file.path + "\": " + out.reason();
        out.close();
        removeFile(temp);
        return "";
    }
    *error = "cannot write \"" + file.path + "\": no free temporary name beside it";
    return "";
}

} // namespace

bool writeFilesAtomically(const std::vector<FileContent>& files, std::string* error)
{
    // Every file complete under its temporary name first, so that a full
    // disk or a size limit leaves nothing behind ...
    std::vector<std::string> temps;
    for (const FileContent& file : files) {
        const std::string temp = writeTemporary(file, error);
        if (temp.empty()) {
            for (const std::string& t : temps) removeFile(t);
            return false;
        }
        temps.push_back(temp);
    }
    // ... then all renamed; should a rename fail, the files already in
    // place are taken away again.
    for (size_t i = 0; i < files.size(); ++i) {
        std::string reason;
        if (replaceFile(temps[i], files[i].path, &reason)) continue;
        *error = "cannot write \"" + files[i].path + "\": " + reason;
        for (size_t j = 0; j < files.size(); ++j) removeFile(j < i ? files[j].path : temps[j]);
        return false;
    }
    return true;
}

bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    return writeFilesAtomically({FileContent{path, bytes}}, error);
}

bool encodeImage(ImageFormat format, const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out,
                 ZelStatus* status, std::string* error)
{
    *status = ZEL_OK;
    // The library's bitmap types: 256 wide is the mode 0 image at 340 dpi,
    // 248 x 292 the mode 1, raw and forensic images at 500 dpi.
    const bool mode0 = width == ZEL_MODE0_WIDTH;
    if (format == ImageFormat::Png) return encodePng(pixels, width, height, mode0 ? 340.0 : 500.0, out, error);
    if (format == ImageFormat::Jp2) return encodeJp2File(pixels, width, height, mode0 ? 340 : 500, out, error);
    if (format == ImageFormat::Record) return encodeRecordFile(pixels, width, height, mode0 ? 340 : 500, out, error);
    if (format == ImageFormat::Pgm) {
        encodePgm(pixels, width, height, mode0 ? 340 : 500, out);
        return true;
    }
    const uint8_t type = mode0 ? ZEL_BITMAP_MODE0 : ZEL_BITMAP_FORENSIC;
    out->assign(ZEL_BITMAP_HEADER_BYTES + static_cast<size_t>(width) * height, 0);
    *status = ZelCreateBitmapImage(type, pixels, out->data());
    if (*status == ZEL_OK) return true;
    out->clear();
    *error = "the library's bitmap export answered " + std::to_string(*status);
    return false;
}

void encodePgm(const uint8_t* pixels, int width, int height, int dpi, std::vector<uint8_t>* out)
{
    // Binary greymap: magic, a comment, width, height, the largest value,
    // one white-space byte, then the rows top first. The format has no
    // field for the resolution; the comment carries it for the reader.
    const std::string header = "P5\n# " + std::to_string(dpi) + " dpi\n" + std::to_string(width) + " " +
                               std::to_string(height) + "\n255\n";
    out->assign(header.begin(), header.end());
    out->insert(out->end(), pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
}

#if defined(ZELCAP_HAVE_PNG)

bool pngSupported() { return true; }

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr double kMetresPerInch = 0.0254;

void putBigEndian(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// One chunk: length, type, data, and the CRC of type and data.
void putChunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data)
{
    putBigEndian(out, static_cast<uint32_t>(data.size()));
    const size_t typeAt = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out->data() + typeAt, static_cast<uInt>(4 + data.size()));
    putBigEndian(out, static_cast<uint32_t>(crc));
}

uint8_t paeth(int left, int up, int upLeft)
{
    const int p = left + up - upLeft;
    const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(left);
    return static_cast<uint8_t>(pb <= pc ? up : upLeft);
}

// The filtered image: each row led by its filter type, the filter chosen
// per row by the smallest sum of the filtered bytes taken as signed values
// (the usual heuristic; an 8-bit grey pixel is one byte).
std::vector<uint8_t> filterRows(const uint8_t* pixels, int width, int height)
{
    const size_t w = static_cast<size_t>(width);
    std::vector<uint8_t> out;
    out.reserve((w + 1) * static_cast<size_t>(height));
    std::vector<uint8_t> zero(w, 0), candidate(w), best(w);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + static_cast<size_t>(y) * w;
        const uint8_t* up = y > 0 ? row - w : zero.data();
        uint64_t bestCost = UINT64_MAX;
        uint8_t bestType = 0;
        for (uint8_t type = 0; type <= 4; ++type) {
            uint64_t cost = 0;
            for (size_t x = 0; x < w; ++x) {
                const int a = x > 0 ? row[x - 1] : 0, b = up[x], c = x > 0 ? up[x - 1] : 0;
                uint8_t predictor = 0;
                if (type == 1) predictor = static_cast<uint8_t>(a);
                else if (type == 2) predictor = static_cast<uint8_t>(b);
                else if (type == 3) predictor = static_cast<uint8_t>((a + b) / 2);
                else if (type == 4) predictor = paeth(a, b, c);
                candidate[x] = static_cast<uint8_t>(row[x] - predictor);
                cost += static_cast<uint64_t>(std::abs(static_cast<int8_t>(candidate[x])));
            }
            if (cost < bestCost) {
                bestCost = cost;
                bestType = type;
                best.swap(candidate);
            }
        }
        out.push_back(bestType);
        out.insert(out.end(), best.begin(), best.end());
    }
    return out;
}

} // namespace

bool encodePng(const uint8_t* pixels, int width, int height, double dpi, std::vector<uint8_t>* out, std::string* error)
{
    out->clear();
    const std::vector<uint8_t> filtered = filterRows(pixels, width, height);
    // A fixed compression setup, so that equal pixels give equal files.
    uLongf packedSize = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, filtered.data(), static_cast<uLong>(filtered.size()), 6) != Z_OK) {
        *error = "PNG encoding failed";
        return false;
    }
    packed.resize(packedSize);

    out->assign(kPngSignature, kPngSignature + sizeof(kPngSignature));
    std::vector<uint8_t> header;
    putBigEndian(&header, static_cast<uint32_t>(width));
    putBigEndian(&header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 0, 0, 0, 0}); // 8-bit grey, deflate, adaptive filters, no interlace
    putChunk(out, "IHDR", header);
    // The resolution in pixels per metre, rounded, the same both ways.
    std::vector<uint8_t> physical;
    const uint32_t perMetre = static_cast<uint32_t>(dpi / kMetresPerInch + 0.5);
    putBigEndian(&physical, perMetre);
    putBigEndian(&physical, perMetre);
    physical.push_back(1); // unit: the metre
    putChunk(out, "pHYs", physical);
    putChunk(out, "IDAT", packed);
    putChunk(out, "IEND", {});
    return true;
}

#else

bool pngSupported() { return false; }

bool encodePng(const uint8_t*, int, int, double, std::vector<uint8_t>*, std::string* error)
{
    *error = "PNG output is not supported in this build; use a .bmp file name";
    return false;
}

#endif

} // namespace zelcap
