"""zelcap serve over plain HTTP: the frame stream, the controls, saving, and
the server's safety rules. Usage: serve_test.py ZELCAP [unittest arguments]."""
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server, Stream, check_saved_image  # noqa: E402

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
            for path in answer["files"]:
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


class Lifetime(unittest.TestCase):
    """Sensor faults, Ctrl-C, and the command line."""

    def test_sensor_fault_shows_and_capture_recovers(self):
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
        r = subprocess.run([ZELCAP, "serve", "--port", "0"], env=server_env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 10)
        self.assertIn(b"ZelInit answered 1", r.stderr)

    def test_port_in_use(self):
        server = Server(ZELCAP)
        try:
            import subprocess
            r = subprocess.run([ZELCAP, "serve", "--port", str(server.port)], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 7)
            self.assertIn(b"cannot listen", r.stderr)
        finally:
            server.close()


if __name__ == "__main__":
    ZELCAP = sys.argv.pop(1)
    unittest.main()
