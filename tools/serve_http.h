// zelcap serve, the HTTP side: the page, the live stream, controls and
// saving, answered on threads of their own. It reads frames from the frame
// board and hands controls to the capture thread through the mailbox; it
// makes no library call that touches the device. The HTTP library stays
// inside serve_http.cpp.
#pragma once

#include "tools/serve_board.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zelcap {

constexpr uint32_t kDefaultPort = 8032;

struct ServeOptions {
    std::string address = "127.0.0.1";
    uint32_t port = kDefaultPort;
    std::string saveDir; // empty: the page cannot save
};

// An address of this machine only (127.x.x.x, ::1).
bool isLoopback(const std::string& address);

class LiveServer {
public:
    // forensicViewers counts the streams of the forensic view open now.
    LiveServer(FrameBoard& board, Mailbox& mailbox, std::atomic<int>& forensicViewers, const ServeOptions& options);
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds the socket; the port actually used (for port 0), or -1.
    int bind();
    // Serves on a thread of its own until stop().
    void start();
    // Ends at once whatever clients do: streams end, connections still
    // sending are closed, and responses being written are cut off.
    void stop();

private:
    class Site;
    const std::unique_ptr<Site> _site;
};

} // namespace zelcap
