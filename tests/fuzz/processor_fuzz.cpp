// Both image processors on arbitrary frames, in every orientation code and at
// the vector level the input picks: the delivered image, the oriented raw
// frame and the delivered image's histogram state equal those of the
// reference capture, and the forensic image is the stretched raw frame.
#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/processor.h"
#include "imaging/texture_meter.h"
#include "imaging/work_area.h"
#include "tests/fuzz/fuzz_input.h"
#include "zel32.h"
#include "tests/imaging/reference_capture.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {
zel::WorkArea work;  // as the library's: one for every capture
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelfuzz::check(work.init(), "work area");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zelfuzz::Input in(data, size);
    zel::kernels::limitVectorLevel(static_cast<zel::kernels::VectorLevel>(in.below(3)));
    const bool correcting = in.flag();
    const uint16_t orientation = static_cast<uint16_t>(in.below(8));
    const bool blankTest = in.flag();
    const uint8_t before = in.byte();
    const std::vector<uint8_t> pixels = in.fill(ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT);

    // The frame as the pipeline's worker leaves it.
    zel::Image grabbed;
    if (!grabbed.valid()) return 0;
    std::memcpy(grabbed.pixels(), pixels.data(), pixels.size());
    grabbed.histo()->sample(grabbed);
    if (blankTest) grabbed.meter()->measure(grabbed);

    std::unique_ptr<zel::Processor> processor(correcting ? static_cast<zel::Processor*>(zel::CorrectingProcessor::create(work))
                                                         : static_cast<zel::Processor*>(zel::PlainProcessor::create()));
    zelfuzz::check(processor != nullptr, "processor");
    processor->setOrientation(orientation);
    const size_t deliveredBytes = correcting ? ZEL_MODE0_WIDTH * ZEL_MODE0_HEIGHT : ZEL_FRAME_WIDTH * ZEL_FRAME_HEIGHT;
    std::vector<uint8_t> buffer(deliveredBytes, before);
    const zel::testing::ReferenceCapture expected(grabbed, orientation, correcting, buffer, zel::kWorkAreaSize);

    zel::Image frame;
    if (!frame.valid()) return 0;
    frame.copyFrom(grabbed);
    processor->deliver(&frame, buffer.data(), false);

    zelfuzz::check(std::memcmp(buffer.data(), expected.delivered.pixels(), deliveredBytes) == 0,
                   "delivered image equals the reference capture");
    // Read as the application reads it: a turn left due is made now.
    zelfuzz::check(std::memcmp(processor->rawFrame()->pixels(), expected.raw.pixels(), pixels.size()) == 0,
                   "raw frame oriented as the reference capture");
    const zel::Histo& got = *processor->deliveredImage()->histo();
    const zel::Histo& want = *expected.delivered.histo();
    zelfuzz::check(got.blackPoint() == want.blackPoint() && got.whitePoint() == want.whitePoint(),
                   "contrast points equal the reference capture");
    zelfuzz::check(std::memcmp(got.equalContrast(), want.equalContrast(), 251) == 0,
                   "contrast table equals the reference capture");

    std::vector<uint8_t> forensic(pixels.size());
    processor->attachForensic(forensic.data());
    zelfuzz::check(processor->renderForensic(), "forensic image from a raw frame");
    zel::Image stretched;
    stretched.copyFrom(frame);
    stretched.histo()->computeContrast();
    stretched.histo()->buildTable();
    zel::reference::applyTable(stretched.pixels(), stretched.byteCount(), stretched.histo()->equalContrast());
    zelfuzz::check(std::memcmp(forensic.data(), stretched.pixels(), forensic.size()) == 0,
                   "forensic image is the stretched raw frame");

    processor->release();
    zel::kernels::limitVectorLevel(zel::kernels::kAvx2);
    return 0;
}
