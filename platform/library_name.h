// The file name of a library on systems whose libraries are lib<name>.so,
// from its Windows file name: "morva.dll" -> "libmorva.so". Shared by the
// library's loader (posix.cpp) and the programs' system layer
// (host_posix.cpp), so that both look for the same file.
#pragma once

#include <string>

namespace zel {
namespace platform {

inline std::string sharedObjectName(const std::string& windowsName)
{
    std::string name = windowsName;
    const std::string dll = ".dll";
    if (name.size() > dll.size() && name.compare(name.size() - dll.size(), dll.size(), dll) == 0) {
        name.resize(name.size() - dll.size());
    }
    return "lib" + name + ".so";
}

} // namespace platform
} // namespace zel
