/*
 * Plays back a folder of PGM and BMP pictures as sensor frames. The constructor does all the file
 * work: it lists the folder, sorts by name, decodes each picture to 8-bit grey, fits it to the
 * frame size and keeps the result in memory. A file that fails is skipped with a message, and the
 * others still load. Rendering then picks a stored frame by frame number, starting over after the
 * last, and applies the current settings to the copy.
 */
#include "simulator/generators/playback.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace morva {

namespace {

// Keeps width times height at or below 2^28, so the products of the two sides cannot overflow.
constexpr int kMaxSide = 16384;

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Next decimal field of a PGM header, skipping white space and comments.
bool pgmNumber(const std::vector<uint8_t>& b, size_t* pos, uint32_t* value)
{
    // Works on a copy of the position: *pos and *value change only on success.
    size_t i = *pos;
    for (;;) {
        while (i < b.size() && isSpace(b[i])) ++i;
        if (i < b.size() && b[i] == '#') {
            while (i < b.size() && b[i] != '\n' && b[i] != '\r') ++i;
            // Goes round again because white space or another comment may follow the one just
            // skipped.
            continue;
        }
        break;
    }
    uint64_t v = 0;
    size_t digits = 0;
    // Ten digits fit easily in 64 bits, so the range test after the loop sees the true value. An
    // eleventh digit is refused, even when the number begins with zeros.
    while (i < b.size() && b[i] >= '0' && b[i] <= '9' && digits < 10) {
        v = v * 10 + (b[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || v > 0xFFFFFFFFu) return false;
    if (i < b.size() && b[i] >= '0' && b[i] <= '9') return false; // too many digits
    *pos = i;
    *value = static_cast<uint32_t>(v);
    return true;
}

uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. The caller must make sure that four bytes exist at `at`.
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool readFile(const std::filesystem::path& path, std::vector<uint8_t>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // The size is checked before any memory is reserved; a failed tellg gives -1 and ends here
    // too. An empty file passes, and the decoders then refuse it as too short.
    if (size < 0 || static_cast<uint64_t>(size) > PlaybackGenerator::kMaxFileBytes) return false;
    in.seekg(0, std::ios::beg);
    bytes->resize(static_cast<size_t>(size));
    if (size > 0) in.read(reinterpret_cast<char*>(bytes->data()), size);
    // A read that delivers fewer bytes than the measured size sets the stream's fail state, so a
    // file that shrank meanwhile counts as unreadable.
    return static_cast<bool>(in);
}

std::string lowerExtension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) {
        // Changes ASCII letters only, so the result does not depend on the locale: \".PGM\"
        // becomes \".pgm\".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

} // namespace

bool decodePgm(const std::vector<uint8_t>& b, std::vector<uint8_t>* pixels, int* width, int* height, std::string* message)
{
    if (b.size() < 2 || b[0] != 'P' || b[1] != '5') {
        *message = "not a binary PGM (P5) file";
        return false;
    }
    size_t pos = 2;
    uint32_t w = 0, h = 0, maxval = 0;
    // The three fields are read in file order, each call moving pos on. The bounds test stands
    // before b[pos], because a header may end right after its last digit.
    if (!pgmNumber(b, &pos, &w) || !pgmNumber(b, &pos, &h) || !pgmNumber(b, &pos, &maxval) || pos >= b.size() ||
        !isSpace(b[pos])) {
        *message = "damaged PGM header";
        return false;
    }
    // Exactly one byte is skipped, since the first pixels may themselves have values such as 10 or
    // 32 that look like white space.
    ++pos; // the single white-space byte before the raster
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
        *message = "PGM size out of range";
        return false;
    }
    if (maxval == 0 || maxval > 255) {
        *message = "PGM with more than 8 bits per pixel is not supported";
        return false;
    }
    const size_t count = static_cast<size_t>(w) * h;
    // pos is at most b.size() here, so the subtraction cannot wrap. Bytes after the raster are
    // ignored.
    if (b.size() - pos < count) {
        *message = "PGM raster is shorter than its header says";
        return false;
    }
    pixels->resize(count);
    for (size_t i = 0; i < count; ++i) {
        // Levels are stretched to 0..255 with rounding: with maxval 15, a 7 becomes (1785 + 7) /
        // 15 = 119. A value above maxval becomes 255.
        const uint32_t v = b[pos + i];
        (*pixels)[i] = static_cast<uint8_t>(v >= maxval ? 255 : (v * 255 + maxval / 2) / maxval);
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

bool decodeBmp(const std::vector<uint8_t>& b, std::vector<uint8_t>* pixels, int* width, int* height, std::string* message)
{
    // 54 bytes are the file header of 14 and the smallest accepted info header of 40, which covers
    // all the fixed offsets read below.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        *message = "not a BMP file";
        return false;
    }
    const uint32_t offset = le32(b, 10);
    const uint32_t headerSize = le32(b, 14);
    const int32_t w = static_cast<int32_t>(le32(b, 18));
    const int32_t hSigned = static_cast<int32_t>(le32(b, 22));
    const uint32_t planes = le16(b, 26);
    const uint32_t bits = le16(b, 28);
    const uint32_t compression = le32(b, 30);
    uint32_t colours = le32(b, 46);
    if (headerSize < 40 || headerSize > 1024 || planes != 1) {
        *message = "unsupported BMP header";
        return false;
    }
    if (bits != 8 || compression != 0) {
        *message = "only uncompressed 8-bit BMP files are supported";
        return false;
    }
    // The height is limited before its sign is removed, because the most negative 32-bit value has
    // no positive counterpart.
    if (w <= 0 || w > kMaxSide || hSigned == 0 || hSigned < -kMaxSide || hSigned > kMaxSide) {
        *message = "BMP size out of range";
        return false;
    }
    const int32_t h = hSigned < 0 ? -hSigned : hSigned;
    // Zero in this field stands for the full palette of an 8-bit picture.
    if (colours == 0) colours = 256;
    if (colours > 256) {
        *message = "BMP palette too large";
        return false;
    }
    // The palette follows the info header, whose length varies. With both sizes already limited,
    // the sum below stays small and cannot wrap.
    const size_t paletteAt = 14 + static_cast<size_t>(headerSize);
    if (paletteAt + colours * 4 > b.size()) {
        *message = "BMP palette is cut short";
        return false;
    }
    uint8_t grey[256];
    for (uint32_t i = 0; i < 256; ++i) {
        if (i < colours) {
            const uint8_t* p = &b[paletteAt + i * 4]; // blue, green, red, reserved
            // The weights add up to 256, so white stays 255 and black 0; adding 128 rounds before
            // the shift.
            grey[i] = static_cast<uint8_t>((p[2] * 77 + p[1] * 150 + p[0] * 29 + 128) >> 8);
        } else {
            // A pixel whose index lies beyond a short palette becomes black, so the lookup needs
            // no test per pixel.
            grey[i] = 0;
        }
    }
    // BMP rows are padded to a multiple of four bytes: a width of 250 takes 252, while 248 stays
    // 248.
    const size_t stride = (static_cast<size_t>(w) + 3) & ~static_cast<size_t>(3);
    // The offset is tested first so that the subtraction cannot wrap, and dividing avoids
    // multiplying values from the file. The last row must include its padding too.
    if (offset > b.size() || (b.size() - offset) / stride < static_cast<size_t>(h)) {
        *message = "BMP raster is cut short";
        return false;
    }
    pixels->resize(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        const int32_t srcRow = hSigned > 0 ? h - 1 - y : y; // bottom-up unless the height is negative
        const uint8_t* src = &b[offset + static_cast<size_t>(srcRow) * stride];
        for (int32_t x = 0; x < w; ++x) (*pixels)[static_cast<size_t>(y) * w + x] = grey[src[x]];
    }
    *width = w;
    *height = h;
    return true;
}

void fitFrame(const std::vector<uint8_t>& pixels, int width, int height, uint8_t* frame)
{
    // Fills the frame with a light level first, so places that the picture does not reach need no
    // further work.
    std::memset(frame, 250, kFrameBytes);
    // Centres the picture: a width of 300 gives 26, so columns 26 to 273 are kept, and a width of
    // 200 gives -24, so it lands in frame columns 24 to 223. An odd difference is cut toward zero.
    const int offX = (width - kWidth) / 2;  // > 0: crop, < 0: pad
    const int offY = (height - kHeight) / 2;
    for (int y = 0; y < kHeight; ++y) {
        const int sy = y + offY;
        if (sy < 0 || sy >= height) continue;
        for (int x = 0; x < kWidth; ++x) {
            const int sx = x + offX;
            if (sx >= 0 && sx < width) frame[y * kWidth + x] = pixels[static_cast<size_t>(sy) * width + sx];
        }
    }
}

PlaybackGenerator::PlaybackGenerator(const std::string& folder, bool refuseSize, std::vector<std::string>* messages)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, fs::path>> files;
    try {
        std::error_code ec;
        fs::directory_iterator it(fs::u8path(folder), ec);
        if (ec) {
            messages->push_back("morva simulator: cannot read the playback folder \"" + folder + "\"");
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // A separate error code keeps a failure on one entry from ending the listing; such an
            // entry is just skipped.
            std::error_code fileEc;
            if (!it->is_regular_file(fileEc)) continue;
            const std::string name = it->path().filename().u8string();
            const std::string ext = lowerExtension(name);
            if (ext != ".pgm" && ext != ".bmp") continue;
            files.emplace_back(name, it->path());
        }
    } catch (...) {
        messages->push_back("morva simulator: cannot list the playback folder \"" + folder + "\"");
        // Drops what was collected before the exception, so an interrupted listing plays nothing
        // instead of a part.
        files.clear();
    }
    // The order in which a directory is listed is unspecified, so sorting makes playback
    // repeatable. Names compare as text: 10.pgm comes before 2.pgm. It must come before the cut
    // below, which keeps the first names.
    std::sort(files.begin(), files.end());
    if (files.size() > kMaxFiles) {
        messages->push_back("morva simulator: playback uses the first " + std::to_string(kMaxFiles) + " of " +
                            std::to_string(files.size()) + " files");
        files.resize(kMaxFiles);
    }
    for (const auto& file : files) {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        std::string why;
        bool ok = readFile(file.second, &bytes);
        if (!ok) why = "cannot be read or is larger than 64 MiB";
        if (ok) {
            ok = lowerExtension(file.first) == ".pgm" ? decodePgm(bytes, &pixels, &w, &h, &why)
                                                      : decodeBmp(bytes, &pixels, &w, &h, &why);
        }
        // Only a picture that decoded has a size to judge. When sizes are refused it is skipped
        // with this reason; otherwise it is fitted further down and a message says so.
        if (ok && (w != kWidth || h != kHeight) && refuseSize) {
            why = "is " + std::to_string(w) + " x " + std::to_string(h) + ", not 248 x 292 (MORVA_SIM_PLAYBACK_FIT=refuse)";
            ok = false;
        }
        if (!ok) {
            messages->push_back("morva simulator: skipping " + file.first + ": " + why);
            continue;
        }
        if (w != kWidth || h != kHeight) {
            messages->push_back("morva simulator: " + file.first + " is " + std::to_string(w) + " x " +
                                std::to_string(h) + "; cropped/padded to 248 x 292");
        }
        std::vector<uint8_t> frame(kFrameBytes);
        fitFrame(pixels, w, h, frame.data());
        // Frame and name are added together, and only for files that loaded, so the same index in
        // both lists means the same file.
        _frames.push_back(std::move(frame));
        _names.push_back(file.first);
    }
}

void PlaybackGenerator::render(uint8_t* frame, const FrameContext& context)
{
    // With no usable file the frame is plain light grey without settings; the test also keeps the
    // remainder below from dividing by zero.
    if (_frames.empty()) {
        std::memset(frame, 250, kFrameBytes);
        return;
    }
    // With three files, frame number 7 shows the second one. The settings change only the caller's
    // copy, so stored frames keep their original levels when the settings change later.
    std::memcpy(frame, _frames[context.index % _frames.size()].data(), kFrameBytes);
    applySettings(frame, context);
}

} // namespace morva
