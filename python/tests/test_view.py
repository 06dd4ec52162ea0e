"""fb.view's server: what it lists, what it serves, and what it refuses."""
import http.client
import io
import json
import os
import re
import select
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import fb
import fb.view

from conftest import tool


@pytest.fixture
def serve():
    servers = []

    def start(target, **kw):
        s = fb.view.serve(str(target), port=0, **kw)
        threading.Thread(target=s.serve_forever, daemon=True).start()
        servers.append(s)
        return s
    yield start
    for s in servers:
        s.shutdown()
        s.server_close()


def get(server, path, host=None):
    """(status, headers, body) of a GET sent exactly as written (no normalising)."""
    addr, port = server.server_address[:2]
    c = http.client.HTTPConnection(addr, port, timeout=10)
    c.putrequest("GET", path, skip_host=host is not None)
    if host is not None:
        c.putheader("Host", host)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, r.headers, body


def raw(server, item, frame):
    status, h, body = get(server, "/raw/%d/%d" % (item, frame))
    assert status == 200, body
    w, rows = int(h["X-FB-Width"]), int(h["X-FB-Rows"])
    return np.frombuffer(body, np.dtype(h["X-FB-Dtype"])).reshape(rows, w, 4), h


def test_a_folder_lists_its_sequences_and_pictures(tmp_path, serve):
    a = np.zeros((4, 6, 3), np.uint8)
    for name in ("shot.0001.sgi", "shot.0002.sgi", "shot.0010.sgi", "v2_plate.tif", "take_7.png",
                 "beauty_1.rla", "beauty_12.rla", "notes.txt"):
        path = tmp_path / name
        if name.endswith(".txt"):
            path.write_text("not a picture")
        else:
            fb.write(path, a)
    fb.write(tmp_path / "matte.pix", np.zeros((4, 6, 4), np.uint8))  # and matte.m beside it
    (tmp_path / "sub").mkdir()
    fb.write(tmp_path / "sub" / "shot.0003.sgi", a)  # one level only
    outside = tmp_path.parent / (tmp_path.name + "-outside.sgi")
    fb.write(outside, a)
    os.symlink(outside, tmp_path / "shot.0004.sgi")  # leads out of the folder: left out
    os.symlink(tmp_path / "shot.0001.sgi", tmp_path / "latest.sgi")  # inside: kept

    cases = [
        (tmp_path, [("beauty_%d.rla", "sequence", [1, 12]), ("latest.sgi", "picture", [None]),
                    ("matte.pix", "picture", [None]), ("shot.####.sgi", "sequence", [1, 2, 10]),
                    ("take_7.png", "picture", [None]), ("v2_plate.tif", "picture", [None])]),
        (tmp_path / "shot.####.sgi", [("shot.####.sgi", "sequence", [1, 2, 10])]),
        (tmp_path / "shot.%04d.sgi", [("shot.%04d.sgi", "sequence", [1, 2, 10])]),
        (tmp_path / "shot.%d.sgi", [("shot.%d.sgi", "sequence", [])]),  # 0001 is no %d
        (tmp_path / "beauty_%d.rla", [("beauty_%d.rla", "sequence", [1, 12])]),
        (tmp_path / "take_7.png", [("take_7.png", "picture", [None])]),
        (tmp_path / "later.####.exr", [("later.####.exr", "sequence", [])]),  # a render not begun
    ]
    for target, expected in cases:
        s = serve(target)
        status, _, body = get(s, "/api/catalog")
        assert status == 200
        got = [(i["name"], i["kind"], [f["number"] for f in i["frames"]]) for i in json.loads(body)["items"]]
        assert got == expected, target
    with pytest.raises(FileNotFoundError):
        fb.view.serve(str(tmp_path / "missing.sgi"), port=0)


def test_pixels_png_and_thumbnails_are_the_files(tmp_path, serve):
    rng = np.random.default_rng(5)
    a8 = rng.integers(0, 256, (37, 50, 4), dtype=np.uint8)
    a16 = rng.integers(0, 65536, (9, 7, 4), dtype=np.uint16)
    big = rng.integers(0, 256, (300, 500, 3), dtype=np.uint8)
    fb.write(tmp_path / "a.0001.tif", a8)
    fb.write(tmp_path / "a.0002.tif", a16)
    fb.write(tmp_path / "big.sgi", big)
    s = serve(tmp_path)
    for frame, expected, dtype in ((0, a8, "|u1"), (1, a16, "<u2")):
        got, h = raw(s, 0, frame)
        assert h["X-FB-Dtype"] == dtype and h["X-FB-Status"] == "complete" and h["X-FB-Transfer"] == "srgb"
        np.testing.assert_array_equal(got, expected)
        status, h, body = get(s, "/frame/0/%d.png" % frame)
        assert status == 200 and h["Content-Type"] == "image/png"
        np.testing.assert_array_equal(fb.read(io.BytesIO(body)), fb.read(tmp_path / ("a.%04d.tif" % (frame + 1))))
    status, _, body = get(s, "/thumb/1/0.png")
    thumb = fb.read(io.BytesIO(body))
    assert thumb.shape == (75, 125, 4)  # 4x4 boxes, the longer side within 160
    np.testing.assert_allclose(thumb[5, 7, :3], big[20:24, 28:32].reshape(-1, 3).mean(axis=0), atol=0.6)
    status, _, body = get(s, "/api/info/1/0")
    info = json.loads(body)
    assert (info["format"], info["width"], info["file"]) == ("sgi", 500, "big.sgi")  # no folder in it


def test_light_is_served_as_the_file_holds_it(tmp_path, serve):
    light = np.zeros((4, 6, 4), np.float32)
    light[..., 3] = 1
    light[0, 0] = (4.0, 0.5, 0.0, 1.0)  # above 1: for the exposure control
    light[1, 1] = (0.25, 0.25, 0.25, 0.5)  # premultiplied: straight 0.5
    fb.write(tmp_path / "shot.exr", light)
    s = serve(tmp_path)
    got, h = raw(s, 0, 0)
    assert (h["X-FB-Dtype"], h["X-FB-Transfer"], h["X-FB-Alpha"]) == ("<f4", "linear", "premultiplied")
    np.testing.assert_array_equal(got, light)
    status, _, body = get(s, "/frame/0/0.png")
    png = fb.read(io.BytesIO(body))
    assert tuple(png[0, 0]) == (255, 188, 0, 255)  # clamped, sRGB-encoded
    assert tuple(png[1, 1]) == (188, 188, 188, 128)  # straight colour


def test_a_frame_being_written_is_served_as_far_as_it_goes(tmp_path, serve):
    a = np.arange(30 * 20 * 3, dtype=np.uint32).reshape(30, 20, 3).astype(np.uint8)
    out = io.BytesIO()
    fb.write(out, a, "pix")
    data = out.getvalue()
    live = tmp_path / "live.pix"
    live.write_bytes(data[:10])
    s = serve(live)
    seen = []
    with open(live, "ab") as f:
        for at in range(10, len(data) + 1000, 1000):
            got, h = raw(s, 0, 0)
            seen.append(int(h["X-FB-Rows"]))
            np.testing.assert_array_equal(got[..., :3], a[:len(got)])
            assert h["X-FB-Status"] == ("complete" if len(got) == 30 else "growing")
            f.write(data[at:at + 1000])
            f.flush()
    assert seen[0] == 0 and seen[-1] == 30 and 2 <= len(set(seen) - {0, 30}) and seen == sorted(seen)
    # A file written anew under the name (a re-render) is read afresh.
    fb.write(live, 255 - a)
    got, h = raw(s, 0, 0)
    np.testing.assert_array_equal(got[..., :3], 255 - a)
    # A frame whose header is not there yet answers 503 until it is.
    (tmp_path / "empty.pix").write_bytes(b"")
    s = serve(tmp_path / "empty.pix")
    status, h, _ = get(s, "/raw/0/0")
    assert status == 503 and h["Retry-After"] == "1"


def test_requests_name_listed_frames_only(tmp_path, serve):
    (tmp_path / "pics").mkdir()
    fb.write(tmp_path / "pics" / "a.sgi", np.zeros((2, 2, 3), np.uint8))
    fb.write(tmp_path / "secret.sgi", np.zeros((2, 2, 3), np.uint8))
    s = serve(tmp_path / "pics")
    assert get(s, "/raw/0/0")[0] == 200
    for path in ["/../secret.sgi", "/raw/0/0/../../../secret.sgi", "/%2e%2e/secret.sgi", "/raw/../secret.sgi",
                 "/raw/0/1", "/raw/1/0", "/raw/-1/0", "/raw/0/0.png", "/frame/0/0", "/thumb/0/00000000001.png",
                 "/raw/0/0x1", "/secret.sgi", "/pics/a.sgi", "/a.sgi", "//etc/passwd", "/etc/passwd",
                 "/view.js/../secret.sgi", "/api/catalog/..", "/raw/%30/%2e%2e"]:
        status, _, body = get(s, path)
        assert status == 404, path
        assert b"secret" not in body
    # Bound to the loopback, a request for another host name is refused
    # (a page elsewhere whose name was pointed here).
    assert get(s, "/", host="evil.example:80")[0] == 403
    assert get(s, "/api/catalog", host="attacker.test")[0] == 403
    for host in ("localhost:%d" % s.server_address[1], "127.0.0.1", "[::1]:8000"):
        assert get(s, "/", host=host)[0] == 200, host


def test_the_page_escapes_the_name_and_keeps_to_itself(tmp_path, serve):
    folder = tmp_path / '<script>alert("x")&'
    folder.mkdir()
    s = serve(folder)
    status, h, body = get(s, "/")
    assert status == 200 and h["Content-Type"].startswith("text/html")
    assert b"<script>alert" not in body and b"&lt;script&gt;alert(&quot;x&quot;)" in body
    assert "default-src 'self'" in h["Content-Security-Policy"]
    assert h["X-Content-Type-Options"] == "nosniff"
    # The script takes names from JSON into the page as text only.
    _, _, js = get(s, "/view.js")
    assert b"innerHTML" not in js and b"insertAdjacentHTML" not in js and b"document.write" not in js


def wait_for_address(proc):
    """The URL fbview prints on standard error."""
    line = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and b"\n" not in line:
        if select.select([proc.stderr], [], [], 1)[0]:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            line += chunk
    m = re.search(rb"http://([^/\s]+)/", line)
    assert m, line
    return m.group(1).decode()


@pytest.mark.parametrize("launcher", ["module", "fbview"])
def test_the_command_binds_the_loopback_and_writes_nothing_to_stdout(tmp_path, launcher):
    fb.write(tmp_path / "a.sgi", np.zeros((2, 2, 3), np.uint8))
    if launcher == "module":
        command = [sys.executable, "-m", "fb.view"]
    else:
        command = [tool("fbview")]
    env = dict(os.environ, FB_PYTHON=sys.executable)
    proc = subprocess.Popen(command + ["--port", "0", str(tmp_path / "a.sgi")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        address = wait_for_address(proc)
        host, port = address.rsplit(":", 1)
        assert host == "127.0.0.1"
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        c.request("GET", "/api/catalog")
        assert json.loads(c.getresponse().read())["items"][0]["name"] == "a.sgi"
        c.close()
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=10)
    assert out == b""
    r = subprocess.run(command + ["--version"], env=env, capture_output=True)
    assert r.returncode == 0 and b"fbview" in r.stdout
    r = subprocess.run(command + [str(tmp_path / "missing.sgi")], env=env, capture_output=True)
    assert r.returncode == 1 and r.stdout == b"" and b"no such file or folder" in r.stderr


def test_frames_over_the_memory_budget_go_least_recently_used_first(tmp_path):
    paths = [str(tmp_path / ("f%d.sgi" % n)) for n in range(4)]
    for n, p in enumerate(paths):
        fb.write(p, np.full((10, 10, 3), n, np.uint8))  # 400 bytes held each
    frames = fb.view.Frames(budget=1000)
    for n in (0, 1, 2, 0, 3):
        entry, array, rows = frames.get(paths[n])
        assert rows == 10 and array[0, 0, 0] == n
    assert list(frames._entries) == [paths[0], paths[3]]
    small = fb.view.Frames(budget=100)  # less than a frame: the one asked for stays
    small.get(paths[1])
    assert list(small._entries) == [paths[1]]
