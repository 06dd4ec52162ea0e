#!/usr/bin/python3
"""Runs bench_formats and times Pillow on the same files in the same run.

Prints, per format, picture and direction, libfb's MiB/s (of 4-byte pixels),
Pillow's, and their ratio; then per-scanline against whole-picture mode and
tall pictures against short ones.  A loaded machine moves both sides, so
each round times one format with libfb and at once with Pillow, format after
format; every figure is the median over the rounds.

    python3 bench/peers.py [--bench build/bench/bench_formats] [--runs 5] [--rounds 3]
                           [--formats sgi,bmp24,...] [--threads 1,2,4,8,16]
                           [--fbconvert build/tools/fbconvert] [--chart bench.png]

With --threads, TIFF LZW (8-bit RGBA and 16-bit RGB, render-like picture) is
timed again with FB_THREADS at each count, in process against Pillow and
whole process (fbconvert) against GraphicsMagick's `gm convert`.  With
--chart the results are drawn into a PNG (python3-matplotlib).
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


def run_bench(binary, bench_dir, min_time, pattern, threads=None):
    env = dict(os.environ, FB_BENCH_DIR=bench_dir)
    if threads is not None:
        env["FB_THREADS"] = str(threads)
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


def library_formats(binary):
    """The writers bench_formats times, in its order: it takes them from the
    library's own table, so a new writer is timed here too."""
    out = subprocess.run([binary, "--benchmark_list_tests"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split("/")
        if len(parts) > 2 and parts[0] == "write" and parts[1] not in names:
            names.append(parts[1])
    return names

# Whole-process cases: (name, input file, output file, gm options).  The PAM
# inputs are made by fbconvert from the benchmark's own TIFF files.
PROCESS_CASES = (
    ("write/tiff", "render8.pam", "out8.tif", ["-compress", "LZW"]),
    ("write/tiff16", "render16.pam", "out16.tif", ["-depth", "16", "-compress", "LZW"]),
    ("read/tiff", "tiff-render.tif", "in8.pam", []),
    ("read/tiff16", "tiff16-render.tif", "in16.pam", []),
)


def run_timed(cmd, runs, env=None):
    def once():
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    once()  # warm the page cache and the binary
    return median_time(once, runs)


def whole_process(fbconvert, bench_dir, runs, counts):
    """Seconds per conversion: fbconvert at each FB_THREADS count, and gm."""
    j = lambda name: os.path.join(bench_dir, name)
    subprocess.run([fbconvert, "-q", j("tiff-render.tif"), j("render8.pam")], check=True)
    subprocess.run([fbconvert, "-q", j("tiff16-render.tif"), j("render16.pam")], check=True)
    ours, gm = {}, {}
    for name, src, dst, gm_args in PROCESS_CASES:
        for n in counts:
            env = dict(os.environ, FB_THREADS=str(n))
            ours[(name, n)] = run_timed([fbconvert, "-q", j(src), j("fb-" + dst)], runs, env)
        gm[name] = run_timed(["gm", "convert", j(src)] + gm_args + [j("gm-" + dst)], runs)
    return ours, gm


def draw_chart(path, rows, scaling, process, process_gm, counts):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 6))
    labels = [f"{fmt} {kind} {direction}" for fmt, kind, direction, _, _ in rows]
    ratios = [mine / peer for _, _, _, mine, peer in rows]
    left.barh(range(len(rows)), ratios, color=["#3a7" if r >= 1 else "#c54" for r in ratios])
    left.axvline(1.0, color="black", linewidth=0.8)
    left.set_yticks(range(len(rows)), labels, fontsize=7)
    left.invert_yaxis()
    left.set_xlabel("libfb speed / peer speed (Pillow; pix and RLA: libfb's SGI)")
    left.set_title("libfb against the peers, one thread (FB_THREADS=1 for TIFF)")
    for name, _, _, _ in PROCESS_CASES:
        if process_gm.get(name):
            right.plot(counts, [process_gm[name] / process[(name, n)] for n in counts], marker="o",
                       label=f"fbconvert {name} vs gm convert")
    for name in ("read/tiff", "write/tiff", "read/tiff16", "write/tiff16"):
        series = [scaling.get((name, n)) for n in counts]
        peer = scaling.get((name, "pillow"))
        if peer and all(series):
            right.plot(counts, [v / peer for v in series], marker="s", linestyle="--",
                       label=f"in process {name} vs Pillow")
    right.axhline(1.0, color="black", linewidth=0.8)
    right.axhline(3.0, color="grey", linewidth=0.8, linestyle=":")
    right.set_xscale("log", base=2)
    right.set_xticks(counts, [str(n) for n in counts])
    right.set_xlabel("FB_THREADS")
    right.set_ylabel("times the peer's speed")
    right.set_title("TIFF LZW, 4096 x 4096 render-like picture")
    right.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def medians(samples):
    return {key: statistics.median(values) for key, values in samples.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench/bench_formats")
    ap.add_argument("--runs", type=int, default=5, help="Pillow runs per figure (their median)")
    ap.add_argument("--min-time", default="0.5")
    ap.add_argument("--rounds", type=int, default=3, help="rounds over all formats (their median)")
    ap.add_argument("--formats", default="", help="comma-separated subset of the library's writers")
    ap.add_argument("--threads", default="", help="FB_THREADS counts for the TIFF scaling, e.g. 1,2,4,8,16")
    ap.add_argument("--fbconvert", default="", help="fbconvert to time whole process against gm convert")
    ap.add_argument("--chart", default="", help="PNG to draw the results into")
    args = ap.parse_args()
    counts = [int(n) for n in args.threads.split(",") if n]
    every = library_formats(args.bench)
    formats = [f for f in every if not args.formats or f in args.formats.split(",")]
    if "pix" in formats or "rla" in formats:
        formats = sorted(set(formats) | {"sgi"}, key=every.index)  # their yardstick

    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    ours_all = collections.defaultdict(list)
    theirs_all = collections.defaultdict(list)
    verbatim_all = collections.defaultdict(list)
    scaling_all = collections.defaultdict(list)
    process, process_gm = {}, {}
    with tempfile.TemporaryDirectory(prefix="fbpeers.", dir=shm) as bench_dir:
        for _ in range(args.rounds):
            for fmt in formats:
                # TIFF's own row in the table is its serial path; the threads come below.
                serial = 1 if fmt in ("tiff", "tiff16") else None
                for key, value in run_bench(args.bench, bench_dir, args.min_time,
                                            f"^(read|write)/{fmt}/", serial).items():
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
            for n in counts:
                for key, value in run_bench(args.bench, bench_dir, args.min_time,
                                            "^(read|write)/(tiff|tiff16)/render/whole", n).items():
                    scaling_all[("/".join(key.split("/")[:2]), n)].append(value)
            if counts:
                for key, value in pillow_figures(bench_dir, args.runs, ["tiff", "tiff16"]).items():
                    if key[2] == "render":
                        scaling_all[(f"{key[0]}/{key[1]}", "pillow")].append(value)
        if counts and args.fbconvert:
            process, process_gm = whole_process(os.path.abspath(args.fbconvert), bench_dir,
                                                args.runs, counts)
    ours, theirs, ours_verbatim = medians(ours_all), medians(theirs_all), medians(verbatim_all)
    scaling = medians(scaling_all)
    chart_rows = []

    print(f"memcpy of the 64 MiB: {ours.get('memcpy/64MiB', 0):.0f} MiB/s; "
          f"write(2) of them into a new file in 64 KiB calls: {ours.get('floor/write/64MiB', 0):.0f} MiB/s")
    print()
    print(f"{'format':8} {'picture':7} {'direction':14} {'libfb MiB/s':>12} {'Pillow MiB/s':>13} {'ratio':>7}")
    sgi_rle = {}
    for fmt in formats:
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
                if peer and direction != "read-verbatim":
                    chart_rows.append((fmt, kind, direction, mine, peer))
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

    if counts:
        print()
        print("TIFF LZW, render-like 4096 x 4096, whole picture: MiB/s by FB_THREADS "
              "(in process), and times the peer's speed")
        head = "".join(f"{n:>9}" for n in counts)
        print(f"{'case':14}{head} {'Pillow':>9} {'best/Pillow':>12}")
        for name in ("read/tiff", "write/tiff", "read/tiff16", "write/tiff16"):
            series = [scaling.get((name, n), 0) for n in counts]
            peer = scaling.get((name, "pillow"))
            best = max(series) / peer if peer else None
            print(f"{name:14}" + "".join(f"{v:9.1f}" for v in series) +
                  (f" {peer:9.1f} {best:12.2f}" if peer else f" {'-':>9} {'-':>12}"))
    if process:
        print()
        print("Whole process, fbconvert against gm convert: seconds, and gm's time / fbconvert's")
        head = "".join(f"{n:>9}" for n in counts)
        print(f"{'case':14}{head} {'gm':>9}  " + " ".join(f"{'x' + str(n):>6}" for n in counts))
        for name, _, _, _ in PROCESS_CASES:
            secs = [process[(name, n)] for n in counts]
            gm = process_gm[name]
            print(f"{name:14}" + "".join(f"{v:9.3f}" for v in secs) + f" {gm:9.3f}  " +
                  " ".join(f"{gm / v:6.2f}" for v in secs))
    if args.chart:
        draw_chart(args.chart, chart_rows, scaling, process, process_gm, counts)
        print()
        print("chart:", args.chart)


if __name__ == "__main__":
    main()
