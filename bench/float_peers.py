#!/usr/bin/python3
"""Times the Python package's float reads and writes against OpenImageIO's
Python module on the same 4096 x 4096 render-like picture of light (values
above 1 in the highlights, an alpha edge), for OpenEXR (half and float
samples, PIZ and ZIP) and float TIFF (32-bit float and half).

Read: fb.read(path, dtype=...) against ImageInput.open(path).read_image(...)
into a new array of the same dtype; write: fb.write against ImageOutput
(create, open, write_image, close) with the same compression.  The files read
are OpenImageIO's own.  Each round times every side once, file after file,
so a loaded machine moves them alike; figures are medians, MiB/s of the
array read or written, with fb's ratio to OpenImageIO's.

    PYTHONPATH=build/python /usr/bin/python3 bench/float_peers.py [--rounds 5] [--side 4096]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

try:
    import fb
except ImportError:  # pragma: no cover
    sys.exit("float_peers.py needs the fb package: PYTHONPATH=build/python")
try:
    import OpenImageIO as oiio
except ImportError:  # pragma: no cover
    sys.exit("float_peers.py needs OpenImageIO's Python module (Debian: python3-openimageio)")

# name -> (extension, numpy dtype, OpenImageIO type, compression)
FILES = {
    "exr half piz": (".exr", np.float16, "half", "piz"),
    "exr half zip": (".exr", np.float16, "half", "zip"),
    "exr float zip": (".exr", np.float32, "float", "zip"),
    "tiff float": (".tif", np.float32, "float", "zip"),
    "tiff half": (".tif", np.float16, "half", "zip"),
}


def light_picture(side):
    """Linear light, (side, side, 4) float32, top row first, premultiplied:
    a floor of gradients, a disc lit above 1 with a soft alpha edge, a sky."""
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) / side
    p = np.zeros((side, side, 4), np.float32)
    p[..., 0] = 0.18 * x
    p[..., 1] = 0.05 + 0.1 * y
    p[..., 2] = 0.18 * (1 - x)
    p[..., 3] = 1
    d = np.sqrt((x - 0.6) ** 2 + (y - 0.45) ** 2) - 0.3
    edge = np.clip(-d * side / 3 + 0.5, 0, 1)
    lit = np.stack([4.0 * (1 - y), 2.0 * x + 0.5, np.full_like(x, 0.25), np.ones_like(x)], -1)
    p = p * (1 - edge[..., None]) + lit * edge[..., None]
    p[y < 0.2] = (0.2, 0.4, 1.5, 1.0)
    return p


def oiio_write(path, pic, kind, compression):
    layout = oiio.ImageSpec(pic.shape[1], pic.shape[0], 4, kind)
    layout.attribute("compression", compression)
    out = oiio.ImageOutput.create(path)
    if not out or not out.open(path, layout):
        raise RuntimeError("OpenImageIO cannot write %s: %s" % (path, oiio.geterror()))
    out.write_image(pic)
    out.close()


def oiio_read(path, kind):
    inp = oiio.ImageInput.open(path)
    if not inp:
        raise RuntimeError("OpenImageIO cannot read %s: %s" % (path, oiio.geterror()))
    a = inp.read_image(kind)
    inp.close()
    return a


def seconds(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--side", type=int, default=4096)
    args = ap.parse_args()
    light = light_picture(args.side)
    samples = {}
    with tempfile.TemporaryDirectory(prefix="fb-float-bench.") as folder:
        pics = {name: light.astype(kind[1]) for name, kind in FILES.items()}
        theirs = {}
        for name, (ext, dtype, kind, comp) in FILES.items():
            theirs[name] = os.path.join(folder, "oiio-" + name.replace(" ", "-") + ext)
            oiio_write(theirs[name], pics[name], kind, comp)
            got = fb.read(theirs[name], dtype=dtype)
            if not np.array_equal(got.view(np.uint8), pics[name].view(np.uint8)):
                sys.exit("fb.read(%s) does not give the values OpenImageIO wrote" % name)
        for _ in range(args.rounds):
            for name, (ext, dtype, kind, comp) in FILES.items():
                pic, path = pics[name], theirs[name]
                ours = os.path.join(folder, "fb-" + name.replace(" ", "-") + ext)
                peer = os.path.join(folder, "peer-" + name.replace(" ", "-") + ext)
                with_compression = {"compression": comp} if ext == ".exr" else {}
                samples.setdefault(("read", name, "fb"), []).append(
                    seconds(lambda: fb.read(path, dtype=dtype)))
                samples.setdefault(("read", name, "oiio"), []).append(seconds(lambda: oiio_read(path, kind)))
                samples.setdefault(("write", name, "fb"), []).append(
                    seconds(lambda: fb.write(ours, pic, **with_compression)))
                samples.setdefault(("write", name, "oiio"), []).append(
                    seconds(lambda: oiio_write(peer, pic, kind, comp)))
    mib = args.side * args.side * 4 * 4 / 2**20  # the float32 picture's size: one measure for every row
    print("Python float reads and writes, %dx%d RGBA, MiB/s of float32 pixels (medians of %d)" %
          (args.side, args.side, args.rounds))
    print("%-8s %-15s %10s %12s %8s" % ("", "file", "fb", "OpenImageIO", "ratio"))
    for way in ("read", "write"):
        for name in FILES:
            ours = statistics.median(samples[(way, name, "fb")])
            peer = statistics.median(samples[(way, name, "oiio")])
            print("%-8s %-15s %10.0f %12.0f %7.2fx" % (way, name, mib / ours, mib / peer, peer / ours))


if __name__ == "__main__":
    main()
