// Process attach and detach of the library, counted; the device is torn
// down whenever the count drops to 0.
#pragma once

namespace zel {
void processAttached();
// otherThreadsEnded: the system has ended every other thread of the process
// (Windows, at process end), so no call of theirs will leave the device.
void processDetached(bool otherThreadsEnded);
} // namespace zel
