// Output files of zelcap: name patterns for sequences, and images and
// dumps written under a temporary name in the target's folder, renamed into
// place only when complete.
#pragma once

#include "zel32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelcap {

enum class ImageFormat { Bmp, Png };

// A file name with at most one integer field ("%d", "%03d", "%5d"; "%%" is a
// literal percent sign). Anything else after a '%' is refused.
class NamePattern {
public:
    // False with a message in *error for a bad pattern.
    bool parse(const std::string& text, std::string* error);
    bool hasCounter() const { return _hasCounter; }
    // The name for frame `number`; the text itself is never used as a format.
    std::string name(uint32_t number) const;
    const std::string& text() const { return _text; }

private:
    std::string _text;
    std::string _prefix, _suffix;
    bool _hasCounter = false;
    bool _zeroPad = false;
    int _width = 0;
};

// Format from the file's extension (.bmp, .png; any case). False for others.
bool formatFromName(const std::string& name, ImageFormat* format);
// True when this build can write PNG.
bool pngSupported();

// Writes `bytes` to `path` through a temporary file in the same folder.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
// The temporary name used for `path`.
std::string temporaryName(const std::string& path);
// Encodes a grey image (top row first, no gaps): BMP through the library's
// bitmap export (256 wide as the 340 dpi type, else 248 x 292 at 500 dpi),
// PNG over zlib, marked with the same resolution. On failure *status holds
// the library's answer (BMP) or stays ZEL_OK, and *error says why.
bool encodeImage(ImageFormat format, const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out,
                 ZelStatus* status, std::string* error);
// Encodes an 8-bit grey image as PNG, marked with its resolution in dots per
// inch (a pHYs chunk), only where pngSupported().
bool encodePng(const uint8_t* pixels, int width, int height, double dpi, std::vector<uint8_t>* out,
               std::string* error);

} // namespace zelcap
