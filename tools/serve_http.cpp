// zelcap serve, the HTTP side on Boost.Beast. The request front
// (serve_front.h, on Boost.Asio) accepts connections and reads and checks
// each request whole; Beast then parses it, and the handlers answer from the
// frame board and through the mailbox, each response serialized by Beast and
// written with a bounded time for every write.
#include "tools/serve_http.h"

#include "tools/image_file.h"
#include "platform/host.h"
#include "tools/serve_front.h"
#include "tools/serve_page.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace zelcap {

using zel::host::blockInterruptsInThisThread;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using std::chrono::milliseconds;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr size_t kWorkers = 12; // threads answering requests (the request bounds are in serve_front.h)
constexpr int kMaxStreams = 4;  // live streams at once; each holds one thread
constexpr milliseconds kCommandWait{15000}; // a capture may wait 10 s for its frame
constexpr milliseconds kStreamPoll{500};

// The parameters of a query (name=value&...), decoded ("+" a space, %XX a byte).
class Query {
public:
    explicit Query(const std::string& text)
    {
        size_t at = 0;
        while (at <= text.size()) {
            size_t end = text.find('&', at);
            if (end == std::string::npos) end = text.size();
            const std::string part = text.substr(at, end - at);
            if (!part.empty()) {
                const size_t equals = part.find('=');
                _pairs.emplace_back(decode(part.substr(0, equals)),
                                    equals == std::string::npos ? std::string() : decode(part.substr(equals + 1)));
            }
            at = end + 1;
        }
    }

    std::string value(const std::string& name) const
    {
        for (const auto& p : _pairs) {
            if (p.first == name) return p.second;
        }
        return {};
    }
    size_t count(const std::string& name) const
    {
        return static_cast<size_t>(
            std::count_if(_pairs.begin(), _pairs.end(), [&](const auto& p) { return p.first == name; }));
    }

private:
    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static std::string decode(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                       hexDigit(text[i + 2]) >= 0) {
                out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> _pairs;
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

void setBody(Response& res, std::string body, const std::string& type)
{
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
}

void refuse(Response& res, int code, const std::string& why)
{
    res.result(static_cast<unsigned>(code));
    res.set(http::field::cache_control, "no-store");
    setBody(res, "{\"error\":" + jsonString(why) + "}", "application/json");
}

// Writes the delivered image of `frame` as PNG (where the build has it) and
// BMP into `folder` under new names; answers the files written.
bool saveFrame(const LiveFrame& frame, const std::string& folder, std::vector<std::string>* files, std::string* error)
{
    static std::mutex saving; // one save at a time, so that names stay unique
    std::lock_guard<std::mutex> lock(saving);
    char stamp[32] = "00000000-000000";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* utc = std::gmtime(&now)) std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", utc); // under the lock
    std::vector<ImageFormat> formats = {ImageFormat::Bmp};
    if (pngSupported()) formats.insert(formats.begin(), ImageFormat::Png);
    std::string base;
    for (int attempt = 1;; ++attempt) {
        const std::string name = std::string("live-") + stamp + "-frame" + std::to_string(frame.number) +
                                 (attempt > 1 ? "-" + std::to_string(attempt) : "");
        base = (std::filesystem::path(folder) / name).string(); // the system's own separator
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
    }

    // Binds the socket; the port actually used (for port 0), or -1.
    int bind()
    {
        const int port = _front.bind(_options.address, _options.port);
        if (port > 0) _hosts = allowedHosts(_options.address, port);
        return port;
    }

    // Serves on a thread of its own until stop().
    void start() { _front.start(); }

    // Ends at once whatever clients do: streams end, connections still
    // sending are closed, and responses being written are cut off.
    void stop()
    {
        _board.close(); // ends every stream
        _front.close();
        _workers.stop();
        _front.stop();
    }

private:
    // Parses the request the front read whole and writes the answer.
    void answer(Connection& connection, const std::string& text)
    {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(kMaxRequestBytes));
        parser.body_limit(kMaxBody);
        parser.eager(true);
        boost::beast::error_code ec;
        size_t at = 0;
        while (!parser.is_done() && !ec) {
            const size_t used = parser.put(asio::buffer(text.data() + at, text.size() - at), ec);
            if (used == 0 && !ec) break;
            at += used;
        }
        Response res;
        res.version(11);
        res.keep_alive(false);
        if (ec || !parser.is_done()) {
            refuse(res, 400, "a request that is not HTTP/1");
        } else {
            const Request& req = parser.get();
            if (admit(req, res) && route(connection, req, res)) return; // a stream answered itself
        }
        const bool head = !ec && parser.is_done() && parser.get().method() == http::verb::head;
        res.prepare_payload();
        std::ostringstream out;
        if (head) out << res.base();
        else out << res;
        const std::string bytes = out.str();
        connection.send(bytes.data(), bytes.size());
    }

    // Answers the request in `res`; true when it wrote the answer itself.
    bool route(Connection& connection, const Request& req, Response& res)
    {
        const std::string target(req.target());
        const size_t question = target.find('?');
        const std::string path = target.substr(0, question);
        const Query query(question == std::string::npos ? std::string() : target.substr(question + 1));
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
        const bool post = req.method() == http::verb::post;
        if (get && path == "/") page(res, kServePageHtml, "text/html");
        else if (get && path == "/page.css") page(res, kServePageCss, "text/css");
        else if (get && path == "/page.js") page(res, kServePageJs, "text/javascript");
        else if (get && path == "/stream") return stream(connection, query, req.method() == http::verb::head, res);
        else if (post && path == "/control") control(query, res);
        else if (post && path == "/save") save(res);
        else refuse(res, 404, "no such page");
        return false;
    }

    static void page(Response& res, const char* text, const char* type)
    {
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("X-Frame-Options", "DENY");
        res.set("Referrer-Policy", "no-referrer");
        res.set("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        setBody(res, text, std::string(type) + "; charset=utf-8");
    }

    // The Host check for every request, and the same-origin check for POST.
    bool admit(const Request& req, Response& res) const
    {
        const std::string host(req[http::field::host]);
        bool known = false;
        for (const std::string& h : _hosts) known = known || sameHost(h, host);
        if (!known) {
            refuse(res, 421, "this server answers only to the address it listens on");
            return false;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            const std::string origin(req[http::field::origin]);
            if (!sameHost(origin, "http://" + host)) {
                refuse(res, 403, "changes are taken only from this server's own page");
                return false;
            }
        }
        return true;
    }

    // One endless chunked response: each chunk one message of the frame
    // stream, written as frames are published, until the client goes, a
    // write times out, or the server stops.
    bool stream(Connection& connection, const Query& query, bool head, Response& res)
    {
        const std::string name = query.value("view");
        View view = View::Delivered;
        if (name == "raw") view = View::Raw;
        else if (name == "forensic") view = View::Forensic;
        else if (!name.empty() && name != "delivered") {
            refuse(res, 400, "view must be delivered, raw or forensic");
            return false;
        }
        if (_streams.fetch_add(1) >= kMaxStreams) {
            --_streams;
            refuse(res, 503, "too many live views open at once");
            return false;
        }
        if (view == View::Forensic) ++_forensicViewers;
        http::response<http::empty_body> start{http::status::ok, 11};
        start.set(http::field::content_type, "application/octet-stream");
        start.set(http::field::cache_control, "no-store");
        start.set("X-Content-Type-Options", "nosniff");
        start.keep_alive(false);
        start.chunked(true);
        std::ostringstream out;
        out << start.base();
        const std::string header = out.str();
        bool open = connection.send(header.data(), header.size()) && !head;
        uint64_t last = 0;
        while (open) {
            const std::shared_ptr<const LiveFrame> frame = _board.waitNewer(last, kStreamPoll);
            if (_board.closed()) break;
            if (!frame) { // nothing new; is the client still there?
                open = connection.clientThere();
                continue;
            }
            last = frame->sequence;
            const std::string message = frame->message(view);
            char size[24];
            std::snprintf(size, sizeof(size), "%zx\r\n", message.size());
            const std::string chunk = size + message + "\r\n";
            open = connection.send(chunk.data(), chunk.size());
        }
        if (view == View::Forensic) --_forensicViewers;
        --_streams;
        return true;
    }

    void control(const Query& query, Response& res)
    {
        auto command = std::make_shared<Command>();
        command->control = query.value("name");
        const char* controls[] = {"mode", "orientation", "config", "blank-test", "stable-wait"};
        bool known = false;
        for (const char* c : controls) known = known || command->control == c;
        if (!known) return refuse(res, 400, "unknown control");
        // One number, or three separated by commas for the sensor settings.
        if (query.count("value") != 1) return refuse(res, 400, "give one value");
        const std::string text = query.value("value");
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
        res.set(http::field::cache_control, "no-store");
        setBody(res, jsonAnswer(answer.get()), "application/json");
    }

    void save(Response& res)
    {
        if (_options.saveDir.empty()) return refuse(res, 409, "no folder for saving: start zelcap serve with --save-dir");
        const std::shared_ptr<const LiveFrame> withPixels = _board.lastWithPixels();
        if (!withPixels) return refuse(res, 409, "no frame delivered yet");
        std::vector<std::string> files;
        std::string error;
        if (!saveFrame(*withPixels, _options.saveDir, &files, &error)) return refuse(res, 500, error);
        std::string body = "{\"frame\":" + std::to_string(withPixels->number) + ",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) body += (i ? "," : "") + jsonString(files[i]);
        res.set(http::field::cache_control, "no-store");
        setBody(res, body + "]}", "application/json");
    }

    FrameBoard& _board;
    Mailbox& _mailbox;
    std::atomic<int>& _forensicViewers;
    const ServeOptions _options;
    boost::asio::io_context _io{1}; // the front's; outlives the connections the workers hold
    RequestWorkers _workers{kWorkers, [this](Connection& connection, const std::string& request) {
                                try {
                                    answer(connection, request);
                                } catch (const std::exception&) { // out of memory: this client goes without an answer
                                }
                            }};
    RequestFront _front{_io, _workers};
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
