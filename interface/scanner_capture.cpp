// Capture control of the Scanner: opening the sensor for capture, single and
// continuous capture, the forensic image, and the two operations that the
// pipeline's worker thread calls (grabFrame, sensorLost). The worker pauses
// kGrabPauseMs after every grab attempt, through the frame source.
//
// Every call on the sensor is made while holding _sensorMutex; calls made
// together share one hold, and the mutex is never held while waiting for a
// frame, so a long takeFrame never blocks the worker's grabs. The
// application's thread waits at most _sensorWaitMs for the mutex and for a
// halt; past that it answers ZEL_FAILED (the worker is stuck in a Grab).
#include "interface/scanner.h"

#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/processor.h"

namespace zel {

namespace {

constexpr uint32_t kGrabPauseMs = 10;
constexpr uint32_t kClosePauseMs = 500;

// CaptureFlags: the blank test is off only for 0x8000 without 0x4000; the
// stable wait is on only with both of its bits.
constexpr uint16_t kBlankBits = ZEL_CAPTURE_NO_BLANK_TEST | ZEL_CAPTURE_KEEP_BLANK_TEST;

BlankTest blankTestFor(uint16_t flags)
{
    return (flags & kBlankBits) == ZEL_CAPTURE_NO_BLANK_TEST ? BlankTest::kOff : BlankTest::kOn;
}

StableTest stableWaitFor(uint16_t flags)
{
    return (flags & ZEL_CAPTURE_WAIT_STABLE) == ZEL_CAPTURE_WAIT_STABLE ? StableTest::kOn : StableTest::kOff;
}

} // namespace

bool Scanner::reopenSensor()
{
    {
        SensorHold hold(*this);
        if (!hold.held() || _sensor.open() != 0) return false;
    }
    _sensorClosed.store(false);
    SensorHold hold(*this);
    if (!hold.held()) return false;
    _sensor.setFrameSize(ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT);
    // What a query read back may lie outside the ranges; the sensor is sent
    // only values inside them.
    _sensor.setConfigA(clampSetting(kSettingConfigA, _sensorSettings.words[kSettingConfigA]));
    _sensor.setConfigB(clampSetting(kSettingConfigB, _sensorSettings.words[kSettingConfigB]));
    _sensor.setConfigC(clampSetting(kSettingConfigC, _sensorSettings.words[kSettingConfigC]));
    _sensor.completeSetup();
    // Sent: from now on the sensor's own answer to a query is the truth.
    _heldWords = 0;
    return true;
}

ZelStatus Scanner::captureFrame(uint8_t* buffer, uint16_t flags)
{
    if (_processor == nullptr) return ZEL_FAILED;

    if (_sensorClosed.load()) {
        if (!reopenSensor()) {
            platform::sleepMs(kGrabPauseMs);
            return ZEL_FAILED;
        }
        _grabHold.store(true);
    }

    // The exchange gives the pipeline back the frame that the processor holds.
    Image* frame = _processor->lentFrame();
    const BlankTest blankTest = blankTestFor(flags);
    const StableTest stableWait = stableWaitFor(flags);

    int16_t status = kTakeNoFrame;
    if (_continuous) {
        const uint16_t mode = static_cast<uint16_t>(flags & kBlankBits);
        if (mode != _captureMode || _grabHold.load()) {
            {
                SensorHold hold(*this);
                if (!hold.held()) return ZEL_FAILED;
                _sensor.startAcquisition();
            }
            _pipeline->restart(blankTest, stableWait);
            _grabHold.store(false);
        }
        _captureMode = mode;
        status = _pipeline->takeFrame(&frame, _frameWaitMs);
    } else {
        {
            SensorHold hold(*this);
            if (!hold.held()) return ZEL_FAILED;
            _sensor.startAcquisition();
        }
        _grabHold.store(false);
        _pipeline->restart(blankTest, stableWait);
        status = _pipeline->takeFrame(&frame, _frameWaitMs);
        if (status == kTakeFrame) {
            SensorHold hold(*this);
            if (hold.held()) _sensor.stopAcquisition();
        }
        // A worker stuck in a Grab stays told to stop; the next call that
        // needs the sensor gives up on its mutex.
        _pipeline->halt(_sensorWaitMs);
    }

    if (status != kTakeFrame) return ZEL_FAILED;

    // The exchange gave the old raw frame back; the new one is the processor's now.
    _processor->deliver(frame, buffer, _pipeline->isBlank() != 0);
    _forensicValid = false;
    return ZEL_OK;
}

ZelStatus Scanner::startCapture()
{
    if (_sensorClosed.load()) {
        if (!reopenSensor()) return ZEL_FAILED;
        // The sensor was lost while continuous capture ran: the worker has
        // stopped itself, so the next capture must start acquisition and
        // the worker again.
        if (_continuous) _grabHold.store(true);
    }
    if (!_continuous) {
        {
            SensorHold hold(*this);
            if (!hold.held()) return ZEL_FAILED;
            _sensor.startAcquisition();
        }
        if (_grabHold.load()) {
            _pipeline->restart(BlankTest::kOn, StableTest::kOff);
        } else if ((_captureMode & kBlankBits) == ZEL_CAPTURE_NO_BLANK_TEST) {
            _pipeline->restart(BlankTest::kOff, StableTest::kOff);
        } else {
            _pipeline->restart(BlankTest::kOn, StableTest::kOff);
        }
        _continuous = true;
    }
    return ZEL_OK;
}

ZelStatus Scanner::stopCapture()
{
    // Over the driver host, a Grab that never returns ends the host past
    // its stop bound, so that the worker's sensor-loss path lets the halt end.
    SensorCallBound bound(_sensor, kHostStopMs);
    if (_continuous) {
        if (!_pipeline->halt(_sensorWaitMs)) return ZEL_FAILED;
        {
            SensorHold hold(*this);
            if (!hold.held()) return ZEL_FAILED;
            _sensor.stopAcquisition();
        }
        _continuous = false;
    }
    return closeSensor(_sensorWaitMs) ? ZEL_OK : ZEL_FAILED;
}

bool Scanner::quiesce()
{
    // Outside continuous capture the worker is idle already, unless a
    // single capture left it stuck in a Grab.
    SensorCallBound bound(_sensor, kHostStopMs);
    return _pipeline == nullptr || _pipeline->halt(_sensorWaitMs);
}

ZelStatus Scanner::getCapture(uint8_t** pixels) const
{
    const Image* raw = _processor != nullptr ? _processor->rawFrame() : nullptr;
    if (raw == nullptr) return ZEL_FAILED;
    *pixels = raw->pixels();
    return ZEL_OK;
}

ZelStatus Scanner::getForensicImage(uint8_t* buffer)
{
    if (_processor == nullptr) return ZEL_FAILED;
    _processor->attachForensic(buffer);
    if (!_processor->renderForensic()) return ZEL_FAILED;
    _forensicValid = true;
    return ZEL_OK;
}

ZelStatus Scanner::tune()
{
    SensorHold hold(*this);
    if (!hold.held()) return ZEL_FAILED;
    return _sensor.tune() != 0 ? ZEL_FAILED : ZEL_OK;
}

ZelStatus Scanner::dump(const char* fileName, uint32_t imageType) const
{
    if (_processor == nullptr) return ZEL_FAILED;
    const Image* image = nullptr;
    if (imageType == ZEL_DUMP_RAW) image = _processor->rawFrame();
    else if (imageType == ZEL_DUMP_DELIVERED) image = _processor->deliveredImage();
    else if (imageType == ZEL_DUMP_FORENSIC) image = _processor->forensicImage();
    if (image == nullptr) return ZEL_FAILED;
    // A file that cannot be created is no failure of the device.
    image->histo()->dump(fileName);
    return ZEL_OK;
}

FrameSource Scanner::frameSource()
{
    FrameSource source{};
    source.context = this;
    source.grabFrame = [](void* self, uint8_t* pixels) { return static_cast<Scanner*>(self)->grabFrame(pixels); };
    source.sensorLost = [](void* self) { static_cast<Scanner*>(self)->sensorLost(); };
    source.configA = [](void* self) { return static_cast<Scanner*>(self)->configA(); };
    source.grabPause = [](void*) { platform::sleepMs(kGrabPauseMs); };
    return source;
}

int16_t Scanner::grabFrame(uint8_t* buffer)
{
    if (_grabHold.load()) return kGrabNoFrame;
    int32_t answer = 0;
    {
        SensorHold hold(*this, platform::kWaitForever);
        _sensor.prepareGrab();
        answer = _sensor.grab(buffer);
    }
    if (grabFailed(answer)) return kGrabFailed;
    return answer == 0 ? kGrabFrame : kGrabNoFrame;
}

void Scanner::sensorLost()
{
    closeSensor(platform::kWaitForever);
}

bool Scanner::closeSensor(uint32_t timeoutMs)
{
    if (_sensorClosed.load()) return true;
    {
        SensorHold hold(*this, timeoutMs);
        if (!hold.held()) return false;
        // The worker (after a failed grab) and the caller may both get here:
        // the one that waited for the mutex finds the sensor closed already.
        if (_sensorClosed.load()) return true;
        _sensor.close();
        _sensorClosed.store(true);
    }
    platform::sleepMs(kClosePauseMs);
    return true;
}

} // namespace zel
