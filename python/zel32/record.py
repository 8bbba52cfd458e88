"""Finger image records in the interchange format of ISO/IEC 19794-4:2005
(``.fir``) and lossless JPEG 2000 files, the same layout as zelcap writes
(docs/records.md): a 32-byte general header, a 14-byte finger header, then
the image data, uncompressed, PNG or JPEG 2000. PNG and JPEG 2000 go
through Pillow (Debian: python3-pil)."""

import dataclasses
import io
import os
import struct

import numpy as np

FORMAT = b"FIR\x00"
VERSION = b"010\x00"
GENERAL_HEADER = 32
FINGER_HEADER = 14
COMPRESSIONS = {"none": 0, "png": 5, "jpeg2000": 4}
COMPRESSION_NAMES = {0: "none", 1: "packed", 2: "wsq", 3: "jpeg", 4: "jpeg2000", 5: "png"}
ACQUISITION_LEVELS = (10, 20, 30, 31, 40, 41)
ACQUISITION_LEVEL_500 = 30  # 500 ppi, 256 grey levels
IMPRESSIONS = (0, 1, 2, 3, 8)  # live plain, live rolled, nonlive plain, nonlive rolled, swipe
QUALITY_NOT_REPORTED = 254
SCAN_DPI = 500  # the sensor's own resolution
_GENERAL = struct.Struct(">HHBBHHHHBBH")  # bytes 14 to 31
_FINGER = struct.Struct(">IBBBBBHHB")


class RecordError(ValueError):
    """A record or image that cannot be read or written, with the reason."""


@dataclasses.dataclass
class Record:
    """A finger image record as read: every header field, and the image of
    its one view (``frame``; a :class:`~zel32.Frame` at the image resolution
    from :func:`zel32.read_record`)."""

    capture_device: int
    acquisition_level: int
    scale_units: int
    scan_resolution: tuple
    image_resolution: tuple
    pixel_depth: int
    compression: str
    finger: int
    view_count: int
    view_number: int
    quality: int
    impression: int
    width: int
    height: int
    frame: object


def _pillow():
    try:
        from PIL import Image as PillowImage
    except ImportError:
        raise RuntimeError("PNG and JPEG 2000 need Pillow (Debian: python3-pil)") from None
    return PillowImage


def _grey(pixels):
    array = np.asarray(pixels)
    if array.dtype != np.uint8 or array.ndim != 2 or 0 in array.shape:
        raise RecordError(f"a record holds a 2-dimensional uint8 image, not {array.dtype} of shape {array.shape}")
    if array.shape[0] > 65535 or array.shape[1] > 65535:
        raise RecordError(f"an image of {array.shape[1]} x {array.shape[0]} pixels does not fit a record")
    return np.ascontiguousarray(array)


def _with_resolution(jp2, dpi):
    """Adds a capture resolution box to the JP2 header box: dpi pixels per
    inch is (dpi x 50 / 127) x 10^2 pixels per metre, exact in its form."""
    dpi = int(round(dpi))
    if not 1 <= dpi <= 1310:
        raise RecordError(f"a JP2 file holds a resolution from 1 to 1310 dpi, not {dpi}")
    at = 0
    while at + 8 <= len(jp2):
        length, kind = struct.unpack(">I4s", jp2[at:at + 8])
        if length < 8 or at + length > len(jp2):
            break
        if kind == b"jp2h":
            box = struct.pack(">I4sI4sHHHHbb", 26, b"res ", 18, b"resc", dpi * 50, 127, dpi * 50, 127, 2, 2)
            return jp2[:at] + struct.pack(">I", length + len(box)) + jp2[at + 4:at + length] + box + jp2[at + length:]
        at += length
    raise RecordError("the JPEG 2000 encoder wrote no JP2 header box")


def encode_jp2(pixels, dpi):
    """A lossless JP2 file (bytes) of a grey image, the resolution in it."""
    grey = _grey(pixels)
    out = io.BytesIO()
    _pillow().fromarray(grey, "L").save(out, format="JPEG2000", irreversible=False, no_jp2=False)
    return _with_resolution(out.getvalue(), dpi)


def _encode(grey, compression, dpi):
    if compression == "none":
        return grey.tobytes()
    if compression == "png":
        out = io.BytesIO()
        _pillow().fromarray(grey, "L").save(out, format="PNG", dpi=(dpi, dpi))
        return out.getvalue()
    return encode_jp2(grey, dpi)


def write_record(pixels, dpi, compression="png", finger=0, impression=0, quality=QUALITY_NOT_REPORTED):
    """A record (bytes) of one grey image at ``dpi`` (its own resolution,
    at most the sensor's 500), taken by the 500 ppi sensor."""
    if compression not in COMPRESSIONS:
        raise RecordError(f"compression must be one of {', '.join(COMPRESSIONS)}, not {compression!r}")
    if not 0 <= finger <= 10:
        raise RecordError(f"finger must be from 0 (unknown) to 10 (left little finger), not {finger}")
    if impression not in IMPRESSIONS:
        raise RecordError(f"impression must be one of {IMPRESSIONS}, not {impression}")
    if not (0 <= quality <= 100 or quality == QUALITY_NOT_REPORTED):
        raise RecordError(f"quality must be from 0 to 100, or {QUALITY_NOT_REPORTED}, not {quality}")
    resolution = int(round(dpi or 0))
    if not 1 <= resolution <= SCAN_DPI:
        raise RecordError(f"the image resolution must be from 1 to {SCAN_DPI} dpi, not {dpi}")
    grey = _grey(pixels)
    data = _encode(grey, compression, resolution)
    length = GENERAL_HEADER + FINGER_HEADER + len(data)
    height, width = grey.shape
    general = FORMAT + VERSION + length.to_bytes(6, "big") + _GENERAL.pack(
        0, ACQUISITION_LEVEL_500, 1, 1, SCAN_DPI, SCAN_DPI, resolution, resolution, 8,
        COMPRESSIONS[compression], 0)
    finger_header = _FINGER.pack(FINGER_HEADER + len(data), finger, 1, 1, quality, impression, width, height, 0)
    return general + finger_header + data


def _decode(data, compression, width, height):
    if compression == 0:
        if len(data) != width * height:
            raise RecordError(f"uncompressed image data holds {len(data)} bytes, but {width} x {height} "
                              f"pixels need {width * height}")
        return np.frombuffer(data, np.uint8).reshape(height, width)
    kind = "PNG" if compression == 5 else "JPEG 2000"
    try:
        with _pillow().open(io.BytesIO(data), formats=["PNG" if compression == 5 else "JPEG2000"]) as picture:
            picture.load()
            mode, size, grey = picture.mode, picture.size, np.asarray(picture)
    except Exception as error:  # Pillow's errors for damaged data are of many kinds
        raise RecordError(f"the {kind} image data is damaged: {error}") from None
    if mode != "L":
        raise RecordError(f"the {kind} image is not 8-bit grey (mode {mode})")
    if size != (width, height):
        raise RecordError(f"the {kind} image is {size[0]} x {size[1]}, but the finger header says "
                          f"{width} x {height}")
    return grey


def read_record(source):
    """Reads a record from bytes or a path, checking every field; raises
    :class:`RecordError` naming the first faulty one. ``frame`` is a plain
    uint8 array here; zel32.read_record makes it a Frame."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    else:
        with open(os.fspath(source), "rb") as file:
            data = file.read()
    if len(data) < GENERAL_HEADER:
        raise RecordError(f"the record holds {len(data)} bytes, less than its 32-byte general header")
    if data[:4] != FORMAT:
        raise RecordError('format identifier is not "FIR": this is no finger image record')
    if data[4:8] != VERSION:
        raise RecordError('version is not "010": only version 010 records are read')
    length = int.from_bytes(data[8:14], "big")
    if length != len(data):
        raise RecordError(f"record length field says {length} bytes, but there are {len(data)}"
                          + (" (truncated)" if length > len(data) else " (extra bytes)"))
    device, level, fingers, units, sx, sy, ix, iy, depth, compression, reserved = _GENERAL.unpack(data[14:32])
    checks = [
        (level in ACQUISITION_LEVELS, f"image acquisition level {level} is none of {ACQUISITION_LEVELS}"),
        (fingers == 1, f"number of fingers is {fingers}; records of one view are read"),
        (units in (1, 2), f"scale units {units} is neither 1 (inch) nor 2 (cm)"),
        (sx and sy, "scan resolution is 0"),
        (ix and iy, "image resolution is 0"),
        (ix <= sx and iy <= sy, f"image resolution {ix} x {iy} exceeds the scan resolution {sx} x {sy}"),
        (depth == 8, f"pixel depth is {depth} bits; only 8-bit grey is read"),
        (compression in (0, 4, 5),
         f"image compression {COMPRESSION_NAMES.get(compression, compression)} is not read; "
         f"only none, png and jpeg2000"),
        (reserved == 0, "reserved bytes 30-31 of the general header are not 0"),
        (len(data) >= GENERAL_HEADER + FINGER_HEADER, "the record ends before its 14-byte finger header"),
    ]
    for sound, message in checks:
        if not sound:
            raise RecordError(message)
    block, finger, views, view, quality, impression, width, height, reserved = _FINGER.unpack(
        data[GENERAL_HEADER:GENERAL_HEADER + FINGER_HEADER])
    checks = [
        (block == len(data) - GENERAL_HEADER,
         f"finger data block length {block} is not the {len(data) - GENERAL_HEADER} bytes after the general header"),
        (finger <= 15 or 20 <= finger <= 36, f"finger position {finger} is unknown"),
        (views >= 1, "count of views is 0"),
        (1 <= view <= views, f"view number {view} is not from 1 to {views}"),
        (quality <= 100 or quality == QUALITY_NOT_REPORTED, f"image quality {quality} is neither 0-100 nor 254"),
        (impression in IMPRESSIONS, f"impression type {impression} is unknown"),
        (width and height, f"image size {width} x {height} is empty"),
        (reserved == 0, "reserved byte 13 of the finger header is not 0"),
    ]
    for sound, message in checks:
        if not sound:
            raise RecordError(message)
    pixels = _decode(data[GENERAL_HEADER + FINGER_HEADER:], compression, width, height)
    return Record(capture_device=device, acquisition_level=level, scale_units=units, scan_resolution=(sx, sy),
                  image_resolution=(ix, iy), pixel_depth=depth, compression=COMPRESSION_NAMES[compression],
                  finger=finger, view_count=views, view_number=view, quality=quality, impression=impression,
                  width=width, height=height, frame=np.array(pixels, dtype=np.uint8))
