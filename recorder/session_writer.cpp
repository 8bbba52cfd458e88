/*
 * Turns the calls on one sensor object into a text log, with a separate file for each frame it
 * keeps. settingsFromEnvironment gathers the settings, the constructor claims a folder and writes
 * the log's head, call and note append lines, and the destructor adds the end line. One mutex
 * guards the log, the counters and the thread table, so lines from several threads stay whole.
 * _log is also the on/off switch: while it is null, lines are dropped and the caller is not told.
 */
#include "recorder/session_writer.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace recorder {

namespace host = zel::host;

namespace {

constexpr uint64_t kDefaultLimitMiB = 512;
constexpr uint64_t kMaxLimitMiB = 1u << 20;
constexpr unsigned kMaxSessions = 9999;
constexpr size_t kMaxThreads = 64;

// The real driver's file name beside the recording driver, when
// MORVA_RECORD_DRIVER does not name one: morva-real.dll, libmorva-real.so.
constexpr const char* kDefaultDriver = "morva-real.dll";

uint64_t microseconds(Clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

std::string withSeparator(std::string folder)
{
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += host::kPathSeparator;
    return folder;
}

// Keeps a setting's text to one printable line in the log.
std::string oneLine(const std::string& text)
{
    std::string out;
    // A newline turned to '?' cannot begin a false log entry. The cast matters where char is
    // signed: bytes from 0x80 up would compare as negative and be lost.
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    return out.substr(0, 900);
}

void tell(const std::string& text) { std::fprintf(stderr, "morva recorder: %s\n", text.c_str()); }

// A problem with the settings, said once per process however many sensor
// objects the application creates.
void tellOnce(const std::string& text)
{
    static std::mutex lock;
    // Never freed, so it still exists if a sensor object is created while static objects are being
    // destroyed at exit.
    static std::set<std::string>& told = *new std::set<std::string>;
    std::lock_guard<std::mutex> g(lock);
    if (told.insert(text).second) tell(text);
}

// The recording driver's own folder, found through an address in its code.
std::string ownFolder() { return host::moduleFolder(reinterpret_cast<const void*>(&tellOnce)); }

} // namespace

RecordSettings settingsFromEnvironment()
{
    RecordSettings s;
    s.driver = host::environment("MORVA_RECORD_DRIVER");
    if (s.driver.empty()) s.driver = host::libraryFileName(kDefaultDriver);
    // A relative name is taken from the recording driver's folder, so the application's current
    // folder has no say.
    if (!host::isAbsolute(s.driver)) s.driver = ownFolder() + s.driver;
    s.folder = host::environment("MORVA_RECORD_DIR");
    if (s.folder.empty()) s.folder = host::tempFolder() + "morva-sessions";
    s.frameLimit = kDefaultLimitMiB << 20;
    const std::string limit = host::environment("MORVA_RECORD_LIMIT_MB");
    if (!limit.empty()) {
        uint64_t v = 0;
        // Eight digits at most keep v below 100,000,000, so it cannot overflow, and ok stays false
        // after the first bad character. "64" becomes 64 << 20 = 67,108,864 bytes; "0" is valid
        // and means that no frame is written.
        bool ok = limit.size() <= 8;
        for (char c : limit) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (ok && v <= kMaxLimitMiB) {
            s.frameLimit = v << 20;
        } else {
            s.problems.push_back("MORVA_RECORD_LIMIT_MB=\"" + oneLine(limit).substr(0, 40) +
                                 "\" is refused: not a whole number of MiB from 0 to 1048576; the default of 512 "
                                 "MiB is used");
        }
    }
    return s;
}

SessionWriter::SessionWriter(const RecordSettings& settings)
    : _started(Clock::now()), _frameLimit(settings.frameLimit)
{
    for (const std::string& p : settings.problems) tellOnce(p);
    const std::string parent = withSeparator(settings.folder);
    host::makeFolder(parent.substr(0, parent.size() - 1)); // may exist already
    // Creating the folder is itself the test whether a number is free, so two processes starting
    // together end up with different folders. With 0001 and 0002 present, 0003 is taken.
    for (unsigned n = 1; n <= kMaxSessions && _folder == nullptr; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "session-%04u", n);
        auto folder = std::make_unique<host::OwnFolder>(parent + name);
        if (folder->ok()) _folder = std::move(folder);
    }
    if (_folder == nullptr) {
        tell("cannot create a session folder in \"" + settings.folder + "\"; this session is not recorded");
        return;
    }
    _folderPath = _folder->path();
    auto log = std::make_unique<host::FolderFile>(*_folder, session::kLogName);
    if (!log->ok()) {
        tell("cannot create " + std::string(session::kLogName) + " in \"" + _folderPath + "\" (" + log->error() +
             "); this session is not recorded");
        return;
    }
    // Handed over only once open; after either early return _log stays null and later calls record
    // nothing.
    _log = std::move(log);
    std::lock_guard<std::mutex> g(_lock);
    writeLine(std::string(session::kMagic) + " " + std::to_string(session::kVersion));
    writeLine("# Sensor driver calls recorded by the morva recording driver; see docs/record-replay.md.");
    writeLine("# call NUMBER MICROSECONDS DURATION THREAD OPERATION ARGUMENTS... = ANSWER [settings W0..W9] "
              "[frame FILE CRC32]");
    writeLine("started " + host::utcNow());
    writeLine("driver " + oneLine(settings.driver));
    writeLine("frame-size " + std::to_string(session::kFrameWidth) + " " + std::to_string(session::kFrameHeight));
    writeLine("frame-limit " + std::to_string(_frameLimit));
    for (const std::string& p : settings.problems) writeLine("note " + oneLine(p));
}

SessionWriter::~SessionWriter()
{
    std::lock_guard<std::mutex> g(_lock);
    writeLine("end " + std::to_string(microseconds(Clock::now() - _started)) + " " + std::to_string(_calls));
    if (_log != nullptr && !_log->close()) {
        tell("cannot write " + std::string(session::kLogName) + " in \"" + _folderPath + "\" (" + _log->error() +
             "); its end is lost");
    }
    _log.reset();
}

void SessionWriter::writeLine(const std::string& line)
{
    if (_log == nullptr) return;
    const std::string whole = line + "\n";
    // Written at once, unbuffered, so that a crash loses nothing before it.
    if (!_log->write(whole.data(), whole.size())) {
        // A full disk or a lost folder: stop recording, never the capture.
        tell("cannot write " + std::string(session::kLogName) + " in \"" + _folderPath + "\" (" + _log->error() +
             "); recording stopped, the sensor goes on");
        // Without _log, call returns early as well, so no further frame files appear either.
        _log.reset();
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
    const uint64_t self = host::threadId();
    // Numbers are positions plus one, which leaves 0 for threads beyond the 64 in the table.
    for (size_t i = 0; i < _threads.size(); ++i) {
        if (_threads[i] == self) return static_cast<uint32_t>(i + 1);
    }
    if (_threads.size() >= kMaxThreads) return 0;
    _threads.push_back(self);
    const uint32_t number = static_cast<uint32_t>(_threads.size());
    // Written while call is still preparing its own line, so a thread is introduced before the
    // first call that names it.
    writeLine("thread " + std::to_string(number) + " os " + std::to_string(self));
    return number;
}

void SessionWriter::stopFrames(const std::string& why)
{
    // Never cleared: writeFrame returns early from now on, so this note appears once.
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
    std::string error;
    bool created = false;
    {
        // The inner block ends the file object before remove runs, as Windows does not delete a
        // file held open without delete sharing. close is part of the check because a write error
        // may show only then.
        host::FolderFile file(*_folder, name);
        created = file.ok();
        const bool ok = created && file.write(header.data(), header.size()) &&
                        file.write(frame, session::kFrameBytes) && file.close();
        if (!ok) error = file.error();
    }
    if (!error.empty()) {
        // Only a file of our own making is removed, never one found in its place.
        if (created) _folder->remove(name);
        // Said on standard error as well: the log itself may be what cannot grow.
        tell("cannot write " + name + " in \"" + _folderPath + "\" (" + error +
             "); frames from here on are not recorded, the sensor goes on");
        stopFrames("cannot write " + name + " (" + error + ")");
        return "-";
    }
    ++_frames;
    _frameBytes += bytes;
    // Chained over both parts, so the checksum covers the file's whole content in order.
    const uint32_t crc = session::checksum(session::checksum(0, header.data(), header.size()), frame,
                                           session::kFrameBytes);
    return name + " " + session::checksumText(crc);
}

void SessionWriter::call(int32_t op, Clock::time_point start, const int32_t* args, int argCount, int32_t answer,
                         const int32_t* settings, const uint8_t* frame)
{
    // Taken before the lock, so time spent waiting for another thread's logging is not counted as
    // part of the driver's call.
    const Clock::time_point end = Clock::now();
    std::lock_guard<std::mutex> g(_lock);
    if (_log == nullptr) return;
    const uint32_t thread = threadNumber();
    ++_calls;
    // Numbers follow the order of reaching the lock, not of starting. "call 3 1500 200 1" is the
    // third call, begun 1500 microseconds into the session, lasting 200, on thread 1.
    std::string line = "call " + std::to_string(_calls) + " " + std::to_string(microseconds(start - _started)) + " " +
                       std::to_string(microseconds(end - start)) + " " + std::to_string(thread) + " " +
                       session::describeCall(op, args, argCount) + " = " + std::to_string(answer);
    if (settings != nullptr) {
        line += " settings";
        for (int i = 0; i < 10; ++i) line += " " + std::to_string(settings[i]);
    }
    // The frame file is finished first, so the line never names one still being written; "-" marks
    // a frame left out.
    if (frame != nullptr) line += " frame " + writeFrame(frame);
    writeLine(line);
}

} // namespace recorder
