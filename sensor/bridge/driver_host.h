// The library's side of the driver host: the sensor driver runs in a small
// program of ours (morva-host beside the library), and every sensor
// operation becomes a request over a message channel, answered in turn; the
// host's grab writes the frame into a shared section, from which it is
// copied into the caller's buffer. A host that ends, answers out of turn or
// does not answer within its bound is ended, and the operation in flight
// answers as a failed device (a grab -1); the next start makes a new host.
//
// Threads: calls are serialised by the caller (the Scanner's sensor
// mutex); boundCalls and unboundCalls may come from another thread while a
// call waits.
#pragma once

#include "platform/bridge.h"
#include "sensor/bridge/protocol.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace zel {

// The environment setting that runs the driver in a host process ("1").
constexpr const char* kDriverHostSetting = "ZEL32_DRIVER_HOST";
bool driverHostRequested();

// Where the sensor driver runs, chosen at each bind: in the host when the
// setting asks for it, or when the driver the library finds is a 32-bit
// module and this process is 64-bit (it cannot load one); else in process.
// `driverFile` is the file found (empty where the system's loader searches
// by itself): the host loads that very file.
struct DriverPlacement {
    bool hosted = false;
    std::string driverFile;
};
DriverPlacement chooseDriverPlacement();

// Bounds of the host's answers: its ready message after start, any other
// answer (longer than a capture's wait for a frame, so that a slow Grab
// fails the capture first), and any answer while capture is being stopped
// or the device torn down (a Grab that never returns then ends the host).
constexpr uint32_t kHostReadyMs = 10000;
constexpr uint32_t kHostAnswerMs = 30000;
constexpr uint32_t kHostStopMs = 1000;

class DriverHost {
public:
    // The host loads `driverFile`, or searches the driver by name when it is empty.
    explicit DriverHost(std::string driverFile) : _driverFile(std::move(driverFile)) {}
    ~DriverHost() { stop(false); }
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Ends a running host, starts a new one and waits for its ready
    // message. True when the host runs and holds a sensor object.
    bool start();
    // Asks the host to destroy its sensor object and end (destroy false:
    // ends it at once), within kHostStopMs; kills it past that.
    void stop(bool destroy);
    bool running() const { return _child != nullptr; }

    // One operation: its answer, or failedAnswer when the host is gone or
    // fails. A GetSettings sends and receives the record; a Grab copies the
    // section's frame into `frame` when it answers 0.
    int32_t call(int32_t op, int32_t failedAnswer, const int32_t (&args)[4], SensorSettings* settings = nullptr,
                 uint8_t* frame = nullptr);

    // While bound, every answer is awaited at most `ms` from the later of
    // its request and the bound's start (a stop in progress).
    void boundCalls(uint32_t ms);
    void unboundCalls() { _boundMs.store(0); }

    // The last failure, as written to the standard error stream.
    const std::string& lastMessage() const { return _lastMessage; }

private:
    enum class Wait { kAnswered, kFailed };
    Wait await(uint32_t sequence, int32_t op, uint32_t limitMs, bridge::Answer* answer);
    // Ends the host for a failure: kills it unless it ended, reaps it and
    // says why with its exit code.
    void fail(const std::string& what, int32_t op);
    void release();
    void say(const std::string& text);

    std::string _driverFile;
    std::string _path;
    platform::Section* _section = nullptr;
    platform::Channel* _channel = nullptr;
    platform::Child* _child = nullptr;
    uint32_t _sequence = 0;
    std::atomic<uint32_t> _boundMs{0};
    std::atomic<int64_t> _boundSince{0};
    std::string _lastMessage;
};

} // namespace zel
