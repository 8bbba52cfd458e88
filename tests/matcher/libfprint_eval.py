#!/usr/bin/env python3
"""Judges simulated fingers with a real matcher: libfprint's virtual_image
device (NBIS minutiae, bozorth3 scores, acceptance at 40).

Every finger is enrolled with its impression 0 (the five enrolment stages
all take that frame, so a score compares exactly two impressions); every
other impression is verified against its own finger (genuine) and the
impression 1 of every finger against every other finger (impostor).

Frames come from a folder written by `zelcap dataset` (the 500 dpi
delivered images, mode 1, as PGM; its manifest.tsv names seed, impression
and file of each) or are made on the fly with zelcap dataset.

Exit codes: 0 both goals met, 1 a goal missed, 77 libfprint unavailable,
2 a usage or harness failure.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SKIP = 77
THRESHOLD = 40          # bozorth3 score libfprint accepts
IMPOSTOR_LIMIT = 30     # no impostor score above this
GENUINE_GOAL = 0.90     # share of genuine comparisons accepted


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P5" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos:pos + width * height]
    if len(pixels) != width * height:
        raise ValueError(f"{path}: short pixel data")
    return width, height, pixels


class Matcher:
    """One virtual_image device; scores come from libfprint's debug log,
    which the device writes to a file descriptor this class reads back."""

    def __init__(self, workdir):
        self._sock_path = os.path.join(workdir, "virtual-image.sock")
        os.environ["FP_VIRTUAL_IMAGE"] = self._sock_path
        os.environ["G_MESSAGES_DEBUG"] = "all"
        import gi
        gi.require_version("FPrint", "2.0")
        from gi.repository import FPrint, GLib
        self._FPrint, self._GLib = FPrint, GLib
        # libfprint's debug messages go to standard output; collect them in a
        # pipe drained by a thread.
        self._log_r, log_w = os.pipe()
        sys.stdout.flush()
        self._saved_stdout = os.dup(1)
        os.dup2(log_w, 1)
        os.close(log_w)
        self._log = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()
        self._ctx = FPrint.Context()
        self._ctx.enumerate()
        found = [d for d in self._ctx.get_devices() if d.get_driver() == "virtual_image"]
        if not found:
            raise RuntimeError("libfprint offers no virtual_image device")
        self._dev = found[0]
        self._dev.open_sync()
        self._conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._conn.connect(self._sock_path)

    def _drain(self):
        buf = b""
        while True:
            chunk = os.read(self._log_r, 65536)
            if not chunk:
                return
            buf += chunk
            *lines, buf = buf.split(b"\n")
            with self._lock:
                self._log.extend(lines)

    def say(self, text):
        os.write(self._saved_stdout, (text + "\n").encode())

    def _send(self, frame):
        width, height, pixels = frame
        self._conn.sendall(struct.pack("ii", width, height) + pixels)

    def _run(self, start, frame):
        result = []

        def done(dev, res, *data):
            result.append(res)

        start(done)
        self._send(frame)
        main = self._GLib.MainContext.default()
        while not result:
            main.iteration(True)
        return result[0]

    def enroll(self, frame):
        """The enrolled print, or None where libfprint finds no minutiae in
        the frame (it asks again and again; the enrolment is cancelled)."""
        from gi.repository import Gio
        stages = self._dev.get_nr_enroll_stages()
        template = self._FPrint.Print.new(self._dev)
        cancel = Gio.Cancellable()
        retries = []

        def progress(dev, completed, print_, error, *data):
            if error is not None:
                retries.append(error)
                if len(retries) >= 3:
                    cancel.cancel()
                    return
            if completed < stages:
                self._send(frame)

        res = self._run(lambda done: self._dev.enroll(template, cancel, progress, (), done, None), frame)
        try:
            return self._dev.enroll_finish(res)
        except self._GLib.Error:
            if retries:
                return None
            raise

    def _scores(self):
        """Waits for the end of one verification in the log and returns the
        best of its scores (one per enrolled view, up to the first match)."""
        import ctypes
        import time
        ctypes.CDLL(None).fflush(None)  # GLib writes through C stdio, buffered in a pipe
        # The lines are written before the verification completes; only the
        # reader thread may lag behind, so the wait is generous.
        for _ in range(60000):
            with self._lock:
                hits = [l for l in self._log if b"score " in l]
                if any(b"reported verify completion" in l for l in self._log):
                    self._log.clear()
                    break
            time.sleep(0.005)
        else:
            raise RuntimeError("libfprint logged no bozorth3 scores: " + repr(self._log[-8:]))
        values = [int(m.group(1)) for m in (re.search(rb"score (-?\d+)/", l) for l in hits) if m]
        return max(values)

    def verify(self, enrolled, frame):
        """(accepted, best score); (False, 0) where libfprint finds no
        minutiae in the frame or the finger was never enrolled."""
        if enrolled is None:
            return False, 0
        with self._lock:
            self._log.clear()
        res = self._run(lambda done: self._dev.verify(enrolled, None, None, None, done, None), frame)
        try:
            match, _ = self._dev.verify_finish(res)
        except self._GLib.Error as e:
            if e.matches(self._FPrint.device_retry_quark(), e.code):
                return False, 0
            raise
        return bool(match), self._scores()

    def close(self):
        self._dev.close_sync()
        self._conn.close()
        sys.stdout.flush()
        os.dup2(self._saved_stdout, 1)


def frames_from_dataset(folder):
    frames = {}
    with open(os.path.join(folder, "manifest.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        col = {name: i for i, name in enumerate(header)}
        for line in f:
            cells = line.rstrip("\n").split("\t")
            name = cells[col["file"]]
            if not name.endswith(".pgm") or ("image" in col and cells[col["image"]] != "delivered"):
                continue
            frames[(int(cells[col["seed"]]), int(cells[col["impression"]]))] = os.path.join(folder, name)
    return frames


def make_dataset(zelcap, folder, seeds, impressions):
    subprocess.run([zelcap, "--simulator", "dataset", "--seeds", seeds, "--impressions", f"0-{impressions - 1}",
                    "--format", "pgm", "--mode", "1", "-q", "-o", folder], check=True)


def spread(values):
    if not values:
        return "none"
    v = sorted(values)
    mid = v[len(v) // 2]
    return f"min {v[0]}, median {mid}, max {v[-1]}"


def histogram(values, edges):
    counts = []
    for lo, hi in zip(edges, edges[1:]):
        counts.append(f"{lo}-{hi - 1}: {sum(1 for x in values if lo <= x < hi)}")
    counts.append(f"{edges[-1]}+: {sum(1 for x in values if x >= edges[-1])}")
    return ", ".join(counts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zelcap", help="zelcap to make the frames with (zelcap dataset)")
    ap.add_argument("--dataset", help="a folder written by zelcap dataset with PGM frames")
    ap.add_argument("--seeds", type=int, default=50, help="fingers 1..N (default 50)")
    ap.add_argument("--impressions", type=int, default=5, help="impressions 0..M-1 per finger (default 5)")
    ap.add_argument("-v", "--verbose", action="store_true", help="every comparison")
    args = ap.parse_args()

    try:
        import gi
        gi.require_version("FPrint", "2.0")
        from gi.repository import FPrint  # noqa: F401
    except (ImportError, ValueError) as e:
        print(f"SKIP: libfprint through GObject introspection is not available ({e}); "
              "install libfprint-2-2, gir1.2-fprint-2.0 and python3-gi")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="zel-matcher-") as work:
        folder = args.dataset
        if not folder:
            if not args.zelcap:
                ap.error("--zelcap or --dataset is needed")
            folder = os.path.join(work, "dataset")
            make_dataset(args.zelcap, folder, f"1-{args.seeds}", args.impressions)
        paths = frames_from_dataset(folder)
        seeds = list(range(1, args.seeds + 1))
        for s in seeds:
            for k in range(args.impressions):
                if (s, k) not in paths:
                    print(f"the dataset has no frame of seed {s} impression {k}")
                    return 2
        frames = {key: read_pgm(p) for key, p in paths.items()}

        m = Matcher(work)
        try:
            enrolled = {s: m.enroll(frames[(s, 0)]) for s in seeds}
            unenrolled = [s for s in seeds if enrolled[s] is None]
            genuine, impostor = [], []
            false_matches, false_rejects = [], []
            for s in seeds:
                for k in range(1, args.impressions):
                    ok, score = m.verify(enrolled[s], frames[(s, k)])
                    genuine.append(score)
                    if not ok:
                        false_rejects.append((s, k, score))
                    if args.verbose:
                        m.say(f"genuine  seed {s} impression {k}: {score}{'' if ok else ' (rejected)'}")
            probe = 1 if args.impressions > 1 else 0
            for s in seeds:
                for t in seeds:
                    if t == s:
                        continue
                    ok, score = m.verify(enrolled[t], frames[(s, probe)])
                    impostor.append(score)
                    if ok or score > IMPOSTOR_LIMIT:
                        false_matches.append((s, t, score, ok))
                    if args.verbose:
                        m.say(f"impostor seed {s} impression {probe} against seed {t}: {score}{' (ACCEPTED)' if ok else ''}")
        finally:
            m.close()

    accepted = len(genuine) - len(false_rejects)
    rate = accepted / len(genuine) if genuine else 1.0
    accepted_impostors = sum(1 for f in false_matches if f[3])
    print(f"fingers 1-{args.seeds}, impressions 0-{args.impressions - 1}; libfprint bozorth3, threshold {THRESHOLD}")
    print(f"impostor comparisons: {len(impostor)}, false matches: {accepted_impostors}, "
          f"scores above {IMPOSTOR_LIMIT}: {sum(1 for f in false_matches if f[2] > IMPOSTOR_LIMIT)}; "
          f"scores {spread(impostor)}")
    print(f"  distribution: {histogram(impostor, [0, 10, 20, 30, 40])}")
    print(f"genuine comparisons: {len(genuine)}, accepted: {accepted} ({100.0 * rate:.1f} %); "
          f"scores {spread(genuine)}")
    print(f"  distribution: {histogram(genuine, [0, 20, 40, 80, 160, 320])}")
    for s, t, score, ok in false_matches:
        print(f"  impostor seed {s} against seed {t}: score {score}{' accepted' if ok else ''}")
    for s, k, score in false_rejects:
        print(f"  genuine seed {s} impression {k} rejected: score {score}")
    for s in unenrolled:
        print(f"  seed {s}: no minutiae found in impression 0, not enrolled")
    met = not false_matches and rate >= GENUINE_GOAL
    print("both goals met" if met else "goal missed")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
