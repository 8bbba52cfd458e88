#include "recorder/session_writer.h"

#include "recorder/os.h"

#include <cstring>

namespace recorder {

namespace {

constexpr uint64_t kDefaultLimitMiB = 512;
constexpr uint64_t kMaxLimitMiB = 1u << 20;
constexpr unsigned kMaxSessions = 9999;
constexpr size_t kMaxThreads = 64;

#if defined(_WIN32)
constexpr const char* kDefaultDriver = "morva-real.dll";
constexpr char kSeparator = '\\';
#else
constexpr const char* kDefaultDriver = "libmorva-real.so";
constexpr char kSeparator = '/';
#endif

uint64_t microseconds(Clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

std::string withSeparator(std::string folder)
{
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += kSeparator;
    return folder;
}

// Keeps a setting's text to one printable line in the log.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    return out.substr(0, 900);
}

void tell(const std::string& text) { std::fprintf(stderr, "morva recorder: %s\n", text.c_str()); }

} // namespace

RecordSettings settingsFromEnvironment()
{
    RecordSettings s;
    s.driver = environment("MORVA_RECORD_DRIVER");
    if (s.driver.empty()) s.driver = kDefaultDriver;
    if (!isAbsolute(s.driver)) s.driver = ownFolder() + s.driver;
    s.folder = environment("MORVA_RECORD_DIR");
    if (s.folder.empty()) s.folder = tempFolder() + "morva-sessions";
    s.frameLimit = kDefaultLimitMiB << 20;
    const std::string limit = environment("MORVA_RECORD_LIMIT_MB");
    if (!limit.empty()) {
        uint64_t v = 0;
        bool ok = limit.size() <= 8;
        for (char c : limit) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (ok && v <= kMaxLimitMiB) {
            s.frameLimit = v << 20;
        } else {
            s.problems.push_back("MORVA_RECORD_LIMIT_MB=\"" + oneLine(limit).substr(0, 40) +
                                 "\" is not a number of MiB from 0 to 1048576; using 512");
        }
    }
    return s;
}

SessionWriter::SessionWriter(const RecordSettings& settings)
    : _started(Clock::now()), _frameLimit(settings.frameLimit)
{
    const std::string parent = withSeparator(settings.folder);
    makeFolder(parent.substr(0, parent.size() - 1)); // may exist already
    for (unsigned n = 1; n <= kMaxSessions && _folder.empty(); ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "session-%04u", n);
        if (makeFolder(parent + name)) _folder = parent + name;
    }
    if (_folder.empty()) {
        tell("cannot create a session folder in \"" + settings.folder + "\"; this session is not recorded");
        return;
    }
    _log = std::fopen((withSeparator(_folder) + session::kLogName).c_str(), "wb");
    if (_log == nullptr) {
        tell("cannot create " + std::string(session::kLogName) + " in \"" + _folder + "\"; this session is not recorded");
        return;
    }
    std::lock_guard<std::mutex> g(_lock);
    writeLine(std::string(session::kMagic) + " " + std::to_string(session::kVersion));
    writeLine("# Sensor driver calls recorded by the morva recording driver; see docs/record-replay.md.");
    writeLine("# call NUMBER MICROSECONDS DURATION THREAD OPERATION ARGUMENTS... = ANSWER [settings W0..W9] [frame FILE]");
    writeLine("started " + utcNow());
    writeLine("driver " + oneLine(settings.driver));
    writeLine("frame-size " + std::to_string(session::kFrameWidth) + " " + std::to_string(session::kFrameHeight));
    writeLine("frame-limit " + std::to_string(_frameLimit));
    for (const std::string& p : settings.problems) writeLine("note " + oneLine(p));
}

SessionWriter::~SessionWriter()
{
    std::lock_guard<std::mutex> g(_lock);
    writeLine("end " + std::to_string(microseconds(Clock::now() - _started)) + " " + std::to_string(_calls));
    if (_log != nullptr) std::fclose(_log);
    _log = nullptr;
}

void SessionWriter::writeLine(const std::string& line)
{
    if (_log == nullptr) return;
    if (std::fputs(line.c_str(), _log) < 0 || std::fputc('\n', _log) == EOF || std::fflush(_log) != 0) {
        // A full disk or a lost folder: stop recording, never the capture.
        std::fclose(_log);
        _log = nullptr;
        tell("cannot write " + std::string(session::kLogName) + " in \"" + _folder +
             "\" (disk full?); recording stopped, the sensor goes on");
    }
}

void SessionWriter::note(const std::string& text)
{
    std::lock_guard<std::mutex> g(_lock);
    writeLine("note " + oneLine(text));
}

uint32_t SessionWriter::threadNumber()
{
    // The system's own number: the threads come from the library and the
    // application, not from this module's thread runtime.
    const uint64_t self = osThreadId();
    for (size_t i = 0; i < _threads.size(); ++i) {
        if (_threads[i] == self) return static_cast<uint32_t>(i + 1);
    }
    if (_threads.size() >= kMaxThreads) return 0;
    _threads.push_back(self);
    const uint32_t number = static_cast<uint32_t>(_threads.size());
    writeLine("thread " + std::to_string(number) + " os " + std::to_string(self));
    return number;
}

void SessionWriter::stopFrames(const std::string& why)
{
    _framesStopped = true;
    writeLine("note frames stop here: " + why + "; later frames are not recorded");
}

std::string SessionWriter::writeFrame(const uint8_t* frame)
{
    if (_framesStopped) return "-";
    const std::string header = session::frameHeader();
    const uint64_t bytes = header.size() + session::kFrameBytes;
    if (_frameBytes + bytes > _frameLimit) {
        stopFrames("the frame limit of " + std::to_string(_frameLimit) + " bytes (MORVA_RECORD_LIMIT_MB) is reached");
        return "-";
    }
    const std::string name = session::frameName(_frames + 1);
    const std::string path = withSeparator(_folder) + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file != nullptr;
    ok = ok && std::fwrite(header.data(), 1, header.size(), file) == header.size();
    ok = ok && std::fwrite(frame, 1, session::kFrameBytes, file) == session::kFrameBytes;
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok) {
        std::remove(path.c_str());
        stopFrames("cannot write " + name + " (disk full?)");
        return "-";
    }
    ++_frames;
    _frameBytes += bytes;
    return name;
}

void SessionWriter::call(int32_t op, Clock::time_point start, const int32_t* args, int argCount, int32_t answer,
                         const int32_t* settings, const uint8_t* frame)
{
    const Clock::time_point end = Clock::now();
    std::lock_guard<std::mutex> g(_lock);
    if (_log == nullptr) return;
    const uint32_t thread = threadNumber();
    ++_calls;
    std::string line = "call " + std::to_string(_calls) + " " + std::to_string(microseconds(start - _started)) + " " +
                       std::to_string(microseconds(end - start)) + " " + std::to_string(thread) + " " +
                       session::describeCall(op, args, argCount) + " = " + std::to_string(answer);
    if (settings != nullptr) {
        line += " settings";
        for (int i = 0; i < 10; ++i) line += " " + std::to_string(settings[i]);
    }
    if (frame != nullptr) line += " frame " + writeFrame(frame);
    writeLine(line);
}

} // namespace recorder
