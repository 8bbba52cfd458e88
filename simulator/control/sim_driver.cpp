#include "simulator/control/sim_driver.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

namespace zeltest {

namespace {

template <typename Fn>
void resolve(void* module, const char* name, Fn& fn, bool& ok)
{
    fn = reinterpret_cast<Fn>(driverSymbol(module, name));
    if (fn == nullptr) ok = false;
}

} // namespace

#if defined(_WIN32)
void* loadDriverModule() { return reinterpret_cast<void*>(LoadLibraryA("morva.dll")); }
void* driverSymbol(void* module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
void freeDriverModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
#else
std::string besideProgram(const char* file)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return file;
    std::string full(path, static_cast<size_t>(length));
    full.resize(full.rfind('/') + 1);
    return full + file;
}

// The driver beside this program: the library finds the same file, so both
// share one driver. (An explicit path, since the sanitizers' own dlopen does
// not honour the program's run path.)
void* loadDriverModule() { return dlopen(besideProgram("libmorva.so").c_str(), RTLD_NOW); }
void* driverSymbol(void* module, const char* name) { return dlsym(module, name); }
void freeDriverModule(void* module) { dlclose(module); }
#endif

SimDriver::SimDriver() : _module(loadDriverModule()) { resolveAll(); }

SimDriver::SimDriver(const char* path)
{
#if defined(_WIN32)
    _module = reinterpret_cast<void*>(LoadLibraryA(path));
#else
    _module = dlopen(path, RTLD_NOW);
#endif
    resolveAll();
}

void SimDriver::resolveAll()
{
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
    resolve(_module, "MorvaSimWaitForGrabs", _waitForGrabs, _ok);
}

SimDriver::~SimDriver()
{
    if (_module != nullptr) freeDriverModule(_module);
}

void* SimDriver::symbol(const char* name) const
{
    return _module != nullptr ? driverSymbol(_module, name) : nullptr;
}

void SimDriver::queueAnswers(int32_t op, std::initializer_list<int32_t> answers)
{
    std::vector<int32_t> list(answers);
    _queueAnswers(op, list.data(), static_cast<int32_t>(list.size()));
}

std::vector<int32_t> SimDriver::settings()
{
    std::vector<int32_t> words(10);
    _getSettings(words.data());
    return words;
}

std::vector<MorvaCall> SimDriver::calls()
{
    std::vector<MorvaCall> log;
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

std::string opName(int32_t op)
{
    switch (op) {
    case MORVA_OP_OPEN: return "Open";
    case MORVA_OP_PREPARE_GRAB: return "PrepareGrab";
    case MORVA_OP_GET_SETTINGS: return "GetSettings";
    case MORVA_OP_SET_FRAME_SIZE: return "SetFrameSize";
    case MORVA_OP_SET_CONFIG_A: return "SetConfigA";
    case MORVA_OP_SET_CONFIG_B: return "SetConfigB";
    case MORVA_OP_COMPLETE_SETUP: return "CompleteSetup";
    case MORVA_OP_SET_CONFIG_C: return "SetConfigC";
    case MORVA_OP_SET_ACQUISITION: return "SetAcquisition";
    case MORVA_OP_GRAB: return "Grab";
    case MORVA_OP_TUNE: return "Tune";
    case MORVA_OP_CLOSE: return "Close";
    case MORVA_OP_CREATE: return "Create";
    case MORVA_OP_DESTROY: return "Destroy";
    default: return "op" + std::to_string(op);
    }
}

std::string describe(const std::vector<int32_t>& ops)
{
    std::string text;
    for (int32_t op : ops) {
        if (!text.empty()) text += ", ";
        text += opName(op);
    }
    return text;
}

} // namespace zeltest
