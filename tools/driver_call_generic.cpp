// callDriver where the build has one calling convention (64-bit Windows,
// Linux): a typed call, nothing to measure.
#include "tools/driver_call.h"

#include "zel32.h"

namespace zelcap {

namespace {
using Arg = intptr_t;
using Op1 = int32_t(ZEL_CALL*)(Arg);
using Op2 = int32_t(ZEL_CALL*)(Arg, Arg);
using Op3 = int32_t(ZEL_CALL*)(Arg, Arg, Arg);
using Op4 = int32_t(ZEL_CALL*)(Arg, Arg, Arg, Arg);
using Op5 = int32_t(ZEL_CALL*)(Arg, Arg, Arg, Arg, Arg);

template <typename Op>
Op as(const void* function)
{
    return reinterpret_cast<Op>(const_cast<void*>(function));
}
} // namespace

int32_t callDriver(const void* function, const intptr_t* a, int count, intptr_t* stackLeft)
{
    *stackLeft = 0;
    switch (count) {
    case 1: return as<Op1>(function)(a[0]);
    case 2: return as<Op2>(function)(a[0], a[1]);
    case 3: return as<Op3>(function)(a[0], a[1], a[2]);
    case 4: return as<Op4>(function)(a[0], a[1], a[2], a[3]);
    case 5: return as<Op5>(function)(a[0], a[1], a[2], a[3], a[4]);
    default: return -1;
    }
}

bool driverCallMeasuresStack() { return false; }

} // namespace zelcap
