// Accounting of the pipeline's three frame images: the ring's three places
// and the consumer's hand hold them, each image exactly once.
#pragma once

#include "pipeline/pipeline.h"
#include "imaging/image.h"

#include <gtest/gtest.h>

#include <set>

namespace zeltest {

// Success when the ring's places and held (null: the consumer holds none)
// hold exactly the images of all, each once.
inline ::testing::AssertionResult everyImageOnce(const zel::Pipeline::RingView& ring, zel::Image* held,
                                                 const std::set<zel::Image*>& all)
{
    std::multiset<zel::Image*> places = {ring.latest, ring.filling, ring.spare, held};
    places.erase(nullptr);
    if (places.size() != 3u) return ::testing::AssertionFailure() << places.size() << " places hold an image, not 3";
    if (std::set<zel::Image*>(places.begin(), places.end()) != all) {
        return ::testing::AssertionFailure() << "an image is in two places or not one of the three";
    }
    return ::testing::AssertionSuccess();
}

} // namespace zeltest
