// zelcap serve: continuous capture through the library, shown live on a web
// page. The main thread owns every library call, as the library's threading
// rule asks (serve_capture.h); the HTTP threads (serve_http.h) only read the
// frames it publishes and hand it commands through a mailbox
// (serve_board.h). This file reads the command line and puts the two together.
#include "platform/host.h"
#include "tools/serve_board.h"
#include "tools/serve_capture.h"
#include "tools/serve_http.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelcap {

using zel::host::ignoreBrokenPipes;
using zel::host::makePrivateFolder;
using zel::host::removeFolder;

namespace {

// Returns 0 or the exit code from usageError, which serve() passes on. Reading starts at argv[2],
// after the command name, and a repeated option overwrites its earlier value.
int parseServeOptions(int argc, char** argv, ServeOptions* o)
{
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // With unknown names turned away first, the value check below applies to known options
        // only, and the last branch can be nothing but --save-dir.
        if (arg != "--port" && arg != "--listen" && arg != "--save-dir") {
            return usageError("unknown option \"" + arg + "\"");
        }
        if (i + 1 >= argc) return usageError(arg + " needs a value");
        const char* v = argv[++i];
        if (arg == "--port") {
            if (!parseNumber(v, 0, 65535, &o->port)) return usageError("--port must be a number from 0 to 65535");
        } else if (arg == "--listen") {
            boost::system::error_code ec;
            // Parses a literal address without any name lookup, so a host name such as localhost
            // is refused.
            boost::asio::ip::make_address(v, ec);
            if (ec) return usageError("--listen needs an IP address such as 127.0.0.1 or 192.168.1.20");
            const std::string text = v;
            if (text == "0.0.0.0" || text == "::" || text == "0::0") {
                return usageError("--listen needs the address of one interface, not \"" + text +
                                  "\": the server answers only requests naming the address it listens on");
            }
            o->address = text;
        } else {
            std::error_code ec;
            // Made absolute so that the folder no longer depends on the current directory: "./out"
            // given in /srv becomes /srv/out. The error_code overloads report a bad path as a
            // usage error instead of throwing.
            const std::filesystem::path dir = std::filesystem::absolute(v, ec);
            if (ec || !std::filesystem::is_directory(dir, ec)) {
                return usageError(std::string("--save-dir: \"") + v + "\" is not a folder");
            }
            o->saveDir = dir.lexically_normal().string();
        }
    }
    return 0;
}

} // namespace

// The order of the locals matters, because they are destroyed in reverse on every return: capture
// and server first, then the device, and the dump folder last.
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
    // Declared before ZelInit, so the folder is removed when that fails, and otherwise only after
    // ZelDone has run.
    struct Folder {
        const std::string& path;
        ~Folder() { removeFolder(path); }
    } folder{dumpFolder};

    const ZelStatus status = ZelInit();
    if (status != ZEL_OK) return libraryError("ZelInit", status);
    // Declared only once ZelInit has succeeded, so ZelDone is not called for a library that did
    // not start.
    struct Device {
        ~Device() { ZelDone(); }
    } device;

    // These three are shared by the server and the capture loop, and are declared ahead of both so
    // that they outlive them.
    FrameBoard board;
    Mailbox mailbox;
    std::atomic<int> forensicViewers{0};
    LiveServer server(board, mailbox, forensicViewers, options);
    // Binding comes before start(), so an unusable address ends the command before anything is
    // served. The URL uses the returned port, not options.port, which may be 0.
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
    // Holds the main thread until capturing ends; the shutdown below relies on that, closing the
    // mailbox before it stops the server.
    capture.run();
    mailbox.close({"ZelStopCapture", ZEL_OK}); // changes asked for while stopping
    server.stop();
    say("stopped by Ctrl-C");
    return kExitInterrupted;
}

} // namespace zelcap
