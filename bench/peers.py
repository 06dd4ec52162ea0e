#!/usr/bin/python3
"""Runs bench_formats and times Pillow on the same files in the same run.

Prints, per format, picture and direction, libfb's MiB/s (of 4-byte pixels),
Pillow's, and their ratio; then per-scanline against whole-picture mode and
tall pictures against short ones.  A loaded machine moves both sides, so
each round times one format with libfb and at once with Pillow, format after
format; every figure is the median over the rounds.

    python3 bench/peers.py [--bench build/bench/bench_formats] [--runs 5] [--rounds 3]
                           [--formats sgi,bmp24,...]
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

try:
    from PIL import Image
except ImportError:  # pragma: no cover
    sys.exit("peers.py needs Pillow (Debian: python3-pil)")

PIXEL_MIB = 4096 * 4096 * 4 / 2**20

# libfb format -> (file extension, how Pillow saves it, Pillow mode for saving)
PILLOW = {
    "sgi": (".sgi", dict(format="SGI"), "RGBA"),
    "tiff": (".tif", dict(format="TIFF", compression="tiff_lzw"), "RGBA"),
    "tiff16": (".tif", None, None),  # Pillow cannot encode 16-bit RGB
    "bmp24": (".bmp", dict(format="BMP"), "RGB"),
    "bmp32": (".bmp", dict(format="BMP"), "RGBA"),
}


def run_bench(binary, bench_dir, min_time, pattern):
    env = dict(os.environ, FB_BENCH_DIR=bench_dir)
    cmd = [binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
           f"--benchmark_filter={pattern}"]
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b["name"].split("/min_time")[0].replace("/real_time", "")
        results[name] = b["bytes_per_second"] / 2**20
    return results


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def pillow_figures(bench_dir, runs, formats):
    figures = {}
    for fmt, (ext, save_args, mode) in PILLOW.items():
        if fmt not in formats:
            continue
        for kind in ("render", "noise"):
            path = os.path.join(bench_dir, f"{fmt}-{kind}{ext}")
            if not os.path.exists(path):
                continue

            def decode(p=path):
                with Image.open(p) as im:
                    im.load()

            figures[("read", fmt, kind)] = PIXEL_MIB / median_time(decode, runs)
            if save_args is None:
                continue
            with Image.open(path) as im:
                im.load()
                picture = im.convert(mode)
            out = os.path.join(bench_dir, f"pillow-{fmt}-{kind}{ext}")
            figures[("write", fmt, kind)] = PIXEL_MIB / median_time(
                lambda: picture.save(out, **save_args), runs)
            # Pillow's own SGI file is verbatim: both sides decode it too.
            if fmt == "sgi":
                def decode_verbatim(p=out):
                    with Image.open(p) as im:
                        im.load()
                figures[("read-verbatim", fmt, kind)] = PIXEL_MIB / median_time(decode_verbatim, runs)
    return figures


def libfb_verbatim(binary, bench_dir, runs):
    """libfb decoding Pillow's verbatim SGI files, timed through fbinfo-less C API via ctypes."""
    import ctypes
    lib_path = os.path.join(os.path.dirname(os.path.dirname(binary)), "libfb.so")
    if not os.path.exists(lib_path):
        return {}
    lib = ctypes.CDLL(lib_path)
    lib.FBopen.restype = ctypes.c_void_p
    lib.FBopen.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.FBread.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.FBclose.argtypes = [ctypes.c_void_p]
    buf = ctypes.create_string_buffer(4096 * 4096 * 4)
    figures = {}
    for kind in ("render", "noise"):
        path = os.path.join(bench_dir, f"pillow-sgi-{kind}.sgi")
        if not os.path.exists(path):
            continue

        def decode(p=path.encode()):
            fb = lib.FBopen(p, 1)
            if not fb:
                raise RuntimeError("libfb could not open " + p.decode())
            lib.FBread(fb, buf)
            lib.FBclose(fb)

        figures[("read-verbatim", "sgi", kind)] = PIXEL_MIB / median_time(decode, runs)
    return figures


FORMATS = ("sgi", "tiff", "tiff16", "bmp24", "bmp32", "pix", "rla")


def medians(samples):
    return {key: statistics.median(values) for key, values in samples.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/bench_formats")
    ap.add_argument("--runs", type=int, default=5, help="Pillow runs per figure (their median)")
    ap.add_argument("--min-time", default="0.5")
    ap.add_argument("--rounds", type=int, default=3, help="rounds over all formats (their median)")
    ap.add_argument("--formats", default=",".join(FORMATS),
                    help="comma-separated subset of " + ",".join(FORMATS))
    args = ap.parse_args()
    formats = [f for f in FORMATS if f in args.formats.split(",")]
    if "pix" in formats or "rla" in formats:
        formats = sorted(set(formats) | {"sgi"}, key=FORMATS.index)  # their yardstick

    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    ours_all = collections.defaultdict(list)
    theirs_all = collections.defaultdict(list)
    verbatim_all = collections.defaultdict(list)
    with tempfile.TemporaryDirectory(prefix="fbpeers.", dir=shm) as bench_dir:
        for _ in range(args.rounds):
            for fmt in formats:
                for key, value in run_bench(args.bench, bench_dir, args.min_time,
                                            f"^(read|write)/{fmt}/").items():
                    ours_all[key].append(value)
                for key, value in pillow_figures(bench_dir, args.runs, [fmt]).items():
                    theirs_all[key].append(value)
                if fmt == "sgi":
                    for key, value in libfb_verbatim(os.path.abspath(args.bench), bench_dir,
                                                     args.runs).items():
                        verbatim_all[key].append(value)
            tall = "^tall-[a-z]+/(" + "|".join(formats + ["memcpy"]) + ")/"
            for key, value in run_bench(args.bench, bench_dir, args.min_time, tall).items():
                ours_all[key].append(value)
            for key, value in run_bench(args.bench, bench_dir, args.min_time, "^(memcpy|floor)/").items():
                ours_all[key].append(value)
    ours, theirs, ours_verbatim = medians(ours_all), medians(theirs_all), medians(verbatim_all)

    print(f"memcpy of the 64 MiB: {ours.get('memcpy/64MiB', 0):.0f} MiB/s; "
          f"write(2) of them into a new file in 64 KiB calls: {ours.get('floor/write/64MiB', 0):.0f} MiB/s")
    print()
    print(f"{'format':8} {'picture':7} {'direction':14} {'libfb MiB/s':>12} {'Pillow MiB/s':>13} {'ratio':>7}")
    sgi_rle = {}
    for fmt in ("sgi", "tiff", "tiff16", "bmp24", "bmp32", "pix", "rla"):
        for kind in ("render", "noise"):
            for direction in ("read", "write", "read-verbatim"):
                if direction == "read-verbatim":
                    mine = ours_verbatim.get((direction, fmt, kind))
                else:
                    mine = ours.get(f"{direction}/{fmt}/{kind}/whole")
                if mine is None:
                    continue
                if fmt == "sgi" and direction != "read-verbatim":
                    sgi_rle[(direction, kind)] = mine
                peer = theirs.get((direction, fmt, kind))
                label = "Pillow" if peer else ""
                if peer is None and fmt in ("pix", "rla") and (direction, kind) in sgi_rle:
                    peer, label = sgi_rle[(direction, kind)], "sgi"
                ratio = f"{mine / peer:7.2f}" if peer else "      -"
                peer_text = f"{peer:13.1f}" if peer else f"{'-':>13}"
                if label == "sgi":
                    peer_text = f"{peer:9.1f} sgi"
                print(f"{fmt:8} {kind:7} {direction:14} {mine:12.1f} {peer_text} {ratio}")

    print()
    print(f"{'format':8} {'picture':7} {'direction':9} {'scanline/whole':>15}")
    for key, whole in sorted(ours.items()):
        parts = key.split("/")
        if len(parts) == 4 and parts[3] == "whole":
            lines = ours.get("/".join(parts[:3] + ["scanline"]))
            if lines:
                print(f"{parts[1]:8} {parts[2]:7} {parts[0]:9} {lines / whole:15.2f}")

    print()
    print(f"{'format':8} {'direction':11} {'time 1024x16384 / 1024x4096':>28}")
    for key, short in sorted(ours.items()):
        if key.startswith("tall-") and key.endswith("1024x4096"):
            tall = ours.get(key.replace("1024x4096", "1024x16384"))
            if tall:
                # Throughputs: time ratio = 4 * short / tall.
                direction, fmt = key.split("/")[0], key.split("/")[1]
                print(f"{fmt:8} {direction:11} {4 * short / tall:28.2f}")


if __name__ == "__main__":
    main()
