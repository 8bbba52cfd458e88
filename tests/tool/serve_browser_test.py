"""zelcap serve in a real browser: Debian's Chromium, headless, driven
through chromedriver. Usage: serve_browser_test.py ZELCAP ARTEFACT_DIR
[unittest arguments]. Finds chromium and chromedriver on PATH, or takes
them from ZEL_CHROMIUM and ZEL_CHROMEDRIVER. Leaves a screenshot of the
page in ARTEFACT_DIR."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server, Stream, check_saved_image  # noqa: E402

ZELCAP = None
ARTEFACTS = None
REBIND_NAME = "rebind.test"  # resolved to this machine, as DNS rebinding would


def find(setting, names):
    path = os.environ.get(setting)
    for name in ([path] if path else names):
        found = shutil.which(name)
        if found:
            return found
    raise AssertionError("%s not found (set %s)" % (" or ".join(names), setting))


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = find("ZEL_CHROMIUM", ["chromium", "chromium-browser"])
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1500,900",
                 "--host-resolver-rules=MAP %s 127.0.0.1" % REBIND_NAME):
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
        options.add_argument("--no-sandbox")
    service = Service(executable_path=find("ZEL_CHROMEDRIVER", ["chromedriver"]))
    return webdriver.Chrome(service=service, options=options)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.save_dir = tempfile.TemporaryDirectory(prefix="zelcap-browser-save-")
        cls.profile = tempfile.TemporaryDirectory(prefix="zelcap-browser-profile-")
        cls.server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "40"}, save_dir=cls.save_dir.name)
        cls.driver = start_browser(cls.profile.name)
        cls.driver.set_script_timeout(20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.close()
        cls.save_dir.cleanup()
        cls.profile.cleanup()

    def live(self):
        return self.driver.execute_script(
            "const l = window.zelLive; return l ? {frames: l.frames, lastFrame: l.lastFrame,"
            " width: l.width, height: l.height} : null;")

    def wait_for(self, what, condition, timeout=20):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: condition())
        except Exception:
            raise AssertionError("timed out waiting for " + what + "; page shows: " +
                                 self.driver.find_element(By.TAG_NAME, "body").text)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def canvas_digest(self):
        return self.driver.execute_script(
            "const c = document.getElementById('image');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let h = 0; for (let i = 0; i < d.length; i += 4) h = (h * 31 + d[i]) >>> 0; return h;")

    def set_config(self, *values):
        """Types the three settings as a user would, then applies them."""
        for element_id, value in zip(("config-a", "config-b", "config-c"), values):
            box = self.driver.find_element(By.ID, element_id)
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(value)
        self.driver.find_element(By.ID, "config-apply").click()

    def open_page(self):
        self.driver.get(self.server.origin + "/")
        self.wait_for("frames", lambda: (self.live() or {}).get("frames", 0) >= 3)

    def test_1_frames_arrive_and_change(self):
        self.open_page()
        first, digest = self.live(), self.canvas_digest()
        started = time.monotonic()
        time.sleep(3)
        # A busy machine may draw fewer frames in that time: wait for them.
        self.wait_for("more frames", lambda: (self.live() or {}).get("frames", 0) > first["frames"] + 3)
        later, elapsed = self.live(), time.monotonic() - started
        rate = (later["frames"] - first["frames"]) / elapsed
        print("\npage received %.1f frames/s (library frame period 40 ms)" % rate, file=sys.stderr)
        self.assertGreater(later["lastFrame"], first["lastFrame"])
        self.assertNotEqual(self.canvas_digest(), digest, "the drawn image changes")
        self.assertEqual((later["width"], later["height"]), (256, 255))
        self.assertIn("frames/s from the library", self.text("fps"))
        self.assertEqual(self.text("blank"), "not blank")
        self.assertRegex(self.text("points"), r"black point \d+, white point \d+")

    def test_2_controls(self):
        try:
            self.controls_and_screenshot()
        finally:  # the later cases expect the start settings
            self.server.control("mode", 0)
            self.server.control("config", 0, 0, 1)

    def controls_and_screenshot(self):
        self.open_page()
        Select(self.driver.find_element(By.ID, "mode")).select_by_value("1")
        self.wait_for("the mode's answer", lambda: self.text("answer-mode") == "ZelSetMode answered 0 (ZEL_OK)")
        self.wait_for("248 x 292 frames", lambda: (self.live()["width"], self.live()["height"]) == (248, 292))
        self.assertIn("mode 1, image 248 × 292 at 500 dpi", self.text("library"))
        self.assertEqual(self.driver.execute_script("return document.getElementById('image').width;"), 248)
        # A mode change sets the orientation back to 3; the page shows what the library reports.
        self.assertIn("orientation 3", self.text("library"))
        for view, label in (("raw", "raw frame"), ("forensic", "forensic image"), ("delivered", "delivered image")):
            self.driver.find_element(By.CSS_SELECTOR, "input[name=view][value=%s]" % view).click()
            self.wait_for(view, lambda: self.text("image-info").startswith(label + ", frame")
                          and "starting" not in self.text("image-info"))
        self.set_config("30", "10", "3")
        self.wait_for("the settings' answer", lambda: self.text("answer-config") == "ZelSetConfig answered 0 (ZEL_OK)")
        self.wait_for("the settings", lambda: "settings 30, 10, 3" in self.text("library"))
        Select(self.driver.find_element(By.ID, "mode")).select_by_value("0")
        self.wait_for("256 x 255 frames", lambda: (self.live()["width"], self.live()["height"]) == (256, 255))
        self.set_config("0", "0", "1")
        self.wait_for("neutral settings", lambda: "settings 0, 0, 1" in self.text("library"))
        self.wait_for("a few new frames", lambda: self.live()["frames"] > 0)
        time.sleep(1)
        os.makedirs(ARTEFACTS, exist_ok=True)
        shot = os.path.join(ARTEFACTS, "serve-live-view.png")
        self.assertTrue(self.driver.save_screenshot(shot))
        print("screenshot: " + shot, file=sys.stderr)

    def test_3_save(self):
        self.open_page()
        self.driver.find_element(By.ID, "save").click()
        self.wait_for("the saved files", lambda: self.text("saved").startswith("saved frame"))
        files = sorted(os.listdir(self.save_dir.name))
        self.assertEqual(len(files), 2, files)
        for name in files:
            path = os.path.join(os.path.realpath(self.save_dir.name), name)
            self.assertIn(self.server.program_path(path), self.text("saved"))
            check_saved_image(os.path.join(self.save_dir.name, name), 256, 255)

    def test_4_cross_origin_post_is_refused(self):
        # The same server under another name is another origin: its page may
        # send a POST to 127.0.0.1, but the server must not act on it.
        self.driver.get("http://localhost:%d/" % self.server.port)
        self.wait_for("frames", lambda: (self.live() or {}).get("frames", 0) >= 1)
        outcome = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('%s/control?name=orientation&value=1', {method: 'POST', mode: 'no-cors'})"
            ".then(r => done('sent ' + r.type), e => done('error ' + e.message));" % self.server.origin)
        self.assertTrue(outcome.startswith("sent") or outcome.startswith("error"), outcome)
        stream = Stream(self.server)
        meta, _, _, _ = stream.next_frame()
        stream.close()
        self.assertEqual(meta["library"]["orientation"], 3, "the cross-origin change was not made")
        self.assertNotIn("orientation", meta["answers"])

    def test_5_foreign_host_is_refused(self):
        self.driver.get("http://%s:%d/" % (REBIND_NAME, self.server.port))
        body = self.driver.find_element(By.TAG_NAME, "body").text
        self.assertIn("answers only to the address it listens on", body)
        self.assertIsNone(self.driver.execute_script("return window.zelLive || null;"))

    def layout(self):
        """Where the controls are, the page's width, and the histogram."""
        return self.driver.execute_script("""
            const ids = ['controls', 'facts', 'mode', 'orientation', 'config-c', 'config-apply', 'blank-test',
                         'stable-wait', 'save', 'histogram'];
            const boxes = {};
            for (const id of ids) {
              const r = document.getElementById(id).getBoundingClientRect();
              boxes[id] = {left: r.left, right: r.right, top: r.top};
            }
            const h = document.getElementById('histogram');
            return {boxes, viewport: document.documentElement.clientWidth, height: window.innerHeight,
                    scrollWidth: document.documentElement.scrollWidth, image: document.getElementById('image').style.width,
                    histogram: {width: h.width, height: h.height, shownWidth: h.clientWidth, shownHeight: h.clientHeight,
                                density: window.devicePixelRatio},
                    labels: window.zelLive.histogramLabels || null};""")

    def check_layout(self, case, beside):
        """Every control within the window, none pushed off its side."""
        layout = self.layout()
        for name, box in layout["boxes"].items():
            self.assertGreaterEqual(box["left"], 0, "%s: %s starts left of the window" % (case, name))
            self.assertLessEqual(box["right"], layout["viewport"] + 0.5, "%s: %s is pushed off the window" % (case, name))
        self.assertLessEqual(layout["scrollWidth"], layout["viewport"], case + ": the page is wider than the window")
        if beside:  # beside the image, on the first screen
            self.assertLess(layout["boxes"]["save"]["top"], layout["height"], case + ": the controls are below the screen")

    def check_histogram(self, case):
        self.wait_for("histogram labels", lambda: bool(self.layout()["labels"]))
        layout = self.layout()
        # The histogram is drawn at the size it is shown, its labels at the
        # page's text size, inside the plot and apart from each other.
        h = layout["histogram"]
        self.assertEqual(h["width"], round(h["shownWidth"] * h["density"]), case)
        self.assertEqual(h["height"], round(h["shownHeight"] * h["density"]), case)
        labels = layout["labels"]
        self.assertIsNotNone(labels, case + ": no histogram labels")
        # Of the frame drawn last, which may be older than the newest received.
        self.assertEqual(len(labels), 2, labels)
        self.assertRegex(labels[0]["text"], r"^black \d+$")
        self.assertRegex(labels[1]["text"], r"^white \d+$")
        for l in labels:
            self.assertGreaterEqual(l["px"], 12, case)
            self.assertGreaterEqual(l["left"], 0, case)
            self.assertLessEqual(l["left"] + l["width"], h["shownWidth"], case)
        a, b = labels
        self.assertTrue(a["row"] != b["row"] or a["left"] + a["width"] <= b["left"] or b["left"] + b["width"] <= a["left"],
                        case + ": the labels overlap")

    def test_6_layout_at_zoom(self):
        # The page's 3x zoom in a 1280-pixel window, and a window that a
        # browser zoom of 300 % leaves 427 CSS pixels wide.
        cases = (("3x in a 1280-pixel window", {"width": 1280, "height": 900, "deviceScaleFactor": 1}, True),
                 ("3x at a browser zoom of 300 %", {"width": 427, "height": 300, "deviceScaleFactor": 3}, False),
                 ("1x at a browser zoom of 300 %", {"width": 427, "height": 300, "deviceScaleFactor": 3}, False))
        try:
            for case, metrics, beside in cases:
                with self.subTest(case=case):
                    self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", dict(metrics, mobile=False))
                    self.open_page()
                    zoom = case[0]
                    Select(self.driver.find_element(By.ID, "zoom")).select_by_value(zoom)
                    self.wait_for("the zoomed image", lambda: self.layout()["image"] == "%dpx" % (256 * int(zoom)))
                    self.check_layout(case, beside)
                    self.check_histogram(case)
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_7_blank_frames_and_failures(self):
        # A blank scene with a grab that fails now and then.
        server = Server(ZELCAP, env={"MORVA_SIM_PERIOD_MS": "40", "MORVA_SIM_SCENE": "level", "MORVA_SIM_LEVEL": "128",
                                     "MORVA_SIM_TEXTURE": "30", "MORVA_SIM_FAULT_GRAB_EVERY": "5"})
        try:
            self.driver.get(server.origin + "/")
            self.wait_for("frames", lambda: (self.live() or {}).get("frames", 0) >= 3)
            self.wait_for("the blank verdict", lambda: self.text("blank") == "blank (delivered all 250)")
            # Read once: a frame after a failure has no distance to show.
            steady = self.wait_for("a steady measure", lambda: (lambda t: t if "—" in t else None)(self.text("steady")))
            self.assertRegex(steady, r"^\d+ — blank \(steady below 14000\)$")
            self.assertEqual(self.text("points"), "no black and white points for a blank frame")
            texts = self.wait_for("recent failures", lambda: self.driver.execute_script(
                "return [...document.querySelectorAll('#recent-failures li:not(.note)')].map((e) => e.textContent);"))
            self.assertLessEqual(len(texts), 5)
            for text in texts:
                self.assertRegex(text, r"^\d\d:\d\d:\d\d ZelCaptureFrame answered 1 \(ZEL_FAILED\)$")
        finally:
            server.close()


if __name__ == "__main__":
    ZELCAP = sys.argv.pop(1)
    ARTEFACTS = sys.argv.pop(1)
    unittest.main()
