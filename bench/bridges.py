#!/usr/bin/python3
"""Times the tools' OpenEXR and JPEG bridges against their peers, whole
processes on the same 4096 x 4096 files in the same run.

OpenEXR: `fbconvert in.exr out.sgi` (and `--type tiff`) against
`oiiotool in.exr -o out.sgi` (and out.tif), a half RGBA render with noise in
PIZ.  JPEG: `fbinfo --checksum in.jpg` (decodes every pixel and sums them)
against Pillow's open and load inside one Python process, so Pillow's figure
leaves out the interpreter's start; then the decoding alone, in process on
both sides: bench_bridges (the tools' JPEG reader on the file in memory)
against Pillow's open and load.  Each round times every pair back to back;
figures are medians over the rounds.

    python3 bench/bridges.py [--tools build-bench/tools]
                             [--bench build-bench/bench/bench_bridges] [--rounds 5]
"""
import json
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

try:
    from PIL import Image
except ImportError:  # pragma: no cover
    sys.exit("bridges.py needs Pillow (Debian: python3-pil)")

SIDE = 4096


def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def pillow_decode(path):
    t = time.perf_counter()
    with Image.open(path) as im:
        im.load()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", default="build-bench/tools")
    ap.add_argument("--bench", default="build-bench/bench/bench_bridges")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    if not shutil.which("oiiotool"):
        sys.exit("bridges.py needs oiiotool (Debian: openimageio-tools)")
    fbconvert = os.path.join(args.tools, "fbconvert")
    fbinfo = os.path.join(args.tools, "fbinfo")
    with tempfile.TemporaryDirectory() as d:
        exr = os.path.join(d, "render.exr")
        subprocess.run(["oiiotool", "--pattern",
                        "fill:topleft=0,0,0,0:topright=2,0.5,0.1,1:bottomleft=0.01,1,0.3,0.5:"
                        "bottomright=0.5,0.2,1.5,0.25", f"{SIDE}x{SIDE}", "4",
                        "--pattern", "noise:type=gaussian:mean=0:stddev=0.05", f"{SIDE}x{SIDE}", "4",
                        "--add", "-d", "half", "--compression", "piz", "-o", exr], check=True)
        jpg = os.path.join(d, "photo.jpg")
        subprocess.run(["oiiotool", exr, "--ch", "R,G,B", "--colorconvert", "linear", "sRGB",
                        "-d", "uint8", "-o", os.path.join(d, "photo.png")], check=True)
        Image.open(os.path.join(d, "photo.png")).save(jpg, quality=90)
        out = lambda name: os.path.join(d, name)
        pairs = {
            "exr -> sgi": ([fbconvert, exr, out("a.sgi")], ["oiiotool", exr, "-o", out("b.sgi")]),
            "exr -> tiff": ([fbconvert, "--type", "tiff", exr, out("a.tif")],
                            ["oiiotool", exr, "-o", out("b.tif")]),
        }
        times = {name: ([], []) for name in list(pairs) + ["jpeg decode"]}
        print(f"files: {os.path.getsize(exr) >> 20} MiB OpenEXR, {os.path.getsize(jpg) >> 20} MiB JPEG")
        for _ in range(args.rounds):
            for name, (ours, theirs) in pairs.items():
                times[name][0].append(timed(ours))
                times[name][1].append(timed(theirs))
            times["jpeg decode"][0].append(timed([fbinfo, "--checksum", jpg]))
            times["jpeg decode"][1].append(pillow_decode(jpg))
            if os.path.exists(args.bench):
                env = dict(os.environ, FB_BRIDGE_JPEG=jpg)
                out = subprocess.run([args.bench, "--benchmark_format=json", "--benchmark_filter=Jpeg"],
                                     env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
                b = json.loads(out)["benchmarks"][0]
                seconds = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9}.get(b["time_unit"], 1)
                times.setdefault("jpeg in-proc", ([], []))
                times["jpeg in-proc"][0].append(seconds)
                times["jpeg in-proc"][1].append(pillow_decode(jpg))
        print(f"{SIDE} x {SIDE}, medians of {args.rounds} rounds, seconds (peer / ours = ratio)")
        print(f"{'':14} {'libfb tools':>12} {'peer':>10} {'ratio':>7}")
        for name, (ours, theirs) in times.items():
            a, b = statistics.median(ours), statistics.median(theirs)
            peer = "Pillow" if name.startswith("jpeg") else "oiiotool"
            print(f"{name:14} {a:12.3f} {b:10.3f} {b / a:7.2f}  ({peer})")


if __name__ == "__main__":
    main()
