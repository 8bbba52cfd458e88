/*
 * Builds the timed units of per-frame image work, from a bare memory copy up to the whole delivery
 * chain, and lists them in one table by name. Constructors and member initializers prepare frames,
 * meshes and contrast tables, so that run() repeats only the work under test on objects that live
 * as long as the workload. Steps with a fast form stand beside a reference form fed the same kind
 * of frame, which makes their times comparable. Each run() ends in an empty assembler barrier,
 * since nothing else reads the results. Workloads that warp or correct depend on the library's
 * work area, held through LibraryWorkArea.
 */
#include "bench/workloads.h"

#include "imaging/histo.h"
#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/processor.h"
#include "imaging/texture_meter.h"
#include "imaging/warp.h"
#include "imaging/work_area.h"
#include "tests/support/frames.h"

#include <cstring>
#include <vector>

namespace zel {
namespace bench {

namespace {

// 248 * 292 = 72416, one byte per pixel of the grabbed frame.
constexpr uint32_t kFrameBytes = 72416;
// Smaller than kFrameBytes, so TableBase can fill a delivered image from the start of one frame
// without reading past its end.
constexpr uint32_t kDeliveredBytes = 65280;

// Makes the compiler assume that p's memory is read and written here, so
// that no iteration's work is dropped or merged with the next one's.
inline void touch(const void* p)
{
    // The assembler text is empty and costs no instruction. Handing over p matters: it makes the
    // object reachable from the barrier, so even a local or private buffer must really be written
    // before this point.
    asm volatile("" : : "r"(p) : "memory");
}

inline void clobber()
{
    // Without a pointer this covers only memory that other code could already reach, such as
    // images behind pointers passed to library calls. A result kept in a private member goes
    // through touch() instead.
    asm volatile("" : : : "memory");
}

// A 248 x 292 ridge pattern with noise, its histogram sampled and its
// texture measured as the worker leaves a grabbed frame.
std::unique_ptr<Image> realisticFrame()
{
    auto frame = std::make_unique<Image>();
    testing::fillFingerprint(*frame, 17);
    // Both measures follow the fill, as they read its pixels. Contrast, WarpStretched and
    // TableBase copy this histogram without sampling it themselves.
    frame->histo()->sample(*frame);
    frame->meter()->measure(*frame);
    return frame;
}

WarpMesh builtinMesh()
{
    WarpMesh mesh{};
    buildMesh(mesh, kFrameWidth, kFrameHeight, kCorrectedWidth, kCorrectedHeight, builtinCalibrationGrid, GridUnits{0, 340});
    return mesh;
}

// The work area of the library, made for the workload's life.
struct LibraryWorkArea {
    // Holds a reference, not an area of its own: init() and release() act on the object that
    // libraryWorkArea() returns. Copying is deleted because a copy's destructor would release the
    // same area a second time.
    LibraryWorkArea() : work(libraryWorkArea()) { work.init(); }
    ~LibraryWorkArea() { work.release(); }
    LibraryWorkArea(const LibraryWorkArea&) = delete;
    LibraryWorkArea& operator=(const LibraryWorkArea&) = delete;
    WorkArea& work;
};

// The lower bound to read the other times against: one copy of a grabbed frame and one of a
// delivered one, with no image processing.
class Floor : public Workload {
public:
    void run() override
    {
        std::memcpy(_frameCopy.data(), _frame.data(), kFrameBytes);
        std::memcpy(_deliveredCopy.data(), _delivered.data(), kDeliveredBytes);
        touch(_frameCopy.data());
        touch(_deliveredCopy.data());
    }

private:
    std::vector<uint8_t> _frame = std::vector<uint8_t>(kFrameBytes, 1);
    std::vector<uint8_t> _delivered = std::vector<uint8_t>(kDeliveredBytes, 2);
    std::vector<uint8_t> _frameCopy = std::vector<uint8_t>(kFrameBytes);
    std::vector<uint8_t> _deliveredCopy = std::vector<uint8_t>(kDeliveredBytes);
};

class Rotate180 : public Workload {
public:
    void run() override
    {
        // The same frame is turned in every run, so it stands upside down after odd runs and
        // upright again after even ones.
        _frame->rotate180();
        clobber();
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
};

class Rotate180Reference : public Workload {
public:
    void run() override
    {
        reference::rotate180(_frame->pixels(), kFrameWidth, kFrameHeight);
        clobber();
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
};

class Sample : public Workload {
public:
    void run() override
    {
        _frame->histo()->sample(*_frame);
        clobber();
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
};

// The worker's two measures of a grabbed frame, in one pass.
class SampleAndMeasure : public Workload {
public:
    void run() override
    {
        _frame->histo()->sampleAndMeasure(*_frame, *_frame->meter());
        clobber();
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
};

class SampleReference : public Workload {
public:
    void run() override
    {
        _frame->histo()->sampleReference(*_frame);
        clobber();
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
};

class Measure : public Workload {
public:
    void run() override
    {
        // The measure is stored in a member and touched, so the call counts as used although
        // nobody reads the number.
        _result = _frame->meter()->measure(*_frame);
        touch(&_result);
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
    uint32_t _result = 0;
};

class MeasureReference : public Workload {
public:
    void run() override
    {
        _result = _frame->meter()->measureReference(*_frame);
        touch(&_result);
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
    uint32_t _result = 0;
};

// The warp of the built-in mesh into a delivered image: the fast form, the
// fast form writing through a linear contrast table, the reference form.
class WarpBase : public Workload {
protected:
    LibraryWorkArea _area;
    std::unique_ptr<Image> _frame = realisticFrame();
    Image _delivered{kCorrectedWidth, kCorrectedHeight};
    // Built once per workload; the cost of buildMesh is therefore outside the timed warps.
    const WarpMesh _mesh = builtinMesh();
    bool _result = false;
};

class Warp : public WarpBase {
public:
    void run() override
    {
        _result = warpImageFast(*_frame, _delivered, _area.work, _mesh, nullptr);
        touch(&_result);
    }
};

class WarpStretched : public WarpBase {
public:
    WarpStretched()
    {
        // The order matters: the contrast is computed from the copied counts, and the table is
        // built from that contrast. All of it happens once, so run() times only the warp with the
        // table lookup.
        _stretch.copyFrom(*_frame->histo());
        _stretch.computeContrast();
        _stretch.buildTable();
    }
    void run() override
    {
        const kernels::LevelMap map = _stretch.levelMap();
        _result = warpImageFast(*_frame, _delivered, _area.work, _mesh, &map);
        touch(&_result);
    }

private:
    Histo _stretch;
};

class WarpReference : public WarpBase {
public:
    void run() override
    {
        _result = warpImage(*_frame, _delivered, _area.work.arena, _mesh, _area.work.interpolation);
        touch(&_result);
    }
};

class Contrast : public Workload {
public:
    void run() override
    {
        // Copying first makes each run start from the frame's own histogram again, not from what
        // the previous run left in _histo.
        _histo.copyFrom(*_frame->histo());
        _histo.computeContrast();
        _histo.buildTable();
        clobber();
    }

private:
    std::unique_ptr<Image> _frame = realisticFrame();
    Histo _histo;
};

// A delivered-size image holding frame pixels, with the contrast table built
// from the frame's histogram.
class TableBase : public Workload {
protected:
    TableBase()
    {
        auto frame = realisticFrame();
        // Takes the first 65280 of the frame's 72416 bytes in one piece, so rows do not line up
        // with the delivered width. That is enough for a table lookup, which depends on grey
        // levels and not on position. The histogram still describes the whole frame, including the
        // 7136 bytes left out.
        std::memcpy(_delivered.pixels(), frame->pixels(), kDeliveredBytes);
        _delivered.histo()->copyFrom(*frame->histo());
        _delivered.histo()->computeContrast();
        _delivered.histo()->buildTable();
    }
    Image _delivered{kCorrectedWidth, kCorrectedHeight};
};

class ApplyTable : public TableBase {
public:
    void run() override
    {
        _delivered.applyTable();
        clobber();
    }
};

class ApplyTableReference : public TableBase {
public:
    void run() override
    {
        // Maps the pixels in place; the table stays the one built in the constructor.
        reference::applyTable(_delivered.pixels(), kDeliveredBytes, _delivered.histo()->equalContrast());
        clobber();
    }
};

// The whole per-frame work of a delivery: the worker's histogram and
// texture measure of the grabbed frame, then the processor's delivery
// (orientation 3) of a frame newly taken as every capture takes one.
class Chain : public Workload {
public:
    void run() override
    {
        // Also runs before the first delivery, when the processor holds no frame yet.
        _processor->release();  // the frame comes back from the pipeline
        _frame->histo()->sampleAndMeasure(*_frame, *_frame->meter());
        // The frame is only lent: _frame keeps ownership, and the processor may use it until the
        // next release(). No buffer length is passed, so _buffer must already have the size this
        // processor delivers.
        _processor->deliver(_frame.get(), _buffer.data(), false);
        if (_readRaw) touch(_processor->rawFrame()->pixels());
        clobber();
    }

protected:
    // readRaw: the application also reads the raw frame (ZelGetCapture).
    Chain(Processor* processor, uint32_t deliveredBytes, bool readRaw = false)
        : _processor(processor), _buffer(deliveredBytes), _readRaw(readRaw)
    {
    }
    // Gives the lent frame back before any member goes. Members then die in reverse order: the
    // processor first, then the frame, and the work area last.
    ~Chain() override { _processor->release(); }

private:
    LibraryWorkArea _area;
    std::unique_ptr<Image> _frame = realisticFrame();
    // Takes ownership of the raw pointer that create() returned.
    std::unique_ptr<Processor> _processor;
    std::vector<uint8_t> _buffer;
    bool _readRaw;
};

class ChainMode0 : public Chain {
public:
    ChainMode0() : Chain(CorrectingProcessor::create(libraryWorkArea()), kDeliveredBytes) {}
};

class ChainMode0ReadRaw : public Chain {
public:
    ChainMode0ReadRaw() : Chain(CorrectingProcessor::create(libraryWorkArea()), kDeliveredBytes, true) {}
};

class ChainMode1 : public Chain {
public:
    // The plain processor delivers the frame at its grabbed size, hence the larger buffer than in
    // mode 0.
    ChainMode1() : Chain(PlainProcessor::create(), kFrameBytes) {}
};

class ChainMode1ReadRaw : public Chain {
public:
    ChainMode1ReadRaw() : Chain(PlainProcessor::create(), kFrameBytes, true) {}
};

// The mode-0 chain one reference step after the other.
class ChainMode0Reference : public WarpBase {
public:
    void run() override
    {
        // Both measures are taken before the turn. After the warp they are copied to the delivered
        // image, not measured anew, and the contrast table comes from those copied counts. The
        // table is applied last, to the warped pixels.
        _frame->histo()->sampleReference(*_frame);
        _frame->meter()->measureReference(*_frame);
        reference::rotate180(_frame->pixels(), kFrameWidth, kFrameHeight);
        warpImage(*_frame, _delivered, _area.work.arena, _mesh, _area.work.interpolation);
        _delivered.histo()->copyFrom(*_frame->histo());
        _delivered.meter()->copyFrom(*_frame->meter());
        _delivered.histo()->computeContrast();
        _delivered.histo()->buildTable();
        reference::applyTable(_delivered.pixels(), kDeliveredBytes, _delivered.histo()->equalContrast());
        clobber();
    }
};

// Gives every workload class a plain function of the same type, whose address fits in the table.
// Each call constructs a fresh workload, setup included.
template <typename W>
std::unique_ptr<Workload> make()
{
    return std::make_unique<W>();
}

} // namespace

// The flag is true for exactly the reference forms. A new workload needs a class above and a row
// here.
const WorkloadEntry kWorkloads[] = {
    {"Floor", false, &make<Floor>},
    {"Rotate180", false, &make<Rotate180>},
    {"Rotate180Reference", true, &make<Rotate180Reference>},
    {"Sample", false, &make<Sample>},
    {"SampleReference", true, &make<SampleReference>},
    {"SampleAndMeasure", false, &make<SampleAndMeasure>},
    {"Measure", false, &make<Measure>},
    {"MeasureReference", true, &make<MeasureReference>},
    {"Warp", false, &make<Warp>},
    {"WarpStretched", false, &make<WarpStretched>},
    {"WarpReference", true, &make<WarpReference>},
    {"Contrast", false, &make<Contrast>},
    {"ApplyTable", false, &make<ApplyTable>},
    {"ApplyTableReference", true, &make<ApplyTableReference>},
    {"ChainMode0", false, &make<ChainMode0>},
    {"ChainMode0ReadRaw", false, &make<ChainMode0ReadRaw>},
    {"ChainMode0Reference", true, &make<ChainMode0Reference>},
    {"ChainMode1", false, &make<ChainMode1>},
    {"ChainMode1ReadRaw", false, &make<ChainMode1ReadRaw>},
};
// Derived from the array, so it follows when rows are added or removed; the 19 rows here give 19.
const int kWorkloadCount = static_cast<int>(sizeof kWorkloads / sizeof kWorkloads[0]);

} // namespace bench
} // namespace zel
