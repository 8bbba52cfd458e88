// zelcap serve: the frame board, the mailbox and the JSON text that both
// sides of the live view write.
#include "tools/serve_board.h"

#include <cstdio>

namespace zelcap {

// Hands state between threads through mutex-guarded slots and a bounded queue, and packs frames
// for the wire. A newly published frame replaces the one before it, so a slow reader skips frames
// instead of delaying the publisher, and shared pointers keep alive whatever a reader still holds.
// Each queued command carries a promise, fulfilled by whoever takes it, or by close() if nobody
// did. Closing is final on both sides: it wakes the waiting readers and answers the commands left
// over.
std::string LiveFrame::message(View view) const
{
    const std::vector<uint8_t>* pixels = nullptr;
    uint16_t w = 0, h = 0;
    if (hasPixels) {
        if (view == View::Delivered) pixels = &delivered, w = width, h = height;
        else if (view == View::Raw) pixels = &raw;
        else if (!forensic.empty()) pixels = &forensic;
        // Only the delivered image has the frame's own width and height. With no image to send,
        // both stay 0 and the message ends after the metadata.
        if (view != View::Delivered && pixels != nullptr) w = ZEL_FRAME_WIDTH, h = ZEL_FRAME_HEIGHT;
    }
    std::string out = "ZELF";
    const uint32_t metaBytes = static_cast<uint32_t>(meta.size());
    // Lowest byte first: a length of 300 (0x12c) goes out as 2c 01 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((metaBytes >> (8 * i)) & 0xff);
    out += static_cast<char>(w & 0xff);
    out += static_cast<char>(w >> 8);
    out += static_cast<char>(h & 0xff);
    out += static_cast<char>(h >> 8);
    out += meta;
    if (pixels != nullptr) out.append(reinterpret_cast<const char*>(pixels->data()), pixels->size());
    return out;
}

void FrameBoard::publish(std::shared_ptr<const LiveFrame> frame)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (frame->hasPixels) _lastWithPixels = frame;
        _latest = std::move(frame);
    }
    _changed.notify_all();
}

std::shared_ptr<const LiveFrame> FrameBoard::lastWithPixels() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastWithPixels;
}

std::shared_ptr<const LiveFrame> FrameBoard::waitNewer(uint64_t sequence, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is also tested before sleeping, so a frame published earlier is returned at
    // once.
    _changed.wait_for(lock, wait, [&] { return _closed || (_latest && _latest->sequence > sequence); });
    if (_closed || !_latest || _latest->sequence <= sequence) return nullptr;
    return _latest;
}

void FrameBoard::close()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = true;
    }
    _changed.notify_all();
}

bool FrameBoard::closed() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _closed;
}

bool Mailbox::post(const std::shared_ptr<Command>& command)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // After false nobody fulfils the command's promise, so the caller must not wait for its
    // answer.
    if (_closed || _pending.size() >= kMaxPendingCommands) return false;
    _pending.push_back(command);
    return true;
}

std::deque<std::shared_ptr<Command>> Mailbox::takeAll()
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::deque<std::shared_ptr<Command>> all;
    all.swap(_pending);
    return all;
}

void Mailbox::close(const Answer& last)
{
    std::deque<std::shared_ptr<Command>> left;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = true;
        // Emptied in the same locked step that sets _closed, so no command can slip in later and
        // stay unanswered.
        left.swap(_pending);
    }
    for (const std::shared_ptr<Command>& c : left) c->answer.set_value(last);
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string jsonAnswer(const Answer& a)
{
    return "{\"call\":" + jsonString(a.call) + ",\"status\":" + std::to_string(a.status) + ",\"name\":" +
           jsonString(ZelStatusName(a.status)) + "}";
}

} // namespace zelcap
