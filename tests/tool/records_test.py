#!/usr/bin/python3
"""zelcap's .jp2 files and .fir finger image records, read by decoders that
are not ours, and zelcap inspect on sound and damaged files.

Usage: records_test.py ZELCAP OPJ_DECOMPRESS [unittest options] [groups]

IndependentDecoders: the simulated print without temporal noise, written as
PGM (the reference pixels), as .jp2 and as records of each compression, is
decoded pixel-exact by OpenJPEG's opj_decompress and by Pillow, with the
resolution in the file. Inspect: every field of a sound file is reported;
each damaged file is refused with exit 15 and a message naming the fault.
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

ZELCAP = None
OPJ_DECOMPRESS = None
EXIT_DAMAGED = 15
ENV = dict(os.environ, MORVA_SIM_SEED="3", MORVA_SIM_NOISE="0")
SIZES = {0: (256, 255, 340), 1: (248, 292, 500)}


def zelcap(*args, cwd):
    return subprocess.run([ZELCAP, *args], cwd=cwd, env=ENV, capture_output=True, timeout=120)


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    # P5, a resolution comment, width height, 255, then the pixels.
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P5" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[at + 1:at + 1 + width * height]


def opj_pixels(jp2_bytes, folder):
    source = os.path.join(folder, "opj-in.jp2")
    target = os.path.join(folder, "opj-out.pgm")
    with open(source, "wb") as f:
        f.write(jp2_bytes)
    done = subprocess.run([OPJ_DECOMPRESS, "-i", source, "-o", target], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return read_pgm(target)


def pillow_pixels(encoded):
    picture = Image.open(io.BytesIO(encoded))
    picture.load()
    assert picture.mode == "L", picture.mode
    return picture.size[0], picture.size[1], picture.tobytes(), picture.info.get("dpi")


def record_parts(data):
    """The general header, the one finger header and the image data, split by
    the published offsets (not by zelcap's reader)."""
    assert data[:8] == b"FIR\x00010\x00", data[:8]
    length = int.from_bytes(data[8:14], "big")
    assert length == len(data)
    general = struct.unpack(">HHBBHHHHBBH", data[14:32])
    finger = struct.unpack(">IBBBBBHHB", data[32:46])
    return general, finger, data[46:]


class Folder:
    def setUp(self):
        self.root = tempfile.TemporaryDirectory(prefix="zelcap-records-test-")
        self.folder = self.root.name

    def tearDown(self):
        self.root.cleanup()

    def capture(self, mode, *outputs):
        done = zelcap("capture", "-q", "--mode", str(mode), *outputs, cwd=self.folder)
        self.assertEqual(done.returncode, 0, done.stderr)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()


class IndependentDecoders(Folder, unittest.TestCase):
    def reference(self, mode):
        self.capture(mode, "-o", f"ref{mode}.pgm")
        return read_pgm(os.path.join(self.folder, f"ref{mode}.pgm"))

    def test_jp2_files_decode_pixel_exact_with_their_resolution(self):
        for mode, (width, height, dpi) in SIZES.items():
            with self.subTest(mode=mode):
                reference = self.reference(mode)
                self.assertEqual(reference[:2], (width, height))
                self.capture(mode, "-o", f"x{mode}.jp2")
                encoded = self.read(f"x{mode}.jp2")
                self.assertEqual(opj_pixels(encoded, self.folder), reference)
                w, h, pixels, resolution = pillow_pixels(encoded)
                self.assertEqual((w, h, pixels), reference)
                self.assertIsNotNone(resolution, "no resolution in the JP2 file")
                self.assertAlmostEqual(resolution[0], dpi, places=6)
                self.assertAlmostEqual(resolution[1], dpi, places=6)

    def test_raw_frame_as_jp2(self):
        self.capture(1, "--raw", "r.pgm")
        reference = read_pgm(os.path.join(self.folder, "r.pgm"))
        self.capture(1, "--raw", "r.jp2")
        self.assertEqual(opj_pixels(self.read("r.jp2"), self.folder), reference)

    def test_records_of_every_compression(self):
        for mode, (width, height, dpi) in SIZES.items():
            reference = self.reference(mode)
            for compression, code in (("none", 0), ("png", 5), ("jpeg2000", 4)):
                with self.subTest(mode=mode, compression=compression):
                    name = f"{compression}{mode}.fir"
                    self.capture(mode, "-o", name, "--record-compression", compression, "--finger", "2",
                                 "--impression", "1")
                    general, finger, image = record_parts(self.read(name))
                    device, level, count, units, sx, sy, ix, iy, depth, algorithm, reserved = general
                    self.assertEqual((device, level, count, units, depth, algorithm, reserved),
                                     (0, 30, 1, 1, 8, code, 0))
                    self.assertEqual((sx, sy, ix, iy), (500, 500, dpi, dpi))
                    block, position, views, view, quality, impression, w, h, reserved = finger
                    self.assertEqual((block, position, views, view, quality, impression, w, h, reserved),
                                     (14 + len(image), 2, 1, 1, 254, 1, width, height, 0))
                    if compression == "none":
                        self.assertEqual((w, h, image), reference)
                        continue
                    self.assertEqual(pillow_pixels(image)[:3], reference)
                    if compression == "jpeg2000":
                        self.assertEqual(opj_pixels(image, self.folder), reference)


def damage(data, offset, value):
    changed = bytearray(data)
    changed[offset:offset + len(value)] = value
    return bytes(changed)


def with_lengths(data):
    """The record and finger block lengths set to fit the data."""
    changed = bytearray(data)
    changed[8:14] = len(data).to_bytes(6, "big")
    changed[32:36] = (len(data) - 32).to_bytes(4, "big")
    return bytes(changed)


class Inspect(Folder, unittest.TestCase):
    def inspect(self, *names):
        return zelcap("inspect", *names, cwd=self.folder)

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def test_sound_files_report_every_field(self):
        self.capture(1, "-o", "p.fir", "--finger", "7", "--raw", "r.jp2")
        done = self.inspect("p.fir", "r.jp2")
        self.assertEqual(done.returncode, 0, done.stderr)
        text = done.stdout.decode()
        for line in ("finger image record, version 010", "acquisition level: 30", "scan resolution: 500 x 500 ppi",
                     "image resolution: 500 x 500 ppi", "pixel depth: 8 bits", "compression: png (5)",
                     "view 1 of 1: 248 x 292 pixels", "finger position: 7 (left index)",
                     "impression type: 0 (live-scan plain)", "image quality: 254 (not reported)",
                     "image: decoded, 248 x 292 pixels", "r.jp2: JP2 file, 248 x 292 pixels",
                     "capture resolution: 500.00 x 500.00 dpi"):
            self.assertIn(line, text)

    def test_damaged_records_each_with_its_message(self):
        self.capture(0, "-o", "n.fir", "--record-compression", "none")
        self.capture(0, "-o", "j.fir", "--record-compression", "jpeg2000")
        self.capture(0, "-o", "p.fir", "--record-compression", "png")
        sound, jp2, png = self.read("n.fir"), self.read("j.fir"), self.read("p.fir")
        cases = [
            ("not_a_record", b"BM" + sound[2:], "format identifier is not \"FIR\""),
            ("truncated", sound[:-10], "(truncated)"),
            ("too_short", sound[:20], "less than its 32-byte general header"),
            ("resolution", damage(sound, 24, b"\x03\x00"), "exceeds the scan resolution"),
            ("impression", damage(sound, 40, b"\x05"), "impression type 5 is unknown"),
            ("size", damage(sound, 41, b"\x00\x80"), "uncompressed image data holds"),
            ("compression_claims_png", damage(sound, 29, b"\x05"), "the PNG image data is damaged"),
            ("jp2_size", damage(jp2, 41, b"\x00\x80"), "the JPEG 2000 image is 256 x 255"),
            ("jp2_truncated", with_lengths(jp2[:-300]), "the JPEG 2000 image data is damaged"),
            ("png_truncated", with_lengths(png[:-30]), "damaged image data"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.write(name + ".fir", data)
                done = self.inspect(name + ".fir")
                self.assertEqual(done.returncode, EXIT_DAMAGED, done.stderr)
                self.assertIn(message, done.stderr.decode())
                self.assertIn(name + ".fir", done.stderr.decode())

    def test_damaged_jp2_file(self):
        self.capture(1, "-o", "x.jp2")
        data = self.read("x.jp2")
        self.write("cut.jp2", data[:60])
        done = self.inspect("cut.jp2")
        self.assertEqual(done.returncode, EXIT_DAMAGED, done.stderr)
        self.assertIn("damaged JP2 file", done.stderr.decode())

    def test_arguments(self):
        self.assertEqual(self.inspect().returncode, 2)
        self.assertEqual(self.inspect("--all").returncode, 2)
        missing = self.inspect("missing.fir")
        self.assertEqual(missing.returncode, 3)
        self.assertIn("missing.fir: cannot be read", missing.stderr.decode())


if __name__ == "__main__":
    ZELCAP, OPJ_DECOMPRESS = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
