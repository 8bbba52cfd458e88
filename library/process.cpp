#include "library/process.h"

#include "zel32.h"

#include <cstdint>

namespace zel {

namespace {
int32_t gAttachCount = 0;
}

void processAttached()
{
    ++gAttachCount;
    if (gAttachCount == 0) ZelDone();
}

void processDetached()
{
    --gAttachCount;
    if (gAttachCount == 0) ZelDone();
}

} // namespace zel
