/*
 * Counts attaches against detaches; the detach that reaches 0 runs ZelDone, then closes the call
 * gate.
 */
#include "library/process.h"

#include "interface/scanner.h"

#include "zel32.h"

#include <cstdint>

namespace zel {

namespace {
int32_t gAttachCount = 0;
}

void processAttached()
{
    ++gAttachCount;
    // Reached only from -1; a first attach gives 1.
    if (gAttachCount == 0) ZelDone();
}

void processDetached(bool otherThreadsEnded)
{
    --gAttachCount;
    if (gAttachCount != 0) return;
    if (otherThreadsEnded) forgetCallsOfEndedThreads();
    ZelDone();
    closeCallGate();
}

} // namespace zel
