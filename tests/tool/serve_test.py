"""zelcap serve over plain HTTP: the frame stream, the controls, saving, and
the server's safety rules. Usage: serve_test.py ZELCAP [unittest arguments]."""
import json
import os
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import (MemoryWatch, Server, Stream, Trickle, check_saved_image, command,  # noqa: E402
                           exchange, flood, status_of)

ZELCAP = None


def open_stream_when_free(server, wait=20):
    """A stream, once the server has noticed that earlier viewers left: a
    viewer that stops reading keeps its place until a write to it times out."""
    deadline = time.monotonic() + wait
    while True:
        stream = Stream(server)
        if stream.status == 200 or time.monotonic() > deadline:
            break
        stream.close()
        time.sleep(0.2)
    if stream.status != 200:
        raise AssertionError("no stream place came free: %d" % stream.status)
    return stream


def open_unread_stream(server):
    """A frame stream on a socket with a small receive buffer that is never
    read, so that the server's writes to it block."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("127.0.0.1", server.port))
    s.sendall(b"GET /stream?view=raw HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host.encode())
    return s


class LiveStream(unittest.TestCase):
    """Frames arrive, change, and follow the library's mode."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "40"})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_frames_arrive_and_change(self):
        stream = Stream(self.server)
        self.assertEqual(stream.status, 200)
        numbers, images = [], set()
        for _ in range(10):
            meta, w, h, pixels = stream.next_frame()
            self.assertEqual((w, h), (256, 255))
            self.assertEqual(len(pixels), 256 * 255)
            self.assertEqual(meta["status"], 0)
            self.assertEqual(len(meta["histogram"]), 256)
            self.assertEqual(sum(meta["histogram"]), 29 * 248)  # rows 5, 15, ... 285
            self.assertLess(meta["black"], meta["white"])
            self.assertIn("texture", meta)
            self.assertFalse(meta["blank"])
            numbers.append(meta["frame"])
            images.add(pixels)
        stream.close()
        self.assertEqual(numbers, sorted(numbers))
        self.assertEqual(len(set(numbers)), len(numbers))
        self.assertGreater(len(images), 1, "temporal noise changes every frame")

    def test_views(self):
        for view, size in (("delivered", (256, 255)), ("raw", (248, 292)), ("forensic", (248, 292))):
            with self.subTest(view=view):
                stream = Stream(self.server, view)
                self.assertEqual(stream.status, 200)
                _, w, h, pixels = stream.next_frame()
                self.assertEqual((w, h), size)
                self.assertEqual(len(pixels), w * h)
                stream.close()
        stream = Stream(self.server, "../../etc/passwd")
        self.assertEqual(stream.status, 400)
        stream.close()

    def test_controls_change_what_the_library_reports(self):
        try:
            answer = self.server.control("mode", 1)
            self.assertEqual(answer, {"call": "ZelSetMode", "status": 0, "name": "ZEL_OK"})
            stream = Stream(self.server)
            meta, w, h, _ = stream.next_frame(lambda m, w, h: m["library"]["mode"] == 1)
            self.assertEqual((w, h), (248, 292))
            self.assertEqual((meta["library"]["width"], meta["library"]["height"]), (248, 292))
            self.assertEqual(meta["library"]["dpi"], 500.0)
            self.assertEqual(meta["answers"]["mode"]["status"], 0)
            stream.close()
            # A value the library refuses comes back with its own answer.
            self.assertEqual(self.server.control("mode", 7)["status"], 1)
            self.assertEqual(self.server.control("orientation", 0)["call"], "ZelSetOrientation")
            answer = self.server.control("config", 30, 20, 4)
            self.assertEqual((answer["call"], answer["status"]), ("ZelSetConfig", 0))
            stream = Stream(self.server)
            # A frame taken before the settings reached the library may come first.
            meta, _, _, _ = stream.next_frame(lambda m, w, h: m["library"]["config"] == [30, 20, 4])
            self.assertEqual(meta["library"]["orientation"], 0)
            self.assertEqual(meta["textureThreshold"], 30)  # 60 - configA
            stream.close()
        finally:
            self.server.control("mode", 0)
            self.server.control("config", 0, 0, 1)
            # The later cases expect frames of the start settings from their first frame on.
            stream = Stream(self.server)
            stream.next_frame(lambda m, w, h: (m["library"]["mode"], m["library"]["config"]) == (0, [0, 0, 1]))
            stream.close()

    def test_blank_test_and_stable_wait(self):
        try:
            self.assertEqual(self.server.control("blank-test", 0)["call"], "ZelStartCapture")
            stream = Stream(self.server)
            meta, _, _, _ = stream.next_frame(lambda m, w, h: not m["blankTest"])
            self.assertIsNone(meta["blank"])
            stream.close()
            self.assertEqual(self.server.control("stable-wait", 1)["status"], 0)
            stream = Stream(self.server)
            meta, _, _, _ = stream.next_frame(lambda m, w, h: m["stableWait"])
            self.assertEqual(meta["status"], 0)
            stream.close()
        finally:
            self.server.control("blank-test", 1)
            self.server.control("stable-wait", 0)

    def test_bad_controls(self):
        for query in ("name=colour&value=1", "name=mode", "name=mode&value=1&value=2", "name=config&value=1",
                      "name=config&value=1,2", "name=config&value=1,2,3,4", "name=config&value=1,,3",
                      "name=mode&value=-1", "name=mode&value=65536", "name=mode&value=1e3", "name=mode&value=1,2",
                      "value=1"):
            with self.subTest(query=query):
                status, _, body = self.server.request("POST", "/control?" + query)
                self.assertEqual(status, 400, body)

    def test_saving_is_off_without_a_folder(self):
        status, _, body = self.server.request("POST", "/save")
        self.assertEqual(status, 409)
        self.assertIn(b"--save-dir", body)


def as_grabbed(frame, w, h, orientation):
    """A raw frame turned back to the frame as grabbed (1 flips the rows, 2
    mirrors each row, 3 does both)."""
    rows = [frame[y * w:(y + 1) * w] for y in range(h)]
    if orientation in (1, 3):
        rows.reverse()
    if orientation in (2, 3):
        rows = [row[::-1] for row in rows]
    return b"".join(rows)


def texture_measure(frame, w, h):
    """The blank test's measure, written out: over rows 5, 15, ... the
    largest sample variance of the row filtered with (-1, -2, 6, -2, -1) / 8
    (rounded down), its four unfiltered ends counted as 0."""
    best = 0
    for y in range(5, h, 10):
        row = frame[y * w:(y + 1) * w]
        s = q = 0
        for k in range(w - 4):
            v = (6 * row[k + 2] - 2 * (row[k + 1] + row[k + 3]) - row[k] - row[k + 4]) >> 3
            s += v
            q += v * v
        best = max(best, (w * q - s * s) // (w * (w - 1)))
    return best


class Measures(unittest.TestCase):
    """The texture value and blank verdict match what the library works with."""

    def test_texture_and_blank_verdict(self):
        # The level scene's texture measure equals MORVA_SIM_TEXTURE; the
        # library's threshold at configA 0 is 60.
        for texture, blank in (("1234", False), ("500", False), ("30", True)):
            with self.subTest(texture=texture):
                server = Server(ZELCAP, env={"MORVA_SIM_SCENE": "level", "MORVA_SIM_LEVEL": "128",
                                             "MORVA_SIM_TEXTURE": texture})
                try:
                    stream = Stream(server)
                    meta, _, _, pixels = stream.next_frame()
                    stream.close()
                    self.assertEqual(meta["blank"], blank)
                    self.assertEqual(meta["textureThreshold"], 60)
                    self.assertEqual(len(meta["histogram"]), 256)
                    if blank:
                        self.assertEqual(set(pixels), {250})
                        self.assertNotIn("texture", meta)
                        self.assertNotIn("black", meta)
                    else:
                        self.assertEqual(meta["texture"], int(texture))
                        self.assertLess(meta["black"], meta["white"])
                finally:
                    server.close()

    def test_texture_in_every_orientation(self):
        # The library measures the frame as grabbed and hands out the raw
        # frame turned; the texture shown is the measure of the frame as
        # grabbed whatever the orientation.
        server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "40"})
        try:
            for orientation in (0, 1, 2, 3):
                with self.subTest(orientation=orientation):
                    server.control("orientation", orientation)
                    stream = Stream(server, "raw")
                    meta, w, h, raw = stream.next_frame(
                        lambda m, w, h: m["library"]["orientation"] == orientation and "texture" in m)
                    stream.close()
                    self.assertEqual(meta["texture"], texture_measure(as_grabbed(raw, w, h, orientation), w, h))
        finally:
            server.close()

    def test_white_image_of_a_frame_that_passed(self):
        # Level 245 with its texture near the left edge: the corrected area
        # of mode 0 misses the texture and the stretch lifts 245 to white, so
        # the delivered image is all 250 although the library passed the
        # frame (its measure 100 is above 60). The verdict is not read from
        # the delivered image.
        server = Server(ZELCAP, env={"MORVA_SIM_SCENE": "level", "MORVA_SIM_LEVEL": "245",
                                     "MORVA_SIM_TEXTURE": "100"})
        try:
            stream = Stream(server)
            meta, w, h, pixels = stream.next_frame()
            stream.close()
            self.assertEqual((w, h), (256, 255))
            self.assertEqual(set(pixels), {250})
            self.assertFalse(meta["blank"])
            self.assertEqual(meta["texture"], 100)
        finally:
            server.close()


class Safety(unittest.TestCase):
    """Host and origin checks, bounds, and clients that vanish."""

    @classmethod
    def setUpClass(cls):
        cls.save_dir = tempfile.TemporaryDirectory(prefix="zelcap-serve-save-")
        cls.server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "20"}, save_dir=cls.save_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.save_dir.cleanup()

    def test_page(self):
        status, headers, body = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"/page.js", body)
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Frame-Options"], "DENY")
        for path, kind in (("/page.js", "text/javascript"), ("/page.css", "text/css")):
            status, headers, _ = self.server.request("GET", path)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith(kind))
        self.assertEqual(self.server.request("GET", "/../zelcap")[0], 404)
        self.assertEqual(self.server.request("GET", "/index.html")[0], 404)

    def test_host_header(self):
        port = self.server.port
        for host, expected in (("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200),
                               ("LOCALHOST:%d" % port, 200), ("evil.example:%d" % port, 421),
                               ("127.0.0.1", 421), ("127.0.0.1:%d" % (port + 1), 421),
                               ("127.0.0.1:%d.evil.example" % port, 421), ("", 421)):
            with self.subTest(host=host):
                status, _, _ = self.server.request("GET", "/", headers={"Host": host})
                self.assertEqual(status, expected)
        # No Host at all (an HTTP/1.0 request).
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 421"))
        s.close()
        # Refused before anything else happens: no stream, no change.
        status, _, _ = self.server.request("GET", "/stream", headers={"Host": "evil.example:%d" % port})
        self.assertEqual(status, 421)
        status, _, _ = self.server.request("POST", "/control?name=mode&value=1",
                                           headers={"Host": "evil.example:%d" % port,
                                                    "Origin": "http://evil.example:%d" % port})
        self.assertEqual(status, 421)

    def test_origin_of_changes(self):
        port = self.server.port
        for origin in (None, "http://evil.example", "null", "http://127.0.0.1:%d.evil.example" % port,
                       "https://127.0.0.1:%d" % port, "http://localhost:%d" % port):
            with self.subTest(origin=origin):
                for path in ("/control?name=mode&value=1", "/save"):
                    status, _, _ = self.server.request("POST", path, headers={"Origin": origin})
                    self.assertEqual(status, 403)
        stream = Stream(self.server)
        meta, _, _, _ = stream.next_frame()
        stream.close()
        self.assertEqual(meta["library"]["mode"], 0)
        self.assertNotIn("mode", meta["answers"])
        self.assertEqual(os.listdir(self.save_dir.name), [])
        # Changing state needs POST.
        self.assertEqual(self.server.request("GET", "/control?name=mode&value=1")[0], 404)
        self.assertEqual(self.server.request("GET", "/save")[0], 404)

    def test_save_writes_valid_files_under_new_names(self):
        names = set()
        for _ in range(2):
            status, _, body = self.server.request("POST", "/save?name=../../escape.png", body=b"file=/etc/passwd")
            self.assertEqual(status, 200, body)
            answer = json.loads(body)
            self.assertEqual(len(answer["files"]), 2)
            for path in map(self.server.local_path, answer["files"]):
                self.assertEqual(os.path.dirname(path), os.path.realpath(self.save_dir.name))
                names.add(os.path.basename(path))
                check_saved_image(path, 256, 255)
        self.assertEqual(len(names), 4, "a second save never overwrites the first")
        self.assertEqual(sorted(os.listdir(self.save_dir.name)), sorted(names))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.save_dir.name), "escape.png")))

    def test_request_sizes_are_bounded(self):
        status, _, _ = self.server.request("POST", "/control?name=mode&value=0", body=b"x" * 100000)
        self.assertEqual(status, 413)
        status, _, _ = self.server.request("GET", "/", headers={"X-Padding": "y" * 20000})
        self.assertIn(status, (400, 431))
        status, _, _ = self.server.request("GET", "/?" + "z" * 20000)
        self.assertIn(status, (400, 414))
        self.assertEqual(self.server.request("GET", "/")[0], 200)

    def test_number_of_streams_is_bounded(self):
        streams = [Stream(self.server) for _ in range(4)]
        for s in streams:
            self.assertEqual(s.status, 200)
            s.next_frame()
        extra = Stream(self.server)
        self.assertEqual(extra.status, 503)
        extra.close()
        self.assertEqual(self.server.request("GET", "/")[0], 200, "the page is still served")
        for s in streams:
            s.close()
        again = open_stream_when_free(self.server)
        again.next_frame()
        again.close()

    def test_vanishing_clients(self):
        for i in range(12):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
            s.sendall(b"GET /stream?view=raw HTTP/1.1\r\nHost: %s\r\n\r\n" % self.server.host.encode())
            s.recv(1000 + i * 5000)
            if i % 2:  # reset at once, or just stop reading and close
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        half = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        half.sendall(b"GET / HTTP/1.1\r\nHost: ")  # a request that never ends
        slow = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        slow.sendall(b"GET /stream HTTP/1.1\r\nHost: %s\r\n\r\n" % self.server.host.encode())  # never read
        stream = open_stream_when_free(self.server)
        first, _, _, _ = stream.next_frame()
        later, _, _, _ = stream.next_frame()
        self.assertGreater(later["frame"], first["frame"])
        stream.close()
        half.close()
        slow.close()
        self.assertIsNone(self.server.process.poll())

    def test_stalled_viewers_bytes_stay_on_their_connections(self):
        # Viewers that never read: the server cuts each off once a write to
        # it times out. Nothing of their streams may go on afterwards, least
        # of all into the answers of the connections that come next (which
        # may get the same socket handle).
        _, _, css = self.server.request("GET", "/page.css")
        stalled = []
        try:
            for _ in range(4):
                stalled.append(open_unread_stream(self.server))
            stream = open_stream_when_free(self.server, wait=60)  # every place was taken until the cut-offs
            stream.next_frame()
            stream.close()
            for i in range(30):
                status, response = exchange(self.server, b"GET /page.css HTTP/1.1\r\nHost: %s\r\n\r\n"
                                            % self.server.host.encode())
                self.assertEqual(status, 200, response[:200])
                self.assertNotIn(b"ZELF", response, "request %d" % i)
                self.assertTrue(response.endswith(b"\r\n\r\n" + css), "request %d: %r" % (i, response[:200]))
        finally:
            for s in stalled:
                s.close()
        self.assertIsNone(self.server.process.poll())

    def test_many_connections_at_once(self):
        results = []

        def fetch():
            try:
                results.append(self.server.request("GET", "/page.css")[0])
            except OSError as e:
                results.append(str(e))

        threads = [threading.Thread(target=fetch) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results.count(200), 40, results)

MIB = 1024 * 1024
# What a flood may add to the server's resident memory while it lasts, and
# what may remain once it is over (the server holds a few kilobytes for each
# client; the old server kept every byte it was sent).
FLOOD_PEAK_KIB = 64 * 1024
FLOOD_AFTER_KIB = 16 * 1024
# Bytes a refused flood can hand to the system before the connection breaks:
# the socket buffers on both sides, far below any flood here.
TAKEN_BOUND = 32 * MIB


class Floods(unittest.TestCase):
    """Whatever a client sends, the server's memory stays bounded, it answers
    with a refusal, and it never acts on a request it did not take whole."""

    @classmethod
    def setUpClass(cls):
        cls.save_dir = tempfile.TemporaryDirectory(prefix="zelcap-serve-flood-")
        cls.server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "20"}, save_dir=cls.save_dir.name)
        cls.host = cls.server.host.encode()
        cls.origin = cls.server.origin.encode()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.save_dir.cleanup()

    def post(self, path, *headers):
        return b"POST %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\n%s" % (
            path, self.host, self.origin, b"".join(h + b"\r\n" for h in headers))

    def get(self, *headers):
        return b"GET / HTTP/1.1\r\nHost: %s\r\n%s" % (self.host, b"".join(h + b"\r\n" for h in headers))

    def assert_nothing_done(self):
        """No refused request changed the mode or saved a file."""
        stream = Stream(self.server)
        meta, _, _, _ = stream.next_frame()
        stream.close()
        self.assertEqual(meta["library"]["mode"], 0)
        self.assertNotIn("mode", meta["answers"])
        self.assertEqual(os.listdir(self.save_dir.name), [])
        self.assertIsNone(self.server.process.poll())

    def test_framing_and_sizes(self):
        change = b"/control?name=mode&value=1"
        chunks = b"5\r\nhello\r\n0\r\n\r\n"
        cases = (
            ("no Content-Length", self.post(change) + b"\r\n", 411),
            ("no Content-Length, a save", self.post(b"/save") + b"\r\n", 411),
            ("chunked", self.post(change, b"Transfer-Encoding: chunked") + b"\r\n" + chunks, 411),
            ("chunked and a length", self.post(change, b"Content-Length: 5", b"Transfer-Encoding: chunked")
             + b"\r\n" + chunks, 411),
            ("chunked GET", self.get(b"Transfer-Encoding: chunked") + b"\r\n" + chunks, 411),
            # Refused from the length alone, before any of the body is sent.
            ("a body over 1024 bytes", self.post(change, b"Content-Length: 1025") + b"\r\n", 413),
            ("a huge length", self.post(change, b"Content-Length: 99999999999999999999999") + b"\r\n", 413),
            ("a length that is no number", self.post(change, b"Content-Length: 12abc") + b"\r\n", 400),
            ("a negative length", self.post(change, b"Content-Length: -1") + b"\r\n", 400),
            ("an empty length", self.post(change, b"Content-Length:") + b"\r\n", 400),
            ("two lengths", self.post(change, b"Content-Length: 1", b"Content-Length: 2") + b"\r\nxx", 400),
            ("NUL in a header", self.get(b"X-Note: a\x00b") + b"\r\n", 400),
            ("NUL in a header name", self.get(b"X-\x00: b") + b"\r\n", 400),
            ("NUL in the request line", b"GET /\x00 HTTP/1.1\r\nHost: %s\r\n\r\n" % self.host, 400),
            ("NUL in a change", self.post(change, b"Content-Length: 0", b"X-Note: \x00") + b"\r\n", 400),
            ("a folded header", self.get(b"X-Note: a", b" b") + b"\r\n", 400),
            ("a space before the colon", self.get(b"Host : evil.example") + b"\r\n", 400),
            # Refused as soon as the bound is crossed, the request unfinished.
            ("one header line over 8 KiB", self.get(b"X-Big: " + b"y" * 9000), 431),
            ("headers over 8 KiB together", self.get(*[b"X-Part-%d: %s" % (i, b"y" * 500) for i in range(20)]),
             431),
            ("a request line over 8 KiB", b"GET /?" + b"z" * 9000, 414),
        )
        for name, request, expected in cases:
            with self.subTest(case=name):
                status, response = exchange(self.server, request)
                self.assertEqual(status, expected, response[:200])
        self.assert_nothing_done()
        # Within the bounds, requests are served: a body of exactly 1024
        # bytes, a GET with a short body, and headers just under 8 KiB.
        cases = (
            ("a body of 1024 bytes", self.post(b"/control?name=orientation&value=3", b"Content-Length: 1024")
             + b"\r\n" + b"b" * 1024),
            ("a GET with a body", self.get(b"Content-Length: 3") + b"\r\nabc"),
            ("a length with leading zeros", self.get(b"Content-Length: 000000000003") + b"\r\nabc"),
            ("headers of 7 KiB", self.get(*[b"X-Part-%d: %s" % (i, b"y" * 500) for i in range(14)]) + b"\r\n"),
        )
        for name, request in cases:
            with self.subTest(case=name):
                status, response = exchange(self.server, request)
                self.assertEqual(status, 200, response[:200])

    def flood_and_watch(self, floods):
        """Runs the floods (head, filler, total) in parallel; answers what
        each sent and got, and the server's memory during and after."""
        watch = MemoryWatch(self.server.process.pid)
        results = [None] * len(floods)

        def run(i, head, filler, total):
            results[i] = flood(self.server, head, filler, total)

        threads = [threading.Thread(target=run, args=(i,) + f) for i, f in enumerate(floods)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        watch.stop()
        after = MemoryWatch(self.server.process.pid)
        after.stop()
        growth = (watch.peak - watch.baseline, after.peak - watch.baseline)
        print("\nserver memory: %d KiB before, %d KiB at most during the flood, %d KiB after"
              % (watch.baseline, watch.peak, after.peak), file=sys.stderr)
        self.assertLess(growth[0], FLOOD_PEAK_KIB, "memory during the flood")
        self.assertLess(growth[1], FLOOD_AFTER_KIB, "memory after the flood")
        return results

    def test_header_flood(self):
        # 200 MiB of header lines on four connections, before any Host check.
        line = b"".join(b"X-Fill-%04d: %s\r\n" % (i, b"h" * 1000) for i in range(64))
        head = b"GET / HTTP/1.1\r\n"
        for sent, response in self.flood_and_watch([(head, line, 50 * MIB)] * 4):
            self.assertEqual(status_of(response), 431, response[:200])
            self.assertLess(sent, TAKEN_BOUND)
        self.assertEqual(self.server.request("GET", "/")[0], 200)

    def test_body_floods(self):
        chunk = b"10000\r\n" + b"c" * 0x10000 + b"\r\n"
        floods = [
            # 150 MiB in chunks, without a content type.
            (self.post(b"/control?name=mode&value=1", b"Transfer-Encoding: chunked") + b"\r\n", chunk, 150 * MIB),
            # 400 MiB without a Content-Length, then the end of the stream.
            (self.post(b"/control?name=mode&value=1") + b"\r\n", b"d" * 0x10000, 400 * MIB),
            (self.post(b"/save") + b"\r\n", b"e" * 0x10000, 400 * MIB),
        ]
        for sent, response in self.flood_and_watch(floods):
            self.assertEqual(status_of(response), 411, response[:200])
            self.assertLess(sent, TAKEN_BOUND)
        self.assert_nothing_done()


class SlowClients(unittest.TestCase):
    """Fifty clients that send their requests a byte at a time, and streams
    that are never read, hold up neither the page nor capture nor Ctrl-C."""

    TRICKLERS = 50

    def setUp(self):
        self.save_dir = tempfile.TemporaryDirectory(prefix="zelcap-serve-slow-")
        self.server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "20"}, save_dir=self.save_dir.name)
        request = b"GET / HTTP/1.1\r\nHost: %s\r\nX-Slow: %s\r\n\r\n" % (self.server.host.encode(), b"s" * 200)
        self.trickle = Trickle(self.server, self.TRICKLERS, request)
        time.sleep(1)  # every trickler has begun its request

    def tearDown(self):
        try:
            self.trickle.stop()
        finally:
            self.server.close()
            self.save_dir.cleanup()

    def test_page_capture_and_changes_are_served(self):
        # A fresh viewer sees capture going on; the page, a change and a
        # save are served.
        stream = Stream(self.server)
        self.assertEqual(stream.status, 200)
        first, _, _, _ = stream.next_frame()
        later, _, _, _ = stream.next_frame()
        self.assertGreater(later["frame"], first["frame"])
        stream.close()
        self.assertEqual(self.server.request("GET", "/")[0], 200)
        self.assertEqual(self.server.control("orientation", 3)["status"], 0)
        status, _, body = self.server.request("POST", "/save")
        self.assertEqual(status, 200, body)
        for path in json.loads(body)["files"]:
            check_saved_image(self.server.local_path(path), 256, 255)
        # A request that does not arrive whole in time is cut off, with 408.
        deadline = time.monotonic() + 60
        while not self.trickle.cut_off and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.trickle.cut_off, "no trickling connection was cut off")
        self.assertEqual(set(self.trickle.cut_off), {408})

    def test_ctrl_c(self):
        # Streams that are never read: the server's writes to them block.
        stuck = []
        try:
            for _ in range(3):
                stuck.append(open_unread_stream(self.server))
            half = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
            half.sendall(b"POST /control?name=mode&value=1 HTTP/1.1\r\nContent-Length: 100\r\n\r\n")
            stuck.append(half)
            time.sleep(1)  # the streams' buffers fill
            # Ctrl-C ends the server within its 2 s, here with a margin.
            started = time.monotonic()
            self.server.process.send_signal(signal.SIGINT)
            code = self.server.process.wait(timeout=30)
            elapsed = time.monotonic() - started
            print("\nexit %.2f s after Ctrl-C under %d trickling connections and %d stuck ones"
                  % (elapsed, self.TRICKLERS, len(stuck)), file=sys.stderr)
            self.assertEqual(code, 5, self.server.log())
            self.assertIn("stopped by Ctrl-C", self.server.log())
            self.assertLess(elapsed, 5.0)
        finally:
            for s in stuck:
                s.close()


class Lifetime(unittest.TestCase):
    """Sensor faults, Ctrl-C, and the command line."""

    def test_sensor_fault_shows_and_capture_recovers(self):
        started = time.time()
        server = Server(ZELCAP, env={"MORVA_SIM_FAULT_GRAB_EVERY": "5"})
        try:
            stream = Stream(server)
            seen_fault, frames_after = None, 0
            for _ in range(400):
                meta, w, h, _ = stream.next()
                if meta["status"] != 0:
                    self.assertFalse(meta["pixels"])
                    self.assertEqual((meta["call"], meta["statusName"]), ("ZelCaptureFrame", "ZEL_FAILED"))
                    seen_fault = meta
                elif seen_fault is not None and w * h:
                    frames_after += 1
                    if frames_after >= 3:
                        break
            stream.close()
            self.assertIsNotNone(seen_fault, "the failing grab shows as the library's status")
            self.assertGreaterEqual(frames_after, 3, "capture goes on once the sensor recovers")
            self.assertGreater(meta["failures"], 0)
            # The last few failures, newest first, each with its time.
            recent = meta["recentFailures"]
            self.assertTrue(1 <= len(recent) <= 5, recent)
            self.assertLessEqual(len(recent), meta["failures"])
            times = [f["time"] for f in recent]
            self.assertEqual(times, sorted(times, reverse=True))
            for f in recent:
                self.assertEqual((f["call"], f["status"], f["name"]), ("ZelCaptureFrame", 1, "ZEL_FAILED"))
                self.assertTrue(started * 1000 - 1000 <= f["time"] <= time.time() * 1000 + 1000, f)
        finally:
            server.close()

    def test_ctrl_c_stops_cleanly(self):
        server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "20"})
        try:
            stream = Stream(server)
            stream.next_frame()
            self.assertEqual(server.interrupt(), 5)
            self.assertIn("stopped by Ctrl-C", server.log())
            self.assertEqual(os.listdir(server.tmp), [], "the private dump folder is gone")
            stream.close()
        finally:
            server.close()

    def test_init_failure(self):
        server_env = dict(os.environ, MORVA_SIM_FAULT_FACTORY="on")
        import subprocess
        r = subprocess.run(command(ZELCAP) + ["serve", "--port", "0"], env=server_env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 10)
        self.assertIn(b"ZelInit answered 1", r.stderr)

    def test_port_in_use(self):
        server = Server(ZELCAP)
        try:
            import subprocess
            r = subprocess.run(command(ZELCAP) + ["serve", "--port", str(server.port)], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 7)
            self.assertIn(b"cannot listen", r.stderr)
            # Nor can another program take the port with address or port reuse.
            for option in ("SO_REUSEADDR", "SO_REUSEPORT"):
                if not hasattr(socket, option):
                    continue
                with self.subTest(option=option), socket.socket() as other:
                    other.setsockopt(socket.SOL_SOCKET, getattr(socket, option), 1)
                    with self.assertRaises(OSError):
                        other.bind(("127.0.0.1", server.port))
        finally:
            server.close()


if __name__ == "__main__":
    ZELCAP = sys.argv.pop(1)
    unittest.main()
