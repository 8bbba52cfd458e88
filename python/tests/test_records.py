"""Finger image records and lossless JPEG 2000 files: pixel-exact through
Pillow, OpenJPEG's opj_decompress and zelcap's own reader, and a strict
reader that names each damaged field."""

import io
import shutil
import struct
import subprocess

import numpy as np
import pytest

import zel32
from conftest import BIN

pillow = pytest.importorskip("PIL.Image")

ZELCAP = BIN / "zelcap"


def frame_of(scanner, mode):
    return scanner.capture(mode=mode)


@pytest.mark.parametrize("mode, shape, dpi", [(0, (255, 256), 340), (1, (292, 248), 500)])
@pytest.mark.parametrize("compression, code", [("none", 0), ("png", 5), ("jpeg2000", 4)])
def test_record_round_trip(scanner, tmp_path, mode, shape, dpi, compression, code):
    frame = frame_of(scanner, mode)
    data = frame.to_record(compression, finger=3, impression=1)
    assert data[:8] == b"FIR\x00010\x00" and int.from_bytes(data[8:14], "big") == len(data)
    assert data[29] == code
    record = zel32.read_record(data)
    assert (record.width, record.height) == (shape[1], shape[0])
    assert record.scan_resolution == (500, 500) and record.image_resolution == (dpi, dpi)
    assert (record.finger, record.impression, record.quality, record.compression) == (3, 1, 254, compression)
    assert np.array_equal(record.frame, frame) and record.frame.dpi == dpi
    # zelcap's reader (C++, its own PNG and JPEG 2000 decoding) takes it too.
    if ZELCAP.exists():
        (tmp_path / "f.fir").write_bytes(data)
        done = subprocess.run([str(ZELCAP), "inspect", str(tmp_path / "f.fir")], capture_output=True, text=True,
                              env={"LD_LIBRARY_PATH": str(BIN)}, timeout=120)
        assert done.returncode == 0, done.stderr
        assert f"image: decoded, {shape[1]} x {shape[0]} pixels" in done.stdout


def test_save_record_and_read_it_from_the_path(scanner, tmp_path):
    frame = frame_of(scanner, 1)
    frame.save(tmp_path / "f.fir")
    assert [p.name for p in tmp_path.iterdir()] == ["f.fir"]
    record = zel32.read_record(tmp_path / "f.fir")
    assert record.compression == "png" and np.array_equal(record.frame, frame)


@pytest.mark.parametrize("mode, dpi", [(0, 340), (1, 500)])
def test_save_jp2_is_lossless_with_its_resolution(scanner, tmp_path, mode, dpi):
    frame = frame_of(scanner, mode)
    frame.save(tmp_path / "f.jp2")
    with pillow.open(tmp_path / "f.jp2") as picture:
        assert picture.mode == "L"
        assert np.array_equal(np.asarray(picture), frame)
        assert picture.info["dpi"] == pytest.approx((dpi, dpi), abs=1e-9)
    opj = shutil.which("opj_decompress")
    if opj:
        subprocess.run([opj, "-i", str(tmp_path / "f.jp2"), "-o", str(tmp_path / "f.pgm")], check=True,
                       capture_output=True, timeout=120)
        pgm = (tmp_path / "f.pgm").read_bytes()
        header = pgm[:len(pgm) - frame.size]
        assert header.startswith(b"P5") and header.endswith(f"{frame.width} {frame.height}\n255\n".encode())
        assert pgm[len(header):] == frame.tobytes()


def sound_record(compression="none"):
    rows = np.arange(292 * 248, dtype=np.uint32).reshape(292, 248)
    return zel32.Frame(rows % 251, 500, zel32.Image.RAW).to_record(compression)


def damaged(data, offset, value):
    changed = bytearray(data)
    changed[offset:offset + len(value)] = value
    return bytes(changed)


@pytest.mark.parametrize("change, message", [
    (lambda r: r[:31], "less than its 32-byte general header"),
    (lambda r: b"FIX" + r[3:], 'format identifier is not "FIR"'),
    (lambda r: damaged(r, 4, b"020"), 'version is not "010"'),
    (lambda r: r[:-1], "(truncated)"),
    (lambda r: damaged(r, 16, b"\x00\x21"), "image acquisition level 33"),
    (lambda r: damaged(r, 18, b"\x02"), "number of fingers is 2"),
    (lambda r: damaged(r, 19, b"\x00"), "scale units 0"),
    (lambda r: damaged(r, 20, b"\x00\x00"), "scan resolution is 0"),
    (lambda r: damaged(r, 26, b"\x00\x00"), "image resolution is 0"),
    (lambda r: damaged(r, 24, b"\x02\x00"), "exceeds the scan resolution"),
    (lambda r: damaged(r, 28, b"\x01"), "pixel depth is 1 bits"),
    (lambda r: damaged(r, 29, b"\x02"), "image compression wsq is not read"),
    (lambda r: damaged(r, 30, b"\x00\x01"), "reserved bytes 30-31"),
    (lambda r: damaged(r, 32, b"\x00\x00\x00\x0e"), "finger data block length 14"),
    (lambda r: damaged(r, 36, b"\x10"), "finger position 16"),
    (lambda r: damaged(r, 37, b"\x00"), "count of views is 0"),
    (lambda r: damaged(r, 38, b"\x03"), "view number 3"),
    (lambda r: damaged(r, 39, b"\x65"), "image quality 101"),
    (lambda r: damaged(r, 40, b"\x04"), "impression type 4"),
    (lambda r: damaged(r, 41, b"\x00\x00"), "image size 0 x 292 is empty"),
    (lambda r: damaged(r, 45, b"\x01"), "reserved byte 13"),
    (lambda r: damaged(r, 43, b"\x00\x10"), "uncompressed image data holds 72416 bytes"),
    (lambda r: damaged(r, 29, b"\x05"), "the PNG image data is damaged"),
], ids=lambda value: None if callable(value) else value.split()[0])
def test_damaged_records_each_refused_with_its_message(change, message):
    with pytest.raises(zel32.RecordError, match=None) as caught:
        zel32.read_record(change(sound_record()))
    assert message in str(caught.value)


def test_damaged_image_data_of_each_compression():
    png = sound_record("png")
    with pytest.raises(zel32.RecordError, match="the PNG image is 248 x 292, but the finger header says 248 x 291"):
        zel32.read_record(damaged(png, 43, b"\x01\x23"))
    jp2 = sound_record("jpeg2000")
    with pytest.raises(zel32.RecordError, match="JPEG 2000 image data is damaged"):
        cut = jp2[:-2000]
        zel32.read_record(damaged(damaged(cut, 8, len(cut).to_bytes(6, "big")), 32, (len(cut) - 32).to_bytes(4, "big")))


@pytest.mark.parametrize("arguments, message", [
    ({"compression": "wsq"}, "compression must be one of"),
    ({"finger": 11}, "finger must be from 0"),
    ({"impression": 4}, "impression must be one of"),
])
def test_to_record_refuses_fields_out_of_range(arguments, message):
    frame = zel32.Frame(np.zeros((292, 248), np.uint8), 500, zel32.Image.RAW)
    with pytest.raises(zel32.RecordError, match=message):
        frame.to_record(**arguments)


@pytest.mark.parametrize("pixels, dpi, message", [
    (np.zeros((292, 248), np.uint16), 500, "uint8 image"),
    (np.zeros((292, 248), np.uint8), 600, "from 1 to 500 dpi"),
    (np.zeros((292, 248), np.uint8), None, "from 1 to 500 dpi"),
])
def test_write_record_refuses_images_it_cannot_hold(pixels, dpi, message):
    with pytest.raises(zel32.RecordError, match=message):
        zel32.record.write_record(pixels, dpi)


def test_record_of_a_derived_array_without_resolution_is_refused(scanner, tmp_path):
    half = frame_of(scanner, 1)[::2, ::2]  # its own pitch: no resolution
    with pytest.raises(ValueError, match="no resolution"):
        half.save(tmp_path / "h.jp2")
    assert list(tmp_path.iterdir()) == []


def test_jp2_resolution_box_in_the_header_box():
    data = zel32.record.encode_jp2(np.full((3, 5), 7, np.uint8), 500)
    at = 0
    while True:
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"jp2h":
            break
        at += length
    header = data[at + 8:at + length]
    assert b"res " in header and b"resc" in header
    with pillow.open(io.BytesIO(data)) as picture:
        assert picture.info["dpi"] == pytest.approx((500, 500))
