"""Bitmaps, image files and histogram dumps: written whole or not at all."""

import sys

import numpy as np
import pytest

import zel32


@pytest.mark.parametrize("shape, bmp_type_size, ppm", [
    ((255, 256), 66358, 13385),
    ((292, 248), 73494, 19685),
    ((292, 256), 75830, 19685),
])
def test_bitmap_of_each_size(sim, shape, bmp_type_size, ppm):
    rows = np.repeat(np.arange(shape[0], dtype=np.uint16) % 256, shape[1]).reshape(shape).astype(np.uint8)
    data = zel32.bitmap(rows)
    assert len(data) == bmp_type_size
    assert data[:2] == b"BM" and int.from_bytes(data[38:42], "little") == ppm
    assert data[1078] == (shape[0] - 1) % 256 and data[-1] == 0  # bottom row first


def test_bitmap_of_a_view_uses_its_pixels(sim):
    picture = np.random.default_rng(1).integers(0, 256, size=(292, 496), dtype=np.uint8)
    view = picture[:, ::2]  # not contiguous
    stored = np.frombuffer(zel32.bitmap(view), np.uint8, offset=1078).reshape(292, 248)
    assert np.array_equal(stored[::-1], view)


@pytest.mark.parametrize("array", [
    np.zeros((255, 255), np.uint8),
    np.zeros((292, 248), np.uint16),
    np.zeros((3, 292, 248), np.uint8),
], ids=["shape", "dtype", "ndim"])
def test_bitmap_refuses_other_images(sim, array):
    with pytest.raises(ValueError):
        zel32.bitmap(array)


def test_save_bmp_is_the_librarys_bitmap(scanner, tmp_path):
    frame = scanner.capture()
    frame.save(tmp_path / "f.bmp")
    assert (tmp_path / "f.bmp").read_bytes() == frame.to_bitmap()
    assert [p.name for p in tmp_path.iterdir()] == ["f.bmp"]


def test_save_png_with_pillow(scanner, tmp_path):
    pillow = pytest.importorskip("PIL.Image")
    frame = scanner.capture(mode=1)
    frame.save(tmp_path / "f.PNG")
    with pillow.open(tmp_path / "f.PNG") as picture:
        assert picture.mode == "L"
        assert np.array_equal(np.asarray(picture), frame)
        assert round(picture.info["dpi"][0]) == 500


def test_save_png_without_pillow_says_so_and_writes_nothing(scanner, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)  # import PIL fails
    with pytest.raises(RuntimeError, match="Pillow"):
        scanner.capture().save(tmp_path / "f.png")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, error", [
    ("f.jpg", ValueError),
    ("no-such-folder/f.bmp", FileNotFoundError),
])
def test_save_refusals(scanner, tmp_path, name, error):
    with pytest.raises(error):
        scanner.capture().save(tmp_path / name)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("derive", [
    lambda f: f / 255.0,
    lambda f: f > 128,
    lambda f: f.astype(np.int32),
    lambda f: f.ravel(),
], ids=["float", "bool", "int32", "1-d"])
@pytest.mark.parametrize("name", ["f.png", "f.bmp"])
def test_save_refuses_what_is_not_8_bit_grey(scanner, tmp_path, derive, name):
    pytest.importorskip("PIL.Image")
    frame = derive(scanner.capture(mode=1))
    with pytest.raises(ValueError, match="8-bit grey"):
        frame.save(tmp_path / name)
    assert list(tmp_path.iterdir()) == []


def test_a_failed_save_keeps_the_old_file(scanner, tmp_path, monkeypatch):
    target = tmp_path / "f.bmp"
    target.write_bytes(b"old")
    frame = scanner.capture()

    def broken(self):
        raise MemoryError

    monkeypatch.setattr(zel32.Frame, "to_bitmap", broken)
    with pytest.raises(MemoryError):
        frame.save(target)
    assert target.read_bytes() == b"old"


@pytest.mark.parametrize("image", [zel32.Image.RAW, "delivered", "Forensic", 1])
def test_dump_writes_the_histogram_tables(scanner, tmp_path, image):
    scanner.capture()
    scanner.forensic()
    scanner.dump(tmp_path / "h.txt", image)
    lines = (tmp_path / "h.txt").read_text().splitlines()
    assert lines[0].split()[:2] == ["Include", "HistoCount"] and len(lines) == 257
    assert [p.name for p in tmp_path.iterdir()] == ["h.txt"]


def test_dump_of_an_image_not_made_yet_raises_and_writes_nothing(scanner, tmp_path):
    with pytest.raises(zel32.FailedError, match="ZelDump answered 1"):
        scanner.dump(tmp_path / "h.txt", zel32.Image.RAW)
    assert list(tmp_path.iterdir()) == []


def test_dump_refusals(scanner, tmp_path):
    scanner.capture()
    with pytest.raises(ValueError, match="no image"):
        scanner.dump(tmp_path / "h.txt", "histogram")
    with pytest.raises(ValueError):
        scanner.dump(tmp_path / "h.txt", 7)
    with pytest.raises(FileNotFoundError):
        scanner.dump(tmp_path / "missing" / "h.txt")
    assert list(tmp_path.iterdir()) == []
