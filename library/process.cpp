#include "library/process.h"

#include "imaging/image.h"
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
    if (gAttachCount == 0) {
        ZelDone();
        // The work area outlives each device (every ZelInit remakes it); it
        // goes with the library.
        releaseWorkArea();
    }
}

} // namespace zel
