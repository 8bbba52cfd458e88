// zelcap serve where the build has no HTTP library (the Windows build).
#include "tools/zelcap.h"

namespace zelcap {

int serve(int, char**)
{
    say("serve is not available in this build (it needs cpp-httplib; use the host build)");
    return kExitUnsupported;
}

} // namespace zelcap
