#!/usr/bin/python3
"""Times the Python package fb against the C library's own whole-picture
calls and against Pillow, on the same 4096 x 4096 pictures as peers.py.

Per format, picture and direction (read: into a new array; read-view: a new
array as the whole-picture call fills it, fb.read(contiguous=False);
read-into: into one array kept from call to call, fb.read(out=)): MiB/s (of 4-byte pixels) of fb.read /
fb.write, of the C call (a fresh buffer of new pages, one FBread or FBwrite, FBclose;
16-bit TIFF read with FBtiff16_set, all 16 bits, as fb.read decodes them),
what the Python path costs over the C call, and Pillow's figure
(Image.open().load() plus numpy.asarray, and Image.fromarray().save())
with fb's ratio to it.  Each round times every side once, format after
format, so a loaded machine moves them alike; figures are medians.

With --threads N (N > 1), a second table: N files of the render picture a
format read with fb.read (into new arrays, and read-into: into an array
of each file's own kept from round to round) and written with fb.write,
one after another on one thread and then each on a thread of its own at
once, MiB/s of all N and the speed-up.  New arrays gain least: the pages
of one process's new memory are faulted in largely one at a time.

    PYTHONPATH=build/python python3 bench/python_peers.py [--rounds 5] [--formats sgi,tiff] [--threads 8]
"""
import argparse
import builtins
import collections
import ctypes
from concurrent.futures import ThreadPoolExecutor
import os
import statistics
import sys
import tempfile
import time

import numpy as np

try:
    import fb
except ImportError:  # pragma: no cover
    sys.exit("python_peers.py needs the fb package: PYTHONPATH=build/python")
try:
    from PIL import Image
except ImportError:  # pragma: no cover
    sys.exit("python_peers.py needs Pillow (Debian: python3-pil)")

class CLibrary:
    """libfb's own whole-picture calls through ctypes, on the very libfb the
    package runs on: a fresh buffer (or a kept one), one FBread or FBwrite,
    FBclose; a pix picture's matte read as well, as fb.read reads it."""

    class FB(ctypes.Structure):
        _fields_ = [("name", ctypes.c_char_p), ("width", ctypes.c_int16), ("height", ctypes.c_int16),
                    ("channels", ctypes.c_int16), ("row", ctypes.c_int16), ("mode", ctypes.c_uint8),
                    ("type", ctypes.c_uint8), ("slot", ctypes.c_uint8)]

    def __init__(self):
        maps = [line.split()[-1] for line in builtins.open("/proc/self/maps") if "/libfb.so" in line]
        self.lib = ctypes.CDLL(maps[0])
        self.lib.FBopen.restype = ctypes.POINTER(self.FB)
        self.lib.FBread.argtypes = [ctypes.POINTER(self.FB), ctypes.c_void_p]
        self.lib.FBwrite.argtypes = [ctypes.POINTER(self.FB), ctypes.c_void_p]
        self.lib.FBclose.argtypes = [ctypes.POINTER(self.FB)]
        self.lib.FBtiff16_set.argtypes = [ctypes.POINTER(self.FB), ctypes.c_int]
        # A fresh buffer is new pages from the system, faulted in as the
        # library fills them, as fb.read's new arrays are: malloc may hand
        # back heap memory an earlier step freed, already in memory, and
        # did for some formats and not others.
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.mmap.restype = ctypes.c_void_p
        self.libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_long]
        self.libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

    def fresh(self, size):
        prot_rw, private_anonymous = 0x3, 0x22  # PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS
        p = self.libc.mmap(None, size, prot_rw, private_anonymous, -1, 0)
        if p is None or p == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "mmap failed")
        return p

    def read(self, path, into=None, wide=False):
        """`wide`: all 16 bits of a 16-bit TIFF (FBtiff16_set), two cells a
        pixel, as fb.read decodes them before it rounds them to 8."""
        fb_ = self.lib.FBopen(os.fsencode(path), 1)
        if not fb_:
            return False
        h = fb_.contents
        cells = 2 if wide else 1
        if wide:
            self.lib.FBtiff16_set(fb_, 1)
        n = h.width * h.height * cells
        px = into.ctypes.data if into is not None else self.fresh(n * 4)
        ok = self.lib.FBread(fb_, px) == n
        matte = os.path.splitext(path)[0] + ".m"
        if ok and h.type == 1 and h.channels == 3 and os.path.exists(matte):
            m = self.lib.FBopen(os.fsencode(matte), 1)
            ok = bool(m) and self.lib.FBread(m, px) == n
            if m:
                self.lib.FBclose(m)
        if into is None:
            self.libc.munmap(px, n * 4)
        return bool(self.lib.FBclose(fb_)) and ok

    def write(self, path, cells, type):
        """`cells`: (height, width, 4) uint8 as the library takes it, or for
        16-bit TIFF (height, 2 * width, 4); top row first as the array is."""
        per = 2 if type == 5 else 1
        h, w = cells.shape[0], cells.shape[1] // per
        fb_ = self.lib.FBopen(os.fsencode(path), 2, ctypes.c_int(type), ctypes.c_int(w), ctypes.c_int(h),
                              ctypes.c_int(4))
        if not fb_:
            return False
        ok = self.lib.FBwrite(fb_, cells.ctypes.data) == w * h * per
        return bool(self.lib.FBclose(fb_)) and ok


SIDE = 4096
PIXEL_MIB = SIDE * SIDE * 4 / 2**20

# fb format -> (extension, Pillow save arguments, Pillow mode), None: Pillow cannot write it
PILLOW = {
    "sgi": (".sgi", dict(format="SGI"), "RGBA"),
    "tiff": (".tif", dict(format="TIFF", compression="tiff_lzw"), "RGBA"),
    "bmp24": (".bmp", dict(format="BMP"), "RGB"),
    "bmp32": (".bmp", dict(format="BMP"), "RGBA"),
}
FORMATS = ("sgi", "tiff", "tiff16", "bmp24", "bmp32", "pix", "rla")


def render_picture(w, h):
    """The benchmarks' render-like picture (bench/pictures.h), top row first."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    y = (h - 1) - y  # pictures.h counts rows from the bottom
    p = np.zeros((h, w, 4), np.uint8)
    d = np.sqrt((x - w * 0.6) ** 2 + (y - h * 0.45) ** 2) - min(w, h) * 0.3
    xi, yi = x.astype(np.int64), y.astype(np.int64)
    floor = np.stack([((xi // 8) * 8 * 255) // w, np.full_like(xi, 90), ((yi // 8) * 8 * 255) // h,
                      np.zeros_like(xi)], -1)
    p[:] = floor.astype(np.uint8)
    edge = (d < 1.5)
    a = ((1.5 - d) / 3.0 * 255.0).clip(0, 255).astype(np.uint8)
    p[edge] = np.stack([a, a // 2, np.full_like(a, 40), a], -1)[edge]
    disc = d < -1.5
    p[disc] = np.stack([(200 - (yi * 100) // h), (50 + (xi * 50) // w), np.full_like(xi, 40),
                        np.full_like(xi, 255)], -1).astype(np.uint8)[disc]
    p[y < h // 5] = (30, 60, 120, 255)
    return p


def noise_picture(w, h):
    rng = np.random.default_rng(0x12345678)
    s = rng.integers(0, 2**32, (h, w), dtype=np.uint32)
    x = np.arange(w, dtype=np.uint32)[None, :]
    p = np.empty((h, w, 4), np.uint8)
    p[..., 0] = ((x * 255) // w + (s & 31)).astype(np.uint8)
    p[..., 1] = (128 + ((s >> 8) & 63)).astype(np.uint8)
    p[..., 2] = (s >> 16).astype(np.uint8)
    p[..., 3] = 255
    return p


def seconds(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def one_round(folder, formats, pictures, samples, c):
    for fmt in formats:
        ext = PILLOW.get(fmt, (".img",))[0]
        for kind, pic in pictures.items():
            ours = os.path.join(folder, f"fb-{fmt}-{kind}{ext}")
            c_out = os.path.join(folder, f"c-{fmt}-{kind}{ext}")
            cells = pic
            if fmt == "tiff16":  # the library's layout: two cells a pixel, high bytes first
                cells = np.repeat(pic, 2, axis=1)
            samples[("write", fmt, kind, "python")].append(seconds(lambda: fb.write(ours, pic, fmt)))
            samples[("write", fmt, kind, "c")].append(
                seconds(lambda: c.write(c_out, cells, fb.FORMATS[fmt])))
            wide = fmt == "tiff16"  # fb.read decodes all 16 bits before rounding them: the C call too
            samples[("read", fmt, kind, "python")].append(seconds(lambda: fb.read(ours)))
            samples[("read", fmt, kind, "c")].append(seconds(lambda: c.read(ours, wide=wide)))
            samples[("read-view", fmt, kind, "python")].append(seconds(lambda: fb.read(ours, contiguous=False)))
            samples[("read-view", fmt, kind, "c")].append(seconds(lambda: c.read(ours, wide=wide)))
            # Arrays kept from call to call: their pages are in memory already, on both sides.
            buffer, cbuffer = pic.copy(), cells.copy()
            samples[("read-into", fmt, kind, "python")].append(seconds(lambda: fb.read(ours, out=buffer)))
            samples[("read-into", fmt, kind, "c")].append(seconds(lambda: c.read(ours, cbuffer, wide=wide)))
            if fmt in PILLOW:
                _, args, mode = PILLOW[fmt]
                theirs = os.path.join(folder, f"pil-{fmt}-{kind}{ext}")
                samples[("write", fmt, kind, "pillow")].append(
                    seconds(lambda: Image.fromarray(pic if mode == "RGBA" else pic[..., :3], mode).save(theirs, **args)))

                def pillow_read(p=ours):
                    with Image.open(p) as im:
                        im.load()
                        np.asarray(im)

                samples[("read", fmt, kind, "pillow")].append(seconds(pillow_read))


def thread_round(folder, formats, pic, threads, samples, kept):
    with ThreadPoolExecutor(threads) as pool:
        for fmt in formats:
            ext = PILLOW.get(fmt, (".img",))[0]
            names = [os.path.join(folder, f"threads-{fmt}-{i}{ext}") for i in range(threads)]
            write = lambda name: fb.write(name, pic, fmt)
            samples[("write", fmt, 1)].append(seconds(lambda: [write(n) for n in names]))
            samples[("write", fmt, threads)].append(seconds(lambda: list(pool.map(write, names))))
            samples[("read", fmt, 1)].append(seconds(lambda: [fb.read(n) for n in names]))
            samples[("read", fmt, threads)].append(seconds(lambda: list(pool.map(fb.read, names))))
            into = lambda i: fb.read(names[i], out=kept[i])
            samples[("read-into", fmt, 1)].append(seconds(lambda: [into(i) for i in range(threads)]))
            samples[("read-into", fmt, threads)].append(seconds(lambda: list(pool.map(into, range(threads)))))


def print_threads(formats, threads, samples):
    mib = threads * PIXEL_MIB
    print(f"\n{threads} files a format, {SIDE} x {SIDE} render picture: one thread, then {threads} threads")
    print(f"{'format':7} {'dir':9} {'1 thread':>9} {f'{threads} threads':>11} {'speed-up':>8}")
    for fmt in formats:
        for direction in ("read", "read-into", "write"):
            one = mib / statistics.median(samples[(direction, fmt, 1)])
            many = mib / statistics.median(samples[(direction, fmt, threads)])
            print(f"{fmt:7} {direction:9} {one:9.0f} {many:11.0f} {many / one:8.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--formats", default=",".join(FORMATS))
    ap.add_argument("--threads", type=int, default=1, help="also time N files on N threads against one thread")
    args = ap.parse_args()
    formats = [f for f in FORMATS if f in args.formats.split(",")]
    pictures = {"render": render_picture(SIDE, SIDE), "noise": noise_picture(SIDE, SIDE)}
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    samples = collections.defaultdict(list)
    c = CLibrary()
    with tempfile.TemporaryDirectory(prefix="fbpython.", dir=shm) as folder:
        for _ in range(args.rounds):
            one_round(folder, formats, pictures, samples, c)
    rate = {key: PIXEL_MIB / statistics.median(v) for key, v in samples.items()}
    print(f"{'format':7} {'picture':7} {'dir':9} {'fb MiB/s':>9} {'C MiB/s':>9} {'cost':>6} "
          f"{'Pillow':>8} {'ratio':>6}")
    for fmt in formats:
        for kind in pictures:
            for direction in ("read", "read-view", "read-into", "write"):
                py, c = rate[(direction, fmt, kind, "python")], rate[(direction, fmt, kind, "c")]
                peer = rate.get((direction, fmt, kind, "pillow"))
                peer_text = f"{peer:8.0f} {py / peer:6.2f}" if peer else f"{'-':>8} {'-':>6}"
                print(f"{fmt:7} {kind:7} {direction:9} {py:9.0f} {c:9.0f} {c / py - 1:+6.1%} {peer_text}")
    if args.threads > 1:
        samples = collections.defaultdict(list)
        kept = [np.zeros_like(pictures["render"]) for _ in range(args.threads)]
        with tempfile.TemporaryDirectory(prefix="fbpython.", dir=shm) as folder:
            for _ in range(args.rounds):
                thread_round(folder, formats, pictures["render"], args.threads, samples, kept)
        print_threads(formats, args.threads, samples)


if __name__ == "__main__":
    main()
