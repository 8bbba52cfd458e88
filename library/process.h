// Process attach and detach of the library, counted; the device is torn
// down whenever the count drops to 0.
#pragma once

namespace zel {
void processAttached();
void processDetached();
} // namespace zel
