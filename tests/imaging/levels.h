// Runs a test body once for every vector level that this build and this
// processor offer, from the scalar loops up, so that each fast path is held to
// the same results.
#pragma once

#include "imaging/kernels.h"

#include <gtest/gtest.h>

namespace zel {
namespace testing {

template <typename Body>
void forEachVectorLevel(Body body)
{
    for (int level = kernels::kScalar; level <= kernels::kAvx2; ++level) {
        kernels::limitVectorLevel(static_cast<kernels::VectorLevel>(level));
        if (kernels::vectorLevel() != level) continue;  // not available here
        SCOPED_TRACE(::testing::Message() << "vector level " << level);
        body();
    }
    kernels::limitVectorLevel(kernels::kAvx2);
}

} // namespace testing
} // namespace zel
