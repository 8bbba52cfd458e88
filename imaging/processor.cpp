#include "imaging/processor.h"

#include "imaging/image.h"
#include "imaging/kernels.h"
#include "imaging/work_area.h"
#include "platform/platform.h"

#include <cstring>
#include <new>

namespace zel {

namespace {
bool sameSize(const Image& a, const Image& b)
{
    return a.width() == b.width() && a.height() == b.height();
}
} // namespace

Processor::Processor(GridUnits gridUnits, uint16_t deliveredWidth, uint16_t deliveredHeight, uint16_t forensicWidth,
                     uint16_t forensicHeight)
    : _rawFrame(nullptr),
      _delivered(new (std::nothrow) Image(deliveredWidth, deliveredHeight)),
      _forensic(new (std::nothrow) Image(forensicWidth, forensicHeight)),
      _orientation(3),
      _gridUnits(gridUnits)
{
}

Processor::~Processor()
{
    delete _delivered;
    delete _forensic;
}

bool Processor::complete() const
{
    return _delivered != nullptr && _delivered->valid() && _forensic != nullptr && _forensic->valid();
}

void Processor::attachForensic(uint8_t* buffer)
{
    _forensic->attach(buffer);
}

void Processor::deliver(Image* frame, uint8_t* buffer, bool blank)
{
    _delivered->attach(buffer);
    holdFrame(frame);
    if (_rawFrame == nullptr) return;
    if (blank) {
        fillWhite();
        return;
    }
    const Rendered rendered = render();
    if (rendered.turnLeftDue) _turn.store(kTurnDue);
    if (!rendered.stretched) stretchContrast();
}

void Processor::holdFrame(Image* frame)
{
    if (frame == _rawFrame) {
        settleTurn();  // the same frame again: rendered as it now lies
        return;
    }
    _rawFrame = frame;
    _turn.store(kTurnNone);
}

Image* Processor::rawFrame()
{
    settleTurn();
    return _rawFrame;
}

Image* Processor::release()
{
    Image* frame = _rawFrame;
    holdFrame(nullptr);
    return frame;
}

void Processor::settleTurn()
{
    uint8_t due = kTurnDue;
    if (_rawFrame != nullptr && _turn.compare_exchange_strong(due, kTurning)) {
        _rawFrame->rotate180();
        _turn.store(kTurnNone);
        return;
    }
    while (_turn.load() == kTurning) platform::sleepMs(0);  // another reader turns it
}

bool Processor::renderForensic()
{
    if (_rawFrame == nullptr) return false;
    settleTurn();
    if (!sameSize(*_forensic, *_rawFrame)) {
        // copyFrom does nothing; the stretch still runs on what the image holds.
        Histo& histo = *_forensic->histo();
        histo.computeContrast();
        histo.buildTable();
        _forensic->applyTable();
        return true;
    }
    Histo& histo = *_forensic->histo();
    histo.copyFrom(*_rawFrame->histo());
    _forensic->meter()->copyFrom(*_rawFrame->meter());
    histo.computeContrast();
    histo.buildTable();
    kernels::mapBytes(histo.levelMap(), _rawFrame->pixels(), _forensic->pixels(), _forensic->byteCount());
    return true;
}

void Processor::fillWhite()
{
    std::memset(_delivered->pixels(), kWhite, _delivered->byteCount());
    std::memset(_rawFrame->pixels(), kWhite, _rawFrame->byteCount());
}

void Processor::orientRawFrame()
{
    switch (_orientation) {
    case 1:
        _rawFrame->flip();
        break;
    case 2:
        _rawFrame->mirror();
        break;
    case 3:
        _rawFrame->rotate180();
        break;
    default:
        break;
    }
}

void Processor::prepareStretch()
{
    Histo& histo = *_delivered->histo();
    histo.copyFrom(*_rawFrame->histo());
    histo.computeContrast();
    histo.buildTable();
    _delivered->meter()->copyFrom(*_rawFrame->meter());
}

void Processor::takeFrameState()
{
    _delivered->histo()->copyFrom(*_rawFrame->histo());
    _delivered->meter()->copyFrom(*_rawFrame->meter());
}

void Processor::stretchContrast()
{
    Histo& histo = *_delivered->histo();
    histo.computeContrast();
    histo.buildTable();
    _delivered->applyTable();
}

// ---------------------------------------------------------------------------

PlainProcessor::PlainProcessor()
    : Processor(GridUnits{0, 500}, kFrameWidth, kFrameHeight, kFrameWidth, kFrameHeight)
{
}

PlainProcessor* PlainProcessor::create()
{
    return wholeOrNull(new (std::nothrow) PlainProcessor());
}

Processor::Rendered PlainProcessor::render()
{
    if (!sameSize(*_delivered, *_rawFrame)) {
        orientRawFrame();
        return Rendered{false, false};  // copyFrom would do nothing
    }
    // Copy and table in one pass; the stretch comes from the histogram
    // alone, so it is ready before the pixels are turned. Turned by 180
    // degrees (rows without gaps), the pass reads the frame backwards and
    // leaves its turn due where the vector level allows, else makes the
    // turn too.
    prepareStretch();
    const kernels::LevelMap map = _delivered->histo()->levelMap();
    if (_orientation == 3) {
        if (kernels::mapReversed(map, _rawFrame->pixels(), _delivered->pixels(), _delivered->byteCount())) {
            return Rendered{true, true};
        }
        kernels::reverseAndMap(map, _rawFrame->pixels(), _delivered->pixels(), _delivered->byteCount());
    } else {
        orientRawFrame();
        kernels::mapBytes(map, _rawFrame->pixels(), _delivered->pixels(), _delivered->byteCount());
    }
    return Rendered{true, false};
}

// ---------------------------------------------------------------------------

CorrectingProcessor::CorrectingProcessor(WorkArea& work)
    : Processor(GridUnits{0, 340}, kCorrectedWidth, kCorrectedHeight, kFrameWidth, kFrameHeight),
      _workArea(work),
      _mesh(),
      _meshTiles(false),
      _scratchNeeded(0)
{
    buildMesh(_mesh, kFrameWidth, kFrameHeight, kCorrectedWidth, kCorrectedHeight, builtinCalibrationGrid,
              _gridUnits);

    int minLeft = 65535;
    int minTop = 65535;
    int maxRight = 0;
    int maxBottom = 0;
    for (int c = 0; c < _mesh.cellCount; ++c) {
        const MeshCell& cell = _mesh.cells[c];
        minLeft = cell.left < minLeft ? cell.left : minLeft;
        minTop = cell.top < minTop ? cell.top : minTop;
        maxRight = cell.right > maxRight ? cell.right : maxRight;
        maxBottom = cell.bottom > maxBottom ? cell.bottom : maxBottom;
        const uint32_t need = cellWindow(cell).scratchBytes;
        _scratchNeeded = need > _scratchNeeded ? need : _scratchNeeded;
    }
    // Every row of the bounding box must be covered from minLeft to maxRight
    // by the cells that cross it.
    _meshTiles = _mesh.cellCount > 0;
    for (int row = minTop; row < maxBottom && _meshTiles; ++row) {
        int covered = minLeft;
        bool grew = true;
        while (grew && covered < maxRight) {
            grew = false;
            for (int c = 0; c < _mesh.cellCount; ++c) {
                const MeshCell& cell = _mesh.cells[c];
                if (cell.top <= row && row < cell.bottom && cell.left <= covered && covered < cell.right) {
                    covered = cell.right;
                    grew = true;
                }
            }
        }
        _meshTiles = covered >= maxRight;
    }
}

CorrectingProcessor* CorrectingProcessor::create(WorkArea& work)
{
    return wholeOrNull(new (std::nothrow) CorrectingProcessor(work));
}

bool CorrectingProcessor::warpCoversAll() const
{
    if (!_meshTiles) return false;
    const Arena& arena = _workArea.arena;
    if (arena.remaining < _scratchNeeded || arena.remaining < _delivered->width()) return false;
    for (int c = 0; c < _mesh.cellCount; ++c) {
        if (!cellFits(_mesh.cells[c], _rawFrame->width(), _rawFrame->height(), _delivered->width(),
                      _delivered->height())) {
            return false;
        }
    }
    return true;
}

Processor::Rendered CorrectingProcessor::render()
{
    if (warpCoversAll()) {
        // The warp writes every delivered pixel, so it can write them
        // through the contrast table right away.
        prepareStretch();
        const kernels::LevelMap map = _delivered->histo()->levelMap();
        // A frame to be turned by 180 degrees is warped as it lies where the
        // warp can read it so, and turned only if it is read.
        if (_orientation == 3 && warpTurnedImageFast(*_rawFrame, *_delivered, _workArea, _mesh, &map)) {
            return Rendered{true, true};
        }
        orientRawFrame();
        warpImageFast(*_rawFrame, *_delivered, _workArea, _mesh, &map);
        return Rendered{true, false};
    }
    orientRawFrame();
    // A failed or partial warp leaves pixels that the stretch must map as
    // they are: warp first, stretch after.
    warpImageFast(*_rawFrame, *_delivered, _workArea, _mesh, nullptr);
    takeFrameState();
    return Rendered{false, false};
}

} // namespace zel
