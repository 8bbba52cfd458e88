// Writes one session folder: the call log and the frames of one sensor
// object's life. Every failure to write only ends the recording (frames
// first, the whole log on a log write error), said once on standard error;
// the calls it records go on unchanged. Every file is created new inside
// the session folder the writer made (platform/host.h, OwnFolder).
#pragma once

#include "platform/host.h"
#include "session/session_log.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace recorder {

using Clock = std::chrono::steady_clock;

struct RecordSettings {
    std::string driver;        // path of the real driver
    std::string folder;        // the folder that receives the session folders
    uint64_t frameLimit = 0;   // bytes of frame files, after which frames are not written
    std::vector<std::string> problems; // settings that could not be used, with what is used instead
};

// The recording settings from the environment (MORVA_RECORD_*).
RecordSettings settingsFromEnvironment();

class SessionWriter {
public:
    // Creates a new session folder session-NNNN inside settings.folder and
    // writes the log's head; settings.problems go to the log and to
    // standard error. Without a folder it records nothing.
    explicit SessionWriter(const RecordSettings& settings);
    // Writes the end line and closes the log.
    ~SessionWriter();
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    bool recording() const { return _log != nullptr; }
    const std::string& folder() const { return _folderPath; }
    Clock::time_point started() const { return _started; }

    void note(const std::string& text);
    // One call that began at `start` and answered now. `settings` (ten
    // words) for GetSettings, `frame` for a Grab that delivered one.
    void call(int32_t op, Clock::time_point start, const int32_t* args, int argCount, int32_t answer,
              const int32_t* settings = nullptr, const uint8_t* frame = nullptr);

private:
    // Caller holds _lock.
    void writeLine(const std::string& line);
    uint32_t threadNumber();
    // The frame's file name and checksum, or "-" when it is not written.
    std::string writeFrame(const uint8_t* frame);
    void stopFrames(const std::string& why);

    std::mutex _lock;
    std::unique_ptr<zel::host::OwnFolder> _folder;
    std::unique_ptr<zel::host::FolderFile> _log;
    std::string _folderPath;
    Clock::time_point _started;
    uint64_t _frameLimit;
    uint64_t _frameBytes = 0;
    uint64_t _frames = 0;
    uint64_t _calls = 0;
    bool _framesStopped = false;
    std::vector<uint64_t> _threads; // the system's numbers of the calling threads, in order
};

} // namespace recorder
