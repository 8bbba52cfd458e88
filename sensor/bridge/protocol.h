// The messages between the library and the driver host, and the layout of
// the shared frame section. Both sides check every message's size, mark and
// sequence number; the host's grab writes into the section only, and the
// library copies a frame out of it after a successful answer.
#pragma once

#include "sensor/isensor.h"
#include "zel32.h"

#include <cstddef>
#include <cstdint>

namespace zel {
namespace bridge {

constexpr uint32_t kRequestMark = 0x5A4C5251;  // "ZLRQ"
constexpr uint32_t kAnswerMark = 0x5A4C414E;   // "ZLAN"
constexpr uint32_t kSectionMark = 0x5A4C5345;  // "ZLSE"
constexpr uint32_t kProtocolVersion = 1;

// Operations: the positions in the sensor object's table, and the three
// the host itself answers.
enum Op : int32_t {
    kOpOpen = 1,
    kOpPrepareGrab = 3,
    kOpGetSettings = 4,
    kOpSetFrameSize = 7,
    kOpSetConfigA = 8,
    kOpSetConfigB = 9,
    kOpCompleteSetup = 11,
    kOpSetConfigC = 13,
    kOpSetAcquisition = 16,
    kOpGrab = 21,
    kOpTune = 24,
    kOpClose = 25,
    kOpReady = 100,    // the host's first message: the factory's answer
    kOpDestroy = 101,  // destroy the sensor object and end
};

// True for the operations the library sends.
constexpr bool isRequestOp(int32_t op)
{
    return op == kOpOpen || op == kOpPrepareGrab || op == kOpGetSettings || op == kOpSetFrameSize ||
           op == kOpSetConfigA || op == kOpSetConfigB || op == kOpCompleteSetup || op == kOpSetConfigC ||
           op == kOpSetAcquisition || op == kOpGrab || op == kOpTune || op == kOpClose || op == kOpDestroy;
}

struct Request {
    uint32_t mark;
    uint32_t sequence;
    int32_t op;
    int32_t args[4];
    SensorSettings settings; // GetSettings: the record as the library holds it
};

// Ready: answer 0 when the sensor object was created, else the factory's
// answer (kNoDriver: the driver library cannot be loaded or its factory is
// missing).
constexpr int32_t kNoDriver = -1000;

struct Answer {
    uint32_t mark;
    uint32_t sequence;
    int32_t op;
    int32_t answer;
    SensorSettings settings; // GetSettings: the record as the driver filled it
};

constexpr size_t kFrameBytes = static_cast<size_t>(ZEL_FRAME_WIDTH) * ZEL_FRAME_HEIGHT;

// The section: a header the library writes before starting the host, then
// the frame the host's grab writes into.
struct SectionHeader {
    uint32_t mark;
    uint32_t version;
    uint32_t libraryProcess;
    uint32_t frameBytes;
};
constexpr size_t kFrameOffset = 64;
constexpr size_t kSectionBytes = kFrameOffset + kFrameBytes;
static_assert(sizeof(SectionHeader) <= kFrameOffset, "section header fits before the frame");

// Exit codes of the host program, shown in the library's message.
constexpr int32_t kExitUsage = 2;       // wrong command line
constexpr int32_t kExitEndpoints = 3;   // the section or the channel cannot be opened
constexpr int32_t kExitBadRequest = 4;  // a message of the wrong size, mark or order
constexpr int32_t kExitParentGone = 5;  // the library's process ended, or the watch could not be set

// The host's command line: section name, channel token and the library's
// process id, and the driver's file where the library found one.
constexpr const char* kSectionArgument = "--section";
constexpr const char* kChannelArgument = "--channel";
constexpr const char* kParentArgument = "--parent";
// Optional: the driver file the library found, which the host loads itself.
constexpr const char* kDriverArgument = "--driver";

} // namespace bridge
} // namespace zel
