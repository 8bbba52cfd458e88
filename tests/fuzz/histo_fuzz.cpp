// Histogram sampling and the texture measure of arbitrary images against
// their plain references, apart and in the worker's one pass, at the vector
// level the input picks; then the contrast steps on the result, and the fast
// table application against the plain one.
#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/texture_meter.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstring>
#include <vector>

// Three copies of one image are kept: fast takes the quick routines, plain the references,
// together the single pass. The sample and texture comparisons come before applyTable, which
// changes the pixels in place.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelfuzz::Input in(data, size);
    // Picks one of the levels 0 to 2 from the first two input bytes. The limit is set outside the
    // images, so it comes before any of the work it should govern.
    zel::kernels::limitVectorLevel(static_cast<zel::kernels::VectorLevel>(in.below(3)));
    // Each side is 1 to 600, so an image is never empty and has at most 360000 pixels, filled from
    // the input left after the level and the two sizes.
    const uint16_t width = static_cast<uint16_t>(1 + in.below(600));
    const uint16_t height = static_cast<uint16_t>(1 + in.below(600));
    const std::vector<uint8_t> pixels = in.fill(static_cast<size_t>(width) * height);

    zel::Image fast(width, height);
    zel::Image plain(width, height);
    if (!fast.valid() || !plain.valid()) return 0;
    std::memcpy(fast.pixels(), pixels.data(), pixels.size());
    std::memcpy(plain.pixels(), pixels.data(), pixels.size());

    fast.histo()->sample(fast);
    plain.histo()->sampleReference(plain);
    zelfuzz::check(std::memcmp(fast.histo()->histogram(), plain.histo()->histogram(), 256 * sizeof(uint32_t)) == 0,
                   "sampled histogram equals the reference");
    // 251 sums, for levels 0 to 250, the same range that the black and white points are held to
    // below.
    zelfuzz::check(std::memcmp(fast.histo()->histoInteg(), plain.histo()->histoInteg(), 251 * sizeof(uint32_t)) == 0,
                   "cumulative sums equal the reference");
    zelfuzz::check(fast.histo()->distance(*plain.histo()) == 0, "distance to an equal histogram is 0");

    // Narrower images are left out of this comparison; fast's meter has then not been run when the
    // one-pass measure is compared with it below.
    if (width >= 4) {
        zelfuzz::check(fast.meter()->measure(fast) == plain.meter()->measureReference(plain),
                       "texture measure equals the reference");
    }

    // The worker's one pass gives the same histogram and measure.
    zel::Image together(width, height);
    if (together.valid()) {
        std::memcpy(together.pixels(), pixels.data(), pixels.size());
        together.histo()->sampleAndMeasure(together, *together.meter());
        zelfuzz::check(std::memcmp(together.histo()->histoInteg(), plain.histo()->histoInteg(),
                                   251 * sizeof(uint32_t)) == 0 &&
                           std::memcmp(together.histo()->histogram(), plain.histo()->histogram(),
                                       256 * sizeof(uint32_t)) == 0,
                       "one-pass sample equals the reference");
        zelfuzz::check(together.meter()->measureValue() == fast.meter()->measureValue(),
                       "one-pass texture measure equals the measure alone");
    }

    // Both steps follow the sampling above and have to run before the table is fetched and
    // applied.
    fast.histo()->computeContrast();
    fast.histo()->buildTable();
    // One table serves both images, so the comparison below tests how it is applied, not what it
    // contains.
    const uint8_t* table = fast.histo()->equalContrast();
    zelfuzz::check(fast.histo()->blackPoint() <= 250 && fast.histo()->whitePoint() <= 250, "points within 0..250");
    fast.applyTable();
    zel::reference::applyTable(plain.pixels(), plain.byteCount(), table);
    zelfuzz::check(std::memcmp(fast.pixels(), plain.pixels(), pixels.size()) == 0,
                   "table application equals the reference");
    zel::kernels::limitVectorLevel(zel::kernels::kAvx2);
    return 0;
}
