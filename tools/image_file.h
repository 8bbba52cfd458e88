// Output files of zelcap: name patterns for sequences, image encodings, and
// files written under a temporary name in the target's folder, renamed into
// place only when complete.
#pragma once

#include "zel32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelcap {

enum class ImageFormat { Bmp, Png, Pgm, Jp2, Record };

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

// Format from a word (bmp, png, pgm, jp2, fir; any case), or from a file name's
// extension. False for others.
bool formatFromWord(std::string word, ImageFormat* format);
bool formatFromName(const std::string& name, ImageFormat* format);
// True when this build can write PNG.
bool pngSupported();

// One file to write: where, and its whole content.
struct FileContent {
    std::string path;
    std::vector<uint8_t> bytes;
};
// Writes `bytes` to `path`. The content goes to a new file under a
// temporary name in the same folder, one nobody can predict, created
// exclusively (never through a link); only when it is written whole is it
// renamed over `path` (a link at `path` is replaced, not followed). On
// failure no file is left, and *error names `path` and the system's reason.
bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
// Writes a set of files all or nothing, each as writeFileAtomically does:
// all are written under temporary names first, then renamed into place. On
// failure none of them is left (one already renamed is removed again, so
// the set is meant for new names), and *error says which and why.
bool writeFilesAtomically(const std::vector<FileContent>& files, std::string* error);
// A new temporary name for `path`, beside it, with a random part; "" when
// the system gives no random numbers.
std::string temporaryName(const std::string& path);
// Encodes a grey image (top row first, no gaps): BMP through the library's
// bitmap export (256 wide as the 340 dpi type, else 248 x 292 at 500 dpi),
// PNG over zlib, PGM, lossless JPEG 2000 or a finger image record (see
// record_file.h), marked with the same resolution. On failure *status holds
// the library's answer (BMP) or stays ZEL_OK, and *error says why.
bool encodeImage(ImageFormat format, const uint8_t* pixels, int width, int height, std::vector<uint8_t>* out,
                 ZelStatus* status, std::string* error);
// Encodes an 8-bit grey image as binary PGM (P5), its resolution in dots
// per inch in a comment.
void encodePgm(const uint8_t* pixels, int width, int height, int dpi, std::vector<uint8_t>* out);
// Encodes an 8-bit grey image as PNG, marked with its resolution in dots per
// inch (a pHYs chunk), only where pngSupported().
bool encodePng(const uint8_t* pixels, int width, int height, double dpi, std::vector<uint8_t>* out,
               std::string* error);

} // namespace zelcap
