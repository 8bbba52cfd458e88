// morva-host: runs the sensor driver in a process of its own for the
// library. Started by the library with the name of the shared frame
// section, its end of the message channel and the library's process id
// (and the driver's file where the library found one); it loads the driver, creates the sensor object, sends its ready message and
// then answers one request at a time, in order. It ends when the library
// asks it to, when the channel closes, when the library's process ends, or
// at a request that breaks the protocol (exit codes in sensor/bridge/protocol.h).
#include "platform/bridge.h"
#include "sensor/bridge/protocol.h"
#include "sensor/sensor_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace zel;

// The two endpoints, released on every way out.
struct Endpoints {
    platform::Channel* channel = nullptr;
    platform::Section* section = nullptr;
    Endpoints() = default;
    ~Endpoints()
    {
        platform::closeChannel(channel);
        platform::closeSection(section);
    }
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;
};

struct Arguments {
    std::string section;
    std::string channel;
    std::string driver;
    uint32_t parent = 0;
    bool kernelWatch = false;
};

bool parse(int argc, char** argv, Arguments* out)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == bridge::kSectionArgument && hasValue) {
            out->section = argv[++i];
        } else if (a == bridge::kChannelArgument && hasValue) {
            out->channel = argv[++i];
        } else if (a == bridge::kDriverArgument && hasValue) {
            out->driver = argv[++i];
        } else if (a == bridge::kParentArgument && hasValue) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || id == 0 || id > 0xFFFFFFFFul) return false;
            out->parent = static_cast<uint32_t>(id);
        } else if (a == platform::kKernelWatchArgument) {
            out->kernelWatch = true;
        } else {
            return false;
        }
    }
    return !out->section.empty() && !out->channel.empty() && out->parent != 0;
}

int32_t serve(SensorDriver& driver, const bridge::Request& request, uint8_t* frame, SensorSettings* settings)
{
    switch (request.op) {
    case bridge::kOpOpen: return driver.open();
    case bridge::kOpPrepareGrab: return driver.prepareGrab();
    case bridge::kOpGetSettings: *settings = request.settings; return driver.getSettings(settings);
    case bridge::kOpSetFrameSize: return driver.setFrameSize(request.args[0], request.args[1]);
    case bridge::kOpSetConfigA: return driver.setConfigA(request.args[0]);
    case bridge::kOpSetConfigB: return driver.setConfigB(request.args[0]);
    case bridge::kOpCompleteSetup: return driver.completeSetup();
    case bridge::kOpSetConfigC: return driver.setConfigC(request.args[0]);
    case bridge::kOpSetAcquisition: return driver.setAcquisition(request.args[1] != 0);
    case bridge::kOpGrab: return driver.grab(frame);
    case bridge::kOpTune: return driver.tune();
    case bridge::kOpClose: return driver.close();
    case bridge::kOpDestroy: driver.unbind(); return 0;
    }
    return 1;
}

int run(int argc, char** argv)
{
    Arguments arguments;
    if (!parse(argc, argv, &arguments)) {
        std::fprintf(stderr,
                     "morva-host: started by the Zel32 library only (%s NAME %s TOKEN %s PROCESS [%s FILE])\n",
                     bridge::kSectionArgument, bridge::kChannelArgument, bridge::kParentArgument,
                     bridge::kDriverArgument);
        return bridge::kExitUsage;
    }
    if (!platform::endWithParent(arguments.parent, arguments.kernelWatch)) return bridge::kExitParentGone;
    Endpoints endpoints;
    endpoints.channel = platform::openChannel(arguments.channel.c_str());
    endpoints.section = platform::openSection(arguments.section, bridge::kSectionBytes);
    platform::Channel* channel = endpoints.channel;
    platform::Section* section = endpoints.section;
    if (channel == nullptr || section == nullptr) return bridge::kExitEndpoints;
    uint8_t* memory = static_cast<uint8_t*>(platform::sectionMemory(section));
    bridge::SectionHeader header{};
    std::memcpy(&header, memory, sizeof(header));
    if (header.mark != bridge::kSectionMark || header.version != bridge::kProtocolVersion ||
        header.libraryProcess != arguments.parent || header.frameBytes != bridge::kFrameBytes) {
        return bridge::kExitEndpoints;
    }
    uint8_t* frame = memory + bridge::kFrameOffset;

    SensorDriver driver;
    bridge::Answer ready{};
    ready.mark = bridge::kAnswerMark;
    ready.op = bridge::kOpReady;
    ready.answer = driver.bindHere(arguments.driver) ? 0 : driver.hasLibrary() ? 1 : bridge::kNoDriver;
    if (!platform::sendMessage(channel, &ready, sizeof(ready)) || ready.answer != 0) return 0;

    uint32_t expected = 1;
    for (;;) {
        bridge::Request request{};
        const platform::Received got = platform::receiveMessage(channel, &request, sizeof(request), platform::kWaitForever);
        // The library closed its end or its process ended: release the driver.
        if (got == platform::Received::kClosed) return 0;
        if (got != platform::Received::kMessage) return bridge::kExitBadRequest;
        if (request.mark != bridge::kRequestMark || request.sequence != expected || !bridge::isRequestOp(request.op)) {
            return bridge::kExitBadRequest;
        }
        ++expected;
        bridge::Answer answer{};
        answer.mark = bridge::kAnswerMark;
        answer.sequence = request.sequence;
        answer.op = request.op;
        answer.answer = serve(driver, request, frame, &answer.settings);
        if (!platform::sendMessage(channel, &answer, sizeof(answer))) return 0;
        if (request.op == bridge::kOpDestroy) return 0;
    }
}

} // namespace

int main(int argc, char** argv) { return run(argc, argv); }
