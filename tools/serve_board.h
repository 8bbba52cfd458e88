// zelcap serve: what passes between the capture thread and the HTTP threads.
// The capture side publishes LiveFrames on the FrameBoard and takes Commands
// from the Mailbox; the HTTP side reads the board and posts to the mailbox.
// Neither side sees the other's code: this is all they share, together with
// the count of forensic viewers (which tells the capture whether to fetch the
// forensic image) and the JSON text that both write.
#pragma once

#include "zel32.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelcap {

constexpr size_t kMaxPendingCommands = 8;

enum class View { Delivered, Raw, Forensic };

// The answer of the library call that a control made.
struct Answer {
    std::string call;
    ZelStatus status = ZEL_OK;
};

// One published state of the live view: the newest frame, or the failure
// of the last capture. Immutable once published.
struct LiveFrame {
    uint64_t sequence = 0;       // counts publications
    uint64_t number = 0;         // frames delivered so far; this frame's number when it has pixels
    bool hasPixels = false;
    uint16_t width = 0, height = 0;
    double dpi = 0;
    std::vector<uint8_t> delivered, raw, forensic; // forensic empty when nobody watches it
    std::string meta;            // JSON, the same for every viewer

    // The stream message for one viewer: "ZELF", the metadata's length
    // (32 bits), the image's width and height (16 bits each, little-endian),
    // the metadata, then width x height grey pixels.
    std::string message(View view) const;
};

// The newest LiveFrame, handed from the capture thread to the HTTP threads.
class FrameBoard {
public:
    void publish(std::shared_ptr<const LiveFrame> frame);
    // The newest frame that carries pixels (a failure publishes none).
    std::shared_ptr<const LiveFrame> lastWithPixels() const;
    // The newest frame published after `sequence`, waiting up to `wait`;
    // null on time-out and once the board is closed.
    std::shared_ptr<const LiveFrame> waitNewer(uint64_t sequence, std::chrono::milliseconds wait);
    void close();
    bool closed() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::shared_ptr<const LiveFrame> _latest, _lastWithPixels;
    bool _closed = false;
};

// A control that the page asks for, carried out by the capture thread.
struct Command {
    std::string control; // mode, orientation, config, blank-test, stable-wait
    uint16_t value[3] = {0, 0, 0};
    std::promise<Answer> answer;
};

class Mailbox {
public:
    // Queues a command; false when too many are waiting already or the
    // capture has ended.
    bool post(const std::shared_ptr<Command>& command);
    std::deque<std::shared_ptr<Command>> takeAll();
    // Takes no more commands; answers those still waiting with `last`.
    void close(const Answer& last);

private:
    std::mutex _mutex;
    std::deque<std::shared_ptr<Command>> _pending;
    bool _closed = false;
};

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text);
// An Answer as a JSON object: the call, its status and the status's name.
std::string jsonAnswer(const Answer& a);

} // namespace zelcap
