"""The scanner: the library's one device, its settings and its captures."""

import ctypes
import enum
import operator
import os
import sys
import threading
import weakref

import numpy as np

from . import _native
from ._files import write_whole
from .errors import BusyError, ClosedError, ZelError, check
from .frame import Frame, Image

_u8p = ctypes.POINTER(ctypes.c_uint8)


class Mode(enum.IntEnum):
    """Processing modes."""

    CORRECTED = _native.ZEL_MODE_CORRECTED  # 256 x 255 at 340 dpi, geometrically corrected
    PLAIN = _native.ZEL_MODE_PLAIN          # 248 x 292 at 500 dpi, the raw frame


class Orientation(enum.IntEnum):
    """Orientation codes; the library stores any other code too and then
    leaves frames as grabbed."""

    AS_GRABBED = _native.ZEL_ORIENT_AS_GRABBED
    FLIP = _native.ZEL_ORIENT_FLIP            # rows reversed top to bottom
    MIRROR = _native.ZEL_ORIENT_MIRROR        # each row reversed left to right
    ROTATE180 = _native.ZEL_ORIENT_ROTATE180  # the library's default


def _uint16(what, value):
    number = operator.index(value)
    if not 0 <= number <= 0xFFFF:
        raise ValueError(f"{what} must be 0 to 65535, not {number}")
    return number


def _capture_flags(blank_test, wait_stable):
    flags = 0 if blank_test else _native.ZEL_CAPTURE_NO_BLANK_TEST
    if wait_stable:
        flags |= _native.ZEL_CAPTURE_WAIT_STABLE
    return flags


def _c_path(path):
    """A file name as the library's C runtime expects it."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        encoded = path
    elif sys.platform == "win32":
        try:
            encoded = path.encode("mbcs", "strict")
        except UnicodeEncodeError:
            raise ValueError(f"{path!r} cannot be written in the system's code page") from None
    else:
        encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"{path!r} contains a NUL character")
    return encoded


def _code_property(what, getter, setter, codes, doc):
    """A 16-bit code read and set through two exports; known codes as
    members of ``codes``, others as plain numbers."""

    def get(self):
        (code,) = self._get16(getter)
        return codes(code) if code in codes._value2member_map_ else code

    def put(self, code):
        code = _uint16(what, code)
        with _native.lock:
            self._call(setter, code)

    return property(get, put, doc=doc)


class _ClosedAtTheEnd:
    """close() at the end of a with block, and when the object is collected
    while it still holds what close() gives back (_holds())."""

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        if self._holds():
            try:
                self.close()
            except Exception:  # interpreter shutdown
                pass


# The scanner object that holds the device, if any: ZelInit replaces the
# library's device, so one object at a time may hold it.
_holder = None

# Every scanner and stream object, for the fork handler below.
_scanners = weakref.WeakSet()
_streams = weakref.WeakSet()


def _after_fork_in_child():
    """In the child of a fork the parent's device is not usable: the
    library's worker thread does not exist there and the library answers
    ZEL_FAILED. Every scanner and stream of the parent counts as closed in
    the child, so that neither close() nor collection calls the library.
    The call lock starts afresh (a thread of the parent may have held it)."""
    global _holder
    _native.lock = threading.RLock()
    for stream in list(_streams):
        stream._running = False
        stream._finished = True
    for scanner in list(_scanners):
        scanner._open = False
        scanner._stream = None
    _holder = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class Scanner(_ClosedAtTheEnd):
    """The scanner, opened by :func:`open`. Usable as a context manager:
    the device is torn down (ZelDone) when the block ends, also on an
    exception. Calls on a closed scanner raise :class:`ClosedError`.

    The library is not thread-safe; the binding serialises every call into
    it with one lock per process, so threads may share a scanner but wait
    for each other (a capture may wait up to 10 seconds for a frame)."""

    def __init__(self, library=None):
        self._lib = _native.load(library)
        self._open = False
        self._stream = None  # weak reference to the stream not yet closed
        self._buffers = {}  # delivered-image buffer of each mode, attached by the library
        self._settings = None  # the settings last given, as the library clamps them
        self._forensic_buffer = np.empty((_native.ZEL_FRAME_HEIGHT, _native.ZEL_FRAME_WIDTH), np.uint8)
        global _holder
        with _native.lock:
            if _holder is not None and _holder() is not None and _holder()._open:
                raise BusyError("another scanner object is open; close it first "
                                "(the library drives one device per process)", function="ZelInit")
            check("ZelInit", self._lib.ZelInit())
            self._open = True
            _holder = weakref.ref(self)
            _scanners.add(self)

    # Lifetime.

    def close(self):
        """Stops a running stream and tears the device down (ZelDone). A
        second close does nothing."""
        global _holder
        with _native.lock:
            if not self._open:
                return
            stream = self._running_stream()
            if stream is not None:
                stream.close()
            self._open = False
            if _holder is not None and _holder() is self:
                _holder = None
            self._lib.ZelDone()

    @property
    def closed(self):
        return not self._open

    def __enter__(self):
        self._require("ZelInit")
        return self

    def _holds(self):
        return getattr(self, "_open", False)

    def __repr__(self):
        return f"<zel32.Scanner {'open' if self._open else 'closed'}>"

    def _running_stream(self):
        return self._stream() if self._stream is not None else None

    def _require(self, function):
        if not self._open:
            raise ClosedError(f"the scanner is closed; {function} was not called", function=function)

    def _call(self, function, *arguments):
        """Calls an export of the device and raises for a status other
        than ZEL_OK. The caller holds the lock."""
        self._require(function)
        check(function, getattr(self._lib, function)(*arguments))

    def _get16(self, function, count=1):
        values = [ctypes.c_uint16() for _ in range(count)]
        with _native.lock:
            self._call(function, *(ctypes.byref(v) for v in values))
        return [v.value for v in values]

    # Information.

    def _text(self, function, size):
        text = ctypes.create_string_buffer(size)
        with _native.lock:
            self._call(function, text)
        return text.value.decode("ascii", "replace")

    @property
    def version(self):
        """The library's version text (ZelGetVersion)."""
        return self._text("ZelGetVersion", _native.VERSION_BYTES)

    @property
    def framegrabber_name(self):
        """The frame grabber's name (ZelGetFramegrabberName)."""
        return self._text("ZelGetFramegrabberName", _native.NAME_BYTES)

    # Mode, orientation, resolution, sizes.

    mode = _code_property("mode", "ZelGetMode", "ZelSetMode", Mode,
                          """The processing mode (ZelGetMode / ZelSetMode). Changing it sets
        the orientation back to ROTATE180, as the library does.""")
    orientation = _code_property("orientation", "ZelGetOrientation", "ZelSetOrientation", Orientation,
                                 """The orientation of the frames captured from now on
        (ZelGetOrientation / ZelSetOrientation).""")

    def _resolution(self, function):
        value = ctypes.c_double()
        with _native.lock:
            self._call(function, _native.ZEL_UNIT_DPI, ctypes.byref(value))
        return value.value

    @property
    def resolution(self):
        """The delivered image's resolution in dots per inch
        (ZelGetResolution)."""
        return self._resolution("ZelGetResolution")

    @property
    def image_shape(self):
        """(height, width) of the delivered image of the current mode
        (ZelGetImageDimensions)."""
        width, height = self._get16("ZelGetImageDimensions", 2)
        return height, width

    @property
    def forensic_shape(self):
        """(height, width) of the forensic image (ZelGetForensicDimensions)."""
        width, height = self._get16("ZelGetForensicDimensions", 2)
        return height, width

    # Sensor settings.

    @property
    def config(self):
        """The three sensor settings (configA, configB, configC) as the
        sensor reports them (ZelGetConfig). Setting them (ZelSetConfig)
        clamps configA and configB to 0..100 and configC to 1..8. While the
        sensor is closed (after open() and after a stream) new values wait
        for the next capture, which sends them; until then the sensor
        reports its old ones."""
        return tuple(self._get16("ZelGetConfig", 3))

    @config.setter
    def config(self, values):
        values = tuple(values)
        if len(values) != 3:
            raise ValueError(f"the settings are three values (configA, configB, configC), not {len(values)}")
        a, b, c = (_uint16(name, v) for name, v in zip(("configA", "configB", "configC"), values))
        with _native.lock:
            self._settings = None
            self._call("ZelSetConfig", a, b, c)
            self._settings = (min(a, 100), min(b, 100), min(max(c, 1), 8))

    def _set_one(self, index, value):
        # The other two are the values last given, which a closed sensor
        # does not report yet; the sensor's report when none were given.
        with _native.lock:
            values = list(self._settings or self.config)
            values[index] = value
            self.config = values

    config_a = property(lambda self: self.config[0], lambda self, v: self._set_one(0, v),
                        doc="configA, 0 to 100 (contrast on the simulated scanner).")
    config_b = property(lambda self: self.config[1], lambda self, v: self._set_one(1, v),
                        doc="configB, 0 to 100 (brightness on the simulated scanner).")
    config_c = property(lambda self: self.config[2], lambda self, v: self._set_one(2, v),
                        doc="configC, 1 to 8 (exposure on the simulated scanner).")

    def tune(self):
        """Asks the sensor to tune itself (ZelTune)."""
        with _native.lock:
            self._call("ZelTune", 0)

    # Capture.

    def _delivered_buffer(self):
        """The buffer for the delivered image of the current mode, at the
        size that the mode's image has; checked against what the library
        reports before it is handed over."""
        (mode,) = self._get16("ZelGetMode")
        width, height = _native.MODE_SIZES.get(mode, (0, 0))
        reported = self._get16("ZelGetImageDimensions", 2)
        if reported != [width, height]:
            raise ZelError(f"the library reports a {reported[0]} x {reported[1]} image in mode {mode}, "
                           f"not {width} x {height}; set the mode again", function="ZelCaptureFrame")
        buffer = self._buffers.get(mode)
        if buffer is None:
            buffer = self._buffers[mode] = np.empty((height, width), np.uint8)
        return buffer

    def _capture(self, flags):
        with _native.lock:
            buffer = self._delivered_buffer()
            self._call("ZelCaptureFrame", 0, buffer.ctypes.data_as(_u8p), flags)
            return Frame(buffer, self.resolution, Image.DELIVERED)

    def capture(self, mode=None, blank_test=True, wait_stable=False):
        """Captures one frame and returns the delivered image
        (ZelCaptureFrame). ``mode`` switches the mode first (see
        :attr:`mode`); ``blank_test=False`` delivers a blank frame as
        captured instead of all 250; ``wait_stable=True`` waits for
        successive frames alike (a steady finger)."""
        # A stream that runs on another thread holds the lock while it waits
        # for its next frame: refuse at once rather than after that wait.
        self._refuse_beside_stream()
        with _native.lock:
            self._require("ZelCaptureFrame")
            self._refuse_beside_stream()
            if mode is not None:
                self.mode = mode
            return self._capture(_capture_flags(blank_test, wait_stable))

    def _refuse_beside_stream(self):
        if self._running_stream() is not None:
            raise BusyError("a stream is open; take its frames or close it first",
                            function="ZelCaptureFrame")

    def raw(self):
        """The raw frame of the last capture (ZelGetCapture): 292 x 248 at
        500 dpi, oriented, not contrast-stretched; all 250 after a blank
        frame."""
        pixels = _u8p()
        with _native.lock:
            self._call("ZelGetCapture", ctypes.byref(pixels))
            size = _native.ZEL_FRAME_WIDTH * _native.ZEL_FRAME_HEIGHT
            data = np.ctypeslib.as_array(pixels, shape=(size,))
            return Frame(data.reshape(_native.ZEL_FRAME_HEIGHT, _native.ZEL_FRAME_WIDTH), _native.FRAME_DPI, Image.RAW)

    def forensic(self):
        """The forensic image of the last capture (ZelGetForensicImage):
        the oriented raw frame, contrast-stretched, at the forensic
        resolution."""
        with _native.lock:
            buffer = self._forensic_buffer
            self._call("ZelGetForensicImage", buffer.ctypes.data_as(_u8p))
            return Frame(buffer, self._resolution("ZelGetForensicResolution"), Image.FORENSIC)

    def stream(self, count=None, blank_test=True, wait_stable=False):
        """Continuous capture as an iterator of delivered frames
        (ZelStartCapture, ZelCaptureFrame per frame, ZelStopCapture).
        Capture stops after ``count`` frames (None: until the loop ends),
        when the loop breaks, on an error, or when the stream is closed; as
        a context manager it stops at the end of the block."""
        with _native.lock:
            self._require("ZelStartCapture")
            if self._running_stream() is not None:
                raise BusyError("a stream is already open", function="ZelStartCapture")
            stream = Stream(self, count, _capture_flags(blank_test, wait_stable))
            self._stream = weakref.ref(stream)
            return stream

    def dump(self, path, image=Image.DELIVERED):
        """Writes the histogram tables of one image (an :class:`Image` or
        its name: "raw", "delivered", "forensic") to a text file (ZelDump).
        The file is written under a temporary name and renamed when
        complete; OSError when it could not be written."""
        if isinstance(image, str):
            try:
                image = Image[image.upper()]
            except KeyError:
                raise ValueError(f"no image {image!r}; choose raw, delivered or forensic") from None
        image = Image(image)
        with _native.lock:
            self._require("ZelDump")
            write_whole(path, lambda temporary: self._call("ZelDump", _c_path(temporary), int(image)))


class Stream(_ClosedAtTheEnd):
    """An iterator over continuous capture; see :meth:`Scanner.stream`."""

    def __init__(self, scanner, count, flags):
        if count is not None:
            count = operator.index(count)
            if count < 0:
                raise ValueError(f"count must be 0 or more, not {count}")
        self._scanner = scanner
        self._count = count
        self._flags = flags
        self._taken = 0
        self._running = False
        self._finished = False
        _streams.add(self)

    def __iter__(self):
        return self

    def __next__(self):
        scanner = self._scanner
        with _native.lock:
            if self._finished:
                raise StopIteration
            if self._count is not None and self._taken >= self._count:
                self.close()
                raise StopIteration
            try:
                if not self._running:
                    scanner._call("ZelStartCapture", 0)
                    self._running = True
                frame = scanner._capture(self._flags)
                self._taken += 1
                if self._count is not None and self._taken >= self._count:
                    self.close()
            except BaseException:
                self.close()
                raise
            return frame

    @property
    def running(self):
        """Whether continuous capture runs for this stream."""
        return self._running

    def close(self):
        """Stops continuous capture (ZelStopCapture); the stream ends."""
        with _native.lock:
            if self._finished:
                return
            self._finished = True
            scanner = self._scanner
            if scanner._running_stream() is self:
                scanner._stream = None
            if self._running:
                self._running = False
                if scanner._open:
                    check("ZelStopCapture", scanner._lib.ZelStopCapture())

    def __enter__(self):
        return self

    def _holds(self):
        return getattr(self, "_running", False)


def open(library=None):
    """Opens the scanner (ZelInit) and returns a :class:`Scanner`. The
    library is found at ``library`` (a file or its folder), else at
    $ZEL32_LIBRARY, else beside this package's installation, else by the
    system's search."""
    return Scanner(library)


def channel_count(library=None):
    """The number of channels the library drives (ZelChannelCount); needs
    no device."""
    lib = _native.load(library)
    with _native.lock:
        return lib.ZelChannelCount()
