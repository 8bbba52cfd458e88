// The image processor of the current mode: turns the raw frame that a capture
// takes from the frame pipeline into the delivered image, written straight
// into the application's buffer.
//
//   mode 0  CorrectingProcessor  256 x 255 at 340 dpi, geometrically corrected
//   mode 1  PlainProcessor       248 x 292 at 500 dpi, the raw frame itself
//
// Both orient the raw frame in place (a turn by 180 degrees may be left due,
// see below) and stretch the delivered image's contrast through the
// histogram that came with the raw frame. Each also holds the 248 x 292
// forensic image.
//
// A capture drives a processor as: attachOutput(buffer), setRawFrame(frame),
// then fillWhite() for a blank frame, or render(), stretchContrast(),
// finish(). render and stretchContrast are one step: render may already give
// the delivered image its contrast state and write the stretched pixels (the
// contrast table depends only on the raw frame's histogram), and
// stretchContrast then stretches only what render left plain. The results
// equal those of the plain sequence in every case.
//
// The raw frame is on loan from the pipeline and is not owned: the owner takes
// heldFrame() and hands it back to the pipeline before destroying the
// processor. No lock; the CorrectingProcessor warps in the work area it was
// given, the library's own one, so two captures must not run at once.
//
// Its turn by 180 degrees may be left due: where they can, the
// CorrectingProcessor warps an unturned frame as turned and the
// PlainProcessor maps it backwards, and rawFrame() turns it when it is first
// read (once, also when two threads read it at once).
#pragma once

#include "imaging/warp.h"

#include <atomic>
#include <cstdint>

namespace zel {

class Image;
class WorkArea;

class Processor {
public:
    virtual ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Points the delivered image at the application's buffer, which must hold
    // width x height bytes of deliveredImage() as long as the processor uses it.
    virtual void attachOutput(uint8_t* buffer);
    // Maps the delivered image through the contrast table of its histogram
    // (or, after a render that already wrote the stretched pixels, gives its
    // histogram the state that doing so here would give).
    virtual void stretchContrast();
    // Orients the raw frame, or leaves its turn due and reads it as turned,
    // then makes the delivered image from it and gives it the raw frame's
    // histogram and texture state.
    virtual void render() = 0;
    virtual void finish() = 0;

    // The raw frame, oriented: its pixels as the application reads them.
    Image* rawFrame();
    // The raw frame as held, its turn perhaps still due: for handing it back.
    Image* heldFrame() const { return _rawFrame; }
    void setRawFrame(Image* frame)
    {
        _rawFrame = frame;
        _turn.store(kTurnNone);
    }
    Image* deliveredImage() const { return _delivered; }
    Image* forensicImage() const { return _forensic; }
    void attachForensic(uint8_t* buffer);
    // The forensic image from the raw frame: copy, contrast computation and
    // table, table applied (in one pass over the pixels). False without a
    // raw frame, and then nothing is written.
    bool renderForensic();
    // 0 as grabbed, 1 flip, 2 mirror, 3 rotate 180 (the default); other codes
    // are stored and leave frames as grabbed.
    uint16_t orientation() const { return _orientation; }
    void setOrientation(uint16_t code) { _orientation = code; }
    GridUnits gridUnits() const { return _gridUnits; }
    // Every pixel of the delivered image, then of the raw frame, becomes 250;
    // histograms and texture state stay.
    void fillWhite();

protected:
    Processor(GridUnits gridUnits, uint16_t deliveredWidth, uint16_t deliveredHeight, uint16_t forensicWidth,
              uint16_t forensicHeight);
    // What every create() returns: processor, or null (and processor deleted)
    // when it or one of the images its constructor made could not be had.
    template <typename P>
    static P* wholeOrNull(P* processor)
    {
        if (processor != nullptr && !processor->complete()) {
            delete processor;
            processor = nullptr;
        }
        return processor;
    }
    // True when every image the constructor made was obtained whole.
    bool complete() const;
    // Orients the raw frame in place; callers make a turn left due first (settleTurn).
    void orientRawFrame();
    // Makes the turn that is due, if one is.
    void settleTurn();
    // Gives the delivered image, ahead of its pixels, the state it will have
    // once stretched: the raw frame's histogram with its contrast and table
    // computed, and the raw frame's texture state.
    void prepareStretch();
    // The plain render tail: the raw frame's histogram and texture state.
    void takeFrameState();

    Image* _rawFrame;
    Image* _delivered;
    Image* _forensic;
    uint16_t _orientation;
    GridUnits _gridUnits;
    // True from a render that wrote stretched pixels to the stretchContrast
    // that completes it.
    bool _stretched;
    // Whether the raw frame's turn is still due, under way or not due.
    static constexpr uint8_t kTurnNone = 0;
    static constexpr uint8_t kTurnDue = 1;
    static constexpr uint8_t kTurning = 2;
    std::atomic<uint8_t> _turn{kTurnNone};
};

class PlainProcessor : public Processor {
public:
    // Null when one of its images cannot be allocated.
    static PlainProcessor* create();

    void render() override;
    void finish() override;

private:
    PlainProcessor();
};

class CorrectingProcessor : public Processor {
public:
    // Null when one of its images cannot be allocated. Every warp takes its
    // scratch memory, working table and kept column plan from work, which
    // must outlive the processor.
    static CorrectingProcessor* create(WorkArea& work);

    void render() override;
    void finish() override;

    const WarpMesh& mesh() const { return _mesh; }

private:
    explicit CorrectingProcessor(WorkArea& work);
    // True when the warp of this frame is certain to succeed and to write
    // every delivered pixel, so that it may write them stretched.
    bool warpCoversAll() const;

    WorkArea& _workArea;  // not owned
    WarpMesh _mesh;
    // The cells tile their bounding box: with the border fill, a successful
    // warp writes every delivered pixel.
    bool _meshTiles;
    uint32_t _scratchNeeded;  // arena bytes of the largest cell
};

} // namespace zel
