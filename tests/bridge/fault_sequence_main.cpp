// bridge_fault_sequence: the sequence's statuses with the driver beside
// this program, on standard output, separated by spaces (the x64 bridge
// tests' reference in process, under the settings they pass on).
#include "bridge/fault_sequence.h"

#include <cstdio>

int main()
{
    for (int status : zeltest::statusesOfTheSequence()) std::printf("%d ", status);
    std::printf("\n");
    return 0;
}
