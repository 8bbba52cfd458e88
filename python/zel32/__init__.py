"""zel32: capture frames from a Zel32 scanner into numpy arrays.

    import zel32
    with zel32.open() as scanner:
        frame = scanner.capture()          # uint8 array (255, 256), frame.dpi == 340.0
        raw = scanner.raw()                # the grabbed frame, (292, 248) at 500 dpi

The binding loads the Zel32 library through ctypes (libZel32.so on Linux,
Zel32.dll on Windows: the 32-bit DLL for a 32-bit Python, the x64 DLL for a
64-bit one) from an explicit path, $ZEL32_LIBRARY, or
the installation it belongs to. The library is not thread-safe: the binding
serialises every call into it with one lock per process.
"""

try:
    from ._version import VERSION as __version__
except ImportError as error:
    raise ImportError("zel32/_version.py is missing: configure the Zel32 build with CMake first, "
                      "which writes it from the project version") from error

from ._native import load, loaded_path
from .errors import (BusyError, CannotCreateError, ClosedError, FailedError, NotInitialisedError,
                     ZelError)
from .frame import Frame, Image, bitmap, read_record
from .record import Record, RecordError
from .scanner import Mode, Orientation, Scanner, Stream, channel_count, open

__all__ = [
    "BusyError", "CannotCreateError", "ClosedError", "FailedError", "Frame", "Image", "Mode",
    "NotInitialisedError", "Orientation", "Record", "RecordError", "Scanner", "Stream", "ZelError", "bitmap",
    "channel_count", "load", "loaded_path", "open", "read_record",
]
