"""Damaged files and failing writes behave in Python as they do in C."""
import json
import os
import subprocess
import sys
import zlib

import numpy as np
import pytest

import fb
import fb.dask

from conftest import tool

FORMATS = ["pix", "sgi", "tiff", "tiff16", "rla", "bmp24", "bmp32"]


def fbinfo_checksums(paths, scanline):
    """{path: crc32 text or None} as fbinfo --checksum gives them."""
    args = [tool("fbinfo"), "--json", "--checksum"] + (["--scanline"] if scanline else []) + paths
    out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
    return {o["file"]: o.get("crc32") for o in map(json.loads, out.splitlines())}


def crc(array):
    a = np.ascontiguousarray(array)
    if a.dtype == np.uint16:
        a = a.astype(">u2")  # fbinfo sums 16-bit samples high byte first
    return "%08x" % zlib.crc32(a.tobytes())


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_truncation_fails_or_reads_as_in_c(tmp_path, fmt):
    rng = np.random.default_rng(3)
    fb.write(tmp_path / "whole", rng.integers(0, 256, (9, 13, 3), dtype=np.uint8), fmt)
    data = (tmp_path / "whole").read_bytes()
    cuts = sorted(set(range(0, min(len(data), 64))) | set(range(64, len(data) + 1, max(1, len(data) // 40))) | {len(data)})
    paths = []
    for n in cuts:
        p = tmp_path / ("cut%05d" % n)
        p.write_bytes(data[:n])
        paths.append(str(p))
    bits = 16 if fmt == "tiff16" else 8
    for scanline, read in ((True, lambda p: fb.read(p, bits=bits)),
                           (False, lambda p: fb.read(p, bits=bits, contiguous=False))):
        expected = fbinfo_checksums(paths, scanline)
        for p in paths:
            try:
                got = crc(read(p))
            except fb.Error:
                got = None
            assert got == expected[p], (p, scanline)
            if not scanline:
                assert (fb.dask.checksum_frame(p).checksum or None) == expected[p], p


def test_full_disk_is_an_error(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    a = np.zeros((64, 64, 3), np.uint8)
    with pytest.raises(fb.Error, match="No space left on device"):
        fb.write("/dev/full", a, "pix")
    for fmt in ("tiff", "tiff16"):
        with pytest.raises(fb.Error):
            fb.write("/dev/full", a, fmt)
    with pytest.raises(fb.Error):
        with fb.writer("/dev/full", 64, 64, channels=3, format="rla") as w:
            for row in a:
                w.write_row(row)


def test_a_header_that_claims_a_huge_picture_costs_no_memory(tmp_path):
    # A pix header of 32767 x 32767 pixels (4 GiB of RGBA) over one packet.
    fb.write(tmp_path / "tiny.pix", np.zeros((1, 1, 3), np.uint8), "pix")
    data = bytearray((tmp_path / "tiny.pix").read_bytes())
    data[0:4] = b"\x7f\xff\x7f\xff"
    (tmp_path / "huge.pix").write_bytes(bytes(data))
    probe = ("import resource, sys, fb\n"
             "try:\n    fb.read(sys.argv[1])\nexcept fb.Error:\n    pass\n"
             "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    for args in ([], ["--view"]):
        code = probe.replace("fb.read(sys.argv[1])", "fb.read(sys.argv[1], contiguous=False)") if args else probe
        run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "huge.pix")],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert int(run.stdout) < 400 * 1024, run.stdout  # KiB
