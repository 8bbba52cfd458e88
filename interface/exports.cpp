// The exported functions: each checks for the device and hands over to the
// Scanner. The declarations in zel32.h are the ones compiled here, so the
// header and the library cannot drift apart.
//
// Every export that uses the device passes the call gate first (one call
// inside at a time, see interface/call_gate.h); a call that the driver makes
// back into the library from inside one of its operations, on either
// thread, is refused at once with ZEL_FAILED, before the gate.
#include "zel32.h"

#include "pipeline/pipeline.h"
#include "export/bitmap.h"
#include "interface/call_gate.h"
#include "interface/scanner.h"
#include "sensor/sensor_driver.h"

#include <cstring>
#include <new>

using zel::CallGate;
using zel::Scanner;
using zel::currentScanner;
constexpr CallGate::Kind kOrdinary = CallGate::Kind::kOrdinary;
constexpr CallGate::Kind kCapture = CallGate::Kind::kCapture;
constexpr CallGate::Kind kStopping = CallGate::Kind::kStopping;

namespace {

// Made when the library loads and closed by its last detach notification
// (closeCallGate), which comes after the static destructors at process
// exit; null afterwards, when every call is refused.
CallGate* gGate = new (std::nothrow) CallGate;
// In the child of a fork: the current device is the parent's. Its worker
// thread does not exist here and its driver's state is the parent's, so it
// is never used or torn down: calls answer ZEL_FAILED until ZelDone or
// ZelInit forgets it.
bool gInheritedDevice = false;
// A forgotten parent's device: its memory stays as it is (kept here, not
// lost).
Scanner* gParentDevice = nullptr;

// Copies a constant text with its terminating NUL.
void copyText(char* destination, const char* text)
{
    std::memcpy(destination, text, std::strlen(text) + 1);
}

// Wakes the capture inside the gate; called by the gate with its lock held,
// while that capture keeps the device alive.
void wakeCapture(void*)
{
    Scanner* scanner = currentScanner();
    if (scanner != nullptr) scanner->wakeCapture();
}

// One call inside the gate for the lifetime of the object.
class DeviceCall {
public:
    explicit DeviceCall(CallGate::Kind kind)
    {
        if (zel::insideDriverCall() || zel::Pipeline::onWorkerThread() || gGate == nullptr) return;
        _entered = gGate->enter(kind, zel::kSensorWaitMs, wakeCapture, nullptr) == CallGate::Entry::kEntered;
    }
    ~DeviceCall()
    {
        if (_entered) gGate->leave();
    }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

    bool entered() const { return _entered; }

private:
    bool _entered = false;
};

// Runs body(scanner) inside the gate: ZEL_FAILED when the call is refused
// or the device is a forked parent's, ZEL_NOT_INITIALISED without a device.
template <typename Body>
ZelStatus withDevice(CallGate::Kind kind, Body body)
{
    DeviceCall call(kind);
    if (!call.entered() || gInheritedDevice) return ZEL_FAILED;
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return body(*scanner);
}

// ZelDone inside the gate. ZEL_FAILED, the device left as it is, when its
// worker stays inside a Grab past the bound: the driver is never unloaded
// under a running call.
ZelStatus tearDown()
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_OK;
    if (gInheritedDevice) {
        // The parent's device: its memory is left as it is in this process.
        gInheritedDevice = false;
        gParentDevice = scanner;
        zel::setCurrentScanner(nullptr);
        return ZEL_OK;
    }
    if (!scanner->quiesce()) return ZEL_FAILED;
    delete scanner;
    zel::setCurrentScanner(nullptr);
    return ZEL_OK;
}

// At process exit the device is torn down before the driver's own exit
// handlers run, so the worker never calls into a half-finalised driver.
void exitHandler() { ZelDone(); }

// Registered on the first ZelInit; runs in the child of a fork.
void forkChildHandler()
{
    if (gGate != nullptr) gGate->resetInChild();
    if (currentScanner() != nullptr) gInheritedDevice = true;
}

} // namespace

void zel::forgetCallsOfEndedThreads()
{
    if (gGate != nullptr) gGate->forgetOtherCalls();
}

void zel::closeCallGate()
{
    delete gGate;
    gGate = nullptr;
}

extern "C" {

ZEL_API ZelStatus ZEL_CALL ZelDone(void)
{
    DeviceCall call(kStopping);
    if (!call.entered()) return ZEL_FAILED;
    return tearDown();
}

ZEL_API ZelStatus ZEL_CALL ZelInit(void)
{
    DeviceCall call(kStopping);
    if (!call.entered()) return ZEL_FAILED;
    if (tearDown() != ZEL_OK) return ZEL_FAILED;
    Scanner* scanner = new (std::nothrow) Scanner;
    if (scanner == nullptr) return ZEL_FAILED;
    zel::setCurrentScanner(scanner);
    scanner->watchCancel(gGate->cancelFlag());
    const ZelStatus status = scanner->initialise();
    if (status != ZEL_OK) {
        tearDown();
        return status;
    }
    // Registered after the driver was loaded, so it runs before the driver's handlers.
    static bool exitHandlerRegistered = false;
    if (!exitHandlerRegistered) exitHandlerRegistered = zel::platform::atProcessExit(exitHandler);
    static bool forkHandlerRegistered = false;
    if (!forkHandlerRegistered) forkHandlerRegistered = zel::platform::atForkInChild(forkChildHandler);
    return status;
}

ZEL_API ZelStatus ZEL_CALL ZelGetFramegrabberName(char* name)
{
    return withDevice(kOrdinary, [name](Scanner& scanner) {
        copyText(name, scanner.frameGrabberName());
        return ZelStatus{ZEL_OK};
    });
}

ZEL_API ZelStatus ZEL_CALL ZelGetVersion(char* text)
{
    return withDevice(kOrdinary, [text](Scanner& scanner) {
        copyText(text, scanner.version());
        return ZelStatus{ZEL_OK};
    });
}

ZEL_API uint16_t ZEL_CALL ZelChannelCount(void) { return 1; }

ZEL_API ZelStatus ZEL_CALL ZelSetFrameGrabber(uint16_t index) { return index == 1 ? ZEL_OK : ZEL_FAILED; }

ZEL_API ZelStatus ZEL_CALL ZelSynchronizeFramegrabber(void) { return ZEL_OK; }

ZEL_API ZelStatus ZEL_CALL ZelSetMode(uint16_t mode)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.setMode(mode); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetMode(uint16_t* mode)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) {
        *mode = scanner.mode();
        return ZelStatus{ZEL_OK};
    });
}

ZEL_API ZelStatus ZEL_CALL ZelGetResolution(uint16_t unit, double* value)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.getResolution(unit, value); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetImageDimensions(uint16_t* width, uint16_t* height)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) {
        scanner.getImageDimensions(width, height);
        return ZelStatus{ZEL_OK};
    });
}

ZEL_API ZelStatus ZEL_CALL ZelGetForensicResolution(uint16_t unit, double* value)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.getForensicResolution(unit, value); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetForensicDimensions(uint16_t* width, uint16_t* height)
{
    return withDevice(kOrdinary, [&](Scanner&) {
        *width = ZEL_FRAME_WIDTH;
        *height = ZEL_FRAME_HEIGHT;
        return ZelStatus{ZEL_OK};
    });
}

ZEL_API ZelStatus ZEL_CALL ZelSetConfig(uint16_t configA, uint16_t configB, uint16_t configC)
{
    configA = static_cast<uint16_t>(zel::clampSetting(zel::kSettingConfigA, configA));
    configB = static_cast<uint16_t>(zel::clampSetting(zel::kSettingConfigB, configB));
    configC = static_cast<uint16_t>(zel::clampSetting(zel::kSettingConfigC, configC));
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.setConfig(configA, configB, configC); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetConfig(uint16_t* configA, uint16_t* configB, uint16_t* configC)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.getConfig(configA, configB, configC); });
}

ZEL_API ZelStatus ZEL_CALL ZelSetOrientation(uint16_t code)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.setOrientation(code); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetOrientation(uint16_t* code)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.getOrientation(code); });
}

ZEL_API ZelStatus ZEL_CALL ZelCaptureFrame(uint16_t, uint8_t* buffer, uint16_t flags)
{
    return withDevice(kCapture, [&](Scanner& scanner) { return scanner.captureFrame(buffer, flags); });
}

ZEL_API ZelStatus ZEL_CALL ZelStartCapture(uint16_t)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.startCapture(); });
}

ZEL_API ZelStatus ZEL_CALL ZelStopCapture(void)
{
    return withDevice(kStopping, [&](Scanner& scanner) { return scanner.stopCapture(); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetCapture(uint8_t** pixels)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.getCapture(pixels); });
}

ZEL_API ZelStatus ZEL_CALL ZelGetForensicImage(uint8_t* buffer)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.getForensicImage(buffer); });
}

ZEL_API ZelStatus ZEL_CALL ZelTune(uint32_t)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.tune(); });
}

ZEL_API ZelStatus ZEL_CALL ZelDump(const char* fileName, uint32_t imageType)
{
    return withDevice(kOrdinary, [&](Scanner& scanner) { return scanner.dump(fileName, imageType); });
}

ZEL_API ZelStatus ZEL_CALL ZelCreateBitmapImage(uint8_t type, const uint8_t* source, uint8_t* destination)
{
    return zel::createBitmapImage(type, source, destination);
}

ZEL_API ZelStatus ZEL_CALL ZelSetCheckOp(uint32_t)
{
    return withDevice(kOrdinary, [](Scanner&) { return ZelStatus{ZEL_OK}; });
}

ZEL_API ZelStatus ZEL_CALL ZelLoadConfig(uint32_t)
{
    return withDevice(kOrdinary, [](Scanner&) { return ZelStatus{ZEL_OK}; });
}

ZEL_API ZelStatus ZEL_CALL ZelSaveConfig(uint32_t)
{
    return withDevice(kOrdinary, [](Scanner&) { return ZelStatus{ZEL_OK}; });
}

ZEL_API ZelStatus ZEL_CALL ZelSetInternalConfigFile(uint32_t, uint32_t)
{
    return withDevice(kOrdinary, [](Scanner&) { return ZelStatus{ZEL_OK}; });
}

} // extern "C"
