// The machine a Windows module was built for, read from its PE header. A
// process loads modules of its own word size only, so a 64-bit library
// tells a 32-bit driver apart before it loads one. Plain file reading, the
// same code on every system (the Linux build's tests read made-up headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {
namespace platform {

enum class PeMachine {
    kNotPe, // no file, or no MZ header leading to a PE signature
    kI386,  // 32-bit x86
    kAmd64, // x86-64
    kOther, // a PE module for another machine
};

// From the bytes of a file's start; `size` bytes are readable.
PeMachine peMachineOf(const uint8_t* bytes, size_t size);
// From the file at `path`.
PeMachine peMachineOfFile(const std::string& path);
// Whether a driver of that machine must run in the 32-bit driver host: a
// 32-bit x86 module in a 64-bit process.
constexpr bool runsOnlyInThe32BitHost(PeMachine machine)
{
    return sizeof(void*) == 8 && machine == PeMachine::kI386;
}
const char* peMachineName(PeMachine machine);

} // namespace platform
} // namespace zel
