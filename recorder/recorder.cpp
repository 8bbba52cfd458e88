// The recording driver: a sensor driver library with the real driver's name
// that loads the real driver from MORVA_RECORD_DRIVER and hands the library a
// sensor object of its own. Every operation goes to the real sensor object
// with the same arguments, and its answer, the settings record it fills and
// the frame it grabs come back unchanged; on the way the call is written to
// a session folder (session_writer.h).
//
// A real driver that cannot be loaded, lacks its factory or refuses to
// create a sensor object makes the factory fail as the real one would; an
// operation the real object leaves empty is left empty here too.
#include "platform/host.h"
#include "recorder/session_writer.h"
#include "sensor/isensor.h"

#include <mutex>
#include <new>

#if defined(_WIN32)
#  define RECORDER_EXPORT extern "C" __declspec(dllexport)
#else
#  define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace recorder {

namespace {

using zel::ISensor;
using zel::ISensorOps;
using zel::SensorSettings;

// The real driver library, loaded while any sensor object of it lives.
// Nothing in it needs destroying, so the library's worker may still call in
// while the process runs its exit handlers.
struct RealDriver {
    std::mutex lock;
    zel::host::Library* library = nullptr;
    zel::SensorDestroy destroy = nullptr;
    int objects = 0;
};

RealDriver& real()
{
    static RealDriver driver;
    return driver;
}

// The object the library holds: its own operation table in front, the real
// object and the session behind.
struct RecSensor {
    ISensor base;
    ISensorOps table;
    ISensor* real;
    SessionWriter* writer;
};

RecSensor* rec(ISensor* self) { return reinterpret_cast<RecSensor*>(self); }
const ISensorOps& ops(RecSensor* r) { return *r->real->ops; }

void log(RecSensor* r, int32_t op, Clock::time_point start, std::initializer_list<int32_t> args, int32_t answer,
         const int32_t* settings = nullptr, const uint8_t* frame = nullptr)
{
    r->writer->call(op, start, args.begin(), static_cast<int>(args.size()), answer, settings, frame);
}

// An operation whose arguments are plain numbers: passed on, then logged.
template <int32_t Op, auto Slot, typename... Args>
int32_t ZEL_CALL forwarded(ISensor* self, Args... args)
{
    RecSensor* r = rec(self);
    const Clock::time_point start = Clock::now();
    const int32_t answer = (ops(r).*Slot)(r->real, args...);
    log(r, Op, start, {args...}, answer);
    return answer;
}

int32_t ZEL_CALL recGetSettings(ISensor* self, SensorSettings* settings)
{
    RecSensor* r = rec(self);
    const Clock::time_point start = Clock::now();
    const int32_t answer = ops(r).GetSettings(r->real, settings);
    log(r, session::kGetSettings, start, {settings != nullptr ? 1 : 0}, answer,
        settings != nullptr ? settings->words : nullptr);
    return answer;
}

int32_t ZEL_CALL recGrab(ISensor* self, uint8_t* buffer, int32_t a, int32_t b, int32_t c)
{
    RecSensor* r = rec(self);
    const Clock::time_point start = Clock::now();
    const int32_t answer = ops(r).Grab(r->real, buffer, a, b, c);
    log(r, session::kGrab, start, {buffer != nullptr ? 1 : 0, a, b, c}, answer, nullptr,
        answer == 0 && buffer != nullptr ? buffer : nullptr);
    return answer;
}

// Positions the library never calls have no known arguments, so they cannot
// be passed on; they answer as an unused position of the simulated driver.
int32_t ZEL_CALL recUnused(ISensor*) { return -1; }

// The table of the recording object: the real table's empty positions stay empty.
ISensorOps tableFor(const ISensorOps& realOps)
{
    ISensorOps t{};
    auto pick = [](auto realOp, auto ours) { return realOp != nullptr ? ours : nullptr; };
    t.slot0 = pick(realOps.slot0, recUnused);
    t.Open = pick(realOps.Open, forwarded<session::kOpen, &ISensorOps::Open, int32_t, int32_t>);
    t.slot2 = pick(realOps.slot2, recUnused);
    t.PrepareGrab = pick(realOps.PrepareGrab, forwarded<session::kPrepareGrab, &ISensorOps::PrepareGrab>);
    t.GetSettings = pick(realOps.GetSettings, recGetSettings);
    t.slot5 = pick(realOps.slot5, recUnused);
    t.slot6 = pick(realOps.slot6, recUnused);
    t.SetFrameSize = pick(realOps.SetFrameSize, forwarded<session::kSetFrameSize, &ISensorOps::SetFrameSize, int32_t, int32_t>);
    t.SetConfigA = pick(realOps.SetConfigA, forwarded<session::kSetConfigA, &ISensorOps::SetConfigA, int32_t>);
    t.SetConfigB = pick(realOps.SetConfigB, forwarded<session::kSetConfigB, &ISensorOps::SetConfigB, int32_t>);
    t.slot10 = pick(realOps.slot10, recUnused);
    t.CompleteSetup = pick(realOps.CompleteSetup, forwarded<session::kCompleteSetup, &ISensorOps::CompleteSetup, int32_t>);
    t.slot12 = pick(realOps.slot12, recUnused);
    t.SetConfigC = pick(realOps.SetConfigC, forwarded<session::kSetConfigC, &ISensorOps::SetConfigC, int32_t>);
    t.slot14 = pick(realOps.slot14, recUnused);
    t.slot15 = pick(realOps.slot15, recUnused);
    t.SetAcquisition = pick(realOps.SetAcquisition, forwarded<session::kSetAcquisition, &ISensorOps::SetAcquisition, int32_t, int32_t>);
    t.slot17 = pick(realOps.slot17, recUnused);
    t.slot18 = pick(realOps.slot18, recUnused);
    t.slot19 = pick(realOps.slot19, recUnused);
    t.slot20 = pick(realOps.slot20, recUnused);
    t.Grab = pick(realOps.Grab, recGrab);
    t.slot22 = pick(realOps.slot22, recUnused);
    t.slot23 = pick(realOps.slot23, recUnused);
    t.Tune = pick(realOps.Tune, forwarded<session::kTune, &ISensorOps::Tune>);
    t.Close = pick(realOps.Close, forwarded<session::kClose, &ISensorOps::Close>);
    return t;
}

// Releases the real library once no object of it is left. Caller holds the lock.
void releaseIfUnused(RealDriver& d)
{
    if (d.objects == 0 && d.library != nullptr) {
        zel::host::freeLibrary(d.library);
        d.library = nullptr;
        d.destroy = nullptr;
    }
}

} // namespace

} // namespace recorder

using recorder::Clock;

RECORDER_EXPORT int32_t ZEL_CALL CreateISensor(int32_t* slot, zel::ISensor** sensor)
{
    using namespace recorder;
    const RecordSettings settings = settingsFromEnvironment();
    SessionWriter* writer = new (std::nothrow) SessionWriter(settings);
    if (writer == nullptr) return 1;
    const Clock::time_point start = writer->started();
    RealDriver& d = real();
    std::lock_guard<std::mutex> g(d.lock);

    // The factory answers 1 where the library itself would fail to bind.
    auto refuse = [&](const std::string& why) {
        writer->note(why);
        writer->call(session::kCreate, start, nullptr, 0, 1);
        delete writer;
        releaseIfUnused(d);
        return 1;
    };
    if (d.library == nullptr) {
        std::string error;
        d.library = zel::host::loadLibrary(settings.driver, &error);
        if (d.library == nullptr) {
            return refuse("the real driver \"" + settings.driver + "\" cannot be loaded: " + error);
        }
        // An address in this module's code tells whether the library loaded is this one.
        if (zel::host::isModuleOf(d.library, reinterpret_cast<const void*>(&releaseIfUnused))) {
            zel::host::freeLibrary(d.library);
            d.library = nullptr;
            return refuse("MORVA_RECORD_DRIVER names the recording driver itself");
        }
        d.destroy = reinterpret_cast<zel::SensorDestroy>(zel::host::findSymbol(d.library, zel::kDestroyName));
    }
    auto factory = reinterpret_cast<zel::SensorFactory>(zel::host::findSymbol(d.library, zel::kFactoryName));
    if (factory == nullptr) return refuse("the real driver has no " + std::string(zel::kFactoryName));

    zel::ISensor* realSensor = nullptr;
    const int32_t answer = factory(slot, &realSensor);
    writer->call(session::kCreate, start, nullptr, 0, answer);
    if (answer != 0 || realSensor == nullptr) {
        if (answer == 0) *sensor = nullptr; // as the real factory handed it out
        delete writer;
        releaseIfUnused(d);
        return answer;
    }
    RecSensor* object = new (std::nothrow) RecSensor{};
    if (object == nullptr) {
        // No memory for our own object: give the real one back and fail.
        if (d.destroy != nullptr) d.destroy(realSensor);
        delete writer;
        releaseIfUnused(d);
        return 1;
    }
    object->real = realSensor;
    object->writer = writer;
    if (realSensor->ops != nullptr) {
        object->table = tableFor(*realSensor->ops);
        object->base.ops = &object->table;
    }
    ++d.objects;
    *sensor = &object->base;
    return 0;
}

RECORDER_EXPORT int32_t ZEL_CALL DestroySensor(zel::ISensor* sensor)
{
    using namespace recorder;
    if (sensor == nullptr) return 1;
    RecSensor* object = rec(sensor);
    RealDriver& d = real();
    std::lock_guard<std::mutex> g(d.lock);
    const Clock::time_point start = Clock::now();
    int32_t answer = 0;
    if (d.destroy != nullptr) {
        answer = d.destroy(object->real);
        object->writer->call(session::kDestroy, start, nullptr, 0, answer);
    } else {
        object->writer->note("the real driver has no " + std::string(zel::kDestroyName) + "; its object is left");
    }
    delete object->writer;
    delete object;
    --d.objects;
    releaseIfUnused(d);
    return answer;
}
