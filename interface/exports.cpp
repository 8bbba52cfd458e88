// The exported functions: each checks for the device and hands over to the
// Scanner. The declarations in zel32.h are the ones compiled here, so the
// header and the library cannot drift apart.
#include "zel32.h"

#include "export/bitmap.h"
#include "interface/scanner.h"

#include <cstring>
#include <new>

using zel::Scanner;
using zel::currentScanner;

namespace {

constexpr uint16_t kMaxConfigA = 100;
constexpr uint16_t kMaxConfigB = 100;
constexpr uint16_t kMaxConfigC = 8;
constexpr uint16_t kMinConfigC = 1;

// Copies a constant text with its terminating NUL.
void copyText(char* destination, const char* text)
{
    std::memcpy(destination, text, std::strlen(text) + 1);
}

// At process exit the device is torn down before the driver's own exit
// handlers run, so the worker never calls into a half-finalised driver.
void exitHandler() { ZelDone(); }

} // namespace

extern "C" {

ZEL_API ZelStatus ZEL_CALL ZelDone(void)
{
    Scanner* scanner = currentScanner();
    if (scanner != nullptr) {
        delete scanner;
        zel::setCurrentScanner(nullptr);
    }
    return ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelInit(void)
{
    ZelDone();
    Scanner* scanner = new (std::nothrow) Scanner;
    if (scanner == nullptr) return ZEL_FAILED;
    zel::setCurrentScanner(scanner);
    const ZelStatus status = scanner->initialise();
    if (status != ZEL_OK) {
        ZelDone();
        return status;
    }
    // Registered after the driver was loaded, so it runs before the driver's handlers.
    static bool exitHandlerRegistered = false;
    if (!exitHandlerRegistered) exitHandlerRegistered = zel::platform::atProcessExit(exitHandler);
    return status;
}

ZEL_API ZelStatus ZEL_CALL ZelGetFramegrabberName(char* name)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    copyText(name, scanner->frameGrabberName());
    return ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelGetVersion(char* text)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    copyText(text, scanner->version());
    return ZEL_OK;
}

ZEL_API uint16_t ZEL_CALL ZelChannelCount(void) { return 1; }

ZEL_API ZelStatus ZEL_CALL ZelSetFrameGrabber(uint16_t index) { return index == 1 ? ZEL_OK : ZEL_FAILED; }

ZEL_API ZelStatus ZEL_CALL ZelSynchronizeFramegrabber(void) { return ZEL_OK; }

ZEL_API ZelStatus ZEL_CALL ZelSetMode(uint16_t mode)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->setMode(mode);
}

ZEL_API ZelStatus ZEL_CALL ZelGetMode(uint16_t* mode)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    *mode = scanner->mode();
    return ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelGetResolution(uint16_t unit, double* value)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->getResolution(unit, value);
}

ZEL_API ZelStatus ZEL_CALL ZelGetImageDimensions(uint16_t* width, uint16_t* height)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    scanner->getImageDimensions(width, height);
    return ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelGetForensicResolution(uint16_t unit, double* value)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->getForensicResolution(unit, value);
}

ZEL_API ZelStatus ZEL_CALL ZelGetForensicDimensions(uint16_t* width, uint16_t* height)
{
    if (currentScanner() == nullptr) return ZEL_NOT_INITIALISED;
    *width = ZEL_FRAME_WIDTH;
    *height = ZEL_FRAME_HEIGHT;
    return ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelSetConfig(uint16_t configA, uint16_t configB, uint16_t configC)
{
    if (configA > kMaxConfigA) configA = kMaxConfigA;
    if (configB > kMaxConfigB) configB = kMaxConfigB;
    if (configC > kMaxConfigC) configC = kMaxConfigC;
    if (configC < kMinConfigC) configC = kMinConfigC;
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->setConfig(configA, configB, configC);
}

ZEL_API ZelStatus ZEL_CALL ZelGetConfig(uint16_t* configA, uint16_t* configB, uint16_t* configC)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    scanner->getConfig(configA, configB, configC);
    return ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelSetOrientation(uint16_t code)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->setOrientation(code);
}

ZEL_API ZelStatus ZEL_CALL ZelGetOrientation(uint16_t* code)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->getOrientation(code);
}

ZEL_API ZelStatus ZEL_CALL ZelCaptureFrame(uint16_t, uint8_t* buffer, uint16_t flags)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->captureFrame(buffer, flags);
}

ZEL_API ZelStatus ZEL_CALL ZelStartCapture(uint16_t)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->startCapture();
}

ZEL_API ZelStatus ZEL_CALL ZelStopCapture(void)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->stopCapture();
}

ZEL_API ZelStatus ZEL_CALL ZelGetCapture(uint8_t** pixels)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->getCapture(pixels);
}

ZEL_API ZelStatus ZEL_CALL ZelGetForensicImage(uint8_t* buffer)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->getForensicImage(buffer);
}

ZEL_API ZelStatus ZEL_CALL ZelTune(uint32_t)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->tune();
}

ZEL_API ZelStatus ZEL_CALL ZelDump(const char* fileName, uint32_t imageType)
{
    Scanner* scanner = currentScanner();
    if (scanner == nullptr) return ZEL_NOT_INITIALISED;
    return scanner->dump(fileName, imageType);
}

ZEL_API ZelStatus ZEL_CALL ZelCreateBitmapImage(uint8_t type, const uint8_t* source, uint8_t* destination)
{
    return zel::createBitmapImage(type, source, destination);
}

ZEL_API ZelStatus ZEL_CALL ZelSetCheckOp(uint32_t)
{
    return currentScanner() == nullptr ? ZEL_NOT_INITIALISED : ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelLoadConfig(uint32_t)
{
    return currentScanner() == nullptr ? ZEL_NOT_INITIALISED : ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelSaveConfig(uint32_t)
{
    return currentScanner() == nullptr ? ZEL_NOT_INITIALISED : ZEL_OK;
}

ZEL_API ZelStatus ZEL_CALL ZelSetInternalConfigFile(uint32_t, uint32_t)
{
    return currentScanner() == nullptr ? ZEL_NOT_INITIALISED : ZEL_OK;
}

} // extern "C"
