// callDriver on 32-bit Windows, where the library calls the driver with the
// standard calling convention (the callee takes its arguments off the
// stack). The call is made from a few lines of assembly that keep the stack
// pointer of before the arguments in a register the callee must preserve,
// so that a callee that leaves its arguments (the C convention) or takes
// too many is measured, and the stack restored, whatever it did.
#include "tools/driver_call.h"

extern "C" int32_t zelcapCallMeasured(const void* function, const intptr_t* args, int32_t count,
                                      intptr_t* stackLeft);

// cdecl: function at 8(%ebp), args 12, count 16, stackLeft 20.
asm(R"(
    .text
    .globl _zelcapCallMeasured
_zelcapCallMeasured:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl 8(%ebp), %eax
    call *%eax
    movl %edi, %ecx
    subl %esp, %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    movl %edi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace zelcap {

int32_t callDriver(const void* function, const intptr_t* args, int count, intptr_t* stackLeft)
{
    return zelcapCallMeasured(function, args, count, stackLeft);
}

bool driverCallMeasuresStack() { return true; }

} // namespace zelcap
