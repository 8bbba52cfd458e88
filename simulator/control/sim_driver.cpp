/*
 * Binds to a driver module at run time and passes calls on to it through function pointers. Both
 * constructors load a module and look up its exports once through resolveAll; the forwarding
 * methods then use those pointers without checking them, so ok() has to be true before they are
 * called. The call log is copied out of the driver one entry at a time, and the naming helpers at
 * the end translate its operation codes through the session format's table.
 */
#include "simulator/control/sim_driver.h"

#include "session/session_log.h"

namespace zeltest {

namespace {

namespace host = zel::host;

// Fn is deduced from the member passed in, which gives the untyped address its signature. ok is
// only ever cleared, so one missing export shows after the whole series of lookups.
template <typename Fn>
void resolve(host::Library* module, const char* name, Fn& fn, bool& ok)
{
    fn = reinterpret_cast<Fn>(host::findSymbol(module, name));
    if (fn == nullptr) ok = false;
}

} // namespace

// The driver beside this program: the library finds the same file, so both
// share one driver.
SimDriver::SimDriver() : _module(host::loadLibraryBesideProgram("morva.dll")) { resolveAll(); }

SimDriver::SimDriver(const char* path) : _module(host::loadLibrary(path)) { resolveAll(); }

void SimDriver::resolveAll()
{
    // Leaves _ok false and all the function pointers null when the module did not load.
    if (_module == nullptr) return;
    _ok = true;
    resolve(_module, "MorvaSimReset", _reset, _ok);
    resolve(_module, "MorvaSimConfigure", _configure, _ok);
    resolve(_module, "MorvaSimLastFrameNumber", _lastFrameNumber, _ok);
    resolve(_module, "MorvaSimSetAnswer", _setAnswer, _ok);
    resolve(_module, "MorvaSimQueueAnswers", _queueAnswers, _ok);
    resolve(_module, "MorvaSimSetFactoryResult", _setFactoryResult, _ok);
    resolve(_module, "MorvaSimClearAnswers", _clearAnswers, _ok);
    resolve(_module, "MorvaSimSetSettings", _setSettings, _ok);
    resolve(_module, "MorvaSimGetSettings", _getSettings, _ok);
    resolve(_module, "MorvaSimQueueFrame", _queueFrame, _ok);
    resolve(_module, "MorvaSimCallCount", _callCount, _ok);
    resolve(_module, "MorvaSimGetCall", _getCall, _ok);
    resolve(_module, "MorvaSimClearCalls", _clearCalls, _ok);
    resolve(_module, "MorvaSimObjectsAlive", _objectsAlive, _ok);
    resolve(_module, "MorvaSimHoldGrabs", _holdGrabs, _ok);
    resolve(_module, "MorvaSimSetHook", _setHook, _ok);
    resolve(_module, "MorvaSimWaitForGrabs", _waitForGrabs, _ok);
}

SimDriver::~SimDriver()
{
    // Addresses obtained from symbol() belong to this module and must not be used afterwards,
    // unless something else keeps it loaded.
    host::freeLibrary(_module);
}

void* SimDriver::symbol(const char* name) const
{
    return host::findSymbol(_module, name);
}

void SimDriver::queueAnswers(int32_t op, std::initializer_list<int32_t> answers)
{
    std::vector<int32_t> list(answers);
    // The driver gets a pointer and a count; an empty list passes a count of 0.
    _queueAnswers(op, list.data(), static_cast<int32_t>(list.size()));
}

std::vector<int32_t> SimDriver::settings()
{
    // _getSettings is given no length, so the buffer must have its ten words before the call.
    std::vector<int32_t> words(10);
    _getSettings(words.data());
    return words;
}

std::vector<MorvaCall> SimDriver::calls()
{
    std::vector<MorvaCall> log;
    // The count is read once. Calls logged later are left out, and an index that _getCall refuses
    // is skipped, so the result can be shorter than n.
    const int32_t n = _callCount();
    for (int32_t i = 0; i < n; ++i) {
        MorvaCall call{};
        if (_getCall(i, &call) == 0) log.push_back(call);
    }
    return log;
}

std::vector<int32_t> SimDriver::ops()
{
    std::vector<int32_t> list;
    for (const MorvaCall& call : calls()) list.push_back(call.op);
    return list;
}

// The driver's operation codes are the table positions that the session
// format numbers its calls by, so one table names both.
constexpr bool sameCode(int32_t driver, int32_t format) { return driver == format; }
// A code that differs between the two sides stops the build here; otherwise opName would put a
// wrong name, or none, on a logged call.
static_assert(sameCode(MORVA_OP_OPEN, session::kOpen), "OPEN");
static_assert(sameCode(MORVA_OP_PREPARE_GRAB, session::kPrepareGrab), "PREPARE_GRAB");
static_assert(sameCode(MORVA_OP_GET_SETTINGS, session::kGetSettings), "GET_SETTINGS");
static_assert(sameCode(MORVA_OP_SET_FRAME_SIZE, session::kSetFrameSize), "SET_FRAME_SIZE");
static_assert(sameCode(MORVA_OP_SET_CONFIG_A, session::kSetConfigA), "SET_CONFIG_A");
static_assert(sameCode(MORVA_OP_SET_CONFIG_B, session::kSetConfigB), "SET_CONFIG_B");
static_assert(sameCode(MORVA_OP_COMPLETE_SETUP, session::kCompleteSetup), "COMPLETE_SETUP");
static_assert(sameCode(MORVA_OP_SET_CONFIG_C, session::kSetConfigC), "SET_CONFIG_C");
static_assert(sameCode(MORVA_OP_SET_ACQUISITION, session::kSetAcquisition), "SET_ACQUISITION");
static_assert(sameCode(MORVA_OP_GRAB, session::kGrab), "GRAB");
static_assert(sameCode(MORVA_OP_TUNE, session::kTune), "TUNE");
static_assert(sameCode(MORVA_OP_CLOSE, session::kClose), "CLOSE");
static_assert(sameCode(MORVA_OP_CREATE, session::kCreate), "CREATE");
static_assert(sameCode(MORVA_OP_DESTROY, session::kDestroy), "DESTROY");

std::string opName(int32_t op)
{
    const session::OpInfo* info = session::opInfo(op);
    // A code without a table entry stays recognisable: 5 becomes "op5".
    return info != nullptr ? info->name : "op" + std::to_string(op);
}

std::string describe(const std::vector<int32_t>& ops)
{
    std::string text;
    for (int32_t op : ops) {
        // No name is empty, so text is empty only before the first one: {1, 21} gives "Open, Grab"
        // and an empty list gives "".
        if (!text.empty()) text += ", ";
        text += opName(op);
    }
    return text;
}

} // namespace zeltest
