// The image processor of the current mode: turns the raw frame that a capture
// takes from the frame pipeline into the delivered image, written straight
// into the application's buffer.
//
//   mode 0  CorrectingProcessor  256 x 255 at 340 dpi, geometrically corrected
//   mode 1  PlainProcessor       248 x 292 at 500 dpi, the raw frame itself
//
// (ZEL_MODE_CORRECTED and ZEL_MODE_PLAIN of zel32.h.)
//
// A capture hands each frame it takes to deliver(). Both processors orient
// the raw frame in place (a turn by 180 degrees may be left due, see below)
// and stretch the delivered image's contrast through the histogram that came
// with the raw frame. Each also holds the 248 x 292 forensic image.
//
// Inside deliver, the render may already give the delivered image its
// contrast state and write the stretched pixels (the contrast table depends
// only on the raw frame's histogram); the stretch then runs only where the
// render left the pixels unstretched. The results equal those of orienting,
// making the delivered image and stretching it one step after the other, in
// every case.
//
// The raw frame is on loan from the pipeline and is not owned: the owner
// gives it back (lentFrame for the exchange of the next capture, release
// before destroying the processor). No lock; the CorrectingProcessor warps
// in the work area it was given, the library's own one, so two captures must
// not run at once.
//
// The turn by 180 degrees may be left due: where they can, the
// CorrectingProcessor warps an unturned frame as turned and the
// PlainProcessor maps it backwards. The turn is then made when the raw
// frame's pixels are first read through rawFrame() or the forensic image
// (once, also when two threads read at once), and never for a frame that
// goes back to the pipeline unread, whose next grab overwrites it.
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

    // One capture's delivery of frame, just taken from the pipeline, into
    // buffer, which must hold width x height bytes of deliveredImage() and
    // stay the application's: the processor writes there until the next
    // delivery attaches another. A blank frame: every pixel of the delivered
    // image, then of the frame, becomes 250, and the histograms and texture
    // state stay. Otherwise the frame is oriented, the delivered image made
    // from it with the frame's histogram and texture state, and its contrast
    // stretched. From here the processor holds frame; a null frame is held
    // as none, and nothing is written.
    void deliver(Image* frame, uint8_t* buffer, bool blank);

    // The raw frame, oriented: its pixels as the application reads them
    // (null before the first delivery).
    Image* rawFrame();
    // The raw frame as a token for the pipeline's exchange, which overwrites
    // its pixels (they may still await the turn: read them through rawFrame).
    Image* lentFrame() const { return _rawFrame; }
    // Gives the raw frame up for its owner to take back, as lentFrame, and
    // holds none from here on.
    Image* release();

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

    // What a render did beyond making the delivered image.
    struct Rendered {
        // The pixels went out through the contrast table, and the delivered
        // image's histogram holds the state that stretching gives.
        bool stretched;
        // The raw frame was read as turned by 180 degrees and still lies
        // unturned.
        bool turnLeftDue;
    };
    // Makes the delivered image from the raw frame (held, no turn due),
    // orienting the raw frame first unless it leaves the turn due, and gives
    // the delivered image the raw frame's histogram and texture state.
    virtual Rendered render() = 0;

    // Orients the raw frame in place.
    void orientRawFrame();
    // Gives the delivered image, ahead of its pixels, the state it will have
    // once stretched: the raw frame's histogram with its contrast and table
    // computed, and the raw frame's texture state.
    void prepareStretch();
    // The render tail without the stretch: the raw frame's histogram and
    // texture state.
    void takeFrameState();

    Image* _rawFrame;
    Image* _delivered;
    Image* _forensic;
    uint16_t _orientation;
    GridUnits _gridUnits;

private:
    // True when every image the constructor made was obtained whole.
    bool complete() const;
    // Holds frame; a turn due on the one held before is forgotten, since
    // that frame went back to the pipeline.
    void holdFrame(Image* frame);
    // Every pixel of the delivered image, then of the raw frame, becomes 250.
    void fillWhite();
    // Maps the delivered image through the contrast table of its histogram.
    void stretchContrast();
    // Makes the turn that is due, if one is.
    void settleTurn();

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

private:
    PlainProcessor();
    Rendered render() override;
};

class CorrectingProcessor : public Processor {
public:
    // Null when one of its images cannot be allocated. Every warp takes its
    // scratch memory, working table and kept column plan from work, which
    // must outlive the processor.
    static CorrectingProcessor* create(WorkArea& work);

    const WarpMesh& mesh() const { return _mesh; }

private:
    explicit CorrectingProcessor(WorkArea& work);
    Rendered render() override;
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
