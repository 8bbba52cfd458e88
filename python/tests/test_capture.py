"""Frames: shapes and resolutions, the same pixels a C caller gets, and
the capture switches."""

import pickle
import subprocess

import numpy as np
import pytest

import zel32

from conftest import OP_GRAB

BMP_HEADER = 1078


def bmp_pixels(data):
    """Pixels of an 8-bit bottom-up bitmap, read without the library."""
    width = int.from_bytes(data[18:22], "little")
    height = int.from_bytes(data[22:26], "little")
    rows = np.frombuffer(data, dtype=np.uint8, offset=BMP_HEADER).reshape(height, width)
    return rows[::-1]


@pytest.mark.parametrize("mode, shape, dpi", [
    (zel32.Mode.CORRECTED, (255, 256), 340.0),
    (zel32.Mode.PLAIN, (292, 248), 500.0),
])
def test_frames_of_each_mode(scanner, mode, shape, dpi):
    delivered = scanner.capture(mode=mode)
    assert scanner.mode == mode
    assert scanner.image_shape == shape
    images = [(delivered, zel32.Image.DELIVERED, shape, dpi),
              (scanner.raw(), zel32.Image.RAW, (292, 248), 500.0),
              (scanner.forensic(), zel32.Image.FORENSIC, (292, 248), 500.0)]
    for frame, image, frame_shape, frame_dpi in images:
        assert isinstance(frame, zel32.Frame) and isinstance(frame, np.ndarray)
        assert (frame.image, frame.shape, frame.dtype, frame.dpi) == (image, frame_shape, np.uint8, frame_dpi)
        assert (frame.height, frame.width) == frame_shape
        assert frame.flags.c_contiguous and frame.flags.writeable
    assert scanner.forensic_shape == (292, 248)


def test_frames_are_copies_that_later_captures_leave_alone(scanner, sim):
    sim.configure("NOISE", 0)  # successive frames alike
    first, first_raw = scanner.capture(), scanner.raw()
    kept, kept_raw = first.copy(), first_raw.copy()
    first[:] = 0  # a frame is the caller's to change
    scanner.capture()
    scanner.raw()
    assert np.array_equal(first_raw, kept_raw)
    assert not first.any()
    second = scanner.capture()
    assert not np.shares_memory(second, first)
    assert np.array_equal(second, kept)


@pytest.mark.parametrize("mode", [0, 1])
def test_the_same_frame_as_zelcap_gets(sim, monkeypatch, tmp_path, zelcap, mode):
    """With a fixed seed and no temporal noise the simulated frames are the
    same in every process: zelcap's files (written through the C interface)
    hold the binding's frames byte for byte."""
    monkeypatch.setenv("MORVA_SIM_SEED", "3")
    monkeypatch.setenv("MORVA_SIM_NOISE", "0")
    subprocess.run([str(zelcap), "capture", "-q", "--mode", str(mode), "--orientation", "0",
                    "-o", "d.bmp", "--raw", "r.bmp", "--forensic", "f.bmp"],
                   cwd=tmp_path, check=True)
    with zel32.open() as scanner:
        scanner.mode = mode
        scanner.orientation = zel32.Orientation.AS_GRABBED
        frames = {"d.bmp": scanner.capture(), "r.bmp": scanner.raw(), "f.bmp": scanner.forensic()}
    for name, frame in frames.items():
        data = (tmp_path / name).read_bytes()
        assert np.array_equal(bmp_pixels(data), frame), name
        assert frame.to_bitmap() == data, name


@pytest.mark.parametrize("orientation, turn", [
    (zel32.Orientation.AS_GRABBED, lambda f: f),
    (zel32.Orientation.FLIP, lambda f: f[::-1]),
    (zel32.Orientation.MIRROR, lambda f: f[:, ::-1]),
    (zel32.Orientation.ROTATE180, lambda f: f[::-1, ::-1]),
    (7, lambda f: f),
])
def test_raw_frame_is_the_grabbed_frame_row_by_row(scanner, sim, orientation, turn):
    grabbed = np.random.default_rng(5).integers(0, 250, size=(292, 248), dtype=np.uint8)
    sim.queue_frame(grabbed)
    scanner.mode = zel32.Mode.PLAIN
    scanner.orientation = orientation
    delivered = scanner.capture()
    assert np.array_equal(scanner.raw(), turn(grabbed))
    # Plain mode delivers the oriented frame through a contrast table: one
    # output level for each input level.
    table = {}
    for level, out in zip(turn(grabbed).ravel(), delivered.ravel()):
        assert table.setdefault(level, out) == out


def test_a_blank_frame_is_white_unless_the_blank_test_is_off(scanner, sim):
    sim.configure("SCENE", "empty")
    assert (scanner.capture() == 250).all()
    assert (scanner.raw() == 250).all()
    assert not (scanner.capture(blank_test=False) == 250).all()


def test_wait_stable_delivers_the_finger_once_it_holds_still(sim):
    # The placement scene begins with the empty platen: a plain capture
    # delivers it blank; waiting for a stable frame delivers the finger.
    sim.configure("SCENE", "placement")
    sim.configure("PLACEMENT", "2000,8,40,4")  # still empty however late the capture takes its frame
    with zel32.open() as scanner:
        assert (scanner.capture() == 250).all()
    sim.configure("PLACEMENT", None)
    with zel32.open() as scanner:
        frame = scanner.capture(wait_stable=True)
        assert not (frame == 250).all()
        empty, settle, _, _ = 6, 8, 40, 4  # the scene's default phases
        assert sim.last_frame_number() >= empty + settle


def settling(raw):
    """Whether a raw frame of the placement scene (default seed and phases)
    is one of its settling frames: those lie in one exposure band, 0..120 or
    135..255 reaching above 235; no empty, steady or lifting frame does."""
    low, high = int(raw.min()), int(raw.max())
    return high <= 120 or (low >= 135 and high > 235)


@pytest.mark.parametrize("continuous", [False, True], ids=["captures", "stream"])
def test_wait_stable_never_delivers_a_blank_or_settling_frame(sim, continuous):
    # The placement scene, over three of its cycles (empty, settling,
    # steady, lifted: 58 frames): every delivered frame comes from a steady
    # run, capture after capture and frame after frame of a stream.
    sim.configure("SCENE", "placement")
    cycle = 58
    with zel32.open() as scanner:
        if continuous:
            frames = scanner.stream(wait_stable=True)
        else:
            # A frame at every other grab, each the scene's next, so that
            # the grab after a delivered frame brings none.
            sim.queue_answers(OP_GRAB, [0, 57] * 4000)
            frames = (scanner.capture(wait_stable=True) for _ in iter(int, 1))
        delivered = []
        for frame in frames:
            delivered.append(("blank" if (frame == 250).all() else
                              "settling" if settling(scanner.raw()) else "steady"))
            if sim.last_frame_number() >= 3 * cycle or len(delivered) == 1000:
                break
        if continuous:
            frames.close()
        assert sim.last_frame_number() >= 3 * cycle
        assert delivered.count("steady") == len(delivered), delivered


def test_histogram_with_numpy(scanner):
    frame = scanner.capture()
    histogram = np.bincount(frame.ravel(), minlength=256)
    assert histogram.sum() == frame.size == 256 * 255
    assert isinstance(frame.mean(), float) and not isinstance(frame.max(), zel32.Frame)


@pytest.mark.parametrize("derive, keeps", [
    (lambda f: f[10:200, 20:100], True),
    (lambda f: f[::-1], True),
    (lambda f: f.T, True),
    (lambda f: f.copy(), True),
    (lambda f: f.astype(np.float64) / 2, True),
    (lambda f: f[::2, ::2], False),
    (lambda f: f[:, ::3], False),
    (lambda f: f[::2, ::2].copy(), False),
    (lambda f: f[::2, ::2] + 1, False),
    (lambda f: f.ravel(), False),
], ids=["cut", "flipped", "turned", "copy", "arithmetic", "every-other", "every-third-column",
        "strided-copy", "strided-arithmetic", "1-d"])
def test_only_the_frames_own_pixel_pitch_claims_its_resolution(scanner, derive, keeps):
    frame = scanner.capture(mode=1)
    derived = derive(frame)
    assert derived.dpi == (500.0 if keeps else None)
    assert derived.image is zel32.Image.DELIVERED


def test_a_frame_pickles_with_its_resolution_and_image(scanner):
    frame = scanner.capture(mode=1)
    again = pickle.loads(pickle.dumps(frame))
    assert type(again) is zel32.Frame and np.array_equal(again, frame)
    assert (again.dpi, again.image) == (500.0, zel32.Image.DELIVERED)
