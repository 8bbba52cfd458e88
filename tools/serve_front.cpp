#include "tools/serve_front.h"

#include "platform/host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelcap {

using zel::host::blockInterruptsInThisThread;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool sameName(const char* begin, size_t length, const char* name)
{
    if (std::strlen(name) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = begin[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

const char* reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
    }
}

RequestCheck refusal(int status, const char* why) { return {status, 0, why}; }

} // namespace

RequestCheck checkRequest(const std::string& data)
{
    const char* const text = data.data();
    const size_t size = data.size();
    // The request line.
    const size_t lineEnd = data.find('\n');
    const size_t lineSeen = lineEnd == std::string::npos ? size : lineEnd;
    if (std::memchr(text, '\0', lineSeen) != nullptr) return refusal(400, "a NUL byte in the request line");
    const size_t lineLength = lineSeen > 0 && text[lineSeen - 1] == '\r' ? lineSeen - 1 : lineSeen;
    if (lineLength > kMaxRequestLine) return refusal(414, "the request line is longer than 8 KiB");
    if (lineEnd == std::string::npos) return {};
    const bool needsLength = !(lineLength >= 4 && std::memcmp(text, "GET ", 4) == 0) &&
                             !(lineLength >= 5 && std::memcmp(text, "HEAD ", 5) == 0);

    // The header lines, each checked as soon as it is complete.
    const size_t headersStart = lineEnd + 1;
    size_t at = headersStart;
    bool haveLength = false;
    size_t length = 0;
    for (;;) {
        const size_t end = data.find('\n', at);
        const size_t seen = end == std::string::npos ? size : end;
        if (std::memchr(text + at, '\0', seen - at) != nullptr) return refusal(400, "a NUL byte in a header");
        if (seen - headersStart > kMaxHeaderBytes) return refusal(431, "the headers are longer than 8 KiB");
        if (end == std::string::npos) return {};
        const size_t lineBytes = end > at && text[end - 1] == '\r' ? end - 1 - at : end - at;
        const char* line = text + at;
        at = end + 1;
        if (lineBytes == 0) break; // the end of the head
        if (line[0] == ' ' || line[0] == '\t') return refusal(400, "a folded header line");
        const char* colon = static_cast<const char*>(std::memchr(line, ':', lineBytes));
        if (colon == nullptr || colon == line || colon[-1] == ' ' || colon[-1] == '\t') {
            return refusal(400, "a header line that is no name: value");
        }
        const size_t nameBytes = static_cast<size_t>(colon - line);
        if (sameName(line, nameBytes, "transfer-encoding")) {
            return refusal(411, "a body must come with a Content-Length, not in chunks");
        }
        if (sameName(line, nameBytes, "content-length")) {
            const char* v = colon + 1;
            const char* valueEnd = line + lineBytes;
            while (v < valueEnd && (*v == ' ' || *v == '\t')) ++v;
            while (valueEnd > v && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
            if (v == valueEnd) return refusal(400, "a bad Content-Length");
            size_t value = 0; // counted up to just beyond the bound, so that it cannot overflow
            for (const char* p = v; p < valueEnd; ++p) {
                if (*p < '0' || *p > '9') return refusal(400, "a bad Content-Length");
                if (value <= kMaxBody) value = value * 10 + static_cast<size_t>(*p - '0');
            }
            if (value > kMaxBody) return refusal(413, "a request body may have at most 1024 bytes");
            if (haveLength && value != length) return refusal(400, "two different Content-Length headers");
            haveLength = true;
            length = value;
        }
    }
    if (needsLength && !haveLength) return refusal(411, "a request that may carry a body needs a Content-Length");
    if (size - at < length) return {};
    return {200, at + length, ""};
}

bool sendAll(int fd, const char* data, size_t size, milliseconds timeout, const std::atomic<bool>* cancel)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (size > 0) {
        if (cancel != nullptr && cancel->load()) return false;
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
}

RequestWorkers::RequestWorkers(size_t threads, Answer answer) : _answer(std::move(answer))
{
    for (size_t i = 0; i < threads; ++i) {
        _threads.emplace_back([this] {
            blockInterruptsInThisThread();
            work();
        });
    }
}

RequestWorkers::~RequestWorkers() { stop(); }

bool RequestWorkers::take(int fd, std::string request)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping || _jobs.size() >= kMaxClients) return false;
        _jobs.push_back({fd, std::move(request)});
    }
    _ready.notify_one();
    return true;
}

void RequestWorkers::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        // Wakes every write and wait on these connections at once.
        for (const int fd : _answering) shutdown(fd, SHUT_RDWR);
        for (const Job& job : _jobs) close(job.fd);
        _jobs.clear();
    }
    _ready.notify_all();
    for (std::thread& t : _threads) {
        if (t.joinable()) t.join();
    }
}

void RequestWorkers::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _ready.wait(lock, [&] { return !_jobs.empty() || _stopping; });
            if (_stopping) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
            _answering.insert(job.fd);
        }
        _answer(job.fd, job.request, _stopping);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _answering.erase(job.fd);
        }
        close(job.fd);
    }
}

RequestFront::RequestFront(RequestWorkers& workers) : _workers(workers)
{
    if (pipe2(_wake, O_NONBLOCK | O_CLOEXEC) != 0) _wake[0] = _wake[1] = -1;
    _thread = std::thread([this] {
        blockInterruptsInThisThread();
        run();
    });
}

RequestFront::~RequestFront()
{
    stop();
    if (_wake[0] >= 0) close(_wake[0]);
    if (_wake[1] >= 0) close(_wake[1]);
}

void RequestFront::add(int fd)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped || _wake[1] < 0) {
            close(fd);
            return;
        }
        _incoming.push_back(fd);
    }
    const char byte = 1;
    const ssize_t ignored = write(_wake[1], &byte, 1); // a full pipe wakes the thread as well
    (void)ignored;
}

void RequestFront::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopped = true;
    }
    if (_wake[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(_wake[1], &byte, 1);
        (void)ignored;
    }
    if (_thread.joinable()) _thread.join();
}

void RequestFront::run()
{
    std::vector<pollfd> polled;
    for (;;) {
        std::vector<int> incoming;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_stopped || _wake[0] < 0) break;
            incoming.swap(_incoming);
        }
        for (const int fd : incoming) {
            if (_clients.size() >= kMaxClients) { // the oldest makes room
                close(_clients.front().fd);
                _clients.erase(_clients.begin());
            }
            _clients.push_back({fd, std::string(), Clock::now() + kRequestDeadline, false, 0});
        }

        polled.assign(1, pollfd{_wake[0], POLLIN, 0});
        Clock::time_point next = Clock::time_point::max();
        for (const Client& c : _clients) {
            polled.push_back({c.fd, POLLIN, 0});
            if (c.deadline < next) next = c.deadline;
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count() + 1;
            timeout = static_cast<int>(left < 0 ? 0 : left);
        }
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
        if (polled[0].revents != 0) {
            char drop[64];
            while (read(_wake[0], drop, sizeof(drop)) > 0) {
            }
        }

        for (size_t i = 0; i < _clients.size(); ++i) {
            Client& c = _clients[i];
            if (polled[i + 1].revents != 0) readFrom(c);
            if (c.fd < 0) continue;
            if (Clock::now() >= c.deadline) {
                if (c.draining) {
                    close(c.fd);
                    c.fd = -1;
                } else {
                    refuse(c, 408, "the request did not arrive whole in time");
                }
            }
        }
        _clients.erase(std::remove_if(_clients.begin(), _clients.end(), [](const Client& c) { return c.fd < 0; }),
                       _clients.end());
    }
    for (const Client& c : _clients) close(c.fd);
    _clients.clear();
    std::lock_guard<std::mutex> lock(_mutex);
    for (const int fd : _incoming) close(fd);
    _incoming.clear();
}

// Reads what the client has sent so far; hands the request on once it is
// whole, refuses it once it breaks a bound.
void RequestFront::readFrom(Client& c)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) { // gone, or closed its side before a whole request
            close(c.fd);
            c.fd = -1;
            return;
        }
        if (c.draining) {
            c.drained += static_cast<size_t>(n);
            if (c.drained > kDrainBytes) {
                close(c.fd);
                c.fd = -1;
                return;
            }
            continue;
        }
        c.data.append(buffer, static_cast<size_t>(n));
        const RequestCheck check = checkRequest(c.data);
        if (check.status == 200) {
            c.data.resize(check.length); // anything after it is not read
            if (_workers.take(c.fd, std::move(c.data))) {
                c.fd = -1;
            } else {
                refuse(c, 503, "too many requests waiting");
            }
            return;
        }
        if (check.status != 0) refuse(c, check.status, check.why);
        else if (c.data.size() > kMaxRequestBytes) refuse(c, 431, "the request is too large"); // a bound of its own
    }
}

void RequestFront::refuse(Client& c, int status, const char* why)
{
    const std::string body = std::string("{\"error\":\"") + why + "\"}";
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                                 "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    sendAll(c.fd, response.data(), response.size(), milliseconds(0)); // a new connection has room for it
    shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.drained = 0;
    c.deadline = Clock::now() + kDrainTime;
    std::string().swap(c.data);
}

} // namespace zelcap
