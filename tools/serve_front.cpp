/*
 * Takes HTTP requests on one network thread and has a pool of worker threads answer them. The
 * front accepts clients and reads until checkRequest() finds the request whole or breaking a
 * bound; a whole one passes to the workers' queue, and its connection leaves the front's client
 * list. A worker's send() posts the write back to the network thread and blocks until it ends.
 * Client lists, timers and sockets are touched on the network thread, so they need no lock, while
 * other threads post to it. To shut down, stop the workers while that thread still runs, since
 * their pending writes end there.
 */
#include "tools/serve_front.h"

#include "platform/host.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace zelcap {

using zel::host::blockInterruptsInThisThread;
using zel::host::useListeningPortAlone;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lowers only the client's letters, so name must be given in lower case.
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

// Called again on all the bytes so far whenever more arrive. Status 0 means not whole yet, 200
// gives the request's full length, and anything else is the refusal to send.
RequestCheck checkRequest(const std::string& data)
{
    const char* const text = data.data();
    const size_t size = data.size();
    // The request line.
    const size_t lineEnd = data.find('\n');
    // An unfinished line is checked as far as it has come, so an endless one is refused without
    // waiting for its end.
    const size_t lineSeen = lineEnd == std::string::npos ? size : lineEnd;
    if (std::memchr(text, '\0', lineSeen) != nullptr) return refusal(400, "a NUL byte in the request line");
    const size_t lineLength = lineSeen > 0 && text[lineSeen - 1] == '\r' ? lineSeen - 1 : lineSeen;
    if (lineLength > kMaxRequestLine) return refusal(414, "the request line is longer than 8 KiB");
    if (lineEnd == std::string::npos) return {};
    // GET and HEAD may come without a Content-Length, but if they give one, its body is still
    // waited for.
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
        // Counts from the first header, the unfinished line included, so the bound holds for all
        // headers together.
        if (seen - headersStart > kMaxHeaderBytes) return refusal(431, "the headers are longer than 8 KiB");
        if (end == std::string::npos) return {};
        const size_t lineBytes = end > at && text[end - 1] == '\r' ? end - 1 - at : end - at;
        const char* line = text + at;
        at = end + 1;
        if (lineBytes == 0) break; // the end of the head
        if (line[0] == ' ' || line[0] == '\t') return refusal(400, "a folded header line");
        const char* colon = static_cast<const char*>(std::memchr(line, ':', lineBytes));
        // A blank before the colon is refused too, so that a name such as "Content-Length " is not
        // passed over as some unknown header.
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
                // Stops growing once past the bound, though the remaining digits are still
                // checked: 99999999 stops at 9999, which is enough to be refused as over 1024.
                if (value <= kMaxBody) value = value * 10 + static_cast<size_t>(*p - '0');
            }
            if (value > kMaxBody) return refusal(413, "a request body may have at most 1024 bytes");
            // Repeating the same length is accepted; two that differ would leave the end of the
            // body in doubt.
            if (haveLength && value != length) return refusal(400, "two different Content-Length headers");
            haveLength = true;
            length = value;
        }
    }
    if (needsLength && !haveLength) return refusal(411, "a request that may carry a body needs a Content-Length");
    // at never passes size, so the subtraction cannot wrap; adding length to at is left until the
    // body is known to be there.
    if (size - at < length) return {};
    return {200, at + length, ""};
}

Connection::Connection(tcp::socket socket) : _socket(std::move(socket)), _timer(_socket.get_executor()) {}

// For worker threads only: on the network thread it would wait for a write that cannot run until
// it returns. The data is not copied, so it must stay valid until send() returns, which is not
// before the write has ended.
bool Connection::send(const char* data, size_t size)
{
    if (!clientThere()) return false;
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> written = done->get_future();
    ConnectionPtr self = shared_from_this();
    asio::post(_socket.get_executor(), [self, data, size, done] {
        asio::async_write(self->_socket, asio::buffer(data, size),
                          [done](const boost::system::error_code& ec, size_t) { done->set_value(!ec); });
    });
    if (written.wait_for(kWriteTimeout) != std::future_status::ready) {
        close(); // ends the write, which then answers
    }
    // Still waits after a time-out, because the write uses the caller's buffer until its handler
    // has run.
    return written.get();
}

// _stopping is null until a worker pool takes the connection.
bool Connection::clientThere() const { return !_gone.load() && !(_stopping != nullptr && _stopping->load()); }

void Connection::close()
{
    ConnectionPtr self = shared_from_this();
    asio::post(_socket.get_executor(), [self] { self->closeNow(); });
}

void Connection::closeNow()
{
    // Set before anything is cancelled, so that the handlers that then run find it and leave the
    // connection alone.
    _gone = true;
    boost::system::error_code ignored;
    _timer.cancel();
    // Ends the reads and writes still pending before the handle goes: under
    // Wine, closing a socket leaves its overlapped operations pending, so a
    // worker waiting for its write to end would wait for ever.
    _socket.cancel(ignored);
    _socket.shutdown(tcp::socket::shutdown_both, ignored);
    _socket.close(ignored);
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

bool RequestWorkers::take(const ConnectionPtr& connection, std::string request)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping || _jobs.size() >= kMaxClients) return false;
        // Lets clientThere() see the pool stopping, which makes further sends fail at once. The
        // pool must therefore outlive the use of its connections.
        connection->_stopping = &_stopping;
        _jobs.push_back({connection, std::move(request)});
    }
    _ready.notify_one();
    return true;
}

void RequestWorkers::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        // Ends every write and wait on these connections at once.
        for (const ConnectionPtr& c : _answering) c->close();
        // Requests still queued are closed without an answer.
        for (const Job& job : _jobs) job.connection->close();
        _jobs.clear();
    }
    _ready.notify_all();
    // The lock is released by now, since a worker needs it to finish its job. A second call finds
    // nothing left to join.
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
            _answering.insert(job.connection);
        }
        _answer(*job.connection, job.request);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Taken off the list before the connection is closed, so stop() only closes those
            // still being answered.
            _answering.erase(job.connection);
        }
        job.connection->close();
    }
}

RequestFront::RequestFront(asio::io_context& io, RequestWorkers& workers)
    : _io(io), _workers(workers), _acceptor(io), _work(asio::make_work_guard(io))
{
}

RequestFront::~RequestFront()
{
    close();
    stop();
}

// Returns the port in use, which for port 0 is the one the system picked, or -1 on failure.
int RequestFront::bind(const std::string& address, uint32_t port)
{
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) return -1;
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    _acceptor.open(endpoint.protocol(), ec);
    // Has to come between open and bind, as it sets how the port may be shared. Each later step
    // runs only if ec is still clear.
    if (!ec && !useListeningPortAlone(static_cast<intptr_t>(_acceptor.native_handle()))) {
        ec = asio::error::access_denied;
    }
    if (!ec) _acceptor.bind(endpoint, ec);
    if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    const tcp::endpoint bound = ec ? tcp::endpoint() : _acceptor.local_endpoint(ec);
    if (ec) {
        _acceptor.close(ec);
        return -1;
    }
    return bound.port();
}

void RequestFront::start()
{
    // The first accept is queued before the thread exists; from then on the handlers run on that
    // thread alone.
    accept();
    _thread = std::thread([this] {
        blockInterruptsInThisThread();
        _io.run();
    });
}

void RequestFront::close()
{
    asio::post(_io, [this] {
        // Tells an accept that completed before the cancel not to take its client or start another
        // accept.
        _closed = true;
        boost::system::error_code ignored;
        _acceptor.cancel(ignored); // as for a connection's socket (closeNow)
        _acceptor.close(ignored);
        while (!_clients.empty()) drop(_clients.front());
    });
}

void RequestFront::stop()
{
    if (_thread.joinable()) {
        // The closes posted before (close(), the workers' stop()) run first,
        // so that no operation is left pending on an open socket.
        std::promise<void> done;
        asio::post(_io, [&done] { done.set_value(); });
        done.get_future().wait();
    }
    // Without the work guard run() could return as soon as nothing is pending, so it is given up
    // only here.
    _work.reset();
    _io.stop();
    if (_thread.joinable()) _thread.join();
}

void RequestFront::accept()
{
    _acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (_closed) return;
        if (!ec) {
            // Only clients still being read or refused are counted; those handed to a worker have
            // left the list.
            if (_clients.size() >= kMaxClients) drop(_clients.front()); // the oldest makes room
            auto c = std::make_shared<Connection>(std::move(socket));
            c->_deadline = Clock::now() + kRequestDeadline;
            _clients.push_back(c);
            arm(c);
            read(c);
        }
        // Other errors, such as a client that went away early, do not end the accepting.
        if (ec != asio::error::operation_aborted) accept();
    });
}

// Waits for the client's deadline: a request not whole by then is refused
// with 408, a refused connection still draining is closed.
void RequestFront::arm(const ConnectionPtr& c)
{
    // Moving the expiry cancels a wait already set, whose handler then gets an error. One already
    // queued to run gets none, hence the comparison with the deadline.
    c->_timer.expires_at(c->_deadline);
    c->_timer.async_wait([this, c](const boost::system::error_code& ec) {
        if (ec || c->_gone || Clock::now() < c->_deadline) return; // cancelled, closed, or moved on
        if (c->_draining) drop(c);
        else refuse(c, 408, "the request did not arrive whole in time");
    });
}

// Reads what the client sends; hands the request on once it is whole,
// refuses it once it breaks a bound.
void RequestFront::read(const ConnectionPtr& c)
{
    c->_socket.async_read_some(asio::buffer(c->_buffer), [this, c](const boost::system::error_code& ec, size_t n) {
        if (c->_gone) return;
        if (ec) { // gone, or closed its side before a whole request
            drop(c);
            return;
        }
        // After a refusal the input is read and thrown away, since closing a socket with unread
        // data can reset the connection and lose the response. Beyond kDrainBytes the client is
        // cut off.
        if (c->_draining) {
            c->_drained += n;
            if (c->_drained > kDrainBytes) drop(c);
            else read(c);
            return;
        }
        c->_data.append(c->_buffer, n);
        const RequestCheck check = checkRequest(c->_data);
        if (check.status == 200) {
            c->_data.resize(check.length); // anything after it is not read as a request
            std::string request = std::move(c->_data);
            c->_data.clear();
            if (_workers.take(c, std::move(request))) {
                // From here the worker closes the connection, and the front's request deadline no
                // longer applies.
                _clients.remove(c);
                c->_timer.cancel();
                watch(c);
            } else {
                refuse(c, 503, "too many requests waiting");
                // refuse() only starts the response; reading must go on for the draining to
                // happen. The same holds for the read after the two refusals below.
                read(c);
            }
            return;
        }
        if (check.status != 0) refuse(c, check.status, check.why);
        else if (c->_data.size() > kMaxRequestBytes) refuse(c, 431, "the request is too large"); // a bound of its own
        read(c);
    });
}

// While a worker answers: reads and drops whatever else the client sends,
// and notes when it goes.
void RequestFront::watch(const ConnectionPtr& c)
{
    c->_socket.async_read_some(asio::buffer(c->_buffer), [this, c](const boost::system::error_code& ec, size_t) {
        // A client that merely shuts its sending side counts as gone too, and the worker's next
        // send() fails.
        if (ec) c->_gone = true;
        else watch(c);
    });
}

void RequestFront::refuse(const ConnectionPtr& c, int status, const char* why)
{
    // why goes into the JSON unescaped, so it must hold no quotes or backslashes.
    const std::string body = std::string("{\"error\":\"") + why + "\"}";
    auto response = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
        "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    // The handler holds the response because async_write does not copy it.
    asio::async_write(c->_socket, asio::buffer(*response), [c, response](const boost::system::error_code& ec, size_t) {
        boost::system::error_code ignored;
        // Closing only the sending side shows the client the end of the response while its
        // remaining input is still drained.
        if (!ec) c->_socket.shutdown(tcp::socket::shutdown_send, ignored);
    });
    c->_draining = true;
    c->_drained = 0;
    // Replaces the request's deadline, so that a client that keeps the connection open is dropped
    // after kDrainTime.
    c->_deadline = Clock::now() + kDrainTime;
    // Gives the memory back, which clear() need not do.
    std::string().swap(c->_data);
    arm(c);
}

void RequestFront::drop(const ConnectionPtr& c)
{
    c->closeNow();
    _clients.remove(c);
}

} // namespace zelcap
