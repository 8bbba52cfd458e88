"""Runs `zelcap serve` for the tests and reads its frame stream."""
import http.client
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    """zelcap serve on a free loopback port, with the simulated scanner."""

    def __init__(self, zelcap, env=None, args=(), save_dir=None):
        self.work = tempfile.TemporaryDirectory(prefix="zelcap-serve-test-")
        self.tmp = os.path.join(self.work.name, "tmp")
        os.mkdir(self.tmp)
        environment = dict(os.environ)
        environment.update(env or {})
        environment["TMPDIR"] = self.tmp
        command = [zelcap, "serve", "--port", "0", *args]
        if save_dir is not None:
            command += ["--save-dir", save_dir]
        self.stderr_path = os.path.join(self.work.name, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.port = None
        deadline = time.monotonic() + 20
        while self.port is None and time.monotonic() < deadline:
            match = re.search(r"live view at http://127\.0\.0\.1:(\d+)/", self.log())
            if match:
                self.port = int(match.group(1))
            elif self.process.poll() is not None:
                raise AssertionError("zelcap serve ended early:\n" + self.log())
            else:
                time.sleep(0.05)
        if self.port is None:
            self.kill()
            raise AssertionError("zelcap serve printed no address:\n" + self.log())
        self.host = "127.0.0.1:%d" % self.port
        self.origin = "http://" + self.host

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def connect(self, timeout=15):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None):
        """One request; answers (status, headers, body bytes)."""
        h = {"Host": self.host}
        if method == "POST":
            h["Origin"] = self.origin
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}
        c = self.connect()
        try:
            c.request(method, path, body=body if body is not None else (b"" if method == "POST" else None), headers=h)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def control(self, name, *values):
        query = "name=%s&value=%s" % (name, ",".join(str(v) for v in values))
        status, _, body = self.request("POST", "/control?" + query)
        if status != 200:
            raise AssertionError("control %s answered %d: %r" % (name, status, body))
        return json.loads(body)

    def interrupt(self, timeout=30):
        """Ctrl-C; answers the exit code."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def close(self):
        self.kill()
        self.stderr.close()
        self.work.cleanup()


class Stream:
    """A live stream: yields (meta, width, height, pixels) messages."""

    def __init__(self, server, view=None, timeout=15):
        self.connection = server.connect(timeout)
        path = "/stream" + ("?view=" + view if view else "")
        self.connection.request("GET", path, headers={"Host": server.host})
        self.response = self.connection.getresponse()
        self.status = self.response.status

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.response.read(n - len(data))
            if not chunk:
                raise EOFError("stream ended")
            data += chunk
        return data

    def next(self):
        head = self._read(12)
        if head[:4] != b"ZELF":
            raise AssertionError("bad stream magic %r" % head[:4])
        meta_bytes, width, height = struct.unpack("<IHH", head[4:])
        meta = json.loads(self._read(meta_bytes))
        pixels = self._read(width * height)
        return meta, width, height, pixels

    def next_frame(self, predicate=lambda meta, w, h: True, limit=400):
        """The next message with pixels that satisfies the predicate."""
        for _ in range(limit):
            meta, w, h, pixels = self.next()
            if w * h and predicate(meta, w, h):
                return meta, w, h, pixels
        raise AssertionError("no such frame in %d messages" % limit)

    def close(self):
        self.connection.close()


def check_saved_image(path, width, height):
    """A file saved by the page: a sound PNG or a bitmap of the library's
    layout, of the delivered image's size, with its 340 or 500 dpi resolution."""
    dpi = 340 if width == 256 else 500
    if path.endswith(".png"):
        check = subprocess.run([sys.executable, os.path.join(HERE, "check_png.py"), path,
                                "--size", "%dx%d" % (width, height), "--dpi", str(dpi)],
                               capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError(check.stderr)
        return
    if not path.endswith(".bmp"):
        raise AssertionError("unexpected file " + path)
    with open(path, "rb") as f:
        data = f.read()
    per_metre = 13385 if width == 256 else 19685  # 340 or 500 dpi, as the library writes them
    if data[:2] != b"BM" or len(data) != 1078 + width * height:
        raise AssertionError("%s is no %d x %d bitmap" % (path, width, height))
    w, h = struct.unpack("<ii", data[18:26])
    if (w, abs(h)) != (width, height):
        raise AssertionError("%s has the wrong size" % path)
    if struct.unpack("<ii", data[38:46]) != (per_metre, per_metre):
        raise AssertionError("%s has the wrong resolution" % path)
