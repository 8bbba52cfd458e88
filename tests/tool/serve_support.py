"""Runs `zelcap serve` for the tests and reads its frame stream."""
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def is_x64_program(path):
    """A Windows program for x64: its PE header names the machine 0x8664."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 60)[0]
    return head[pe:pe + 4] == b"PE\0\0" and struct.unpack_from("<H", head, pe + 4)[0] == 0x8664


def wine_loader(zelcap):
    """Wine's loader for the program. Debian's `wine` is the 32-bit loader,
    which hands an x64 program to start.exe in a process of its own: a
    Ctrl-C (SIGINT) sent to the process started here would reach start.exe,
    not zelcap.exe. The 64-bit loader runs it in the process itself."""
    if is_x64_program(zelcap):
        for loader in (shutil.which("wine64"), "/usr/lib/wine/wine64", "/usr/lib64/wine/wine64"):
            if loader and os.access(loader, os.X_OK):
                return loader
    return "wine"


def command(zelcap):
    """How zelcap runs here: a Windows build's zelcap.exe under Wine."""
    return [wine_loader(zelcap), zelcap] if zelcap.endswith(".exe") else [zelcap]


class Server:
    """zelcap serve on a free loopback port, with the simulated scanner."""

    def __init__(self, zelcap, env=None, args=(), save_dir=None):
        self.windows = zelcap.endswith(".exe")
        self.work = tempfile.TemporaryDirectory(prefix="zelcap-serve-test-")
        self.tmp = os.path.join(self.work.name, "tmp")
        os.mkdir(self.tmp)
        environment = dict(os.environ)
        environment.update(env or {})
        if self.windows:  # Wine keeps files of its own in the Unix TMPDIR
            environment["TEMP"] = environment["TMP"] = self.program_path(self.tmp)
            environment["TMPDIR"] = self.work.name
        else:
            environment["TMPDIR"] = self.tmp
        argv = [*command(zelcap), "serve", "--port", "0", *args]
        if save_dir is not None:
            argv += ["--save-dir", self.program_path(save_dir)]
        self.stderr_path = os.path.join(self.work.name, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(argv, env=environment, stdout=subprocess.DEVNULL, stderr=self.stderr)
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

    def program_path(self, path):
        """A path of this machine as zelcap names it (Wine's drive Z: is /)."""
        return "Z:" + path.replace("/", "\\") if self.windows else path

    def local_path(self, path):
        """A path that zelcap answered, as this machine names it."""
        if self.windows and path[:2].upper() == "Z:":
            return path[2:].replace("\\", "/")
        return path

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


def rss_kib(pid):
    """The resident memory of a process, from /proc."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def status_of(response):
    """The status code of a raw HTTP response, or None."""
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", response)
    return int(match.group(1)) if match else None


def exchange(server, request, timeout=15):
    """Sends raw request bytes; answers the response's status and bytes,
    read until the server closes the connection."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    try:
        s.sendall(request)
        response = b""
        while True:
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            response += data
        return status_of(response), response
    finally:
        s.close()


def flood(server, head, filler, total, wait=20):
    """Sends `head`, then `filler` over and over up to `total` bytes, while
    reading what the server answers; after all is sent, half-closes and waits
    up to `wait` seconds for the server to finish. Answers (bytes of filler
    the system took, the response)."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=wait)
    s.sendall(head)
    s.setblocking(False)
    block = memoryview(filler)
    sent, response, at = 0, b"", 0
    deadline = None
    try:
        while True:
            sending = sent < total
            if not sending and deadline is None:
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                deadline = time.monotonic() + wait
            if deadline is not None and time.monotonic() > deadline:
                break
            readable, writable, _ = select.select([s], [s] if sending else [], [], 1.0)
            if readable:
                try:
                    data = s.recv(65536)
                except (ConnectionResetError, BlockingIOError):
                    data = b""
                if not data:
                    break  # the server closed the connection
                response += data
            if writable:
                try:
                    n = s.send(block[at:at + min(len(block) - at, total - sent)])
                except BlockingIOError:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    total = sent  # refused: the server stopped reading
                    continue
                sent += n
                at = (at + n) % len(block)
        return sent, response
    finally:
        s.close()


class Trickle:
    """`count` connections that each send `request` one byte at a time, a
    byte every quarter of a second, on a thread of their own. One that the
    server closes is replaced by a new one; `cut_off` collects the status the
    server answered each of those (None: closed without an answer)."""

    def __init__(self, server, count, request):
        self.address = ("127.0.0.1", server.port)
        self.request = request
        self.cut_off = []
        self.errors = []
        self.stopping = threading.Event()
        self.clients = [self._connect() for _ in range(count)]
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _connect(self):
        s = socket.socket()
        s.setblocking(False)  # the trickling thread never waits, not even for a full backlog
        s.connect_ex(self.address)
        return {"socket": s, "sent": 0, "answer": b""}

    def _poll(self, c):
        """False once the server has closed the connection."""
        try:
            data = c["socket"].recv(4096)
        except BlockingIOError:
            return True
        except OSError:
            return c["sent"] == 0  # still connecting, or refused before it began
        c["answer"] += data
        return bool(data)

    def _run(self):
        try:
            while not self.stopping.is_set():
                for i, c in enumerate(self.clients):
                    if not self._poll(c):
                        self.cut_off.append(status_of(c["answer"]))
                        c["socket"].close()
                        self.clients[i] = self._connect()
                        continue
                    try:
                        at = c["sent"] % len(self.request)
                        c["sent"] += c["socket"].send(self.request[at:at + 1])
                    except OSError:
                        pass  # not connected yet, or closed: seen on the next round
                self.stopping.wait(0.25)
        except Exception as e:  # noqa: BLE001 - reported by stop()
            self.errors.append(repr(e))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for c in self.clients:
            c["socket"].close()
        if self.errors:
            raise AssertionError("the trickling thread failed: %s" % self.errors)


class MemoryWatch:
    """Samples a process's resident memory on a thread of its own."""

    def __init__(self, pid):
        self.pid = pid
        self.baseline = rss_kib(pid)
        self.peak = self.baseline
        self.running = True
        self.thread = threading.Thread(target=self._sample)
        self.thread.start()

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, rss_kib(self.pid))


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
