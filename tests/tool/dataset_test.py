#!/usr/bin/python3
"""zelcap dataset: simulated fingers by impressions into a folder.

Usage: dataset_test.py ZELCAP [unittest options] [groups]

Layout: one file per finger, impression, image and format, each listed in
the manifest with its parameters; the delivered image of impression k of
finger s is byte for byte the capture of MORVA_SIM_SEED=s and
MORVA_SIM_IMPRESSION=k without temporal noise. Repeat: the same command
writes the same bytes. Arguments: bad options are refused with exit 2, an
output that cannot be a folder with exit 3.
"""
import os
import subprocess
import sys
import tempfile
import unittest

ZELCAP = None
ENV = {k: v for k, v in os.environ.items() if not k.startswith("MORVA_SIM_")}


def zelcap(*args, cwd, env=None):
    return subprocess.run([ZELCAP, *args], cwd=cwd, env=env or ENV, capture_output=True, timeout=300)


def manifest(folder):
    with open(os.path.join(folder, "manifest.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


class Layout(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zel-dataset-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def test_files_and_manifest(self):
        done = zelcap("--simulator", "dataset", "-o", "set", "--seeds", "4-5", "--impressions", "0-2",
                      "--images", "both", "--format", "pgm,fir", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 fingers x 3 impressions, 24 images", done.stderr.decode())
        self.assertIn("[##############################] 24/24", done.stderr.decode())
        rows = manifest(os.path.join(self.dir, "set"))
        self.assertEqual(len(rows), 24)
        keys = {(r["seed"], r["impression"], r["image"], r["file"].rsplit(".", 1)[1]) for r in rows}
        self.assertEqual(len(keys), 24)
        files = set(os.listdir(os.path.join(self.dir, "set")))
        self.assertEqual(files, {r["file"] for r in rows} | {"manifest.tsv"})
        for r in rows:
            self.assertEqual((r["width"], r["height"], r["dpi"]), ("248", "292", "500"), r)
            params = dict(kv.split("=") for kv in r["parameters"].split(" "))
            self.assertIn(params["pattern"], {"left-loop", "right-loop", "whorl", "tented-arch", "arch"})
            if r["impression"] == "0":
                self.assertEqual((params["angle_tenths"], params["shift_x"], params["warp_tenths"]), ("0", "0", "0"))
            else:
                self.assertLessEqual(abs(int(params["angle_tenths"])), 150)
            size = os.path.getsize(os.path.join(self.dir, "set", r["file"]))
            self.assertGreater(size, 248 * 292 if r["file"].endswith(".pgm") else 46, r["file"])
        # A finger keeps its master (pattern, period) over its impressions.
        for seed in ("4", "5"):
            masters = {tuple(r["parameters"].split(" ")[:2]) for r in rows if r["seed"] == seed}
            self.assertEqual(len(masters), 1, masters)

    def test_impression_is_the_capture_of_the_knobs(self):
        done = zelcap("--simulator", "dataset", "-o", "set", "--seeds", "6", "--impressions", "3", "--format", "pgm",
                      "-q", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        env = dict(ENV, MORVA_SIM_SEED="6", MORVA_SIM_IMPRESSION="3", MORVA_SIM_NOISE="0")
        done = zelcap("--simulator", "capture", "--mode", "1", "--no-blank-test", "-q", "-o", "one.pgm",
                      cwd=self.dir, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.dir, "one.pgm"), "rb") as a, \
                open(os.path.join(self.dir, "set", "f00006-i003-image.pgm"), "rb") as b:
            self.assertEqual(a.read(), b.read())


class Repeat(unittest.TestCase):
    def test_same_command_same_bytes(self):
        with tempfile.TemporaryDirectory(prefix="zel-dataset-") as d:
            for name in ("a", "b"):
                done = zelcap("--simulator", "dataset", "-o", name, "--seeds", "1-2", "--impressions", "0-3",
                              "--format", "png", "--images", "both", "-q", cwd=d)
                self.assertEqual(done.returncode, 0, done.stderr)
            names = sorted(os.listdir(os.path.join(d, "a")))
            self.assertEqual(names, sorted(os.listdir(os.path.join(d, "b"))))
            self.assertEqual(len(names), 17)
            for n in names:
                with open(os.path.join(d, "a", n), "rb") as a, open(os.path.join(d, "b", n), "rb") as b:
                    self.assertEqual(a.read(), b.read(), n)
            # Impressions of one finger differ from each other.
            images = set()
            for k in range(4):
                with open(os.path.join(d, "a", f"f00001-i{k:03d}-image.png"), "rb") as f:
                    images.add(f.read())
            self.assertEqual(len(images), 4)


class Arguments(unittest.TestCase):
    def test_refused(self):
        with tempfile.TemporaryDirectory(prefix="zel-dataset-") as d:
            with open(os.path.join(d, "plain-file"), "w") as f:
                f.write("x")
            cases = [
                (["dataset", "-o", "x"], 2, "dataset needs --simulator"),
                (["--simulator", "dataset"], 2, "needs an output folder"),
                (["--simulator", "dataset", "-o", "x", "--seeds", "5-3"], 2, "--seeds takes"),
                (["--simulator", "dataset", "-o", "x", "--seeds", "1-200000"], 2, "at most 100000"),
                (["--simulator", "dataset", "-o", "x", "--impressions", "a"], 2, "--impressions takes"),
                (["--simulator", "dataset", "-o", "x", "--format", "gif"], 2, "--format takes"),
                (["--simulator", "dataset", "-o", "x", "--format", "png,png"], 2, "names png twice"),
                (["--simulator", "dataset", "-o", "x", "--images", "all"], 2, "--images takes"),
                (["--simulator", "dataset", "-o", "x", "--mode", "2"], 2, "--mode takes"),
                (["--simulator", "dataset", "-o", "x", "--frobnicate"], 2, "--frobnicate"),
                (["--simulator", "dataset", "-o", "plain-file", "--seeds", "1", "--impressions", "0"], 3,
                 "cannot create the folder plain-file"),
            ]
            for args, code, message in cases:
                with self.subTest(" ".join(args)):
                    done = zelcap(*args, cwd=d)
                    self.assertEqual(done.returncode, code, done.stderr)
                    self.assertIn(message, done.stderr.decode())
            self.assertFalse(os.path.exists(os.path.join(d, "x")))


if __name__ == "__main__":
    ZELCAP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
