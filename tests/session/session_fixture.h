// Session folders written by the tests themselves: a log text and frames.
#pragma once

#include "session/session_log.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sessiontest {

// A frame whose every byte is `level`, with its number in the first byte.
inline std::vector<uint8_t> frame(uint8_t level, uint8_t number)
{
    std::vector<uint8_t> f(session::kFrameBytes, level);
    f[0] = number;
    return f;
}

class SessionFolder {
public:
    explicit SessionFolder(const std::string& name) : _path(std::filesystem::current_path() / ("session-" + name))
    {
        std::filesystem::remove_all(_path);
        std::filesystem::create_directories(_path);
    }
    ~SessionFolder() { std::filesystem::remove_all(_path); }
    SessionFolder(const SessionFolder&) = delete;
    SessionFolder& operator=(const SessionFolder&) = delete;

    std::string path() const { return _path.string(); }

    void write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(_path / name, std::ios::binary);
        out << bytes;
    }
    void log(const std::string& text) const { write(session::kLogName, text); }
    void frame(const std::string& name, const std::vector<uint8_t>& pixels) const
    {
        write(name, session::frameHeader() + std::string(pixels.begin(), pixels.end()));
    }

private:
    std::filesystem::path _path;
};

// The head of a log of `version`.
inline std::string head(int version = 1)
{
    return "morva-session " + std::to_string(version) + "\n# test\nstarted now\ndriver test\nframe-size 248 292\n";
}

// The checksum of a frame file holding `pixels`, as a version 2 log writes it.
inline std::string checksumOf(const std::vector<uint8_t>& pixels)
{
    const std::string header = session::frameHeader();
    return session::checksumText(
        session::checksum(session::checksum(0, header.data(), header.size()), pixels.data(), pixels.size()));
}

} // namespace sessiontest
