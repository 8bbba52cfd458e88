// zelcap serve, the HTTP side on cpp-httplib. The request front
// (serve_front.h) reads and checks each request whole; the HTTP library then
// parses and routes it, and the handlers answer from the frame board and
// through the mailbox.
#include "tools/serve_http.h"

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
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zelcap {

using zel::host::blockInterruptsInThisThread;

namespace {

using std::chrono::milliseconds;

constexpr size_t kWorkers = 12; // threads answering requests (the request bounds are in serve_front.h)
constexpr int kMaxStreams = 4;  // live streams at once; each holds one thread
constexpr milliseconds kCommandWait{15000}; // a capture may wait 10 s for its frame
constexpr milliseconds kStreamPoll{500};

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

} // namespace

bool isLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// The HTTP side: the page, the live stream, controls and saving.
class LiveServer::Site {
public:
    Site(FrameBoard& board, Mailbox& mailbox, std::atomic<int>& forensicViewers, const ServeOptions& options)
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

LiveServer::LiveServer(FrameBoard& board, Mailbox& mailbox, std::atomic<int>& forensicViewers,
                       const ServeOptions& options)
    : _site(new Site(board, mailbox, forensicViewers, options))
{
}

LiveServer::~LiveServer() = default;

int LiveServer::bind() { return _site->bind(); }

void LiveServer::start() { _site->start(); }

void LiveServer::stop() { _site->stop(); }

} // namespace zelcap
