#include "interface/scanner.h"

#include "imaging/image.h"
#include "imaging/processor.h"
#include "imaging/work_area.h"

#include <new>

namespace zel {

namespace {

constexpr const char* kFrameGrabberName = "Quorbix QVS5100";
constexpr const char* kVersion = ZEL_VERSION_TEXT;
constexpr double kMode0Dpi = 340.0;
constexpr double kMode1Dpi = 500.0;
constexpr double kForensicDpi = 500.0;
constexpr double kDotsPerTenthMm = 254.0; // dpi / 254 = dots per tenth of a millimetre
constexpr uint32_t kReadyPauseMs = 100;

Scanner* gScanner = nullptr;

} // namespace

int32_t clampSetting(int word, int32_t value)
{
    const int32_t low = word == kSettingConfigC ? kMinConfigC : 0;
    const int32_t high = word == kSettingConfigA ? kMaxConfigA : word == kSettingConfigB ? kMaxConfigB : kMaxConfigC;
    return value < low ? low : value > high ? high : value;
}

Scanner* currentScanner() { return gScanner; }
void setCurrentScanner(Scanner* scanner) { gScanner = scanner; }

Scanner::Scanner()
    : _pipeline(new (std::nothrow) Pipeline),
      _frameGrabberName(kFrameGrabberName),
      _version(kVersion),
      _resolution{kMode0Dpi, kMode0Dpi / kDotsPerTenthMm},
      _forensicResolution{kForensicDpi, kForensicDpi / kDotsPerTenthMm}
{
}

Scanner::~Scanner()
{
    if (_sensor.hasSensor()) {
        stopCapture();
        _sensor.unbind();
    }
    // A library without a sensor object (factory missing or failed).
    if (_sensor.hasLibrary()) _sensor.unbind();
    // The processor's frame goes back to the pipeline before the pipeline
    // frees its images.
    destroyProcessor();
    if (_pipeline != nullptr) {
        // Every capture path leaves the worker halted; make sure of it, since
        // the pipeline may be destroyed only outside its grab loop.
        _pipeline->halt();
        delete _pipeline;
        _pipeline = nullptr;
    }
    platform::closeMutex(_sensorMutex);
    _sensorMutex = nullptr;
}

Processor* Scanner::createProcessor(uint16_t mode)
{
    if (mode == 0) return CorrectingProcessor::create(libraryWorkArea());
    return PlainProcessor::create();
}

void Scanner::destroyProcessor()
{
    if (_processor == nullptr) return;
    _pipeline->handBack(_processor->release());
    delete _processor;
    _processor = nullptr;
}

ZelStatus Scanner::initialise()
{
    // The pipeline and its images are part of the device itself.
    if (_pipeline == nullptr || !_pipeline->valid()) return ZEL_FAILED;

    _sensorMutex = platform::createMutex();
    if (_sensorMutex == nullptr) return ZEL_FAILED;

    if (!_sensor.bind()) return ZEL_FAILED;

    {
        SensorHold hold(*this);
        if (!hold.held() || _sensor.open() != 0) return ZEL_FAILED;
    }

    // The work area outlives each device; every initialisation remakes it.
    if (!libraryWorkArea().init()) return ZEL_CANNOT_CREATE;

    {
        // Start values of the three settings; the sensor's answers do not matter here.
        SensorHold hold(*this);
        if (!hold.held()) return ZEL_FAILED;
        _sensor.getSettings(&_sensorSettings);
        if (_sensorSettings.words[kSettingConfigA] != 0) _sensor.setConfigA(0);
        if (_sensorSettings.words[kSettingConfigB] != 0) _sensor.setConfigB(0);
        if (_sensorSettings.words[kSettingConfigC] != 1) _sensor.setConfigC(1);
        _sensor.getSettings(&_sensorSettings);
        _configA.store(_sensorSettings.words[kSettingConfigA]);
        _sensor.completeSetup();
    }

    // Without its worker the device could never deliver a frame.
    if (!_pipeline->start(frameSource())) return ZEL_FAILED;

    _mode = 0;
    _resolution[0] = kMode0Dpi;
    _resolution[1] = kMode0Dpi / kDotsPerTenthMm;
    _continuous = false;

    destroyProcessor();
    _processor = createProcessor(0);
    if (_processor == nullptr) return ZEL_CANNOT_CREATE;

    {
        SensorHold hold(*this);
        if (!hold.held()) return ZEL_FAILED;
        _sensor.close();
    }
    _sensorClosed.store(true);
    platform::sleepMs(kReadyPauseMs);
    return ZEL_OK;
}

ZelStatus Scanner::setMode(uint16_t mode)
{
    // A device left without a processor by a failed switch may retry the
    // same mode.
    if (mode == _mode && _processor != nullptr) return ZEL_OK;
    if (mode == 0) {
        _mode = 0;
        _resolution[0] = kMode0Dpi;
        _resolution[1] = kMode0Dpi / kDotsPerTenthMm;
    } else if (mode == 1) {
        _mode = 1;
        _resolution[0] = kMode1Dpi;
        _resolution[1] = kMode1Dpi / kDotsPerTenthMm;
    } else {
        return ZEL_FAILED;
    }
    destroyProcessor();
    _processor = createProcessor(mode);
    return _processor != nullptr ? ZEL_OK : ZEL_CANNOT_CREATE;
}

namespace {
ZelStatus pickResolution(const double (&pair)[2], uint16_t unit, double* value)
{
    *value = unit == ZEL_UNIT_DPI ? pair[0] : unit == ZEL_UNIT_DOTS_PER_TMM ? pair[1] : 0.0;
    return *value == 0.0 ? ZEL_FAILED : ZEL_OK;
}
} // namespace

ZelStatus Scanner::getResolution(uint16_t unit, double* value) const
{
    return pickResolution(_resolution, unit, value);
}

ZelStatus Scanner::getForensicResolution(uint16_t unit, double* value) const
{
    if (!_forensicValid) {
        *value = 0.0;
        return ZEL_FAILED;
    }
    return pickResolution(_forensicResolution, unit, value);
}

void Scanner::getImageDimensions(uint16_t* width, uint16_t* height) const
{
    const Image* delivered = _processor != nullptr ? _processor->deliveredImage() : nullptr;
    *width = delivered != nullptr ? delivered->width() : 0;
    *height = delivered != nullptr ? delivered->height() : 0;
}

void Scanner::storeSetting(int word, int32_t value)
{
    _sensorSettings.words[word] = value;
    if (word == kSettingConfigA) _configA.store(value);
}

ZelStatus Scanner::applySetting(int word, uint16_t value)
{
    ZelStatus result = ZEL_OK;
    if (!_sensorClosed.load()) {
        SensorHold hold(*this);
        // The sensor stayed busy (a grab that does not return): nothing sent or stored.
        if (!hold.held()) return ZEL_FAILED;
        int32_t answer = 0;
        if (word == kSettingConfigA) answer = _sensor.setConfigA(value);
        else if (word == kSettingConfigB) answer = _sensor.setConfigB(value);
        else answer = _sensor.setConfigC(value);
        if (answer != 0) result = ZEL_FAILED;
    }
    // Stored also when refused; a closed sensor receives it at its next reopen.
    storeSetting(word, value);
    if (_sensorClosed.load()) {
        _heldSettings.words[word] = value;
        _heldWords |= 1u << word;
    }
    return result;
}

ZelStatus Scanner::setConfig(uint16_t configA, uint16_t configB, uint16_t configC)
{
    ZelStatus result = applySetting(kSettingConfigA, configA);
    if (result == ZEL_OK) result = applySetting(kSettingConfigB, configB);
    if (result == ZEL_OK) result = applySetting(kSettingConfigC, configC);
    return result;
}

ZelStatus Scanner::getConfig(uint16_t* configA, uint16_t* configB, uint16_t* configC)
{
    {
        SensorHold hold(*this);
        if (!hold.held()) return ZEL_FAILED;
        _sensor.getSettings(&_sensorSettings);
    }
    *configA = static_cast<uint16_t>(_sensorSettings.words[kSettingConfigA]);
    *configB = static_cast<uint16_t>(_sensorSettings.words[kSettingConfigB]);
    *configC = static_cast<uint16_t>(_sensorSettings.words[kSettingConfigC]);
    restoreHeldSettings();
    _configA.store(_sensorSettings.words[kSettingConfigA]);
    return ZEL_OK;
}

void Scanner::restoreHeldSettings()
{
    const int words[] = {kSettingConfigA, kSettingConfigB, kSettingConfigC};
    for (int word : words) {
        if ((_heldWords & (1u << word)) != 0) _sensorSettings.words[word] = _heldSettings.words[word];
    }
}

ZelStatus Scanner::setOrientation(uint16_t code)
{
    if (_processor == nullptr) return ZEL_FAILED;
    _processor->setOrientation(code);
    return ZEL_OK;
}

ZelStatus Scanner::getOrientation(uint16_t* code) const
{
    if (_processor == nullptr) return ZEL_FAILED;
    *code = _processor->orientation();
    return ZEL_OK;
}

} // namespace zel
