// zelcap serve, the capture side: continuous capture through the library on
// the thread that called ZelInit (every library call is made here, as the
// library's threading rule asks). It carries out the commands of the mailbox
// and publishes each frame, with what the library judged of it, on the
// frame board.
#pragma once

#include "tools/serve_board.h"

#include "zel32.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace zelcap {

// Frames per second over the last two seconds.
class RateMeter {
public:
    void tick(double nowMs);
    double rate(double nowMs) const;

private:
    std::deque<double> _times;
};

// What the library reports about the device, read back after every change.
struct Settings {
    uint16_t mode = 0, orientation = 0, width = 0, height = 0;
    uint16_t config[3] = {0, 0, 1};
    double dpi = 0;
    bool blankTest = true, stableWait = false;
};

// The capture loop; runs on the thread that called ZelInit.
class LiveCapture {
public:
    // dumpFolder: a private folder for the library's histogram dumps;
    // canSave: whether the page may offer to save frames.
    LiveCapture(FrameBoard& board, Mailbox& mailbox, const std::atomic<int>& forensicViewers, std::string dumpFolder,
                bool canSave);

    // Captures until Ctrl-C; the device must be initialised.
    void run();

private:
    void readSettings();
    uint16_t flags() const;
    // Restarts continuous capture, so that new capture flags take effect.
    Answer restart();
    void serveCommands();
    void captureOne();
    // Counts the failure of the last call and keeps it, with the time, among
    // the recent ones.
    void noteFailure();
    // A state without new pixels: the failure of a call, or new settings.
    void publishStatus();
    // Completes the metadata with what every state carries, and publishes.
    void publish(std::shared_ptr<LiveFrame> frame, double now);

    FrameBoard& _board;
    Mailbox& _mailbox;
    const std::atomic<int>& _forensicViewers;
    const std::string _dumpPath;
    const bool _canSave;
    Settings _settings;
    std::vector<uint8_t> _delivered;
    std::map<std::string, Answer> _answers;
    std::string _lastCall = "ZelInit";
    ZelStatus _lastStatus = ZEL_OK;
    bool _running = false;
    uint64_t _sequence = 0, _deliveredCount = 0, _failures = 0;
    struct Failure {
        std::string call;
        ZelStatus status;
        long long timeMs; // since 1970, UTC
    };
    std::deque<Failure> _recentFailures; // newest first
    uint32_t _previous[256] = {};
    bool _havePrevious = false;
    RateMeter _rate;
};

} // namespace zelcap
