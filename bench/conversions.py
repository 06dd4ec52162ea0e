#!/usr/bin/python3
"""Whole-process conversions: every input kind to every output format of
`fbconvert --list-formats`, timed against the floor and the peers, with the
peak resident memory of each process.

For each conversion (IN kind x OUT format) at 4096 x 4096 it runs
`fbconvert -q --type OUT IN FILE` as its own process and records the wall
time (median of the rounds) and the child's peak RSS (GNU time's ru_maxrss
of it: a child of this process would start from this process's size).  In
the same rounds it times the floor: this process reading the input file and
writing as many bytes as fbconvert's output has into a new file, both in
1 MiB os.read/os.write calls, with the page cache as fbconvert has it (the
inputs on tmpfs; every output, fbconvert's, the floor's and the peers',
unlinked before its run, so each writes a new file).  The peers (oiiotool,
ImageMagick's convert, `gm convert`, Pillow in a `python3 -c`, netpbm
pipelines) do the same conversion where they write the same encoding; each
is tried once on every core, the fastest is then timed over the rounds.
All of this twice: on every core (FB_THREADS unset, peers free) and on one
(FB_THREADS=1, fbconvert and that peer alike pinned by taskset to one CPU,
since oiiotool, ImageMagick and the OpenEXR library run threads of their
own; the pinned peer runs once unless --one-core-peer-rounds).

Then the peak RSS at 16384 x 16384 (a subset of pairs in which every input
kind and every output appears, or --memory full), the sparse OpenEXR file
(one pixel of data in a 5792 x 5792 display window) into every output, and
with --huge a 32767 x 32767 picture around SGI, TIFF, RLA, BMP and pix.
Prints input x output grids and a table per conversion in Markdown, a
verdict per goal, draws --chart, and writes every figure to --json
(--report prints a saved one again; --baseline compares the one-core times
with one).

    python3 bench/conversions.py [--fbconvert build-bench/tools/fbconvert]
        [--rounds 3] [--quick] [--huge] [--memory subset|full|none]
        [--inputs sgi,tiff] [--outputs exr] [--chart bench/conversions.png]
        [--json out.json] [--baseline old.json] [--report out.json]

The 4096 x 4096 files live on tmpfs (/dev/shm) so neither side waits for the
disk; the larger ones in --dir (default the system's temporary directory).
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

MB64 = 64 * 2**20  # the memory goal, bytes
BLOCK = 2**20

INPUTS = ("pix", "sgi", "tiff", "tiff16", "rla", "bmp24", "bmp32", "png", "exr", "tiff32f", "jpeg")
# Kinds that hold light (linear floats): a peer converts colour to and from them.
LIGHT = {"exr", "tiff32f", "tiff16f"}
EXT = {"pix": ".pix", "sgi": ".sgi", "tiff": ".tif", "tiff16": ".tif", "rla": ".rla",
       "bmp24": ".bmp", "bmp32": ".bmp", "png": ".png", "pam": ".pam", "ppm": ".ppm",
       "pgm": ".pgm", "exr": ".exr", "jpeg": ".jpg", "tiff32f": ".tif", "tiff16f": ".tif"}
UNCOMPRESSED = {"bmp24", "bmp32", "pam", "ppm", "pgm"}
# pix is run-length coded like SGI and RLA: its file of the render-like
# picture is a small fraction of the bytes, so a floor says little of it.
COMPRESSED = {"tiff", "tiff16", "sgi", "sgi16", "rla", "exr", "pix", "tiff32f", "tiff16f"}
HUGE_RING = ("sgi", "tiff", "rla", "bmp32", "pix", "sgi")


def goal_class(src, dst):
    """Which goal a conversion answers to: JPEG input against Pillow,
    anything touching a compressed format against the fastest peer, the
    uncompressed against the floor; PNG (zlib) only against the baseline."""
    if src == "jpeg":
        return "jpeg"
    if src in COMPRESSED or dst in COMPRESSED:
        return "compressed"
    if src == "png" or dst == "png":
        return "png"
    return "uncompressed"


# ---------------------------------------------------------------- pictures

def render_rows(w, h, y0, y1):
    """Rows y0..y1 (from the top) of bench/pictures.h's render-like picture:
    flat sky, a disc with a gradient and an antialiased edge, a banded floor
    with clear alpha.  RGBA uint8, shape (y1 - y0, w, 4)."""
    n = y1 - y0
    yb = (h - 1 - np.arange(y0, y1, dtype=np.int64))[:, None]  # pictures.h counts from the bottom
    x = np.arange(w, dtype=np.int64)[None, :]
    cx, cy, r = np.float32(w * 0.6), np.float32(h * 0.45), np.float32(min(w, h) * 0.3)
    xf, yf = x.astype(np.float32) - cx, yb.astype(np.float32) - cy
    d = np.sqrt(xf * xf + yf * yf) - r
    out = np.empty((n, w, 4), np.uint8)
    # The floor everywhere, then the edge, the disc and the sky over it.
    out[..., 0] = (((x // 8) * 8 * 255) // w).astype(np.uint8)
    out[..., 1] = 90
    out[..., 2] = (((yb // 8) * 8 * 255) // h).astype(np.uint8)
    out[..., 3] = 0
    edge = d < 1.5
    a = np.clip((1.5 - d) / 3.0 * 255.0, 0, 255).astype(np.uint8)
    out[..., 0][edge] = a[edge]
    out[..., 1][edge] = (a // 2)[edge]
    out[..., 2][edge] = 40
    out[..., 3][edge] = a[edge]
    disc = d < -1.5
    out[..., 0][disc] = np.broadcast_to((200 - (yb * 100) // h).astype(np.uint8), (n, w))[disc]
    out[..., 1][disc] = np.broadcast_to((50 + (x * 50) // w).astype(np.uint8), (n, w))[disc]
    out[..., 3][disc] = 255
    sky = (yb < h // 5)[:, 0]
    out[sky] = (30, 60, 120, 255)
    return out


def write_pam(path, w, h, sixteen=False):
    """The render-like picture as a PAM, made band by band so that even
    32767 x 32767 needs little memory.  16 bits: the 8-bit value in the high
    byte and a fine ramp in the low one, so the low bytes are not all equal."""
    maxval = 65535 if sixteen else 255
    band = max(1, (8 << 20) // (w * 4))
    with open(path, "wb") as f:
        f.write(f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH 4\nMAXVAL {maxval}\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                .encode())
        for y0 in range(0, h, band):
            y1 = min(h, y0 + band)
            rows = render_rows(w, h, y0, y1)
            if sixteen:
                ramp = ((np.arange(w)[None, :] + np.arange(y0, y1)[:, None]) & 0xFF).astype(np.uint16)
                wide = rows.astype(np.uint16) << 8
                wide[..., :3] |= ramp[..., None]
                f.write(wide.astype(">u2").tobytes())
            else:
                f.write(rows.tobytes())


def write_sgi(path, w, h):
    """The render-like picture as a verbatim 4-channel SGI file, channel
    planes of rows bottom first, band by band: the netpbm formats stop short
    of 32767 x 32767."""
    band = max(1, (8 << 20) // (w * 4))
    header = struct.pack(">hBBHHHHii4s80si404s", 474, 0, 1, 3, w, h, 4, 0, 255, b"", b"render", 0, b"")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, header)
        plane = w * h
        for y0 in range(0, h, band):
            y1 = min(h, y0 + band)
            rows = render_rows(w, h, y0, y1)[::-1]  # top-first band, stored bottom first
            for c in range(4):
                os.pwrite(fd, np.ascontiguousarray(rows[..., c]).tobytes(),
                          512 + c * plane + (h - y1) * w)
    finally:
        os.close(fd)


def make_inputs(fbconvert, d, side, kinds):
    """One file per input kind, made by fbconvert from PAMs (JPEG by Pillow
    from a PPM); returns kind -> path."""
    pam8, pam16 = os.path.join(d, "src8.pam"), os.path.join(d, "src16.pam")
    write_pam(pam8, side, side)
    if {"tiff16", "exr", "tiff32f"} & set(kinds):
        write_pam(pam16, side, side, sixteen=True)
    paths = {}
    for kind in kinds:
        path = os.path.join(d, f"in-{kind}{EXT[kind]}")
        if kind == "jpeg":
            ppm = os.path.join(d, "src.ppm")
            subprocess.run([fbconvert, "-q", "--type", "ppm", pam8, ppm], check=True)
            from PIL import Image
            Image.MAX_IMAGE_PIXELS = None
            with Image.open(ppm) as im:
                im.save(path, quality=90)
            os.unlink(ppm)
        else:
            src = pam16 if kind in ("tiff16", "exr", "tiff32f") else pam8
            subprocess.run([fbconvert, "-q", "--type", kind, src, path], check=True)
        paths[kind] = path
    for p in (pam8, pam16):
        if os.path.exists(p):
            os.unlink(p)
    return paths


def make_sparse_exr(d):
    """One pixel of data window in a 5792 x 5792 display window."""
    path = os.path.join(d, "sparse.exr")
    subprocess.run(["oiiotool", "--create", "1x1", "4", "--fullsize", "5792x5792", "-d", "half",
                    "--compression", "zip", "-o", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


# ---------------------------------------------------------------- running

def unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def companions(path):
    """A file and the files written or read with it: pix keeps its matte
    beside it in NAME.m."""
    return [path, path[:-4] + ".m"] if path.endswith(".pix") else [path]


def file_bytes(path):
    return sum(os.path.getsize(p) for p in companions(path) if os.path.exists(p))


GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_process(cmds, env=None, outputs=(), measure=False, timeout=None):
    """Runs a pipeline (each command's standard output into the next's
    input; a last stage given as (argv, path) writes its standard output
    into that file), unlinking the outputs (and their companions) first.
    Returns (seconds, peak RSS in bytes, ok).

    A child's ru_maxrss starts from its parent's high-water mark, carried
    over exec, so a child of this Python process never reads below this
    process's own size.  With measure, the first command runs under GNU
    time, a small process whose own child's peak is the command's.  With
    timeout (seconds), a pipeline still running then is killed and fails;
    timed runs go without, as waiting for it polls."""
    for p in outputs:
        for q in companions(p):
            unlink(q)
    rss_file = None
    if measure and GNU_TIME:
        fd, rss_file = tempfile.mkstemp(prefix="fbconv-rss.")
        os.close(fd)
        cmd = cmds[0]
        at = cmd.index(TASKSET_END) if TASKSET_END in cmd else 0
        cmds = [cmd[:at] + [GNU_TIME, "-f", "%M", "-o", rss_file] + cmd[at:]] + list(cmds[1:])
    procs = []
    t = time.perf_counter()
    stdin = subprocess.DEVNULL
    sink = None
    for i, cmd in enumerate(cmds):
        last = i == len(cmds) - 1
        stdout = subprocess.PIPE if not last else subprocess.DEVNULL
        if last and isinstance(cmd, tuple):
            cmd, out_path = cmd
            sink = open(out_path, "wb")
            stdout = sink
        procs.append(subprocess.Popen([c for c in cmd if c is not TASKSET_END], stdin=stdin,
                                      stdout=stdout, stderr=subprocess.DEVNULL, env=env))
        if stdin not in (subprocess.DEVNULL, None):
            stdin.close()
        stdin = procs[-1].stdout if not last else None
    peak, ok = 0, True
    if timeout is not None:
        left = list(procs)
        while left and time.perf_counter() - t < timeout:
            time.sleep(0.002)
            left = [p for p in left if p.poll() is None]
        if left:
            for p in procs:
                if p.poll() is None:
                    p.kill()
            for p in procs:
                p.wait()
            if sink:
                sink.close()
            return time.perf_counter() - t, 0, False
        for p in procs:
            ok = ok and p.returncode == 0
        if sink:
            sink.close()
        return time.perf_counter() - t, 0, ok
    for p in procs:
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        ok = ok and p.returncode == 0
        peak = max(peak, usage.ru_maxrss * 1024)  # KiB on Linux
    seconds = time.perf_counter() - t
    if sink:
        sink.close()
    if rss_file:
        with open(rss_file) as f:
            words = f.read().split()
        os.unlink(rss_file)
        # GNU time notes a failure on a line of its own before the figure.
        peak = int(words[-1]) * 1024 if words and words[-1].isdigit() else 0
    return seconds, peak, ok


ZEROS = bytes(BLOCK)


def floor_once(src, size, dst):
    """Reading src (and its companions) and writing size bytes into a new
    file: the least any converter does."""
    unlink(dst)
    buf = bytearray(BLOCK)
    t = time.perf_counter()
    for path in companions(src):
        fd = os.open(path, os.O_RDONLY)
        while os.readv(fd, [buf]):
            pass
        os.close(fd)
    fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    left = size
    view = memoryview(ZEROS)
    while left:
        left -= os.write(fd, view[:min(left, BLOCK)])
    os.close(fd)
    return time.perf_counter() - t


# ---------------------------------------------------------------- peers

PIL_CODE = ("import sys\nfrom PIL import Image\nsrc, mode, dst, fmt, comp = sys.argv[1:6]\n"
            "im = Image.open(src).convert(mode)\n"
            "im.save(dst, format=fmt, **({'compression': comp} if comp else {}))\n")
IM = shutil.which("convert-im6.q16") or shutil.which("magick")  # not a stand-in on PATH


def peer_commands(src_kind, src, dst_kind, dst):
    """name -> pipeline, for each peer that writes dst_kind's encoding from
    src_kind.  pix has no peer; a peer's output keeps alpha wherever
    fbconvert's does."""
    if src_kind == "pix" or dst_kind == "pix":
        return {}
    peers = {}
    linear_in, linear_out = src_kind in LIGHT, dst_kind in LIGHT
    # oiiotool: no PAM writer, no grey conversion of fbconvert's kind, and
    # its SGI files are verbatim whatever --compression says.
    oiio_out = {"tiff": ["-d", "uint8", "--compression", "lzw"],
                "tiff16": ["-d", "uint16", "--compression", "lzw"],
                "rla": ["-d", "uint8"], "bmp24": ["--ch", "R,G,B", "-d", "uint8"],
                "bmp32": ["-d", "uint8"], "png": ["-d", "uint8"],
                "ppm": ["--ch", "R,G,B", "-d", "uint8"],
                "exr": ["-d", "half", "--compression", "piz"],
                "tiff32f": ["-d", "float", "--compression", "zip"],
                "tiff16f": ["-d", "half", "--compression", "zip"]}
    if shutil.which("oiiotool") and dst_kind in oiio_out:
        colour = []
        if linear_in and not linear_out:
            colour = ["--colorconvert", "linear", "sRGB"]
        elif linear_out and not linear_in:
            colour = ["--colorconvert", "sRGB", "linear"]
        peers["oiiotool"] = [["oiiotool", src] + colour + oiio_out[dst_kind] + ["-o", dst]]
    magick_out = {"sgi": ["-compress", "RLE", "-depth", "8"], "sgi16": ["-compress", "RLE", "-depth", "16"],
                  "tiff": ["-compress", "LZW", "-depth", "8"],
                  "tiff16": ["-compress", "LZW", "-depth", "16"],
                  "bmp24": ["-alpha", "off", "-type", "TrueColor"], "bmp32": ["-alpha", "on"],
                  "png": ["-depth", "8"], "pam": ["-depth", "8"], "ppm": ["-alpha", "off", "-depth", "8"],
                  "pgm": ["-colorspace", "Gray", "-depth", "8"]}
    prefix = {"sgi": "SGI", "sgi16": "SGI", "tiff": "TIFF", "tiff16": "TIFF", "bmp24": "BMP3", "bmp32": "BMP",
              "png": "PNG32", "pam": "PAM", "ppm": "PPM", "pgm": "PGM", "exr": "EXR"}
    if IM and (dst_kind in magick_out or dst_kind == "exr"):
        im_args = magick_out.get(dst_kind, ["-compress", "Piz"])  # OpenEXR: its default is none
        peers["ImageMagick"] = [[IM, src] + im_args + [f"{prefix[dst_kind]}:{dst}"]]
    if shutil.which("gm") and src_kind not in LIGHT and dst_kind in magick_out and dst_kind != "sgi16":
        gm_args = [a if a != "-alpha" else "+matte" for a in magick_out[dst_kind]]
        if dst_kind in ("bmp24", "ppm"):
            gm_args = ["+matte"] + [a for a in magick_out[dst_kind] if a not in ("-alpha", "off")]
        elif dst_kind == "bmp32":
            gm_args = ["-matte"]
        peers["gm"] = [["gm", "convert", src] + gm_args + [f"{prefix[dst_kind]}:{dst}"]]
    pil_out = {"tiff": ("RGBA", "TIFF", "tiff_lzw"), "bmp24": ("RGB", "BMP", ""),
               "bmp32": ("RGBA", "BMP", ""), "png": ("RGBA", "PNG", ""), "ppm": ("RGB", "PPM", ""),
               "pgm": ("L", "PPM", "")}
    if src_kind in ("sgi", "tiff", "bmp24", "bmp32", "png", "jpeg") and dst_kind in pil_out:
        mode, fmt, comp = pil_out[dst_kind]
        peers["Pillow"] = [[sys.executable, "-c", PIL_CODE, src, mode, dst, fmt, comp]]
    # netpbm: a reader onto a pipe, a writer from it.
    alpha_out = dst_kind in ("tiff", "png", "pam")
    # tifftopnm gives no PAM with alpha, and 16-bit PNM from 16-bit TIFF.
    readers = {"tiff": ["tifftopnm"], "png": ["pngtopam"],
               "sgi": ["sgitopnm"], "bmp24": ["bmptopnm"], "bmp32": ["bmptopnm"], "jpeg": ["jpegtopnm"]}
    keeps_alpha = {"png"}
    writers = {"tiff": ["pamtotiff", "-lzw"], "png": ["pamtopng"], "pam": None, "ppm": None,
               "pgm": ["ppmtopgm"], "bmp24": ["ppmtobmp"]}
    has_alpha = src_kind not in ("jpeg", "bmp24")
    if (src_kind in readers and dst_kind in writers and shutil.which(readers[src_kind][0])
            and (not alpha_out or not has_alpha or src_kind in keeps_alpha)
            and not (dst_kind == "pam" and src_kind not in keeps_alpha)):
        reader = readers[src_kind] + (["-alphapam"] if alpha_out and src_kind in keeps_alpha else [])
        if src_kind == "png" and not alpha_out:
            reader = ["pngtopnm"]
        reader = reader + [src]
        if writers[dst_kind] is None:
            peers["netpbm"] = [(reader, dst)]
        else:
            peers["netpbm"] = [reader, (writers[dst_kind], dst)]
    return peers


TASKSET_END = object()  # in a pinned command, where taskset's own arguments end


SCREEN_ORDER = ("gm", "Pillow", "netpbm", "ImageMagick", "oiiotool")


def pinned(pipeline, cpu):
    def pin(cmd):
        if isinstance(cmd, tuple):
            return (["taskset", "-c", str(cpu), TASKSET_END] + cmd[0], cmd[1])
        return ["taskset", "-c", str(cpu), TASKSET_END] + cmd
    return [pin(c) for c in pipeline]


# ---------------------------------------------------------------- the bench

def fb_cmd(fbconvert, dst_kind, src, dst):
    return [fbconvert, "-q", "--type", dst_kind, src, dst]


def env_for(threads):
    env = dict(os.environ)
    env.pop("FB_THREADS", None)
    if threads:
        env["FB_THREADS"] = str(threads)
    return env


def time_matrix(fbconvert, inputs, pairs, rounds, d, cpu, peers_on, log, one_core_rounds=False):
    """Per pair and mode ("all", "one"): fbconvert's median seconds and peak
    RSS, the floor's median, the fastest peer's name and median."""
    res = {}
    for src_kind, dst_kind in pairs:
        src = inputs[src_kind]
        out = os.path.join(d, "out" + EXT[dst_kind])
        pout = os.path.join(d, "peer" + EXT[dst_kind])
        fout = os.path.join(d, "floor.bin")
        entry = {"in": src_kind, "out": dst_kind, "class": goal_class(src_kind, dst_kind)}
        chosen, trials = None, {}
        for mode in ("all", "one"):
            env = env_for(1 if mode == "one" else None)
            cmd = fb_cmd(fbconvert, dst_kind, src, out)
            if mode == "one":
                cmd = pinned([cmd], cpu)[0]
            # The first round, the input on tmpfs and the binaries warmed at the start.
            secs, peak, ok = run_process([cmd], env, [out], measure=True)
            if not ok:
                entry[mode] = {"error": "fbconvert failed"}
                log(f"  {src_kind} -> {dst_kind} ({mode}): fbconvert failed: " + why_failed(cmd, env))
                continue
            size = file_bytes(out)
            entry["out_bytes"] = size
            entry["in_bytes"] = file_bytes(src)
            if peers_on and mode == "all":
                # One try of each peer on every core picks the one timed in both
                # modes; one taking twice the best so far is stopped.
                trials, best = {}, None
                cands = peer_commands(src_kind, src, dst_kind, pout)
                for name in sorted(cands, key=SCREEN_ORDER.index):  # the usually quick first
                    pipe = cands[name]
                    s, _, pok = run_process(pipe, None, [pout], timeout=2 * best if best else 60)
                    if pok and os.path.exists(pout) and os.path.getsize(pout) > 0:
                        trials[name] = (s, pipe)
                        best = min(best or s, s)
                    if name == "Pillow" and src_kind == "jpeg":
                        trials.setdefault(name, (None, pipe))  # the JPEG goal's yardstick
                timed = [n for n in trials if trials[n][0] is not None]
                chosen = min(timed, key=lambda n: trials[n][0]) if timed else None
            peer_name = chosen if peers_on else None
            peer_cmd = None
            if peer_name:
                peer_cmd = trials[peer_name][1]
                peer_cmd = pinned(peer_cmd, cpu) if mode == "one" else peer_cmd
            # The pinned peer, slow and no goal's yardstick, runs once unless asked.
            peer_runs = rounds if mode == "all" or one_core_rounds else 1
            fb_t, floor_t, peer_t, peaks = [secs], [], [], [peak]
            for k in range(rounds):
                if k:
                    s, p, ok = run_process([cmd], env, [out], measure=True)
                    fb_t.append(s)
                    peaks.append(p)
                floor_t.append(floor_once(src, size, fout))
                if peer_cmd and k < peer_runs:
                    peer_t.append(run_process(peer_cmd, None, [pout])[0])
            m = {"seconds": statistics.median(fb_t), "rss": max(peaks),
                 "floor": statistics.median(floor_t)}
            if peer_cmd:
                m["peer"] = peer_name
                m["peer_seconds"] = statistics.median(peer_t)
            if src_kind == "jpeg" and peers_on:
                pil = trials.get("Pillow", (None, None))[1]
                if pil and peer_name != "Pillow":
                    pil = pinned(pil, cpu) if mode == "one" else pil
                    m["pillow_seconds"] = statistics.median(
                        [run_process(pil, None, [pout])[0]
                         for _ in range(rounds if mode == "all" or one_core_rounds else 1)])
                elif pil:
                    m["pillow_seconds"] = m["peer_seconds"]
            entry[mode] = m
            for p in companions(out) + companions(pout) + [fout]:
                unlink(p)
        log(f"  {src_kind:6} -> {dst_kind:6} " + "  ".join(
            f"{mode}: {entry[mode]['seconds']:.3f} s, floor {entry[mode]['floor']:.3f}, "
            f"{entry[mode]['rss'] / 2**20:.0f} MiB"
            + (f", {entry[mode]['peer']} {entry[mode]['peer_seconds']:.3f}" if "peer" in entry[mode] else "")
            for mode in ("all", "one") if "seconds" in entry.get(mode, {})))
        res[f"{src_kind}>{dst_kind}"] = entry
    return res


def memory_pairs(inputs, outputs, full):
    """Every pair, or a subset in which every input and every output appears."""
    if full:
        return [(i, o) for i in inputs for o in outputs]
    # Halfway round the outputs: mostly one kind of format into another.
    pairs = [(i, outputs[(k + len(outputs) // 2) % len(outputs)]) for k, i in enumerate(inputs)]
    seen = {o for _, o in pairs}
    rest = [o for o in outputs if o not in seen]
    pairs += [(inputs[(k + 3) % len(inputs)], o) for k, o in enumerate(rest)]
    return pairs


def why_failed(cmd, env):
    r = subprocess.run([c for c in cmd if c is not TASKSET_END], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    return r.stderr.strip()[-300:] or f"exit status {r.returncode}"


def run_once(fbconvert, src, dst_kind, d, threads=None, log=None):
    out = os.path.join(d, "out" + EXT[dst_kind])
    cmd = fb_cmd(fbconvert, dst_kind, src, out)
    secs, peak, ok = run_process([cmd], env_for(threads), [out], measure=True)
    size = file_bytes(out) if ok else 0
    if not ok and log:
        log(f"  {os.path.basename(src)} -> {dst_kind} failed: " + why_failed(cmd, env_for(threads)))
    for p in companions(out):
        unlink(p)
    return {"seconds": secs, "rss": peak, "ok": ok, "out_bytes": size}


def huge_ring(fbconvert, d, side, log):
    """A side x side picture converted around SGI, TIFF, RLA, BMP and pix,
    each file removed once the next is made."""
    first = os.path.join(d, "huge-verbatim.sgi")
    t = time.perf_counter()
    write_sgi(first, side, side)
    log(f"  {side} x {side} verbatim SGI made in {time.perf_counter() - t:.0f} s")
    steps = []
    prev, prev_kind = first, "sgi verbatim"
    for k, kind in enumerate(HUGE_RING[1:], 1):
        path = os.path.join(d, f"huge{k}{EXT[kind]}")
        secs, peak, ok = run_process([fb_cmd(fbconvert, kind, prev, path)], env_for(None), [path],
                                     measure=True)
        size = file_bytes(path)
        steps.append({"in": prev_kind, "out": kind, "seconds": secs, "rss": peak, "ok": ok,
                      "out_bytes": size})
        log(f"  {prev_kind} -> {kind}: {'ok' if ok else 'FAILED'}, {secs:.1f} s, "
            f"{peak / 2**20:.0f} MiB, {size / 2**30:.2f} GiB")
        if not ok:
            log("  " + why_failed(fb_cmd(fbconvert, kind, prev, path), env_for(None)))
        for p in companions(prev):
            unlink(p)
        if not ok:
            break
        prev, prev_kind = path, kind
    for p in companions(prev):
        unlink(p)
    return steps


# ---------------------------------------------------------------- reports

def mib(b):
    return f"{b / 2**20:.0f}" if b else "–"


def fmt_s(s):
    return f"{s:.3f}" if s is not None else "–"


def markdown(matrix, memory, side):
    lines = [f"| in | out | out MiB | fbconvert s | floor s | time / floor | fastest peer s | "
             f"peer / fbconvert | 1 core s | 1-core floor | 1-core peer s | RSS {side}² MiB (all / 1) | "
             f"RSS big MiB |",
             "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|"]
    for key, e in matrix.items():
        a, o = e.get("all", {}), e.get("one", {})
        if "seconds" not in a:
            lines.append(f"| {e['in']} | {e['out']} | failed |" + " |" * 10)
            continue
        peer = f"{a['peer_seconds']:.3f} ({a['peer']})" if "peer" in a else "–"
        ratio = f"{a['peer_seconds'] / a['seconds']:.2f}" if "peer" in a else "–"
        opeer = f"{o['peer_seconds']:.3f} ({o['peer']})" if "peer" in o else "–"
        big = memory.get(key, {}).get("rss")
        lines.append(
            f"| {e['in']} | {e['out']} | {e['out_bytes'] / 2**20:.1f} | {a['seconds']:.3f} | "
            f"{a['floor']:.3f} | {a['seconds'] / a['floor']:.2f} | {peer} | {ratio} | "
            f"{fmt_s(o.get('seconds'))} | {fmt_s(o.get('floor'))} | {opeer} | {mib(a['rss'])} / {mib(o.get('rss'))} | "
            f"{mib(big) if big else '–'} |")
    return "\n".join(lines)


def matrices(matrix, memory, outputs, side, big_side):
    """The same figures as input x output grids, short enough for a README:
    seconds on every core with the goal's ratio (xN: the fastest peer's time
    over fbconvert's, fN: fbconvert's over the floor for the uncompressed),
    seconds on one core, peak RSS."""
    inputs = [i for i in INPUTS if any(k.startswith(i + ">") for k in matrix)]
    outs = [o for o in outputs if any(k.endswith(">" + o) for k in matrix)]
    head = "| in \\ out | " + " | ".join(outs) + " |\n|---|" + "---:|" * len(outs)

    def grid(title, cell):
        rows = [title, "", head]
        for i in inputs:
            rows.append(f"| {i} | " + " | ".join(cell(matrix.get(f"{i}>{o}"), f"{i}>{o}") for o in outs) + " |")
        return "\n".join(rows) + "\n"

    def every(e, _):
        a = (e or {}).get("all", {})
        if "seconds" not in a:
            return "–"
        if e["class"] == "uncompressed":
            return f"{a['seconds']:.3f} f{a['seconds'] / a['floor']:.2f}"
        if "peer" in a:
            return f"{a['seconds']:.3f} x{a['peer_seconds'] / a['seconds']:.1f}"
        return f"{a['seconds']:.3f}"

    def one(e, _):
        o = (e or {}).get("one", {})
        return f"{o['seconds']:.3f}" if "seconds" in o else "–"

    def rss(e, key):
        a = (e or {}).get("all", {})
        text = mib(a.get("rss")) if "rss" in a else "–"
        if key in memory:
            text += f" / {mib(memory[key]['rss'])}"
        return text

    return "\n".join([
        grid(f"Seconds on every core, {side} x {side}; xN: the fastest peer's time over fbconvert's, "
             "fN: fbconvert's over the floor (uncompressed both sides)", every),
        grid("Seconds on one core (FB_THREADS=1, pinned)", one),
        grid(f"Peak RSS, MiB, every core: {side} x {side} / {big_side} x {big_side}", rss)])


def verdicts(matrix, memory, sparse, huge, baseline, cores, side, big_side, huge_side, tolerance):
    out = []

    def line(ok, text):
        out.append(f"- {'PASS' if ok else ('FAIL' if ok is not None else 'n/a ')}: {text}")

    rss = [(e[mode]["rss"], k + (" on one core" if mode == "one" else ""), str(side))
           for k, e in matrix.items() for mode in ("all", "one") if "rss" in e.get(mode, {})]
    rss += [(e["rss"], k, str(big_side)) for k, e in memory.items()]
    if rss:
        worst = max(rss)
        fails = [r for r in rss if r[0] >= MB64]
        line(not fails, f"peak RSS under 64 MiB in {len(rss) - len(fails)} of {len(rss)} conversions "
             f"(worst {worst[0] / 2**20:.0f} MiB, {worst[1]} at {worst[2]}²)")
    failed = [k for k, e in memory.items() if not e["ok"]]
    if failed:
        line(False, f"{len(failed)} conversions at {big_side}² failed: {', '.join(failed)}")
    if huge:
        ok = all(s["ok"] for s in huge) and len(huge) == len(HUGE_RING) - 1
        worst = max(s["rss"] for s in huge)
        line(ok and worst < MB64, f"{huge_side}² around " + " -> ".join(HUGE_RING) +
             f": {'all converted' if ok else 'a step failed'}, worst RSS {worst / 2**20:.0f} MiB")
    else:
        line(None, "32767² conversions not run (--huge)")
    unc = [(e["all"]["seconds"] / e["all"]["floor"], k) for k, e in matrix.items()
           if e["class"] == "uncompressed" and "seconds" in e.get("all", {})]
    if unc:
        bad = [u for u in unc if u[0] > 1.25]
        line(not bad, f"uncompressed within 1.25x of the floor: {len(unc) - len(bad)} of {len(unc)} "
             f"(worst {max(unc)[0]:.2f}, {max(unc)[1]})")
    comp = [(e["all"]["peer_seconds"] / e["all"]["seconds"], k, e["all"]["peer"])
            for k, e in matrix.items() if e["class"] == "compressed" and "peer" in e.get("all", {})]
    nopeer = [k for k, e in matrix.items() if e["class"] == "compressed" and "peer" not in e.get("all", {})]
    if comp:
        bad = [c for c in comp if c[0] < 3]
        worst = min(comp)
        line((not bad) if cores >= 8 else None,
             f"compressed at least 3x the fastest peer ({cores} cores): {len(comp) - len(bad)} of "
             f"{len(comp)} (worst {worst[0]:.2f}, {worst[1]} against {worst[2]}; "
             f"{len(nopeer)} without a peer)")
    jpg = [(e["all"]["pillow_seconds"] / e["all"]["seconds"], k) for k, e in matrix.items()
           if e["class"] == "jpeg" and "pillow_seconds" in e.get("all", {})]
    if jpg:
        bad = [j for j in jpg if j[0] < 1]
        line(not bad, f"JPEG no slower than Pillow whole process: {len(jpg) - len(bad)} of {len(jpg)} "
             f"(worst Pillow/fbconvert {min(jpg)[0]:.2f}, {min(jpg)[1]})")
    if baseline:
        old = baseline.get("matrix", {})
        cmp = [(e["one"]["seconds"] / old[k]["one"]["seconds"], k) for k, e in matrix.items()
               if "seconds" in e.get("one", {}) and "seconds" in old.get(k, {}).get("one", {})]
        if cmp:
            bad = [c for c in cmp if c[0] > 1 + tolerance]
            line(not bad, f"one core no slower than the baseline ({tolerance:.0%} for noise): "
                 f"{len(cmp) - len(bad)} of {len(cmp)} (worst {max(cmp)[0]:.2f}x, {max(cmp)[1]})")
    else:
        line(None, "one core against the baseline: no --baseline given")
    if sparse:
        worst = max(s["rss"] for s in sparse.values())
        ok = all(s["ok"] for s in sparse.values())
        line(ok and worst < MB64, f"sparse OpenEXR into {len(sparse)} formats: "
             f"{'all converted' if ok else 'some failed'}, worst RSS {worst / 2**20:.0f} MiB")
    return "\n".join(out)


def draw_chart(path, matrix, memory, inputs, outputs, side, big_side):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm
    fig, axes = plt.subplots(2, 2, figsize=(15, 11))

    def grid(ax, value, title, norm, cmap, fmt):
        a = np.full((len(inputs), len(outputs)), np.nan)
        for i, src in enumerate(inputs):
            for j, dst in enumerate(outputs):
                v = value(matrix.get(f"{src}>{dst}", {}))
                if v is not None:
                    a[i, j] = v
        im = ax.imshow(a, cmap=cmap, norm=norm, aspect="auto")
        for i in range(len(inputs)):
            for j in range(len(outputs)):
                if not np.isnan(a[i, j]):
                    ax.text(j, i, fmt(a[i, j]), ha="center", va="center", fontsize=7)
        ax.set_xticks(range(len(outputs)), outputs, rotation=45)
        ax.set_yticks(range(len(inputs)), inputs)
        ax.set_xlabel("output")
        ax.set_ylabel("input")
        ax.set_title(title, fontsize=10)
        fig.colorbar(im, ax=ax, shrink=0.8)

    def ratio(mode):
        return lambda e: e[mode]["seconds"] / e[mode]["floor"] if "seconds" in e.get(mode, {}) else None

    grid(axes[0][0], ratio("all"), "time / floor, every core (goal for uncompressed: 1.25)",
         LogNorm(1, 30), "RdYlGn_r", lambda v: f"{v:.1f}")
    grid(axes[0][1], lambda e: e["all"]["peer_seconds"] / e["all"]["seconds"]
         if "peer" in e.get("all", {}) else None,
         "fastest peer's time / fbconvert's, every core (goal for compressed: 3)",
         LogNorm(0.3, 30), "RdYlGn", lambda v: f"{v:.1f}")
    grid(axes[1][0], ratio("one"), "time / floor, one core (FB_THREADS=1, pinned)",
         LogNorm(1, 30), "RdYlGn_r", lambda v: f"{v:.1f}")
    ax = axes[1][1]
    keys = list(matrix)
    small = [matrix[k]["all"].get("rss", 0) / 2**20 if "all" in matrix[k] else 0 for k in keys]
    ax.scatter(range(len(keys)), small, s=10, label=f"{side}²")
    big = [(keys.index(k), e["rss"] / 2**20) for k, e in memory.items() if k in keys]
    if big:
        ax.scatter([b[0] for b in big], [b[1] for b in big], s=18, marker="s", label=f"{big_side}²")
    ax.axhline(64, color="red", linewidth=1, label="64 MiB")
    ax.set_yscale("log")
    ax.set_ylabel("peak RSS, MiB")
    ax.set_xlabel("conversion (input-major, outputs in --list-formats order)")
    ax.set_title("peak resident memory of fbconvert", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=80)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fbconvert", default="build-bench/tools/fbconvert")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--side", type=int, default=4096)
    ap.add_argument("--big-side", type=int, default=16384, help="side of the memory-only pictures")
    ap.add_argument("--memory", choices=("subset", "full", "none"), default="subset")
    ap.add_argument("--huge", action="store_true", help="also 32767 x 32767 around SGI/TIFF/RLA/BMP/pix")
    ap.add_argument("--huge-side", type=int, default=32767)
    ap.add_argument("--quick", action="store_true", help="1 round, 1024², one output per input")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--one-core-peer-rounds", action="store_true",
                    help="time the pinned peers every round too (by default once)")
    ap.add_argument("--inputs", default="", help="comma-separated subset of " + ",".join(INPUTS))
    ap.add_argument("--outputs", default="", help="comma-separated subset of the output formats")
    ap.add_argument("--dir", default=None, help="for the large files (default: the temp directory)")
    ap.add_argument("--chart", default="")
    ap.add_argument("--json", default="")
    ap.add_argument("--baseline", default="", help="a --json file whose one-core times to compare")
    ap.add_argument("--tolerance", type=float, default=0.1,
                    help="how much slower than the baseline counts as noise (0.1: 10 %%)")
    ap.add_argument("--skip-matrix", action="store_true", help="only the memory parts")
    ap.add_argument("--report", default="", help="print the table of a --json file; run nothing")
    args = ap.parse_args()
    if args.report:
        with open(args.report) as f:
            result = json.load(f)
        result.setdefault("huge_side", args.huge_side)
        report(result, args.baseline, args.chart, args.tolerance)
        return
    fbconvert = os.path.abspath(args.fbconvert)
    log = lambda *a: print(*a, file=sys.stderr, flush=True)
    if not GNU_TIME:
        log("no /usr/bin/time (Debian: time): peak RSS figures start from this process's own")
    start = time.perf_counter()
    outputs = []
    for line in subprocess.run([fbconvert, "--list-formats"], check=True, stdout=subprocess.PIPE,
                               text=True).stdout.splitlines():
        name, _, ext = line.split()[:3]  # NAME STORES EXTENSION...
        outputs.append(name)
        EXT.setdefault(name, ext)
    if args.quick:
        args.rounds, args.side, args.big_side = 1, 1024, 2048
        pairs = memory_pairs(INPUTS, outputs, False)
    else:
        pairs = [(i, o) for i in INPUTS for o in outputs]
    pairs = [(i, o) for i, o in pairs if (not args.inputs or i in args.inputs.split(","))
             and (not args.outputs or o in args.outputs.split(","))]
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[-1]
    cores = len(cpus)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    result = {"side": args.side, "big_side": args.big_side, "huge_side": args.huge_side,
              "rounds": args.rounds, "cores": cores,
              "pinned_cpu": cpu, "outputs": outputs}
    memory, sparse, huge = {}, {}, []
    with tempfile.TemporaryDirectory(prefix="fbconv.", dir=shm) as d:
        log(f"{args.side}² inputs ...")
        inputs = make_inputs(fbconvert, d, args.side, INPUTS)
        if args.skip_matrix:
            pairs = []
        log(f"{len(pairs)} conversions, {args.rounds} rounds, every core and CPU {cpu} alone:")
        result["start"] = {mode: statistics.median(
            run_process([pinned([[fbconvert, "--version"]], cpu)[0] if mode == "one"
                         else [fbconvert, "--version"]], env_for(1 if mode == "one" else None))[0]
            for _ in range(11)) for mode in ("all", "one")}
        matrix = time_matrix(fbconvert, inputs, pairs, args.rounds, d, cpu, not args.no_peers, log,
                             args.one_core_peer_rounds)
        result["input_bytes"] = {k: os.path.getsize(p) for k, p in inputs.items()}
        if shutil.which("oiiotool"):
            exr = make_sparse_exr(d)
            result["sparse_bytes"] = os.path.getsize(exr)
            for kind in outputs:
                sparse[kind] = run_once(fbconvert, exr, kind, d, log=log)
            log(f"sparse OpenEXR ({result['sparse_bytes']} bytes) into {len(sparse)} formats: worst RSS "
                f"{max(s['rss'] for s in sparse.values()) / 2**20:.0f} MiB")
    big_dir = args.dir or tempfile.gettempdir()
    if args.memory != "none":
        with tempfile.TemporaryDirectory(prefix="fbconv-big.", dir=big_dir) as d:
            log(f"{args.big_side}² inputs ...")
            big = make_inputs(fbconvert, d, args.big_side, INPUTS)
            mpairs = memory_pairs(INPUTS, outputs, args.memory == "full")
            for src_kind, dst_kind in mpairs:
                r = run_once(fbconvert, big[src_kind], dst_kind, d, log=log)
                memory[f"{src_kind}>{dst_kind}"] = r
                log(f"  {src_kind:6} -> {dst_kind:6} {r['seconds']:6.2f} s {r['rss'] / 2**20:7.0f} MiB"
                    + ("" if r["ok"] else " FAILED"))
            for k in list(big):
                for p in companions(big.pop(k)):
                    unlink(p)
    if args.huge:
        with tempfile.TemporaryDirectory(prefix="fbconv-huge.", dir=big_dir) as d:
            log(f"{args.huge_side}² around {' -> '.join(HUGE_RING)}:")
            huge = huge_ring(fbconvert, d, args.huge_side, log)
    result.update(matrix=matrix, memory=memory, sparse=sparse, huge=huge)
    result["run_seconds"] = time.perf_counter() - start
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    report(result, args.baseline, args.chart, args.tolerance)


def report(result, baseline_path="", chart="", tolerance=0.1):
    """The table, the verdicts and the chart of a run (or of its JSON file)."""
    matrix, memory, sparse, huge = result["matrix"], result["memory"], result["sparse"], result["huge"]
    side, big_side, huge_side = result["side"], result["big_side"], result["huge_side"]
    baseline = None
    if baseline_path:
        with open(baseline_path) as f:
            baseline = json.load(f)
    print(f"## Conversions, {side} x {side}, medians of {result['rounds']} rounds "
          f"({result['cores']} CPUs; one core: FB_THREADS=1 and taskset -c {result['pinned_cpu']} "
          "for every process)")
    print()
    print(f"`fbconvert --version` alone (the process's start) takes {result['start']['all'] * 1e3:.1f} ms "
          f"({result['start']['one'] * 1e3:.1f} ms pinned); the floor leaves it out.")
    print()
    print(matrices(matrix, memory, result["outputs"], side, big_side))
    print("Per conversion:")
    print()
    print(markdown(matrix, memory, side))
    print()
    if memory:
        print(f"{big_side} x {big_side}, peak RSS:")
        print()
        print("| in | out | seconds | RSS MiB |")
        print("|---|---|---:|---:|")
        for k, e in memory.items():
            a, b = k.split(">")
            print(f"| {a} | {b} | {e['seconds']:.2f}{'' if e['ok'] else ' FAILED'} | {mib(e['rss'])} |")
        print()
    if huge:
        print(f"{huge_side} x {huge_side}:")
        print()
        print("| in | out | seconds | RSS MiB | out GiB |")
        print("|---|---|---:|---:|---:|")
        for s in huge:
            print(f"| {s['in']} | {s['out']} | {s['seconds']:.1f}{'' if s['ok'] else ' FAILED'} | "
                  f"{mib(s['rss'])} | {s['out_bytes'] / 2**30:.2f} |")
        print()
    if sparse:
        print(f"Sparse OpenEXR ({result['sparse_bytes']} bytes, 5792² display window) peak RSS, MiB: " +
              ", ".join(f"{k} {mib(s['rss'])}{'' if s['ok'] else ' FAILED'}" for k, s in sparse.items()))
        print()
    print("Verdicts:")
    print(verdicts(matrix, memory, sparse, huge, baseline, result["cores"], side, big_side, huge_side,
                   tolerance))
    print()
    print(f"run took {result['run_seconds']:.0f} s")
    if chart:
        draw_chart(chart, matrix, memory, list(INPUTS), result["outputs"], side, big_side)
        print("chart:", chart)


if __name__ == "__main__":
    main()
