// One call into a sensor driver through a plain function address, with the
// stack pointer compared before and after: a driver built with another
// calling convention than the library's leaves the stack unbalanced, which
// the library itself cannot survive. Where the build has only one calling
// convention there is nothing to compare.
#pragma once

#include <cstdint>

namespace zelcap {

// Most arguments of any operation the library calls (the object included).
constexpr int kMaxDriverArgs = 5;

// Calls `function` with `count` arguments (1 to kMaxDriverArgs) in the
// library's calling convention. *stackLeft is the number of bytes the call
// left on the stack (0 when balanced; negative when it took too many).
int32_t callDriver(const void* function, const intptr_t* args, int count, intptr_t* stackLeft);

// True where callDriver measures the stack (32-bit Windows).
bool driverCallMeasuresStack();

} // namespace zelcap
