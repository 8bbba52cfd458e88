"""The binding's view of the C interface agrees with include/zel32.h and
library/zel32.def, and statuses become the right exceptions."""

import ctypes
import re

import pytest

import zel32
from zel32 import _native
from zel32.errors import status_error

from conftest import REPO


def header_constants():
    text = (REPO / "include" / "zel32.h").read_text()
    return {name: int(value.rstrip("u"), 0)
            for name, value in re.findall(r"^#define\s+(ZEL_[A-Z0-9_]+)\s+(0x[0-9A-Fa-f]+u?|\d+u?)\b", text, re.M)}


def def_exports():
    text = (REPO / "library" / "zel32.def").read_text()
    return {name: int(size) for name, size in re.findall(r"^\s+(Zel\w+)@(\d+)\s+@\d+", text, re.M)}


def test_every_constant_of_the_header_has_the_same_value_here():
    constants = header_constants()
    assert len(constants) > 20
    for name, value in constants.items():
        assert getattr(_native, name) == value, name


def test_status_names_are_the_headers_names():
    statuses = {v: k for k, v in header_constants().items()
                if k in ("ZEL_OK", "ZEL_FAILED", "ZEL_NOT_INITIALISED", "ZEL_CANNOT_CREATE")}
    assert _native.STATUS_NAMES == statuses


def test_every_export_is_declared_with_its_argument_bytes():
    exports = def_exports()
    assert set(_native.PROTOTYPES) == set(exports)
    for name, (restype, argtypes) in _native.PROTOTYPES.items():
        # Standard call passes each argument in one 32-bit position.
        assert 4 * len(argtypes) == exports[name], name
        assert restype is ctypes.c_uint16, name


def test_the_library_exports_every_declared_function(sim):
    library = zel32.load()
    for name in _native.PROTOTYPES:
        assert getattr(library, name).restype is ctypes.c_uint16


@pytest.mark.parametrize("status, cls, name", [
    (1, zel32.FailedError, "ZEL_FAILED"),
    (2, zel32.NotInitialisedError, "ZEL_NOT_INITIALISED"),
    (3, zel32.CannotCreateError, "ZEL_CANNOT_CREATE"),
    (9, zel32.ZelError, "an undocumented status"),
])
def test_a_status_becomes_its_exception(status, cls, name):
    error = status_error("ZelCaptureFrame", status)
    assert type(error) is cls
    assert isinstance(error, zel32.ZelError)
    assert (error.function, error.status) == ("ZelCaptureFrame", status)
    assert str(error).startswith(f"ZelCaptureFrame answered {status} ({name})")


def test_ok_never_raises():
    zel32.errors.check("ZelInit", _native.ZEL_OK)


def test_channel_count_needs_no_device(sim):
    assert zel32.channel_count() == 1


def test_another_library_file_is_refused_once_one_is_loaded(sim, tmp_path):
    other = tmp_path / _native.LIBRARY_FILE
    other.write_bytes(b"not a library")
    with pytest.raises(zel32.BusyError, match="already loaded"):
        zel32.load(other)
    assert zel32.load(_native.loaded_path()) is zel32.load()


def test_a_missing_library_file_is_named(tmp_path):
    with pytest.raises(FileNotFoundError, match="does not exist"):
        zel32.load(tmp_path / "nothing.so")


def _bad_format_error():
    error = OSError("%1 is not a valid Win32 application")
    error.winerror = 193
    return error


@pytest.mark.parametrize("platform, pointer_bytes, error, wanted, hint", [
    # A DLL of the other word size: which library this Python needs.
    ("win32", 8, _bad_format_error(), "Zel32.dll", "64-bit Python: it loads the 64-bit Zel32.dll, from the win64 SDK"),
    ("win32", 4, _bad_format_error(), "Zel32.dll", "32-bit Python: it loads the 32-bit Zel32.dll, from the win32 SDK"),
    # Any other failure says nothing about word sizes.
    ("win32", 8, OSError("not found"), None, "give its path, or set ZEL32_LIBRARY"),
    ("win32", 8, OSError("not found"), "Zel32.dll", None),
    ("linux", 8, _bad_format_error(), "libZel32.so", None),
    ("linux", 8, OSError("not found"), None, "give its path, or set ZEL32_LIBRARY"),
])
def test_a_failed_load_names_the_library_this_python_needs(platform, pointer_bytes, error, wanted, hint):
    text = _native._load_hint(error, wanted, platform=platform, pointer_bytes=pointer_bytes)
    if hint is None:
        assert text == ""
    else:
        assert hint in text
