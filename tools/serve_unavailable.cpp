// zelcap serve in a build made without the Boost headers.
#include "tools/zelcap.h"

namespace zelcap {

int serve(int, char**)
{
    say("serve is not available in this build (it needs the Boost headers at build time)");
    return kExitUnsupported;
}

} // namespace zelcap
