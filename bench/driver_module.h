// The simulated sensor driver module, libmorva.so, opened by a bench program
// beside the library (which loads the same file, so both share one driver)
// to reach its control functions.
#pragma once

#include <dlfcn.h>

namespace zelbench {

class DriverModule {
public:
    DriverModule() : _module(dlopen("libmorva.so", RTLD_NOW)) {}
    ~DriverModule()
    {
        if (_module != nullptr) dlclose(_module);
    }
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    // An exported function by name; null when the module or the name is missing.
    template <typename Fn>
    Fn get(const char* name) const
    {
        return _module != nullptr ? reinterpret_cast<Fn>(dlsym(_module, name)) : nullptr;
    }

private:
    void* _module;
};

} // namespace zelbench
