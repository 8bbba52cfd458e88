// A scratch folder of recorded frames for the playback tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace simtest {

// Builds PGM and BMP files in memory from one pixel formula, (i * 7 + seed * 31) & 0xFF for the
// top-down index i, and puts them into a folder that lives as long as its object. Since pixels()
// uses the same formula, a test can compare a played frame byte for byte with what was encoded,
// whichever format carried it. A non-empty header replaces the generated one as it stands, while w
// and h still set how many raster bytes follow.
inline std::vector<uint8_t> pgm(int w, int h, uint8_t seed, const std::string& header = "")
{
    const std::string head = header.empty() ? "P5\n# recorded\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" : header;
    std::vector<uint8_t> b(head.begin(), head.end());
    for (int i = 0; i < w * h; ++i) b.push_back(static_cast<uint8_t>((i * 7 + seed * 31) & 0xFF));
    return b;
}

// 8-bit BMP, bottom-up, grey palette, rows padded to 4 bytes.
inline std::vector<uint8_t> bmp(int w, int h, uint8_t seed)
{
    // Rounds up to a multiple of 4: a width of 10 gives 12, so two zero bytes end each row.
    const int stride = (w + 3) & ~3;
    const uint32_t offset = 14 + 40 + 1024;
    const uint32_t size = offset + static_cast<uint32_t>(stride * h);
    std::vector<uint8_t> b(size, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, size);
    put32(10, offset);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = 8;
    for (int i = 0; i < 256; ++i) b[54 + i * 4] = b[55 + i * 4] = b[56 + i * 4] = static_cast<uint8_t>(i);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // File row 0 is the bottom of the image: for 10 x 6, y = 0 takes the pixels from index
            // 50 on.
            const int top = (h - 1 - y) * w + x; // the same pixel order as pgm()
            b[offset + static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>((top * 7 + seed * 31) & 0xFF);
        }
    }
    return b;
}

// The top-down pixels that pgm()/bmp() encode.
inline std::vector<uint8_t> pixels(int w, int h, uint8_t seed)
{
    std::vector<uint8_t> p;
    for (int i = 0; i < w * h; ++i) p.push_back(static_cast<uint8_t>((i * 7 + seed * 31) & 0xFF));
    return p;
}

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name) : _path(std::filesystem::current_path() / ("scratch-" + name))
    {
        // Clears what an aborted run left behind; an error here is ignored, but
        // create_directories() throws on failure.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
        std::filesystem::create_directories(_path);
    }
    ~ScratchFolder()
    {
        // With the error code a failed removal cannot throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream out(_path / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string path() const { return _path.u8string(); }

private:
    std::filesystem::path _path;
};

} // namespace simtest
