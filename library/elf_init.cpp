// Load and unload hooks of libZel32.so, the host build's counterpart of the
// DLL's process attach and detach notifications.
#include "library/process.h"

namespace {

__attribute__((constructor)) void onLoad() { zel::processAttached(); }
// Other threads keep running during exit and dlclose.
__attribute__((destructor)) void onUnload() { zel::processDetached(false); }

} // namespace
