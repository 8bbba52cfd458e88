// The front of zelcap serve's HTTP server: it reads each client's request
// whole, within fixed bounds of size and time, before any HTTP code sees it,
// and hands complete requests to a few threads. Whatever clients send, the
// server holds at most kMaxClients connections of at most kMaxRequestBytes
// each, and a client that sends slowly holds no thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelcap {

// What one client may send: the request line (414 beyond), all header lines
// together (431 beyond), and a body, which needs a Content-Length (411
// without one, chunked included) of at most kMaxBody bytes (413 beyond).
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBody = 1024;
constexpr size_t kMaxRequestBytes = kMaxRequestLine + kMaxHeaderBytes + kMaxBody + 4; // line ends
// A client must send its whole request within this time (408 after).
constexpr std::chrono::milliseconds kRequestDeadline{5000};
// Connections still sending their request, and complete requests waiting for
// a thread, each at most; a new client beyond takes the place of the oldest
// one still sending, so a crowd of slow clients cannot lock out a fresh one.
constexpr size_t kMaxClients = 64;
// A response that cannot be written on within this time ends the connection.
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// After a refusal the server reads and drops at most this much for at most
// this long, so that the client sees the answer before the connection
// closes, then closes it.
constexpr size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{1000};

// The verdict on the first bytes a client sent.
struct RequestCheck {
    int status = 0;    // 0: more bytes needed; 200: a whole request; else the refusal's HTTP status
    size_t length = 0; // with 200: the request's length (head and body)
    const char* why = "";
};
RequestCheck checkRequest(const std::string& data);

class RequestWorkers;

// One client's connection. The front's thread does all its input and
// output; a worker answering it writes through send(), which hands the
// bytes to that thread and waits for them to go.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(boost::asio::ip::tcp::socket socket);
    // Writes all of `size` bytes within kWriteTimeout; false on error, on
    // time-out (which closes the connection), once the client has gone, or
    // once the workers stop.
    bool send(const char* data, size_t size);
    // The client has not closed or reset its side, and the server goes on.
    bool clientThere() const;
    // Closes the connection, from any thread.
    void close();

private:
    friend class RequestFront;
    friend class RequestWorkers;
    void closeNow(); // on the front's thread

    boost::asio::ip::tcp::socket _socket;
    boost::asio::steady_timer _timer;
    std::atomic<bool> _gone{false};
    const std::atomic<bool>* _stopping = nullptr; // the workers', once one takes it
    // The front's own, while it reads the request.
    std::string _data;
    std::chrono::steady_clock::time_point _deadline;
    bool _draining = false; // refused: reading and dropping until closed
    size_t _drained = 0;
    char _buffer[4096];
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Threads that answer complete requests, one connection each.
class RequestWorkers {
public:
    // `answer` writes the response to the connection; it runs on a worker
    // thread, and the connection is closed after it.
    using Answer = std::function<void(Connection& connection, const std::string& request)>;
    RequestWorkers(size_t threads, Answer answer);
    ~RequestWorkers();
    // Takes the connection; false when kMaxClients requests are waiting already.
    bool take(const ConnectionPtr& connection, std::string request);
    // Answers nothing more: ends the connections being answered, joins.
    void stop();

private:
    struct Job {
        ConnectionPtr connection;
        std::string request;
    };
    void work();

    const Answer _answer;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Job> _jobs;
    std::set<ConnectionPtr> _answering; // connections being answered now
    std::atomic<bool> _stopping{false};
    std::vector<std::thread> _threads;
};

// One thread that accepts connections and reads their requests, all at once.
class RequestFront {
public:
    RequestFront(boost::asio::io_context& io, RequestWorkers& workers);
    ~RequestFront();
    // Listens on the address; the port actually used (for port 0), or -1.
    int bind(const std::string& address, uint32_t port);
    // Accepts and reads on a thread of its own.
    void start();
    // Takes no more connections and closes those it is still reading.
    void close();
    // Ends the thread; the workers must be stopped first.
    void stop();

private:
    void accept();
    void read(const ConnectionPtr& c);
    void watch(const ConnectionPtr& c);
    void arm(const ConnectionPtr& c);
    void refuse(const ConnectionPtr& c, int status, const char* why);
    void drop(const ConnectionPtr& c);

    boost::asio::io_context& _io;
    RequestWorkers& _workers;
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
    std::list<ConnectionPtr> _clients; // still sending their request, oldest first
    bool _closed = false;
    std::thread _thread;
};

} // namespace zelcap
