"""The library's C interface: constants, prototypes, loading and the call lock.

Everything here mirrors include/zel32.h and library/zel32.def; the test
suite checks both against those files.
"""

import ctypes
import os
import sys
import threading

# The statuses live in their own module, which errors.py uses too.
from ._status import STATUS_NAMES, ZEL_CANNOT_CREATE, ZEL_FAILED, ZEL_NOT_INITIALISED, ZEL_OK
from .errors import BusyError

ZEL_MODE_CORRECTED = 0
ZEL_MODE_PLAIN = 1

ZEL_ORIENT_AS_GRABBED = 0
ZEL_ORIENT_FLIP = 1
ZEL_ORIENT_MIRROR = 2
ZEL_ORIENT_ROTATE180 = 3

ZEL_UNIT_DPI = 0
ZEL_UNIT_DOTS_PER_TMM = 1

ZEL_CAPTURE_NO_BLANK_TEST = 0x8000
ZEL_CAPTURE_KEEP_BLANK_TEST = 0x4000
ZEL_CAPTURE_WAIT_STABLE = 0x3000

ZEL_DUMP_RAW = 0
ZEL_DUMP_DELIVERED = 1
ZEL_DUMP_FORENSIC = 2

ZEL_BITMAP_MODE0 = 0
ZEL_BITMAP_FORENSIC = 1
ZEL_BITMAP_WIDE = 2
ZEL_BITMAP_HEADER_BYTES = 1078

ZEL_FRAME_WIDTH = 248
ZEL_FRAME_HEIGHT = 292
ZEL_MODE0_WIDTH = 256
ZEL_MODE0_HEIGHT = 255

# Resolution of the raw and the forensic frame, dots per inch.
FRAME_DPI = 500.0

# Text buffers of ZelGetFramegrabberName and ZelGetVersion.
NAME_BYTES = 16
VERSION_BYTES = 9

# (width, height) of each ZelCreateBitmapImage type.
BITMAP_SIZES = {
    ZEL_BITMAP_MODE0: (ZEL_MODE0_WIDTH, ZEL_MODE0_HEIGHT),
    ZEL_BITMAP_FORENSIC: (ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT),
    ZEL_BITMAP_WIDE: (ZEL_MODE0_WIDTH, ZEL_FRAME_HEIGHT),
}

# (width, height) of the delivered image of each mode.
MODE_SIZES = {
    ZEL_MODE_CORRECTED: (ZEL_MODE0_WIDTH, ZEL_MODE0_HEIGHT),
    ZEL_MODE_PLAIN: (ZEL_FRAME_WIDTH, ZEL_FRAME_HEIGHT),
}

_u8, _u16, _u32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32
_pu8 = ctypes.POINTER(ctypes.c_uint8)
_pu16 = ctypes.POINTER(ctypes.c_uint16)
_pdouble = ctypes.POINTER(ctypes.c_double)

# Every export: result type and argument types, in the order of zel32.h.
PROTOTYPES = {
    "ZelInit": (_u16, ()),
    "ZelDone": (_u16, ()),
    "ZelGetFramegrabberName": (_u16, (ctypes.c_char_p,)),
    "ZelGetVersion": (_u16, (ctypes.c_char_p,)),
    "ZelChannelCount": (_u16, ()),
    "ZelSetFrameGrabber": (_u16, (_u16,)),
    "ZelSynchronizeFramegrabber": (_u16, ()),
    "ZelSetMode": (_u16, (_u16,)),
    "ZelGetMode": (_u16, (_pu16,)),
    "ZelGetResolution": (_u16, (_u16, _pdouble)),
    "ZelGetImageDimensions": (_u16, (_pu16, _pu16)),
    "ZelGetForensicResolution": (_u16, (_u16, _pdouble)),
    "ZelGetForensicDimensions": (_u16, (_pu16, _pu16)),
    "ZelSetConfig": (_u16, (_u16, _u16, _u16)),
    "ZelGetConfig": (_u16, (_pu16, _pu16, _pu16)),
    "ZelSetOrientation": (_u16, (_u16,)),
    "ZelGetOrientation": (_u16, (_pu16,)),
    "ZelCaptureFrame": (_u16, (_u16, _pu8, _u16)),
    "ZelStartCapture": (_u16, (_u16,)),
    "ZelStopCapture": (_u16, ()),
    "ZelGetCapture": (_u16, (ctypes.POINTER(_pu8),)),
    "ZelGetForensicImage": (_u16, (_pu8,)),
    "ZelTune": (_u16, (_u32,)),
    "ZelDump": (_u16, (ctypes.c_char_p, _u32)),
    "ZelCreateBitmapImage": (_u16, (_u8, _pu8, _pu8)),
    "ZelSetCheckOp": (_u16, (_u32,)),
    "ZelLoadConfig": (_u16, (_u32,)),
    "ZelSaveConfig": (_u16, (_u32,)),
    "ZelSetInternalConfigFile": (_u16, (_u32, _u32)),
}

LIBRARY_ENV = "ZEL32_LIBRARY"
DRIVER_ENV = "ZEL32_DRIVER"

if sys.platform == "win32":
    LIBRARY_FILE = "Zel32.dll"
    DRIVER_FILE = "morva.dll"
    _Loader = getattr(ctypes, "WinDLL", ctypes.CDLL)  # standard calling convention
else:
    LIBRARY_FILE = "libZel32.so"
    DRIVER_FILE = "libmorva.so"
    _Loader = ctypes.CDLL

# The library is not thread-safe: every call into it, and every copy out of
# a buffer it owns, happens under this one lock.
lock = threading.RLock()

_loaded = None  # (path, ctypes library) once loaded
_driver = None  # the driver named by $ZEL32_DRIVER, loaded for the process


def _installed_library():
    """The library of the installation this package belongs to: `cmake
    --install` writes _installed.py with the library's place relative to
    the package; a package copied beside the library is served too."""
    package = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    try:
        from . import _installed
        candidates.append(os.path.join(package, _installed.LIBRARY))
    except ImportError:
        pass
    candidates.append(os.path.join(os.path.dirname(package), LIBRARY_FILE))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.normpath(candidate)
    return None


def resolve_path(path=None):
    """The library file to load: an explicit path (a file or its folder),
    else $ZEL32_LIBRARY, else the installed location, else None (the
    system's own search by file name)."""
    for choice in (path, os.environ.get(LIBRARY_ENV) or None):
        if choice is None:
            continue
        choice = os.fspath(choice)
        if os.path.isdir(choice):
            choice = os.path.join(choice, LIBRARY_FILE)
        if not os.path.isfile(choice):
            raise FileNotFoundError(f"the Zel32 library {choice!r} does not exist")
        return os.path.abspath(choice)
    return _installed_library()


def _bind(library):
    for name, (restype, argtypes) in PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def _same_file(a, b):
    if os.path.isfile(a) and os.path.isfile(b):
        return os.path.samefile(a, b)
    return a == b


def _load_driver(library_path):
    """Loads the driver that $ZEL32_DRIVER names (the file or its folder,
    e.g. the simulated scanner's folder of an installed tree) before the
    library, so that the library's load of the driver by name gets it."""
    global _driver
    choice = os.environ.get(DRIVER_ENV)
    if not choice:
        return
    if os.path.isdir(choice):
        choice = os.path.join(choice, DRIVER_FILE)
    if not os.path.isfile(choice):
        raise FileNotFoundError(f"the sensor driver {choice!r} named by {DRIVER_ENV} does not exist")
    choice = os.path.abspath(choice)
    if sys.platform == "win32":
        # Zel32.dll loads a driver beside it before it asks for one by name.
        import filecmp
        beside = os.path.join(os.path.dirname(library_path), DRIVER_FILE) if library_path else None
        if beside and os.path.isfile(beside) and not filecmp.cmp(beside, choice, shallow=False):
            raise OSError(f"{DRIVER_ENV}: the library loads the driver beside it, {beside!r}, before {choice!r}")
    try:
        driver = _Loader(choice)
    except OSError as error:
        raise OSError(f"cannot load the sensor driver {choice!r} named by {DRIVER_ENV}: {error}") from error
    if sys.platform != "win32":
        # The loader answers a load by file name with a loaded library of
        # that name (its SONAME), as this one must be.
        try:
            by_name = ctypes.CDLL(DRIVER_FILE, mode=os.RTLD_NOW | os.RTLD_NOLOAD)._handle
        except OSError:
            by_name = None
        if by_name != driver._handle:
            raise OSError(f"{DRIVER_ENV}: the sensor driver {choice!r} does not answer to the name {DRIVER_FILE}")
    _driver = (choice, driver)


# Windows' answer to loading a DLL built for the other word size.
_ERROR_BAD_EXE_FORMAT = 193


def _load_hint(error, wanted, platform=sys.platform, pointer_bytes=ctypes.sizeof(ctypes.c_void_p)):
    """What to add to a failed load's message: on Windows a library of the
    other word size (a 64-bit Python loads the x64 Zel32.dll, a 32-bit one
    the 32-bit DLL); elsewhere where to name the library."""
    if platform == "win32" and getattr(error, "winerror", None) == _ERROR_BAD_EXE_FORMAT:
        bits = 8 * pointer_bytes
        return f" (this is a {bits}-bit Python: it loads the {bits}-bit Zel32.dll, from the win{bits} SDK)"
    if wanted is None:
        return f" (give its path, or set {LIBRARY_ENV})"
    return ""


def load(path=None):
    """Loads the library once per process and returns it (a ctypes library
    with every export typed). A later call that names another file is
    refused: the library holds process-wide state."""
    global _loaded
    with lock:
        wanted = resolve_path(path)
        target = wanted if wanted is not None else LIBRARY_FILE
        if _loaded is not None:
            if (path is None and not os.environ.get(LIBRARY_ENV)) or _same_file(target, _loaded[0]):
                return _loaded[1]
            raise BusyError(f"the Zel32 library is already loaded from {_loaded[0]!r}; "
                            f"a process uses one library")
        if _driver is None:
            _load_driver(wanted)
        try:
            library = _Loader(target)
        except OSError as error:
            hint = _load_hint(error, wanted)
            raise OSError(f"cannot load the Zel32 library {target!r}{hint}: {error}") from error
        _loaded = (target, _bind(library))
        return library


def loaded_path():
    """The file the library was loaded from (a bare file name when the
    system's search found it), or None before the first load."""
    return _loaded[0] if _loaded is not None else None
