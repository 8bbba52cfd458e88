// Internal invariant checks. A failed check reports its condition text with
// the source file's name and line on standard error and stops the process.
// They guard states that the design excludes; they are never used for input
// validation.
#pragma once

namespace zel {
[[noreturn]] void assertionFailed(const char* condition, const char* file, int line);
}

#define ZEL_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::zel::assertionFailed(#condition, __FILE__, __LINE__))
