"""Fixtures: the library of a host build with the simulated scanner.

ZEL32_LIBRARY names the library under test (scripts/test.sh sets it to the
host release build); without it the suite looks in build/host/bin.
The simulated driver beside it is loaded here too, so the tests share it
with the library and can configure it and read its call log.
"""

import ctypes
import os
import pathlib

import numpy as np
import pytest

import zel32
from zel32 import _native

REPO = pathlib.Path(__file__).resolve().parents[2]

if not os.environ.get("ZEL32_LIBRARY"):
    os.environ["ZEL32_LIBRARY"] = str(REPO / "build" / "host" / "bin" / "libZel32.so")
LIBRARY = pathlib.Path(os.environ["ZEL32_LIBRARY"]).resolve()
BIN = LIBRARY.parent  # the library loads the driver from its own folder

# Operations of the driver's call log (simulator/morva_control.h).
OP_OPEN = 1
OP_SET_ACQUISITION = 16
OP_GRAB = 21
OP_CLOSE = 25


class MorvaCall(ctypes.Structure):
    _fields_ = [("op", ctypes.c_int32), ("argCount", ctypes.c_int32), ("args", ctypes.c_int32 * 4)]


class SimulatedScanner:
    """The simulated driver's control functions."""

    def __init__(self, path):
        self._lib = ctypes.CDLL(str(path))
        self._lib.MorvaSimConfigure.argtypes = (ctypes.c_char_p, ctypes.c_char_p)
        self._lib.MorvaSimConfigure.restype = ctypes.c_int32
        self._lib.MorvaSimQueueFrame.argtypes = (ctypes.POINTER(ctypes.c_uint8),)
        self._lib.MorvaSimGetCall.argtypes = (ctypes.c_int32, ctypes.POINTER(MorvaCall))
        self._lib.MorvaSimCallCount.restype = ctypes.c_int32
        self._lib.MorvaSimLastFrameNumber.restype = ctypes.c_int32
        self._lib.MorvaSimQueueAnswers.argtypes = (ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_int32)
        self._queued = []

    def reset(self):
        self._lib.MorvaSimReset()
        self._queued.clear()

    def configure(self, key, value):
        """Sets MORVA_SIM_<key> (None drops it); takes effect at once."""
        encoded = None if value is None else str(value).encode()
        assert self._lib.MorvaSimConfigure(f"MORVA_SIM_{key}".encode(), encoded) == 0, key

    def queue_frame(self, pixels):
        pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
        assert pixels.shape == (_native.ZEL_FRAME_HEIGHT, _native.ZEL_FRAME_WIDTH)
        self._queued.append(pixels)  # kept until reset, though the driver copies it
        self._lib.MorvaSimQueueFrame(pixels.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)))

    def queue_answers(self, op, answers):
        """The next calls of op answer these values first, in order."""
        values = (ctypes.c_int32 * len(answers))(*answers)
        self._lib.MorvaSimQueueAnswers(op, values, len(answers))

    def calls(self):
        result = []
        for index in range(self._lib.MorvaSimCallCount()):
            call = MorvaCall()
            assert self._lib.MorvaSimGetCall(index, ctypes.byref(call)) == 0
            result.append((call.op, tuple(call.args[: call.argCount])))
        return result

    def ops(self):
        return [op for op, _ in self.calls()]

    def last_frame_number(self):
        """The number of the newest simulated frame since ZelInit."""
        return self._lib.MorvaSimLastFrameNumber()

    def clear_calls(self):
        self._lib.MorvaSimClearCalls()


_SIM = None


@pytest.fixture
def sim():
    """The simulated scanner, back to its defaults before and after the test."""
    global _SIM
    if _SIM is None:
        zel32.load()
        _SIM = SimulatedScanner(BIN / "libmorva.so")
    _SIM.reset()
    yield _SIM
    _SIM.reset()


@pytest.fixture
def scanner(sim):
    """An open scanner on the simulated sensor; closed after the test."""
    with zel32.open() as opened:
        yield opened


@pytest.fixture(autouse=True)
def _quiet_environment(monkeypatch):
    """Tests start from the simulator's defaults whatever the caller's
    environment holds."""
    for key in list(os.environ):
        if key.startswith("MORVA_SIM_"):
            monkeypatch.delenv(key)


@pytest.fixture
def zelcap():
    path = BIN / "zelcap"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path
