"""Frames: grey images that the library delivered, as numpy arrays."""

import ctypes
import enum
import os

import numpy as np

from . import _native
from . import record as _record
from ._files import write_whole
from .errors import check


class Image(enum.IntEnum):
    """Which image of a capture a frame is (the values select it for
    ZelDump)."""

    RAW = _native.ZEL_DUMP_RAW            # the grabbed frame, oriented, not stretched
    DELIVERED = _native.ZEL_DUMP_DELIVERED  # the image of the current mode
    FORENSIC = _native.ZEL_DUMP_FORENSIC    # the oriented raw frame, stretched


class Frame(np.ndarray):
    """A uint8 array of shape (height, width), top row first, owned by
    Python, with the image's resolution (``dpi``) and which image it is
    (``image``, an :class:`Image`). Arrays derived from a frame keep both
    attributes; reductions give plain numpy scalars."""

    def __new__(cls, pixels, dpi, image):
        frame = np.array(pixels, dtype=np.uint8, copy=True).view(cls)
        frame.dpi = float(dpi)
        frame.image = Image(image)
        return frame

    def __array_finalize__(self, source):
        self.dpi = getattr(source, "dpi", None) if _same_pitch(self, source) else None
        self.image = getattr(source, "image", None)

    def __array_wrap__(self, array, context=None, return_scalar=False):
        if array.ndim == 0:
            return array[()]
        return super().__array_wrap__(array, context)

    def __reduce__(self):
        constructor, arguments, state = super().__reduce__()
        return constructor, arguments, (state, self.dpi, self.image)

    def __setstate__(self, state):
        array_state, self.dpi, self.image = state
        super().__setstate__(array_state)

    @property
    def width(self):
        return self.shape[1]

    @property
    def height(self):
        return self.shape[0]

    def to_bitmap(self):
        """The frame as a Windows bitmap file image (bytes), made by the
        library's ZelCreateBitmapImage."""
        return bitmap(self)

    def to_record(self, compression="png", finger=0, impression=0):
        """The frame as a finger image record (bytes, a ``.fir`` file):
        ``compression`` "png", "none" or "jpeg2000" (lossless); ``finger``
        0 (unknown) to 10; ``impression`` 0 live-scan plain, 1 rolled, 2 or
        3 nonlive-scan, 8 swipe. See docs/records.md."""
        return _record.write_record(self, self.dpi, compression, finger, impression)

    def save(self, path):
        """Writes the frame to ``path``: ``.bmp`` through the library,
        ``.png`` and lossless ``.jp2`` through Pillow (when installed), a
        ``.fir`` finger image record (PNG inside), each with the resolution
        recorded. The file is written under a temporary name and renamed
        when complete."""
        if self.dtype != np.uint8 or self.ndim != 2:
            raise ValueError(f"cannot save {os.fspath(path)!r}: only 8-bit grey is saved, a 2-dimensional "
                             f"uint8 array, not {self.dtype} of shape {self.shape}; convert it first "
                             f"(levels 0 to 255, .astype(numpy.uint8))")
        extension = os.path.splitext(os.fspath(path))[1].lower()
        if extension == ".bmp":
            data = self.to_bitmap()
            write_whole(path, lambda temporary: _write_bytes(temporary, data))
        elif extension == ".png":
            try:
                from PIL import Image as PillowImage
            except ImportError:
                raise RuntimeError("saving .png needs Pillow (Debian: python3-pil); "
                                   ".bmp needs nothing more") from None
            grey = np.ascontiguousarray(self, dtype=np.uint8).view(np.ndarray)
            picture = PillowImage.fromarray(grey, "L")
            options = {"dpi": (self.dpi, self.dpi)} if self.dpi else {}
            write_whole(path, lambda temporary: picture.save(temporary, format="PNG", **options))
        elif extension in (".jp2", ".fir"):
            if not self.dpi:
                raise ValueError(f"cannot save {os.fspath(path)!r}: the frame has no resolution")
            data = _record.encode_jp2(self, self.dpi) if extension == ".jp2" else self.to_record()
            write_whole(path, lambda temporary: _write_bytes(temporary, data))
        else:
            raise ValueError(f"cannot save {os.fspath(path)!r}: the name must end in .bmp, .png, .jp2 or .fir")


def read_record(source):
    """Reads a finger image record (``.fir``) from bytes or a path, checking
    every field; a damaged one raises :class:`~zel32.RecordError` naming the
    first faulty field. Gives a :class:`~zel32.Record` whose ``frame`` is a
    Frame at the record's image resolution (``image`` None)."""
    record = _record.read_record(source)
    frame = record.frame.view(Frame)
    dpi = record.image_resolution[0]
    frame.dpi = float(dpi if record.scale_units == 1 else dpi * 2.54)
    frame.image = None
    record.frame = frame
    return record


def _same_pitch(array, source):
    """Whether an array derived from source keeps source's pixel pitch: a
    view that steps through source's pixels one by one (cut out, flipped,
    turned), or a new array of source's shape computed from it. A view that
    skips pixels (frame[::2, ::2]) and an array of another shape have a pitch
    of their own, so source's resolution is not theirs."""
    if not isinstance(source, np.ndarray) or array.ndim != 2 or source.ndim != 2:
        return False
    if np.may_share_memory(array, source):
        def steps(a):
            return sorted(abs(stride) // a.itemsize for stride in a.strides)
        return steps(array) == steps(source)
    return array.shape in (source.shape, source.shape[::-1])


def _write_bytes(path, data):
    with open(path, "wb") as file:
        file.write(data)


def bitmap(pixels):
    """Packs a grey image into a Windows bitmap file image (bytes) through
    ZelCreateBitmapImage. The shape picks the type: 255 x 256 (340 dpi),
    292 x 248 or 292 x 256 (500 dpi)."""
    array = np.asarray(pixels)
    if array.dtype != np.uint8 or array.ndim != 2:
        raise ValueError(f"a bitmap is made from a 2-dimensional uint8 image, not {array.dtype} "
                         f"of shape {array.shape}")
    kinds = {(h, w): kind for kind, (w, h) in _native.BITMAP_SIZES.items()}
    kind = kinds.get(array.shape)
    if kind is None:
        sizes = ", ".join(f"{h} x {w}" for (h, w) in kinds)
        raise ValueError(f"no bitmap type has the shape {array.shape[0]} x {array.shape[1]} "
                         f"(rows x columns); the types have {sizes}")
    source = np.ascontiguousarray(array)
    destination = np.empty(_native.ZEL_BITMAP_HEADER_BYTES + source.size, dtype=np.uint8)
    library = _native.load()
    u8p = ctypes.POINTER(ctypes.c_uint8)
    with _native.lock:
        status = library.ZelCreateBitmapImage(kind, source.ctypes.data_as(u8p), destination.ctypes.data_as(u8p))
    check("ZelCreateBitmapImage", status)
    return destination.tobytes()
