"""fb.view's page in a real browser: headless Chromium driven through the
DevTools protocol over a pipe, screenshots compared with the pictures.

Chromium is found on PATH or as FB_CHROMIUM; without it these tests are
skipped.  Run as a script, this makes the README's screenshot:
    PYTHONPATH=build/python python3 python/tests/test_view_browser.py docs/fbview.png
"""
import base64
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import fb
import fb.view

CHECKER = (0x99, 0xcc)  # the page's checkerboard, dark and light, squares of 8 pixels


def chromium_path():
    path = os.environ.get("FB_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    return path if path and os.access(path, os.X_OK) else None


class Browser:
    """Chromium, headless, with one page; commands go over --remote-debugging-pipe
    (JSON messages ending in NUL on descriptors 3 and 4), so no port is opened."""

    def __init__(self, path, width=900, height=700):
        self.profile = tempfile.mkdtemp(prefix="fbview-chromium-")
        to_browser, self._write = os.pipe()
        self._read, from_browser = os.pipe()
        args = [path, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--force-color-profile=srgb", "--hide-scrollbars",
                "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
                "--window-size=%d,%d" % (width, height), "about:blank"]
        if os.geteuid() == 0:  # Chromium's sandbox refuses root
            args.insert(1, "--no-sandbox")
        log = os.path.join(self.profile, "chromium.log")
        self.pid = os.posix_spawn(path, args, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, to_browser, 3), (os.POSIX_SPAWN_DUP2, from_browser, 4),
            (os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600),
            (os.POSIX_SPAWN_DUP2, 1, 2)])
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._id = 0
        self.session = None
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=False)

    def call(self, method, **params):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self._write, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + 30
        while True:
            while b"\0" not in self._buffer:
                if time.monotonic() > deadline:
                    raise TimeoutError("Chromium did not answer %s" % method)
                chunk = os.read(self._read, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium went away; its log: %s" % self.log())
                self._buffer += chunk
            raw, self._buffer = self._buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self._id:  # events are left aside
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]

    def log(self):
        try:
            with open(os.path.join(self.profile, "chromium.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def eval(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait(self, expression, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError("the page never had %s" % expression)

    def open(self, url):
        self.call("Page.navigate", url=url)
        self.wait("document.readyState === 'complete' && window.fbview && fbview.ready")

    def screenshot(self):
        data = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        return fb.read(io.BytesIO(data))

    def close(self):
        try:
            os.write(self._write, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            for _ in range(50):
                if os.waitpid(self.pid, os.WNOHANG)[0]:
                    break
                time.sleep(0.1)
            else:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
        finally:
            os.close(self._write)
            os.close(self._read)
            shutil.rmtree(self.profile, ignore_errors=True)


class Served:
    """fb.view serving `target` on the loopback, on a port of its choosing."""

    def __init__(self, target):
        self.server = fb.view.serve(str(target), port=0)
        self.url = fb.view.url_of(self.server)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def browser():
    path = chromium_path()
    if not path:
        pytest.skip("no Chromium (install Debian's chromium or set FB_CHROMIUM)")
    b = Browser(path)
    yield b
    b.close()


@pytest.fixture
def served():
    servers = []

    def start(target):
        s = Served(target)
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.close()


def canvas_box(browser):
    r = browser.eval("(() => { const r = document.getElementById('canvas').getBoundingClientRect();"
                     " return [r.left, r.top, r.width, r.height]; })()")
    return [int(round(v)) for v in r]


def test_picture_at_full_size_with_alpha_readout_and_exposure(tmp_path, browser, served):
    # Known colours in blocks; the right quarter fully transparent, and a band half so.
    a = np.zeros((64, 64, 4), np.uint8)
    a[:, :, 3] = 255
    a[:32, :24] = (255, 0, 0, 255)
    a[:32, 24:48] = (0, 255, 0, 255)
    a[32:, :24] = (0, 0, 255, 255)
    a[32:, 24:48] = (128, 128, 128, 255)
    a[:, 48:] = 0
    a[:8, :48, 3] = 128
    fb.write(tmp_path / "known.tif", a)
    s = served(tmp_path / "known.tif")
    browser.open(s.url)
    assert browser.eval("fbview.state.view") == "frame"
    browser.wait("fbview.shown && fbview.shown.status === 'complete'")
    left, top, width, height = canvas_box(browser)
    assert (width, height) == (64, 64)
    shot = browser.screenshot()[top:top + 64, left:left + 64, :3].astype(int)
    opaque = a[8:, :48, :3].astype(int)
    assert np.abs(shot[8:, :48] - opaque).max() <= 2
    # Transparent: the checkerboard, square by square (centres, away from the edges).
    for y in range(4, 64, 8):
        for x in range(52, 64, 8):
            expected = CHECKER[0] if (x // 8 + y // 8) % 2 else CHECKER[1]
            assert np.abs(shot[y, x] - expected).max() <= 3, (x, y, shot[y, x])
    # Half alpha: the colour mixed with the checkerboard beneath.
    red = shot[4, 4]
    under = CHECKER[1]
    assert abs(red[0] - (255 * 128 + under * 127) / 255) <= 4 and abs(red[1] - under * 127 / 255) <= 4

    # The file's values under the cursor.
    browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=left + 30, y=top + 40)
    text = browser.wait("fbview.readout")
    assert text.split() == ["x", "30", "y", "40", "R", "128", "G", "128", "B", "128", "A", "255", "(8-bit)"]
    browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=left + 2, y=top + 2)
    assert "R 255  G 0  B 0  A 128" in browser.wait("fbview.readout.startsWith('x 2 ') && fbview.readout")

    # One stop up: grey 128 is decoded to linear light, doubled and encoded again.
    browser.eval("fbview.setStops(1)")
    shot = browser.screenshot()[top:top + 64, left:left + 64, :3].astype(int)
    lin = ((128 / 255 + 0.055) / 1.055) ** 2.4 * 2
    grey = round(255 * (1.055 * lin ** (1 / 2.4) - 0.055))
    assert np.abs(shot[40, 30] - grey).max() <= 2, (shot[40, 30], grey)
    assert np.abs(shot[40, 4] - (0, 0, 255)).max() <= 2  # full values stay full
    browser.eval("fbview.setStops(0)")


def test_light_above_one_comes_down_with_the_exposure(tmp_path, browser, served):
    # Premultiplied light: 4.0 on the left, straight 0.5 at half alpha on the right.
    light = np.zeros((16, 32, 4), np.float32)
    light[:, :16] = (4.0, 1.0, 0.25, 1.0)
    light[:, 16:] = (0.25, 0.25, 0.25, 0.5)
    fb.write(tmp_path / "light.exr", light)
    s = served(tmp_path / "light.exr")
    browser.open(s.url)
    browser.wait("fbview.shown && fbview.shown.status === 'complete'")
    left, top, _, _ = canvas_box(browser)

    def srgb(v):
        v = min(max(v, 0.0), 1.0)
        return round(255 * (12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055))

    shot = browser.screenshot()[top:top + 16, left:left + 32, :3].astype(int)
    assert np.abs(shot[8, 4] - (255, 255, srgb(0.25))).max() <= 2  # clipped at 0 stops
    browser.call("Input.dispatchMouseEvent", type="mouseMoved", x=left + 4, y=top + 8)
    assert "R 4.0000" in browser.wait("fbview.readout.startsWith('x 4 ') && fbview.readout")
    browser.eval("fbview.setStops(-2)")
    shot = browser.screenshot()[top:top + 16, left:left + 32, :3].astype(int)
    assert np.abs(shot[8, 4] - (255, srgb(0.25), srgb(0.0625))).max() <= 2
    # Half alpha over the checkerboard: straight 0.5 light at -2 stops, mixed.
    under = CHECKER[1] if (20 // 8 + 4 // 8) % 2 == 0 else CHECKER[0]
    expected = (srgb(0.125) * 128 + under * 127) / 255
    assert abs(shot[4, 20, 0] - expected) <= 4, (shot[4, 20], expected)
    browser.eval("fbview.setStops(0)")


def write_growing(path, data, start, step, pause):
    with open(path, "ab") as f:
        for at in range(start, len(data), step):
            f.write(data[at:at + step])
            f.flush()
            time.sleep(pause)


def test_a_frame_grows_while_it_is_written(tmp_path, browser, served):
    # A pix picture arriving a few rows at a time, as a renderer writes it.
    rng = np.random.default_rng(3)
    a = np.repeat(rng.integers(0, 256, (48, 1, 3), dtype=np.uint8), 64, axis=1)
    out = io.BytesIO()
    fb.write(out, a, "pix")
    data = out.getvalue()
    live = tmp_path / "live.pix"
    live.write_bytes(data[:10])  # the header
    s = served(live)
    browser.open(s.url)
    # Rows of one colour pack into one packet each (4 bytes a run of <= 255 pixels).
    row_bytes = 4
    writer = threading.Thread(target=write_growing, args=(live, data, 10, 6 * row_bytes, 0.3))
    writer.start()
    seen = []
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            rows = browser.eval("fbview.shown && fbview.shown.rows")
            if rows is not None and (not seen or rows != seen[-1]):
                seen.append(rows)
            if rows == 48:
                break
            time.sleep(0.05)
    finally:
        writer.join()
    assert seen[-1] == 48, seen
    assert len([r for r in seen if 0 < r < 48]) >= 2, seen  # seen part-way, more than once
    assert seen == sorted(seen)
    assert browser.wait("fbview.shown.status === 'complete'")
    left, top, _, _ = canvas_box(browser)
    shot = browser.screenshot()[top:top + 48, left:left + 64, :3].astype(int)
    assert np.abs(shot - a).max() <= 2


def test_folder_sheet_frames_and_playback(tmp_path, browser, served):
    for n in (1, 2, 3):
        fb.write(tmp_path / ("shot.%04d.sgi" % n), np.full((20, 30, 3), 60 * n, np.uint8))
    fb.write(tmp_path / "<b>still&amp;.png", np.full((10, 10, 3), 200, np.uint8))
    s = served(tmp_path)
    browser.open(s.url)
    cards = browser.eval("[...document.querySelectorAll('#sheet .card span')].map(e => e.textContent)")
    assert cards == ["<b>still&amp;.png", "shot.####.sgi (3 frames)"]  # names as text, not markup
    assert browser.eval("document.querySelectorAll('#sheet b').length") == 0
    browser.eval("document.querySelectorAll('#sheet .card')[1].click()")
    browser.wait("document.querySelectorAll('#sheet img').length === 3 && "
                 "[...document.querySelectorAll('#sheet img')].every(i => i.complete && i.naturalWidth === 30)")
    browser.eval("document.querySelectorAll('#sheet .card')[1].click()")
    browser.wait("fbview.shown && fbview.shown.frame === 1 && fbview.shown.status === 'complete'")
    left, top, _, _ = canvas_box(browser)
    assert np.abs(browser.screenshot()[top + 5, left + 5, :3].astype(int) - 120).max() <= 2
    browser.eval("document.getElementById('next').click()")
    browser.wait("fbview.shown.frame === 2")
    browser.eval("document.getElementById('next').click()")  # past the last: the first
    browser.wait("fbview.shown.frame === 0")
    browser.eval("document.getElementById('fps').value = 20;"
                 "document.getElementById('fps').dispatchEvent(new Event('change'));"
                 "window.seenFrames = new Set(); setInterval(() => seenFrames.add(fbview.shown.frame), 10);"
                 "document.getElementById('play').click()")
    browser.wait("seenFrames.size === 3")
    browser.eval("document.getElementById('play').click()")
    assert browser.eval("fbview.state.playing") is False


def make_screenshot(out):
    """The README's picture: the demo picture as frame 2 of a sequence of three, at 200 %."""
    here = os.path.dirname(os.path.abspath(__file__))
    demo = os.path.join(here, "..", "..", "tests", "fixtures", "demo", "demo")
    with tempfile.TemporaryDirectory() as tmp:
        for n in (1, 2, 3):
            for ext in (".pix", ".m"):
                shutil.copy(demo + ext, os.path.join(tmp, "demo.%04d%s" % (n, ext)))
        s = Served(os.path.join(tmp, "demo.####.pix"))
        b = Browser(chromium_path(), 820, 320)
        try:
            b.open(s.url + "#i=0&f=1&v=frame&zoom=2")
            b.wait("fbview.shown && fbview.shown.status === 'complete'")
            left, top, _, _ = canvas_box(b)
            b.call("Input.dispatchMouseEvent", type="mouseMoved", x=left + 150, y=top + 90)
            b.wait("fbview.readout")
            fb.write(out, b.screenshot())
        finally:
            b.close()
            s.close()


if __name__ == "__main__":
    make_screenshot(sys.argv[1] if len(sys.argv) > 1 else "fbview.png")
