"""A picture, a frame sequence or a folder of them in a web browser.

    python3 -m fb.view shots/shot.####.exr          # what `fbview` runs
    python3 -m fb.view --port 0 renders/            # a free port; the URL goes to stderr

The page shows a contact sheet of the frames (of a folder: its sequences
and pictures), a frame at full size over a checkerboard, playback, an
exposure control and the file's values under the cursor; a frame still
being written grows on the page as the renderer adds rows.

Requests name pictures by their place in the listing (item and frame
numbers), never by path: the server reads only the files it listed itself
from the named file, pattern or folder (one level, symlinks only where they
lead inside it), and by default listens on the loopback only.

The endpoints, for scripts as well as the page:
    /api/catalog         the items: {"items": [{"name", "kind", "frames": [{"number", "stamp"}]}]}
    /api/info/I/J        fb.info of frame J of item I (the file's base name only)
    /raw/I/J             the pixels as the core holds them: top row first, RGBA,
                         headers X-FB-Width, -Height, -Rows (rows there so far),
                         -Dtype (NumPy's: |u1, <u2; <f4 for OpenEXR and float TIFF,
                         the file's light), -Transfer (srgb; linear for floats),
                         -Alpha (straight; premultiplied for floats), -Status
    /frame/I/J.png       the frame as PNG;  /thumb/I/J.png  its thumbnail
"""
from __future__ import annotations

import argparse
import collections
import html
import io
import ipaddress
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict, List, NamedTuple, Optional, Tuple
from urllib.parse import unquote, urlsplit

import numpy as np

import fb

from . import _fb, _viewpage

THUMB = 160                 # a thumbnail's longer side, pixels
CACHE_BYTES = 512 << 20     # complete frames kept in memory
RESCAN_SECONDS = 0.5        # a folder is listed again at most this often

# What the core reads, by extension; ".m" is a pix picture's matte and goes with it.
EXTENSIONS = set(_fb.read_extensions())


class Frame(NamedTuple):
    number: Optional[int]   # None for a picture that is no sequence's
    path: str


class Item(NamedTuple):
    name: str
    kind: str               # "picture" or "sequence"
    frames: List[Frame]


def _pattern(base: str):
    """(prefix, width, suffix) of a frame pattern's file name (#### or %04d; width 0 for %d), or None."""
    m = re.search(r"#+|%(0?\d*)d", base)
    if not m:
        return None
    if m.group(0).startswith("#"):
        width = len(m.group(0))
    else:
        width = int(m.group(1) or 0)
    return base[:m.start()], width, base[m.end():]


def _readable(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in EXTENSIONS


class Catalog:
    """What the server shows: one picture, one sequence, or a folder's sequences and pictures."""

    def __init__(self, target: str):
        self.target = target
        self.pattern = None
        if os.path.isdir(target):
            self.kind, self.folder = "folder", target
        else:
            folder, base = os.path.split(target)
            self.folder = folder or "."
            self.pattern = _pattern(base)
            if self.pattern is not None:
                self.kind, self.name = "pattern", base
            elif os.path.isfile(target):
                self.kind, self.name = "file", base
            else:
                raise FileNotFoundError("no such file or folder: %s" % target)
        self._root = os.path.realpath(self.folder)
        self._items: List[Item] = []
        self._scanned = None
        self._lock = threading.Lock()

    def _inside(self, path: str) -> bool:
        """Whether the file is one of the folder's own, not a symlink out of it."""
        real = os.path.realpath(path)
        return os.path.dirname(real) == self._root or real.startswith(self._root + os.sep)

    def _listing(self) -> List[str]:
        try:
            names = sorted(os.listdir(self.folder))
        except OSError:
            return []
        out = []
        for n in names:
            p = os.path.join(self.folder, n)
            if _readable(n) and os.path.isfile(p) and self._inside(p):
                out.append(n)
        return out

    def _scan(self) -> List[Item]:
        if self.kind == "file":
            return [Item(self.name, "picture", [Frame(None, self.target)])]
        names = self._listing()
        if self.kind == "pattern":
            prefix, width, suffix = self.pattern
            frames = []
            for n in names:
                if n.startswith(prefix) and n.endswith(suffix) and len(n) > len(prefix) + len(suffix):
                    digits = n[len(prefix):len(n) - len(suffix)]
                    if digits.isdigit() and digits.isascii() and "%0*d" % (width, int(digits)) == digits:
                        frames.append(Frame(int(digits), os.path.join(self.folder, n)))
            frames.sort(key=lambda f: f.number)
            return [Item(self.name, "sequence", frames)]
        # A folder: names that differ only in their last run of digits make a sequence.
        groups: Dict[Tuple[str, str], List[Tuple[int, str]]] = collections.OrderedDict()
        for n in names:
            m = re.match(r"^(.*?)(\d+)(\D*)$", n)
            if m and m.group(2).isascii():
                groups.setdefault((m.group(1), m.group(3)), []).append((int(m.group(2)), n))
            else:
                groups.setdefault((n, None), []).append((0, n))
        items = []
        for (prefix, suffix), members in groups.items():
            if suffix is None or len(members) == 1:
                for _, n in members:
                    items.append(Item(n, "picture", [Frame(None, os.path.join(self.folder, n))]))
                continue
            members.sort()
            widths = {len(n) - len(prefix) - len(suffix) for _, n in members}
            spot = "#" * widths.pop() if len(widths) == 1 else "%d"
            items.append(Item(prefix + spot + suffix, "sequence",
                              [Frame(num, os.path.join(self.folder, n)) for num, n in members]))
        items.sort(key=lambda i: i.name)
        return items

    def items(self) -> List[Item]:
        with self._lock:
            now = time.monotonic()
            if self._scanned is None or now - self._scanned >= RESCAN_SECONDS:
                self._items = self._scan()
                self._scanned = now
            return self._items

    def frame(self, item: int, frame: int) -> Optional[str]:
        items = self.items()
        if 0 <= item < len(items) and 0 <= frame < len(items[item].frames):
            return items[item].frames[frame].path
        return None


def _stamp(path: str):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_ino, st.st_size, st.st_mtime_ns


class Pixels:
    """A frame's pixels as far as they are in the file: `rows` of `height`
    rows filled, the rest zero (transparent); `error` when the file cannot
    be read (yet)."""

    def __init__(self, path: str):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.image: Optional[fb.Image] = None
        self.array: Optional[np.ndarray] = None
        self.rows = 0
        self.error = ""
        self.bits = 8
        self.eight: Optional[np.ndarray] = None  # of a float array: the core's 8 bits

    @property
    def complete(self) -> bool:
        return self.array is not None and self.rows == self.array.shape[0]

    def update(self) -> None:
        """Reads the rows written since the last call (under self.lock)."""
        stamp = _stamp(self.path)
        if stamp is None:
            self._reset("%s: not there" % os.path.basename(self.path))
            return
        if self.complete and stamp == self.stamp:
            return
        if self.stamp is not None and (stamp[0] != self.stamp[0] or stamp[1] < self.stamp[1]
                                       or (self.complete and stamp != self.stamp)):
            self._reset("")  # replaced or rewritten: read it afresh
        self.stamp = stamp
        if self.image is None and not self.complete:
            try:
                info = fb.info(self.path)
                if info["format"] == "exr" or info.get("samples") == "float":
                    # Light as the file holds it, values above 1 kept for the
                    # exposure control: read whole (these files are not
                    # written row by row).
                    self.array = fb.read(self.path, dtype=np.float32)
                    # Its 8 bits through the core's transfer, for PNGs.
                    self.eight = fb.read(self.path)
                    self.rows, self.bits, self.error = self.array.shape[0], 32, ""
                    return
                self.bits = 16 if info["bits"] > 8 else 8
                self.image = fb.open(self.path, bits=self.bits)
            except fb.Error as e:
                self._reset(str(e))
                return
            self.array = np.zeros((self.image.height, self.image.width, 4), self.image.dtype)
            self.rows = 0
            self.error = ""
        if self.image is None:
            return
        try:
            # timeout=0: take what is there now; the next request takes more.
            for row in self.image.rows(follow=True, timeout=0, poll=0.005):
                self.array[self.rows] = row
                self.rows += 1
            self.error = ""
        except fb.Error as e:
            # A row not written yet is the normal case of a growing frame.
            self.error = "" if "not written after" in str(e) else str(e)
        if self.complete or self.error:
            self.image.close()
            self.image = None

    def _reset(self, error: str) -> None:
        if self.image is not None:
            self.image.close()
        self.image, self.array, self.rows, self.stamp, self.error = None, None, 0, None, error
        self.eight = None

    def eight_bit(self, array: np.ndarray) -> np.ndarray:
        """8-bit samples of `array` (one this entry gave) for a PNG."""
        eight = self.eight
        if array.dtype == np.float32 and eight is not None and eight.shape == array.shape:
            return eight
        return _to8(array)

    @property
    def nbytes(self) -> int:
        return sum(a.nbytes for a in (self.array, self.eight) if a is not None)


class Frames:
    """Pixels by path: complete frames are kept up to CACHE_BYTES, the least recently used going first."""

    def __init__(self, budget: int = CACHE_BYTES):
        self._lock = threading.Lock()
        self._entries: "collections.OrderedDict[str, Pixels]" = collections.OrderedDict()
        self._budget = budget

    def get(self, path: str) -> Tuple[Pixels, np.ndarray, int]:
        """The entry, a copy-free view of its rows so far, and their count."""
        with self._lock:
            entry = self._entries.get(path)
            if entry is None:
                entry = self._entries[path] = Pixels(path)
            self._entries.move_to_end(path)
        with entry.lock:
            entry.update()
            array, rows = entry.array, entry.rows
        with self._lock:
            total = sum(e.nbytes for e in self._entries.values())
            for key in list(self._entries):  # the least recently used first
                if total <= self._budget:
                    break
                if key != path:  # an entry in use elsewhere is dropped here, closed when let go
                    total -= self._entries.pop(key).nbytes
        return entry, array, rows


def _to8(array: np.ndarray) -> np.ndarray:
    if array.dtype == np.uint8:
        return array
    return ((array.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)


def thumbnail(array: np.ndarray, size: int = THUMB) -> np.ndarray:
    """A box-filtered copy of 8- or 16-bit samples whose longer side is at
    most `size`, colour averaged by its alpha."""
    a = _to8(array)
    h, w = a.shape[:2]
    f = max(1, -(-max(h, w) // size))
    if f == 1:
        return a
    th, tw = max(1, h // f), max(1, w // f)
    block = a[:th * f, :tw * f].astype(np.float32).reshape(th, f, tw, f, 4)
    alpha = block[..., 3:4]
    weight = alpha.sum(axis=(1, 3))
    colour = (block[..., :3] * alpha).sum(axis=(1, 3))
    out = np.empty((th, tw, 4), np.uint8)
    with np.errstate(invalid="ignore", divide="ignore"):
        out[..., :3] = np.where(weight > 0, colour / np.maximum(weight, 1e-9), 0).round().clip(0, 255)
    out[..., 3] = (weight[..., 0] / (f * f)).round().clip(0, 255)
    return out


def png(array: np.ndarray) -> bytes:
    out = io.BytesIO()
    fb.write(out, array, "png")
    return out.getvalue()


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


class Handler(BaseHTTPRequestHandler):
    server_version = "fbview/" + fb.__version__
    protocol_version = "HTTP/1.1"
    app: "Viewer"

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        if self.app.verbose:
            sys.stderr.write("fbview: %s %s\n" % (self.address_string(), format % args))

    def _send(self, status: int, body: bytes, kind: str, headers: Optional[dict] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        headers = dict(headers or {})
        self.send_header("Cache-Control", headers.pop("Cache-Control", "no-store"))
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; frame-ancestors 'none'")
        self.send_header("Referrer-Policy", "no-referrer")
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, value, status: int = 200) -> None:
        self._send(status, json.dumps(value).encode(), "application/json")

    def _missing(self) -> None:
        self._send(404, b"not found\n", "text/plain; charset=utf-8")

    def _host_allowed(self) -> bool:
        # Bound to the loopback, only pages of the loopback reach it: a page
        # elsewhere whose name was made to point here (DNS rebinding) does not.
        if not self.app.loopback:
            return True
        host = self.headers.get("Host", "")
        m = re.match(r"^(\[[^\]]*\]|[^:]*)(?::\d+)?$", host)
        return bool(m) and _loopback(m.group(1))

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_GET(self) -> None:
        try:
            if not self._host_allowed():
                self._send(403, b"this server answers requests for the loopback only\n", "text/plain; charset=utf-8")
                return
            self._route(unquote(urlsplit(self.path).path))
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as e:  # one request's failure, said to the page; the server goes on
            sys.stderr.write("fbview: %s: %s: %s\n" % (self.path, type(e).__name__, e))
            self.close_connection = True
            self._send(500, b"the server failed on this request\n", "text/plain; charset=utf-8")

    def _route(self, path: str) -> None:
        app = self.app
        if path == "/":
            self._send(200, app.page, "text/html; charset=utf-8")
            return
        if path in _viewpage.ASSETS:
            kind, text = _viewpage.ASSETS[path]
            self._send(200, text.encode(), kind)
            return
        if path == "/api/catalog":
            self._json(app.catalog_json())
            return
        m = re.fullmatch(r"/(api/info|raw|frame|thumb)/(\d{1,9})/(\d{1,9})(\.png)?", path)
        if not m or (m.group(4) is not None) != (m.group(1) in ("frame", "thumb")):
            self._missing()
            return
        kind, item, frame = m.group(1), int(m.group(2)), int(m.group(3))
        target = app.catalog.frame(item, frame)
        if target is None:
            self._missing()
            return
        if kind == "api/info":
            try:
                info = fb.info(target)
            except fb.Error as e:
                self._json({"error": str(e).replace(target, os.path.basename(target))}, 503)
                return
            for key in ("file", "matte"):
                if key in info:
                    info[key] = os.path.basename(info[key])
            self._json(info)
            return
        entry, array, rows = app.frames.get(target)
        if array is None:
            text = (entry.error or "not readable yet").replace(target, os.path.basename(target))
            self._send(503, text.encode() + b"\n", "text/plain; charset=utf-8",
                       {"Retry-After": "1"})
            return
        height, width = array.shape[:2]
        status = "complete" if rows == height else ("error: " + entry.error if entry.error else "growing")
        status = re.sub(r"[^\x20-\x7e]", "?", status.replace(target, os.path.basename(target)))
        headers = {"X-FB-Width": str(width), "X-FB-Height": str(height), "X-FB-Rows": str(rows),
                   "X-FB-Bits": str(entry.bits), "X-FB-Status": status}
        if kind == "raw":
            headers["X-FB-Dtype"] = array.dtype.str
            # Floats are the file's light, colour premultiplied; integers sRGB, straight.
            light = array.dtype == np.float32
            headers["X-FB-Transfer"] = "linear" if light else "srgb"
            headers["X-FB-Alpha"] = "premultiplied" if light else "straight"
            self._send(200, np.ascontiguousarray(array[:rows]).astype(array.dtype.newbyteorder("<")).tobytes(),
                       "application/octet-stream", headers)
        elif kind == "frame":
            self._send(200, png(entry.eight_bit(array)), "image/png", headers)
        else:
            # The page names a thumbnail with its file's stamp, so a finished one may be kept.
            if rows == height:
                headers["Cache-Control"] = "private, max-age=86400"
            self._send(200, app.thumbnail(target, entry, array, rows), "image/png", headers)


class Viewer:
    """The server's state: what it lists, the frames read, the page."""

    def __init__(self, target: str, loopback: bool = True, verbose: bool = False):
        self.catalog = Catalog(target)
        self.frames = Frames()
        self.loopback = loopback
        self.verbose = verbose
        self._thumbs: "collections.OrderedDict[str, Tuple[object, bytes]]" = collections.OrderedDict()
        self._thumbs_lock = threading.Lock()
        self.page = _viewpage.page(html.escape(os.path.basename(os.path.normpath(target)) or target))

    def catalog_json(self) -> dict:
        items = []
        for it in self.catalog.items():
            frames = []
            for f in it.frames:
                s = _stamp(f.path)
                frames.append({"number": f.number, "stamp": "%d-%d-%d" % s if s else ""})
            items.append({"name": it.name, "kind": it.kind, "frames": frames})
        return {"name": os.path.basename(os.path.normpath(self.catalog.target)) or self.catalog.target,
                "kind": self.catalog.kind, "items": items}

    def thumbnail(self, path: str, entry: Pixels, array: np.ndarray, rows: int) -> bytes:
        array = entry.eight_bit(array)
        if rows < array.shape[0]:  # growing: made anew each time
            return png(thumbnail(array))
        with self._thumbs_lock:
            hit = self._thumbs.get(path)
            if hit and hit[0] == entry.stamp:
                return hit[1]
        data = png(thumbnail(array))
        with self._thumbs_lock:
            self._thumbs[path] = (entry.stamp, data)
            while len(self._thumbs) > 4096:
                self._thumbs.popitem(last=False)
        return data


class _Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def serve(target: str, bind: str = "127.0.0.1", port: int = 8000, verbose: bool = False) -> ThreadingHTTPServer:
    """A server for `target`, listening but not yet serving (call serve_forever)."""
    try:
        loopback = ipaddress.ip_address(bind).is_loopback
    except ValueError:
        loopback = bind == "localhost"
    app = Viewer(target, loopback, verbose)
    handler = type("ViewHandler", (Handler,), {"app": app})
    cls = _Server6 if ":" in bind else ThreadingHTTPServer  # its threads are daemons
    server = cls((bind, port), handler)
    server.app = app
    return server


def url_of(server: ThreadingHTTPServer) -> str:
    host, port = server.server_address[:2]
    if ":" in host:
        host = "[%s]" % host
    return "http://%s:%d/" % (host, port)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="fbview", description="Shows a picture, a frame sequence (shot.####.exr, shot.%04d.exr) "
        "or a folder of them in a web browser, frames still being written included; "
        "the page's address goes to standard error.")
    parser.add_argument("target", metavar="PATH|PATTERN|FOLDER",
                        help="a picture, a frame pattern (#### or %%04d for the number) or a folder")
    parser.add_argument("--bind", default="127.0.0.1", metavar="ADDRESS",
                        help="the address to listen on (default 127.0.0.1, this machine only)")
    parser.add_argument("--port", type=int, default=8000, help="the port (default 8000; 0 picks a free one)")
    parser.add_argument("--verbose", action="store_true", help="log each request to standard error")
    parser.add_argument("--version", action="version", version="fbview (libfb) " + fb.__version__)
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port is from 0 to 65535")
    try:
        server = serve(args.target, args.bind, args.port, args.verbose)
    except FileNotFoundError as e:
        print("fbview: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        hint = " (--port 0 picks a free one)" if args.port else ""
        print("fbview: cannot listen on %s port %d: %s%s" % (args.bind, args.port, e.strerror or e, hint),
              file=sys.stderr)
        return 1
    # Only image data goes to standard output: the address goes to standard error.
    print("fbview: serving %s at %s" % (args.target, url_of(server)), file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
