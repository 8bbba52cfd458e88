// The front of zelcap serve's HTTP server: it reads each client's request
// whole, within fixed bounds of size and time, before any HTTP code sees it,
// and hands complete requests to a few threads. Whatever clients send, the
// server holds at most kMaxClients connections of at most kMaxRequestBytes
// each, and a client that sends slowly holds no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

// Writes all of `size` bytes to a non-blocking socket, waiting at most
// `timeout` for room; false on error, time-out, or once `cancel` is set.
bool sendAll(int fd, const char* data, size_t size, std::chrono::milliseconds timeout,
             const std::atomic<bool>* cancel = nullptr);

// Threads that answer complete requests, one connection each.
class RequestWorkers {
public:
    // `answer` writes the response to the connection; it runs on a worker
    // thread, and the connection is closed after it.
    using Answer = std::function<void(int fd, const std::string& request, const std::atomic<bool>& stopping)>;
    RequestWorkers(size_t threads, Answer answer);
    ~RequestWorkers();
    // Takes the connection; false when kMaxClients requests are waiting already.
    bool take(int fd, std::string request);
    // Answers nothing more: ends the connections being answered, joins.
    void stop();

private:
    struct Job {
        int fd;
        std::string request;
    };
    void work();

    const Answer _answer;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Job> _jobs;
    std::set<int> _answering; // connections being answered now
    std::atomic<bool> _stopping{false};
    std::vector<std::thread> _threads;
};

// One thread that reads the requests of new connections, all at once.
class RequestFront {
public:
    explicit RequestFront(RequestWorkers& workers);
    ~RequestFront();
    // A newly accepted connection; the front owns it from now on.
    void add(int fd);
    // Closes every connection it holds and takes no more.
    void stop();

private:
    struct Client {
        int fd;
        std::string data;
        std::chrono::steady_clock::time_point deadline;
        bool draining; // refused: reading and dropping until closed
        size_t drained;
    };
    void run();
    void readFrom(Client& c);
    void refuse(Client& c, int status, const char* why);

    RequestWorkers& _workers;
    int _wake[2] = {-1, -1}; // a pipe that interrupts the thread's wait
    std::mutex _mutex;
    std::vector<int> _incoming;
    bool _stopped = false;
    std::vector<Client> _clients; // the front thread's own
    std::thread _thread;
};

} // namespace zelcap
