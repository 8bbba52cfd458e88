#include "platform/assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zel {

void assertionFailed(const char* condition, const char* file, int line)
{
    // Report the bare file name: "histo.cpp", not the build machine's path.
    const char* name = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, name, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace zel
