#!/usr/bin/python3
"""fbconvert --resize against oiiotool --resize and ImageMagick's convert
-resize, whole process, on a render-like picture: 4096x4096 down to
1024x1024 and 1920x1080 up to 3840x2160.

Prints per case and filter each tool's median seconds over the rounds and
how far its pixels are from oiiotool's with the same filter (the largest
difference in 8-bit steps, and the share of samples more than one step
off).  Input is an uncompressed TIFF and output raw PPM for every tool, so
that the times are mostly the resampling.

    python3 bench/resize.py [--tools build/tools] [--rounds 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

CASES = [((4096, 4096), (1024, 1024)), ((1920, 1080), (3840, 2160))]
# oiiotool's name -> ImageMagick's
FILTERS = {"catmull-rom": "Catrom", "mitchell": "Mitchell", "triangle": "Triangle"}


def render(w, h, seed=1):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.stack([x / w, y / h, 0.5 + 0.5 * np.sin(x * 0.05) * np.cos(y * 0.03)], -1)
    for _ in range(12):
        cx, cy, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(w / 30, w / 6)
        img[(x - cx) ** 2 + (y - cy) ** 2 < r * r] = rng.uniform(0, 1, 3)
    img += rng.normal(0, 0.02, img.shape).astype(np.float32)
    return (np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)


def ppm(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:  # P6, width, height, maxval
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(data[at + 1:], np.uint8).reshape(h, w, 3).astype(np.int16)


def timed(cmd, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tools", default="build/tools")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    fbconvert = os.path.join(args.tools, "fbconvert")
    oiiotool = shutil.which("oiiotool")
    magick = shutil.which("convert-im6.q16") or shutil.which("convert")
    if not oiiotool:
        sys.exit("resize.py needs oiiotool (Debian: openimageio-tools)")
    with tempfile.TemporaryDirectory() as tmp:
        print("%-22s %-12s %-10s %8s %9s %8s" % ("case", "filter", "tool", "seconds", "max diff", ">1 step"))
        for (w, h), (ow, oh) in CASES:
            src = os.path.join(tmp, "in%dx%d.tif" % (w, h))
            raw = os.path.join(tmp, "in.ppm")
            with open(raw, "wb") as f:
                f.write(b"P6\n%d %d\n255\n" % (w, h) + render(w, h).tobytes())
            subprocess.run([oiiotool, raw, "--compression", "none", "-o", src], check=True)
            size = "%dx%d" % (ow, oh)
            for name, im in FILTERS.items():
                out = {t: os.path.join(tmp, t + ".ppm") for t in ("oiiotool", "fbconvert", "magick")}
                cmds = {"oiiotool": [oiiotool, src, "--resize:filter=" + name, size, "-o", out["oiiotool"]],
                        "fbconvert": [fbconvert, src, "--resize", size, "--filter", name, out["fbconvert"]]}
                if magick:
                    cmds["magick"] = [magick, src, "-filter", im, "-resize", size + "!", out["magick"]]
                secs = {t: timed(c, args.rounds) for t, c in cmds.items()}
                ref = ppm(out["oiiotool"])
                for t in cmds:
                    d = np.abs(ppm(out[t]) - ref)
                    print("%-22s %-12s %-10s %8.3f %9d %7.3f%%" % ("%dx%d -> %s" % (w, h, size), name, t, secs[t],
                                                                  d.max(), 100.0 * (d > 1).mean()))
            # Each tool's own default filter.
            defaults = {"oiiotool": [oiiotool, src, "--resize", size, "-o", os.path.join(tmp, "o.ppm")],
                        "fbconvert": [fbconvert, src, "--resize", size, os.path.join(tmp, "f.ppm")]}
            if magick:
                defaults["magick"] = [magick, src, "-resize", size + "!", os.path.join(tmp, "m.ppm")]
            for t, c in defaults.items():
                print("%-22s %-12s %-10s %8.3f" % ("%dx%d -> %s" % (w, h, size), "(default)", t, timed(c, args.rounds)))


if __name__ == "__main__":
    main()
