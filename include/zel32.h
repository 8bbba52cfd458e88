/*
 * zel32.h - public interface of the Zel32 scanner library.
 *
 * The library drives one camera-based scanner through the sensor driver
 * library "morva.dll" (libmorva.so on Linux) and delivers 8-bit grey images
 * into buffers that the caller owns. docs/api.md is the full reference.
 *
 * Threading: call the functions that need the device from one application
 * thread at a time. The library admits one such call into the device at a
 * time, so that calls from several threads never corrupt it:
 *   - ZelStopCapture, ZelDone and ZelInit wake a ZelCaptureFrame of another
 *     thread that waits for a frame (it answers ZEL_FAILED at once), wait
 *     for it to end, then do their work;
 *   - ZelCaptureFrame answers ZEL_FAILED at once while another thread's call
 *     is inside the device or waits to get in;
 *   - every other call waits for the call inside to end, at most 5 s, then
 *     answers ZEL_FAILED having done nothing;
 *   - a call that the sensor driver makes back into the library from inside
 *     one of its operations answers ZEL_FAILED at once;
 *   - in the child of a fork (Linux) the parent's device is not usable:
 *     calls answer ZEL_FAILED, ZelDone forgets the device without touching
 *     it, and nothing waits for the parent's worker thread.
 * The library runs one worker thread of its own for acquisition.
 * ZelCreateBitmapImage, ZelChannelCount, ZelSetFrameGrabber and
 * ZelSynchronizeFramegrabber keep no state and may be called from any
 * thread.
 *
 * Blocking: ZelCaptureFrame waits up to 10 s for a frame; ZelStopCapture and
 * ZelDone pause 500 ms after closing an open sensor; ZelInit pauses 100 ms
 * (500 ms when it fails after loading the driver). Keep these calls off a
 * user interface thread. A call waits at most 5 s for the sensor (whose
 * lock the worker holds during each Grab) and at most 5 s for the worker to
 * leave a Grab; past that it answers ZEL_FAILED, so a driver whose Grab
 * never returns holds no call for ever.
 *
 * Unloading: call ZelDone before FreeLibrary/dlclose. While the device
 * exists its worker thread holds the library loaded.
 *
 * Functions that need the device answer ZEL_NOT_INITIALISED and write none
 * of their outputs while there is none. Pointers are not checked for null.
 * Every output buffer must be at least as large as stated next to its
 * function.
 */
#ifndef ZEL32_H
#define ZEL32_H

#include <stdint.h>

#if defined(_WIN32)
#  define ZEL_CALL __stdcall
#  if defined(ZEL32_BUILDING_LIBRARY)
#    define ZEL_API __declspec(dllexport)
#  else
#    define ZEL_API __declspec(dllimport)
#  endif
#else
#  define ZEL_CALL
#  if defined(ZEL32_BUILDING_LIBRARY)
#    define ZEL_API __attribute__((visibility("default")))
#  else
#    define ZEL_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every function except ZelChannelCount. */
typedef uint16_t ZelStatus;

#define ZEL_OK               0 /* success */
#define ZEL_FAILED           1 /* driver library missing or refused, sensor refused, argument out of
                                  range, no data yet, or time-out */
#define ZEL_NOT_INITIALISED  2 /* no device: ZelInit not called, failed, or ZelDone called */
#define ZEL_CANNOT_CREATE    3 /* the work area or an image processor could not be created */

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define ZEL_INLINE inline
#else
#  define ZEL_INLINE __inline
#endif

/* The name of a status for messages: "ZEL_OK", "ZEL_FAILED",
 * "ZEL_NOT_INITIALISED", "ZEL_CANNOT_CREATE", or "unknown status" for any
 * other value. Defined here, not exported by the library. */
static ZEL_INLINE const char* ZelStatusName(ZelStatus status)
{
    switch (status) {
    case ZEL_OK: return "ZEL_OK";
    case ZEL_FAILED: return "ZEL_FAILED";
    case ZEL_NOT_INITIALISED: return "ZEL_NOT_INITIALISED";
    case ZEL_CANNOT_CREATE: return "ZEL_CANNOT_CREATE";
    default: return "unknown status";
    }
}

/* Processing modes (ZelSetMode). */
#define ZEL_MODE_CORRECTED   0 /* 256 x 255 pixels at 340 dpi, geometrically corrected */
#define ZEL_MODE_PLAIN       1 /* 248 x 292 pixels at 500 dpi, the raw frame */

/* Orientation codes (ZelSetOrientation); other values leave frames as grabbed. */
#define ZEL_ORIENT_AS_GRABBED 0
#define ZEL_ORIENT_FLIP       1 /* rows reversed top to bottom */
#define ZEL_ORIENT_MIRROR     2 /* each row reversed left to right */
#define ZEL_ORIENT_ROTATE180  3 /* the default */

/* Resolution units (ZelGetResolution, ZelGetForensicResolution). */
#define ZEL_UNIT_DPI          0 /* dots per inch */
#define ZEL_UNIT_DOTS_PER_TMM 1 /* dots per tenth of a millimetre */

/* CaptureFlags, third argument of ZelCaptureFrame. The blank-frame test is off
 * when ZEL_CAPTURE_NO_BLANK_TEST is set and 0x4000 clear; the stable-frame wait
 * is on when both bits of ZEL_CAPTURE_WAIT_STABLE are set. Bits 0x0FFF are
 * ignored. */
#define ZEL_CAPTURE_NO_BLANK_TEST 0x8000u
#define ZEL_CAPTURE_KEEP_BLANK_TEST 0x4000u
#define ZEL_CAPTURE_WAIT_STABLE   0x3000u

/* ZelDump image selectors. */
#define ZEL_DUMP_RAW       0
#define ZEL_DUMP_DELIVERED 1
#define ZEL_DUMP_FORENSIC  2

/* ZelCreateBitmapImage types: 0 = 256 x 255 at 340 dpi (mode 0 image),
 * 1 = 248 x 292 at 500 dpi (mode 1, raw and forensic image), 2 = 256 x 292 at
 * 500 dpi (no image of the library has this size).
 * The destination receives 1078 + width x height bytes. */
#define ZEL_BITMAP_MODE0    0
#define ZEL_BITMAP_FORENSIC 1
#define ZEL_BITMAP_WIDE     2
#define ZEL_BITMAP_HEADER_BYTES 1078

/* Sizes of the images that the library delivers. */
#define ZEL_FRAME_WIDTH   248
#define ZEL_FRAME_HEIGHT  292
#define ZEL_MODE0_WIDTH   256
#define ZEL_MODE0_HEIGHT  255

/* Device lifetime. ZelInit replaces any existing device; on a non-zero result
 * no device exists, except when the existing one could not be ended (see
 * ZelDone) or the call was refused (see Threading): then ZEL_FAILED and the
 * device stays as it was. ZEL_FAILED also when the driver library cannot be
 * found. Blocks 100 ms (500 ms on a failure after the driver was loaded).
 * ZelDone returns ZEL_OK, also without a device; it blocks 500 ms when the
 * sensor is open (after any capture). It answers ZEL_FAILED and leaves the
 * device as it was only when the worker stayed inside a Grab past the 5 s
 * bound (the driver is never unloaded under a running call), when another
 * thread's call stayed inside past it, or when the driver calls it.
 * Threads: both wake another thread's waiting capture first. */
ZEL_API ZelStatus ZEL_CALL ZelInit(void);
ZEL_API ZelStatus ZEL_CALL ZelDone(void);

/* Information. name: at least 16 bytes; text: at least 9 bytes ("1.14.000").
 * ZelChannelCount answers 1 (a count, not a status). ZelSetFrameGrabber takes
 * the index 1 (ZEL_FAILED for any other); ZelSynchronizeFramegrabber does
 * nothing. These three need no device. */
ZEL_API ZelStatus ZEL_CALL ZelGetFramegrabberName(char* name);
ZEL_API ZelStatus ZEL_CALL ZelGetVersion(char* text);
ZEL_API uint16_t  ZEL_CALL ZelChannelCount(void);
ZEL_API ZelStatus ZEL_CALL ZelSetFrameGrabber(uint16_t index);
ZEL_API ZelStatus ZEL_CALL ZelSynchronizeFramegrabber(void);

/* Mode, resolution and dimensions. The resolution is written also when the
 * status is ZEL_FAILED (then it is 0.0: an unknown unit, or, for the forensic
 * resolution, no ZelGetForensicImage since the latest delivered frame). */
ZEL_API ZelStatus ZEL_CALL ZelSetMode(uint16_t mode);
ZEL_API ZelStatus ZEL_CALL ZelGetMode(uint16_t* mode);
ZEL_API ZelStatus ZEL_CALL ZelGetResolution(uint16_t unit, double* value);
ZEL_API ZelStatus ZEL_CALL ZelGetImageDimensions(uint16_t* width, uint16_t* height);
ZEL_API ZelStatus ZEL_CALL ZelGetForensicResolution(uint16_t unit, double* value);
ZEL_API ZelStatus ZEL_CALL ZelGetForensicDimensions(uint16_t* width, uint16_t* height);

/* Sensor settings: configA 0..100, configB 0..100, configC 1..8 (clamped,
 * whether the sensor is open or closed; values read back from the driver
 * are clamped too before a reopen sends them again). While the sensor is closed (between
 * captures) ZelSetConfig sends nothing and answers ZEL_OK; the values reach
 * the sensor when the next capture opens it. ZelGetConfig reports what the
 * sensor itself reads back, so it shows such values only after that open; a
 * query in between does not lose them. ZEL_FAILED when the open sensor
 * refused a value (stored all the same; the later values are not applied),
 * or when the sensor lock stayed taken past the 5 s bound (nothing stored,
 * nothing written by ZelGetConfig). Threads: they wait for another thread's
 * call, at most 5 s. */
ZEL_API ZelStatus ZEL_CALL ZelSetConfig(uint16_t configA, uint16_t configB, uint16_t configC);
ZEL_API ZelStatus ZEL_CALL ZelGetConfig(uint16_t* configA, uint16_t* configB, uint16_t* configC);

/* Orientation (ZEL_ORIENT_*) of every frame captured afterwards; reset to 3
 * by ZelInit and by every mode change. */
ZEL_API ZelStatus ZEL_CALL ZelSetOrientation(uint16_t code);
ZEL_API ZelStatus ZEL_CALL ZelGetOrientation(uint16_t* code);

/* Capture. buffer: the delivered image of the current mode, as large as
 * ZelGetImageDimensions says (65280 bytes in mode 0, 72416 in mode 1). The
 * library writes into it only during the call. ZelCaptureFrame blocks up to
 * 10 s; ZEL_FAILED when the sensor refused to open, no frame came in time or
 * the sensor failed (buffer unwritten; the next call retries), and at once
 * while another thread's call is inside the device, or when another
 * thread's ZelStopCapture, ZelDone or ZelInit woke its wait. A blank frame
 * is ZEL_OK with all 250. ZelStopCapture blocks 500 ms when the sensor was
 * open. */
ZEL_API ZelStatus ZEL_CALL ZelCaptureFrame(uint16_t unused, uint8_t* buffer, uint16_t flags);
ZEL_API ZelStatus ZEL_CALL ZelStartCapture(uint16_t unused);
/* ZelStopCapture wakes another thread's waiting capture first. With a sensor
 * driver whose Grab never returns it answers ZEL_FAILED after the 5 s bound
 * and leaves capture as it was (call it again once the driver returns). */
ZEL_API ZelStatus ZEL_CALL ZelStopCapture(void);
/* pixels receives the address of the raw frame (248 x 292 bytes), owned by the
 * library and valid until the next capture, mode change or ZelDone;
 * ZEL_FAILED before the first delivered frame. */
ZEL_API ZelStatus ZEL_CALL ZelGetCapture(uint8_t** pixels);
/* buffer: 248 x 292 bytes; the contrast-stretched raw frame of the last
 * capture. ZEL_FAILED, buffer unwritten, before the first delivered frame.
 * ZelTune runs the driver's tuning: ZEL_FAILED when the driver answers an
 * error. */
ZEL_API ZelStatus ZEL_CALL ZelGetForensicImage(uint8_t* buffer);
ZEL_API ZelStatus ZEL_CALL ZelTune(uint32_t unused);

/* Writes the histogram tables of one image (ZEL_DUMP_*) to a text file.
 * ZEL_FAILED, nothing written, when there is no such image yet; ZEL_OK also
 * when the file cannot be created (check that it exists). */
ZEL_API ZelStatus ZEL_CALL ZelDump(const char* fileName, uint32_t imageType);

/* Packs a grey image (top row first, no gaps) into a bitmap file image.
 * Needs no device; ZEL_FAILED for an unknown type, nothing written then. */
ZEL_API ZelStatus ZEL_CALL ZelCreateBitmapImage(uint8_t type, const uint8_t* source, uint8_t* destination);

/* Accepted and ignored: ZEL_OK with a device, ZEL_NOT_INITIALISED without. */
ZEL_API ZelStatus ZEL_CALL ZelSetCheckOp(uint32_t unused);
ZEL_API ZelStatus ZEL_CALL ZelLoadConfig(uint32_t unused);
ZEL_API ZelStatus ZEL_CALL ZelSaveConfig(uint32_t unused);
ZEL_API ZelStatus ZEL_CALL ZelSetInternalConfigFile(uint32_t unused1, uint32_t unused2);

#ifdef __cplusplus
}
#endif

#endif /* ZEL32_H */
