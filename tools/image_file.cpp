#include "tools/image_file.h"

#include "tools/os.h"

#include <cstdio>

#if defined(ZELCAP_HAVE_PNG)
#  include <png.h>
#endif

namespace zelcap {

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

bool formatFromName(const std::string& name, ImageFormat* format)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "bmp") { *format = ImageFormat::Bmp; return true; }
    if (ext == "png") { *format = ImageFormat::Png; return true; }
    return false;
}

std::string temporaryName(const std::string& path)
{
    // Same folder, so that the final rename never crosses file systems.
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + base + ".zelcap-" + std::to_string(processId()) + ".tmp";
}

bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    const std::string temp = temporaryName(path);
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot create \"" + temp + "\"";
        return false;
    }
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        removeFile(temp);
        *error = "cannot write \"" + temp + "\" (disk full?)";
        return false;
    }
    if (!replaceFile(temp, path)) {
        removeFile(temp);
        *error = "cannot rename the finished file to \"" + path + "\"";
        return false;
    }
    return true;
}

bool encodeImage(ImageFormat format, const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out,
                 ZelStatus* status, std::string* error)
{
    *status = ZEL_OK;
    if (format == ImageFormat::Png) return encodePng(pixels, width, height, out, error);
    const uint8_t type = width == ZEL_MODE0_WIDTH ? ZEL_BITMAP_MODE0 : ZEL_BITMAP_FORENSIC;
    out->assign(ZEL_BITMAP_HEADER_BYTES + static_cast<size_t>(width) * height, 0);
    *status = ZelCreateBitmapImage(type, pixels, out->data());
    if (*status == ZEL_OK) return true;
    out->clear();
    *error = "the library's bitmap export answered " + std::to_string(*status);
    return false;
}

#if defined(ZELCAP_HAVE_PNG)

bool pngSupported() { return true; }

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void pngFlush(png_structp) {}

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool encodeRows(png_structp png, png_infop info, const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A fixed compression setup, so that equal pixels give equal files.
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + static_cast<size_t>(y) * width));
    png_write_end(png, nullptr);
    return true;
}

} // namespace

bool encodePng(const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out, std::string* error)
{
    out->clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const bool ok = info != nullptr && encodeRows(png, info, pixels, width, height, out);
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (!ok) *error = "PNG encoding failed";
    return ok;
}

#else

bool pngSupported() { return false; }

bool encodePng(const uint8_t*, int, int, std::vector<uint8_t>*, std::string* error)
{
    *error = "PNG output is not supported in this build; use a .bmp file name";
    return false;
}

#endif

} // namespace zelcap
