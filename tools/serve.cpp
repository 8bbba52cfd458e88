// zelcap serve: continuous capture through the library, shown live on a web
// page. The main thread owns every library call, as the library's threading
// rule asks; the HTTP threads only read the frames it publishes and hand it
// commands through a mailbox.
#include "tools/image_file.h"
#include "platform/host.h"
#include "tools/serve_front.h"
#include "tools/serve_page.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelcap {

using zel::host::blockInterruptsInThisThread;
using zel::host::ignoreBrokenPipes;
using zel::host::makePrivateFolder;
using zel::host::nowMs;
using zel::host::removeFile;
using zel::host::removeFolder;
using zel::host::stopRequested;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kDefaultPort = 8032;
constexpr size_t kWorkers = 12; // threads answering requests (the request bounds are in serve_front.h)
constexpr int kMaxStreams = 4;  // live streams at once; each holds one thread
constexpr size_t kMaxPendingCommands = 8;
constexpr size_t kRecentFailures = 5; // failed calls listed on the page
constexpr milliseconds kCommandWait{15000}; // a capture may wait 10 s for its frame
constexpr milliseconds kStreamPoll{500};
constexpr uint32_t kStableDistance = 14000; // the library's stable-frame threshold
constexpr int kFrameBytes = ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;

enum class View { Delivered, Raw, Forensic };

// What the library reports about the device, read back after every change.
struct Settings {
    uint16_t mode = 0, orientation = 0, width = 0, height = 0;
    uint16_t config[3] = {0, 0, 1};
    double dpi = 0;
    bool blankTest = true, stableWait = false;
};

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
    std::string message(View view) const
    {
        const std::vector<uint8_t>* pixels = nullptr;
        uint16_t w = 0, h = 0;
        if (hasPixels) {
            if (view == View::Delivered) pixels = &delivered, w = width, h = height;
            else if (view == View::Raw) pixels = &raw;
            else if (!forensic.empty()) pixels = &forensic;
            if (view != View::Delivered && pixels != nullptr) w = ZEL_FRAME_WIDTH, h = ZEL_FRAME_HEIGHT;
        }
        std::string out = "ZELF";
        const uint32_t metaBytes = static_cast<uint32_t>(meta.size());
        for (int i = 0; i < 4; ++i) out += static_cast<char>((metaBytes >> (8 * i)) & 0xff);
        out += static_cast<char>(w & 0xff);
        out += static_cast<char>(w >> 8);
        out += static_cast<char>(h & 0xff);
        out += static_cast<char>(h >> 8);
        out += meta;
        if (pixels != nullptr) out.append(reinterpret_cast<const char*>(pixels->data()), pixels->size());
        return out;
    }
};

// The newest LiveFrame, handed from the capture thread to the HTTP threads.
class FrameBoard {
public:
    void publish(std::shared_ptr<const LiveFrame> frame)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (frame->hasPixels) _lastWithPixels = frame;
            _latest = std::move(frame);
        }
        _changed.notify_all();
    }
    // The newest frame that carries pixels (a failure publishes none).
    std::shared_ptr<const LiveFrame> lastWithPixels() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lastWithPixels;
    }
    // The newest frame published after `sequence`, waiting up to `wait`;
    // null on time-out and once the board is closed.
    std::shared_ptr<const LiveFrame> waitNewer(uint64_t sequence, milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, wait, [&] { return _closed || (_latest && _latest->sequence > sequence); });
        if (_closed || !_latest || _latest->sequence <= sequence) return nullptr;
        return _latest;
    }
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closed = true;
        }
        _changed.notify_all();
    }
    bool closed() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _closed;
    }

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
    bool post(const std::shared_ptr<Command>& command)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed || _pending.size() >= kMaxPendingCommands) return false;
        _pending.push_back(command);
        return true;
    }
    std::deque<std::shared_ptr<Command>> takeAll()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::deque<std::shared_ptr<Command>> all;
        all.swap(_pending);
        return all;
    }
    // Takes no more commands; answers those still waiting with `last`.
    void close(const Answer& last)
    {
        std::deque<std::shared_ptr<Command>> left;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closed = true;
            left.swap(_pending);
        }
        for (const std::shared_ptr<Command>& c : left) c->answer.set_value(last);
    }

private:
    std::mutex _mutex;
    std::deque<std::shared_ptr<Command>> _pending;
    bool _closed = false;
};

// The HTTP library parses and routes requests that the front has read and
// checked whole. Its accept loop hands each new connection to the front
// instead of reading from it on a thread of its own.
class Router : public httplib::Server {
public:
    std::function<void(int)> accepted; // set before listening

    void answer(httplib::Stream& stream)
    {
        bool closed = false;
        process_request(stream, true, closed, [](httplib::Request&) {});
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        accepted(sock);
        return true;
    }
};

// Runs what the accept loop hands over at once, on the accept loop's thread.
class HandOver : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// One connection as the HTTP library sees it: the request that the front
// read whole, then the socket for the response, every write bounded in time.
class ClientStream : public httplib::Stream {
public:
    ClientStream(int fd, const std::string& request, const std::atomic<bool>& stopping)
        : _fd(fd), _request(request), _stopping(stopping)
    {
    }

    bool is_readable() const override { return _read < _request.size(); }
    // Writable within the write time-out, and the client has not gone.
    bool is_writable() const override
    {
        if (_stopping.load()) return false;
        pollfd p{_fd, POLLOUT | POLLRDHUP, 0};
        const int ready = poll(&p, 1, static_cast<int>(kWriteTimeout.count()));
        return ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) == 0;
    }
    ssize_t read(char* ptr, size_t size) override
    {
        const size_t n = std::min(size, _request.size() - _read);
        std::memcpy(ptr, _request.data() + _read, n);
        _read += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        return sendAll(_fd, ptr, size, kWriteTimeout, &_stopping) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return _fd; }

private:
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const
    {
        sockaddr_storage a{};
        socklen_t size = sizeof(a);
        char text[INET6_ADDRSTRLEN] = "";
        port = 0;
        if (get(_fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return;
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    const int _fd;
    const std::string& _request;
    size_t _read = 0;
    const std::atomic<bool>& _stopping;
};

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

// The library's texture measure of a grabbed frame, taken from the raw
// frame: a five-tap high-pass filter (-1 -2 6 -2 -1, divided by 8) along
// rows 5, 15, ... 285 and the largest sample variance of a filtered row. The
// raw frame is oriented; the filter is symmetric, so only the row order of a
// flip matters.
uint32_t textureMeasure(const uint8_t* raw, uint16_t orientation)
{
    const bool rowsReversed = orientation == ZEL_ORIENT_FLIP || orientation == ZEL_ORIENT_ROTATE180;
    const int n = ZEL_FRAME_WIDTH;
    uint32_t best = 0;
    for (int y = 5; y < ZEL_FRAME_HEIGHT; y += 10) {
        const uint8_t* row = raw + static_cast<size_t>(rowsReversed ? ZEL_FRAME_HEIGHT - 1 - y : y) * n;
        uint32_t sum = 0, squares = 0; // modulo 2^32, as the measure defines it
        for (int k = 0; k + 4 < n; ++k) {
            const int32_t s = -row[k] - 2 * row[k + 1] + 6 * row[k + 2] - 2 * row[k + 3] - row[k + 4];
            const int32_t v = s >= 0 ? s / 8 : -((-s + 7) / 8); // rounded toward minus infinity
            sum += static_cast<uint32_t>(v);
            squares += static_cast<uint32_t>(v * v);
        }
        const uint32_t d = static_cast<uint32_t>(n) * static_cast<uint32_t>(n - 1);
        const uint32_t variance = (static_cast<uint32_t>(n) * squares - sum * sum) / d;
        if (variance > best) best = variance;
    }
    return best;
}

// The histogram and the black and white points of one frame, read from the
// library's histogram dump: the count column, and the contrast column, which
// is 0 up to the black point and 250 from the white point to level 250.
struct HistogramReading {
    bool valid = false, hasPoints = false;
    uint32_t counts[256] = {};
    int black = 0, white = 250;
};

HistogramReading readDump(const std::string& path, bool wantPoints)
{
    HistogramReading r;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return r;
    char line[256];
    unsigned contrast[256] = {};
    bool ok = std::fgets(line, sizeof(line), f) != nullptr;
    for (int level = 0; level < 256 && ok; ++level) {
        unsigned include = 0, count = 0, integ = 0, palette = 0;
        ok = std::fscanf(f, "%u %u %u %u %u", &include, &count, &integ, &palette, &contrast[level]) == 5;
        r.counts[level] = count;
    }
    std::fclose(f);
    removeFile(path);
    if (!ok) return r;
    r.valid = true;
    if (wantPoints) {
        int black = 0;
        while (black < 250 && contrast[black + 1] == 0) ++black;
        int white = 250;
        while (white > 0 && contrast[white - 1] == 250) --white;
        r.black = black;
        r.white = white;
        r.hasPoints = true;
    }
    return r;
}

// Frames per second over the last two seconds.
class RateMeter {
public:
    void tick(double nowMs)
    {
        _times.push_back(nowMs);
        while (!_times.empty() && nowMs - _times.front() > 2000.0) _times.pop_front();
    }
    double rate(double nowMs) const
    {
        if (_times.size() < 2 || nowMs - _times.back() > 2000.0) return 0.0;
        return 1000.0 * static_cast<double>(_times.size() - 1) / (_times.back() - _times.front());
    }

private:
    std::deque<double> _times;
};

// The capture loop; runs on the thread that called ZelInit.
class LiveCapture {
public:
    LiveCapture(FrameBoard& board, Mailbox& mailbox, const std::atomic<int>& forensicViewers, std::string dumpFolder,
                bool canSave)
        : _board(board), _mailbox(mailbox), _forensicViewers(forensicViewers), _dumpPath(dumpFolder + "/histogram.txt"),
          _canSave(canSave)
    {
    }

    // Captures until Ctrl-C; the device must be initialised.
    void run()
    {
        readSettings();
        publishStatus();
        while (!stopRequested()) {
            serveCommands();
            if (!_running) {
                _lastCall = "ZelStartCapture";
                _lastStatus = ZelStartCapture(0);
                _running = _lastStatus == ZEL_OK;
                if (!_running) {
                    noteFailure();
                    publishStatus();
                    std::this_thread::sleep_for(milliseconds(500));
                    continue;
                }
            }
            captureOne();
        }
        if (_running) ZelStopCapture();
        _running = false;
    }

private:
    void readSettings()
    {
        Settings s = _settings;
        ZelGetMode(&s.mode);
        ZelGetOrientation(&s.orientation);
        ZelGetConfig(&s.config[0], &s.config[1], &s.config[2]);
        ZelGetImageDimensions(&s.width, &s.height);
        if (ZelGetResolution(ZEL_UNIT_DPI, &s.dpi) != ZEL_OK) s.dpi = 0;
        _settings = s;
        _delivered.assign(static_cast<size_t>(s.width) * s.height, 0);
    }

    uint16_t flags() const
    {
        uint16_t f = 0;
        if (!_settings.blankTest) f |= ZEL_CAPTURE_NO_BLANK_TEST;
        if (_settings.stableWait) f |= ZEL_CAPTURE_WAIT_STABLE;
        return f;
    }

    // Restarts continuous capture, so that new capture flags take effect.
    Answer restart()
    {
        if (_running) ZelStopCapture();
        const ZelStatus status = ZelStartCapture(0);
        _running = status == ZEL_OK;
        return {"ZelStartCapture", status};
    }

    void serveCommands()
    {
        bool any = false;
        for (const std::shared_ptr<Command>& c : _mailbox.takeAll()) {
            Answer a;
            if (c->control == "mode") {
                a = {"ZelSetMode", ZelSetMode(c->value[0])};
            } else if (c->control == "orientation") {
                a = {"ZelSetOrientation", ZelSetOrientation(c->value[0])};
            } else if (c->control == "config") {
                a = {"ZelSetConfig", ZelSetConfig(c->value[0], c->value[1], c->value[2])};
            } else if (c->control == "blank-test") {
                _settings.blankTest = c->value[0] != 0;
                a = restart();
            } else {
                _settings.stableWait = c->value[0] != 0;
                a = restart();
            }
            _answers[c->control] = a;
            readSettings();
            _havePrevious = false;
            c->answer.set_value(a);
            any = true;
        }
        if (any) publishStatus();
    }

    void captureOne()
    {
        if (_delivered.empty()) { // no image processor: nothing to capture into
            _lastCall = "ZelGetImageDimensions";
            _lastStatus = ZEL_CANNOT_CREATE;
            publishStatus();
            std::this_thread::sleep_for(milliseconds(200));
            return;
        }
        _lastCall = "ZelCaptureFrame";
        _lastStatus = ZelCaptureFrame(0, _delivered.data(), flags());
        uint8_t* raw = nullptr;
        if (_lastStatus == ZEL_OK) {
            const ZelStatus s = ZelGetCapture(&raw);
            if (s != ZEL_OK || raw == nullptr) _lastCall = "ZelGetCapture", _lastStatus = s != ZEL_OK ? s : ZEL_FAILED;
        }
        if (_lastStatus != ZEL_OK) {
            noteFailure();
            _havePrevious = false;
            publishStatus();
            std::this_thread::sleep_for(milliseconds(100)); // a refused open answers at once
            return;
        }
        ++_deliveredCount;
        const double now = nowMs();
        _rate.tick(now);

        auto frame = std::make_shared<LiveFrame>();
        frame->hasPixels = true;
        frame->number = _deliveredCount;
        frame->width = _settings.width;
        frame->height = _settings.height;
        frame->dpi = _settings.dpi;
        frame->delivered = _delivered;
        frame->raw.assign(raw, raw + kFrameBytes);
        if (_forensicViewers.load() > 0) {
            frame->forensic.assign(kFrameBytes, 0);
            if (ZelGetForensicImage(frame->forensic.data()) != ZEL_OK) frame->forensic.clear();
        }

        // A frame judged blank is delivered all white, and its raw frame too.
        bool blank = _settings.blankTest;
        for (size_t i = 0; i < _delivered.size() && blank; ++i) blank = _delivered[i] == 250;
        ZelDump(_dumpPath.c_str(), blank ? ZEL_DUMP_RAW : ZEL_DUMP_DELIVERED);
        const HistogramReading h = readDump(_dumpPath, !blank);

        std::string m = "{\"frame\":" + std::to_string(_deliveredCount);
        m += ",\"blank\":" + std::string(_settings.blankTest ? (blank ? "true" : "false") : "null");
        const uint32_t threshold = _settings.config[0] < 40 ? 60u - _settings.config[0] : 20u;
        m += ",\"textureThreshold\":" + std::to_string(threshold);
        if (!blank) m += ",\"texture\":" + std::to_string(textureMeasure(raw, _settings.orientation));
        m += ",\"steadyThreshold\":" + std::to_string(kStableDistance);
        if (h.valid) {
            if (_havePrevious) {
                uint32_t d = 0;
                for (int l = 0; l < 256; ++l) {
                    d += h.counts[l] > _previous[l] ? h.counts[l] - _previous[l] : _previous[l] - h.counts[l];
                }
                m += ",\"distance\":" + std::to_string(d);
                m += ",\"steady\":" + std::string(!blank && d < kStableDistance ? "true" : "false");
            }
            std::memcpy(_previous, h.counts, sizeof(_previous));
            _havePrevious = true;
            m += ",\"histogram\":[";
            for (int l = 0; l < 256; ++l) m += (l ? "," : "") + std::to_string(h.counts[l]);
            m += "]";
            if (h.hasPoints) m += ",\"black\":" + std::to_string(h.black) + ",\"white\":" + std::to_string(h.white);
        } else {
            _havePrevious = false;
        }
        m += ",\"forensic\":" + std::string(frame->forensic.empty() ? "false" : "true");
        frame->meta = std::move(m);
        publish(std::move(frame), now);
    }

    // Counts the failure of the last call and keeps it, with the time, among
    // the recent ones.
    void noteFailure()
    {
        ++_failures;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        _recentFailures.push_front({_lastCall, _lastStatus, std::chrono::duration_cast<milliseconds>(now).count()});
        if (_recentFailures.size() > kRecentFailures) _recentFailures.pop_back();
    }

    // A state without new pixels: the failure of a call, or new settings.
    void publishStatus()
    {
        auto frame = std::make_shared<LiveFrame>();
        frame->number = _deliveredCount;
        frame->meta = "{\"frame\":" + std::to_string(_deliveredCount);
        publish(std::move(frame), nowMs());
    }

    // Completes the metadata with what every state carries, and publishes.
    void publish(std::shared_ptr<LiveFrame> frame, double now)
    {
        const Settings& s = _settings;
        std::string& m = frame->meta;
        char fps[32];
        std::snprintf(fps, sizeof(fps), "%.1f", _rate.rate(now));
        char dpi[32];
        std::snprintf(dpi, sizeof(dpi), "%.1f", s.dpi);
        m += ",\"pixels\":" + std::string(frame->hasPixels ? "true" : "false");
        m += ",\"call\":" + jsonString(_lastCall) + ",\"status\":" + std::to_string(_lastStatus) +
             ",\"statusName\":" + jsonString(ZelStatusName(_lastStatus));
        if (_lastStatus != ZEL_OK) m += ",\"meaning\":" + jsonString(statusMeaning(_lastStatus));
        m += ",\"fps\":" + std::string(fps) + ",\"delivered\":" + std::to_string(_deliveredCount) +
             ",\"failures\":" + std::to_string(_failures);
        m += ",\"recentFailures\":[";
        for (size_t i = 0; i < _recentFailures.size(); ++i) {
            const Failure& f = _recentFailures[i];
            m += (i ? ",{" : "{") + std::string("\"call\":") + jsonString(f.call) + ",\"status\":" +
                 std::to_string(f.status) + ",\"name\":" + jsonString(ZelStatusName(f.status)) +
                 ",\"time\":" + std::to_string(f.timeMs) + "}";
        }
        m += "]";
        m += ",\"library\":{\"mode\":" + std::to_string(s.mode) + ",\"orientation\":" + std::to_string(s.orientation) +
             ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) + ",\"dpi\":" + dpi +
             ",\"config\":[" + std::to_string(s.config[0]) + "," + std::to_string(s.config[1]) + "," +
             std::to_string(s.config[2]) + "]}";
        m += ",\"blankTest\":" + std::string(s.blankTest ? "true" : "false") +
             ",\"stableWait\":" + std::string(s.stableWait ? "true" : "false");
        m += ",\"canSave\":" + std::string(_canSave ? "true" : "false");
        m += ",\"answers\":{";
        bool first = true;
        for (const auto& a : _answers) {
            m += (first ? "" : ",") + jsonString(a.first) + ":" + jsonAnswer(a.second);
            first = false;
        }
        m += "}}";
        frame->sequence = ++_sequence;
        _board.publish(std::move(frame));
    }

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

struct ServeOptions {
    std::string address = "127.0.0.1";
    uint32_t port = kDefaultPort;
    std::string saveDir; // empty: the page cannot save
};

bool isLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

int parseServeOptions(int argc, char** argv, ServeOptions* o)
{
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--port" && arg != "--listen" && arg != "--save-dir") {
            return usageError("unknown option \"" + arg + "\"");
        }
        if (i + 1 >= argc) return usageError(arg + " needs a value");
        const char* v = argv[++i];
        if (arg == "--port") {
            if (!parseNumber(v, 0, 65535, &o->port)) return usageError("--port must be a number from 0 to 65535");
        } else if (arg == "--listen") {
            unsigned char bytes[16];
            const bool v4 = inet_pton(AF_INET, v, bytes) == 1;
            const bool v6 = !v4 && inet_pton(AF_INET6, v, bytes) == 1;
            if (!v4 && !v6) return usageError("--listen needs an IP address such as 127.0.0.1 or 192.168.1.20");
            const std::string text = v;
            if (text == "0.0.0.0" || text == "::" || text == "0::0") {
                return usageError("--listen needs the address of one interface, not \"" + text +
                                  "\": the server answers only requests naming the address it listens on");
            }
            o->address = text;
        } else {
            std::error_code ec;
            const std::filesystem::path dir = std::filesystem::absolute(v, ec);
            if (ec || !std::filesystem::is_directory(dir, ec)) {
                return usageError(std::string("--save-dir: \"") + v + "\" is not a folder");
            }
            o->saveDir = dir.lexically_normal().string();
        }
    }
    return 0;
}

// The host names under which the page may be asked for: the address it
// listens on, and "localhost" for a loopback address. Anything else (a
// foreign name that resolves here, as in DNS rebinding) is refused.
std::vector<std::string> allowedHosts(const std::string& address, int port)
{
    const bool v6 = address.find(':') != std::string::npos;
    const std::string literal = v6 ? "[" + address + "]" : address;
    std::vector<std::string> names = {literal};
    if (isLoopback(address)) names.push_back("localhost");
    std::vector<std::string> hosts;
    for (const std::string& n : names) {
        hosts.push_back(n + ":" + std::to_string(port));
        if (port == 80) hosts.push_back(n);
    }
    return hosts;
}

bool sameHost(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void refuse(httplib::Response& res, int code, const std::string& why)
{
    res.status = code;
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"error\":" + jsonString(why) + "}", "application/json");
}

// Writes the delivered image of `frame` as PNG (where the build has it) and
// BMP into `folder` under new names; answers the files written.
bool saveFrame(const LiveFrame& frame, const std::string& folder, std::vector<std::string>* files, std::string* error)
{
    static std::mutex saving; // one save at a time, so that names stay unique
    std::lock_guard<std::mutex> lock(saving);
    char stamp[32] = "00000000-000000";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
    std::vector<ImageFormat> formats = {ImageFormat::Bmp};
    if (pngSupported()) formats.insert(formats.begin(), ImageFormat::Png);
    std::string base;
    for (int attempt = 1;; ++attempt) {
        base = folder + "/live-" + stamp + "-frame" + std::to_string(frame.number) +
               (attempt > 1 ? "-" + std::to_string(attempt) : "");
        std::error_code ec;
        if (!std::filesystem::exists(base + ".png", ec) && !std::filesystem::exists(base + ".bmp", ec)) break;
    }
    std::vector<FileContent> pair;
    for (const ImageFormat format : formats) {
        FileContent file{base + (format == ImageFormat::Png ? ".png" : ".bmp"), {}};
        ZelStatus status = ZEL_OK;
        if (!encodeImage(format, frame.delivered.data(), frame.width, frame.height, &file.bytes, &status, error)) return false;
        pair.push_back(std::move(file));
    }
    // Both files or neither.
    if (!writeFilesAtomically(pair, error)) return false;
    for (const FileContent& file : pair) files->push_back(file.path);
    return true;
}

// The HTTP side: the page, the live stream, controls and saving.
class LiveServer {
public:
    LiveServer(FrameBoard& board, Mailbox& mailbox, std::atomic<int>& forensicViewers, const ServeOptions& options)
        : _board(board), _mailbox(mailbox), _forensicViewers(forensicViewers), _options(options)
    {
        _server.new_task_queue = [] { return new HandOver; };
        _server.accepted = [this](int fd) { _front.add(fd); };
        _server.set_payload_max_length(kMaxBody);
        // The default options add SO_REUSEPORT, which would let a second
        // server share the port; only allow a quick restart on it.
        _server.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
        _server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
        });
        _server.Get("/", [](const httplib::Request&, httplib::Response& res) { page(res, kServePageHtml, "text/html"); });
        _server.Get("/page.css", [](const httplib::Request&, httplib::Response& res) { page(res, kServePageCss, "text/css"); });
        _server.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
            page(res, kServePageJs, "text/javascript");
        });
        _server.Get("/stream", [this](const httplib::Request& req, httplib::Response& res) { stream(req, res); });
        _server.Post("/control", [this](const httplib::Request& req, httplib::Response& res) { control(req, res); });
        _server.Post("/save", [this](const httplib::Request&, httplib::Response& res) { save(res); });
    }

    // Binds the socket; the port actually used (for port 0), or -1.
    int bind()
    {
        int port = static_cast<int>(_options.port);
        if (port == 0) port = _server.bind_to_any_port(_options.address);
        else if (!_server.bind_to_port(_options.address, port)) port = -1;
        if (port > 0) _hosts = allowedHosts(_options.address, port);
        return port;
    }

    // Serves on a thread of its own until stop().
    void start()
    {
        _thread = std::thread([this] {
            blockInterruptsInThisThread();
            _server.listen_after_bind();
        });
    }

    // Ends at once whatever clients do: streams end, connections still
    // sending are closed, and responses being written are cut off.
    void stop()
    {
        _board.close(); // ends every stream
        _server.stop();
        if (_thread.joinable()) _thread.join();
        _front.stop();
        _workers.stop();
    }

private:
    static void page(httplib::Response& res, const char* text, const char* type)
    {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_content(text, std::string(type) + "; charset=utf-8");
    }

    // The Host check for every request, and the same-origin check for POST.
    bool admit(const httplib::Request& req, httplib::Response& res) const
    {
        const std::string host = req.get_header_value("Host");
        bool known = false;
        for (const std::string& h : _hosts) known = known || sameHost(h, host);
        if (!known) {
            refuse(res, 421, "this server answers only to the address it listens on");
            return false;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            const std::string origin = req.get_header_value("Origin");
            if (!sameHost(origin, "http://" + host)) {
                refuse(res, 403, "changes are taken only from this server's own page");
                return false;
            }
        }
        return true;
    }

    void stream(const httplib::Request& req, httplib::Response& res)
    {
        const std::string name = req.get_param_value("view");
        View view = View::Delivered;
        if (name == "raw") view = View::Raw;
        else if (name == "forensic") view = View::Forensic;
        else if (!name.empty() && name != "delivered") return refuse(res, 400, "view must be delivered, raw or forensic");
        if (_streams.fetch_add(1) >= kMaxStreams) {
            --_streams;
            return refuse(res, 503, "too many live views open at once");
        }
        if (view == View::Forensic) ++_forensicViewers;
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        auto last = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, view, last](size_t, httplib::DataSink& sink) {
                std::shared_ptr<const LiveFrame> frame = _board.waitNewer(*last, kStreamPoll);
                if (_board.closed()) return false;
                if (!frame) return sink.is_writable(); // nothing new; is the client still there?
                *last = frame->sequence;
                const std::string message = frame->message(view);
                return sink.write(message.data(), message.size());
            },
            [this, view](bool) {
                if (view == View::Forensic) --_forensicViewers;
                --_streams;
            });
    }

    void control(const httplib::Request& req, httplib::Response& res)
    {
        auto command = std::make_shared<Command>();
        command->control = req.get_param_value("name");
        const char* controls[] = {"mode", "orientation", "config", "blank-test", "stable-wait"};
        bool known = false;
        for (const char* c : controls) known = known || command->control == c;
        if (!known) return refuse(res, 400, "unknown control");
        // One number, or three separated by commas for the sensor settings.
        if (req.get_param_value_count("value") != 1) return refuse(res, 400, "give one value");
        const std::string text = req.get_param_value("value");
        const size_t values = command->control == "config" ? 3 : 1;
        size_t at = 0;
        for (size_t i = 0; i < values; ++i) {
            const size_t comma = i + 1 < values ? text.find(',', at) : std::string::npos;
            if (i + 1 < values && comma == std::string::npos) return refuse(res, 400, "config needs A,B,C");
            uint32_t v = 0;
            if (!parseNumber(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str(), 0,
                             65535, &v)) {
                return refuse(res, 400, "values are numbers from 0 to 65535");
            }
            command->value[i] = static_cast<uint16_t>(v);
            at = comma + 1;
        }
        std::future<Answer> answer = command->answer.get_future();
        if (!_mailbox.post(command)) return refuse(res, 503, "too many changes waiting");
        if (answer.wait_for(kCommandWait) != std::future_status::ready) {
            return refuse(res, 504, "the capture did not take the change in time");
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(jsonAnswer(answer.get()), "application/json");
    }

    void save(httplib::Response& res)
    {
        if (_options.saveDir.empty()) return refuse(res, 409, "no folder for saving: start zelcap serve with --save-dir");
        const std::shared_ptr<const LiveFrame> withPixels = _board.lastWithPixels();
        if (!withPixels) return refuse(res, 409, "no frame delivered yet");
        std::vector<std::string> files;
        std::string error;
        if (!saveFrame(*withPixels, _options.saveDir, &files, &error)) return refuse(res, 500, error);
        std::string body = "{\"frame\":" + std::to_string(withPixels->number) + ",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) body += (i ? "," : "") + jsonString(files[i]);
        res.set_header("Cache-Control", "no-store");
        res.set_content(body + "]}", "application/json");
    }

    FrameBoard& _board;
    Mailbox& _mailbox;
    std::atomic<int>& _forensicViewers;
    const ServeOptions _options;
    Router _server;
    RequestWorkers _workers{kWorkers, [this](int fd, const std::string& request, const std::atomic<bool>& stopping) {
                                ClientStream stream(fd, request, stopping);
                                try {
                                    _server.answer(stream);
                                } catch (const std::exception&) { // out of memory: this client goes without an answer
                                }
                            }};
    RequestFront _front{_workers};
    std::vector<std::string> _hosts;
    std::atomic<int> _streams{0};
    std::thread _thread;
};

} // namespace

int serve(int argc, char** argv)
{
    ServeOptions options;
    if (const int rc = parseServeOptions(argc, argv, &options)) return rc;
    ignoreBrokenPipes();

    const std::string dumpFolder = makePrivateFolder("zelcap-");
    if (dumpFolder.empty()) {
        say("cannot create a private temporary folder for the histogram dumps");
        return kExitFile;
    }
    struct Folder {
        const std::string& path;
        ~Folder() { removeFolder(path); }
    } folder{dumpFolder};

    const ZelStatus status = ZelInit();
    if (status != ZEL_OK) return libraryError("ZelInit", status);
    struct Device {
        ~Device() { ZelDone(); }
    } device;

    FrameBoard board;
    Mailbox mailbox;
    std::atomic<int> forensicViewers{0};
    LiveServer server(board, mailbox, forensicViewers, options);
    const int port = server.bind();
    if (port < 0) {
        say("cannot listen on " + options.address + " port " + std::to_string(options.port) +
            " (in use, or not an address of this machine?)");
        return kExitServer;
    }
    const bool v6 = options.address.find(':') != std::string::npos;
    const std::string url =
        "http://" + (v6 ? "[" + options.address + "]" : options.address) + ":" + std::to_string(port) + "/";
    if (!isLoopback(options.address)) {
        say("warning: serving beyond this machine: anyone who reaches " + url +
            " sees the scanner's images and can change its settings");
    }
    say("live view at " + url + " (Ctrl-C stops)");
    if (options.saveDir.empty()) say("saving is off; give --save-dir to save frames from the page");
    else say("the page saves frames into " + options.saveDir);
    server.start();

    LiveCapture capture(board, mailbox, forensicViewers, dumpFolder, !options.saveDir.empty());
    capture.run();
    mailbox.close({"ZelStopCapture", ZEL_OK}); // changes asked for while stopping
    server.stop();
    say("stopped by Ctrl-C");
    return kExitInterrupted;
}

} // namespace zelcap
