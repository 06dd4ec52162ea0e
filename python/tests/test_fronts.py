"""The package against the tools, file by file: every kind of input read by
fb.read as `fbconvert IN OUT.pam` reads it, described by fb.info as by
`fbinfo --json`, summed by fb.dask.checksum as by `fbinfo --checksum`, and
every output format written by fb.dask.convert as by `fbconvert --type`."""
import json
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import fb
import fb.dask

from conftest import local_client, tool

distributed = pytest.importorskip("distributed")

H, W = 19, 27


def run(*args):
    r = subprocess.run(list(args), capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout


def sgi(path, a, bpc=1):
    """A verbatim SGI file: 512-byte header, then each channel's rows from the bottom."""
    h, w, z = a.shape
    head = struct.pack(">hbbHHHHii4s80si", 474, 0, bpc, 3, w, h, z, 0, 255 if bpc == 1 else 65535, b"", b"", 0)
    body = b"".join(a[::-1, :, c].astype(">u1" if bpc == 1 else ">u2").tobytes() for c in range(z))
    path.write_bytes(head.ljust(512, b"\0") + body)


def netpbm(path, a, kind):
    """PGM, PPM or PAM, raw, 8 or 16 bits (big-endian samples)."""
    h, w = a.shape[:2]
    top = 65535 if a.dtype == np.uint16 else 255
    data = a.astype(">u2" if top == 65535 else "u1").tobytes()
    if kind == "pam":
        depth = 1 if a.ndim == 2 else a.shape[2]
        tupl = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}[depth]
        head = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (w, h, depth, top, tupl)
    else:
        head = "%s\n%d %d\n%d\n" % ("P5" if kind == "pgm" else "P6", w, h, top)
    path.write_bytes(head.encode() + data)


def read_pam(data):
    """A PAM file as (h, w, 4): grey in all three colours, opaque without alpha; and its maxval."""
    end = data.index(b"ENDHDR\n") + 7
    fields = dict(line.split(None, 1) for line in data[:end].decode().splitlines()[1:-1])
    w, h, depth, top = (int(fields[k]) for k in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL"))
    a = np.frombuffer(data[end:], ">u2" if top > 255 else "u1").reshape(h, w, depth).astype(
        np.uint16 if top > 255 else np.uint8)
    if depth <= 2:
        a = np.concatenate([a[..., :1]] * 3 + [a[..., 1:]], axis=2)
    if a.shape[2] == 3:
        a = np.concatenate([a, np.full((h, w, 1), top, a.dtype)], axis=2)
    return a, top


def to8(a):
    return ((a.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)


def pillow(path, a, mode, **kw):
    Image.fromarray(a, mode).save(path, **kw)


def make_fixtures(folder):
    rng = np.random.default_rng(11)
    px = lambda *shape, top=256: rng.integers(0, top, shape, dtype=np.uint16 if top > 256 else np.uint8)
    made = {}

    def add(name, build):
        path = folder / name
        build(path)
        made[name] = str(path)

    rgba = px(H, W, 4)
    # libfb's formats, written by the package's writer: each reader against the tools.
    add("plain.pix", lambda p: fb.write(p, px(H, W, 3), "pix"))
    add("matte.pix", lambda p: fb.write(p, rgba, "pix"))
    add("rgba.rla", lambda p: fb.write(p, rgba, "rla"))
    add("rgba.bmp32", lambda p: fb.write(p, rgba, "bmp32"))
    add("rgb.bmp24", lambda p: fb.write(p, px(H, W, 3), "bmp24"))
    add("rgba16.tif", lambda p: fb.write(p, px(H, W, 4, top=65536), "tiff16"))
    for z in (1, 2, 3, 4):
        add("c%d.sgi" % z, lambda p, z=z: sgi(p, px(H, W, z)))
        add("c%d-16.sgi" % z, lambda p, z=z: sgi(p, px(H, W, z, top=65536), 2))
    add("rle.sgi", lambda p: pillow(p, rgba, "RGBA", format="SGI"))
    # TIFF and BMP as Pillow writes them.
    add("grey.tif", lambda p: pillow(p, px(H, W), "L", format="TIFF"))
    add("grey16.tif", lambda p: pillow(p, px(H, W, top=65536), "I;16", format="TIFF"))
    add("greya.tif", lambda p: pillow(p, px(H, W, 2), "LA", format="TIFF"))
    add("rgb.tif", lambda p: pillow(p, px(H, W, 3), "RGB", format="TIFF", compression="tiff_lzw"))
    add("rgba.tif", lambda p: pillow(p, rgba, "RGBA", format="TIFF"))
    add("palette.tif", lambda p: pillow(p, px(H, W, top=16), "P", format="TIFF"))
    add("palette.bmp", lambda p: pillow(p, px(H, W, top=16), "P", format="BMP"))
    add("pillow24.bmp", lambda p: pillow(p, px(H, W, 3), "RGB", format="BMP"))

    def compressed(p):
        sgi(folder / "inner.sgi", px(H, W, 3))
        p.write_bytes(run("compress", "-c", str(folder / "inner.sgi")))
    add("compressed.sgi.Z", compressed)
    # The bridges' formats.
    add("grey.png", lambda p: pillow(p, px(H, W), "L"))
    add("greya.png", lambda p: pillow(p, px(H, W, 2), "LA"))
    add("rgb.png", lambda p: pillow(p, px(H, W, 3), "RGB"))
    add("rgba.png", lambda p: pillow(p, rgba, "RGBA"))
    add("grey16.png", lambda p: pillow(p, px(H, W, top=65536), "I;16"))
    add("grey.pgm", lambda p: netpbm(p, px(H, W), "pgm"))
    add("grey16.pgm", lambda p: netpbm(p, px(H, W, top=65536), "pgm"))
    add("rgb.ppm", lambda p: netpbm(p, px(H, W, 3), "ppm"))
    add("rgb16.ppm", lambda p: netpbm(p, px(H, W, 3, top=65536), "ppm"))
    add("rgba.pam", lambda p: netpbm(p, rgba, "pam"))
    add("greya16.pam", lambda p: netpbm(p, px(H, W, 2, top=65536), "pam"))
    add("rgb16.png", lambda p: run(tool("fbconvert"), "-q", made["rgb16.ppm"], str(p)))
    add("photo.jpg", lambda p: pillow(p, px(H, W, 3), "RGB", format="JPEG", quality=90))

    def exr(p):
        run(tool("fbconvert"), "-q", "--type", "exr", "-o", str(folder / "exr"), made["rgba.png"])
        shutil.move(str(folder / "exr" / "rgba.exr"), p)
    add("linear.exr", exr)
    return made


FIXTURES = ["plain.pix", "matte.pix", "rgba.rla", "rgba.bmp32", "rgb.bmp24", "rgba16.tif"] + \
    ["c%d%s.sgi" % (z, d) for z in (1, 2, 3, 4) for d in ("", "-16")] + \
    ["rle.sgi", "grey.tif", "grey16.tif", "greya.tif", "rgb.tif", "rgba.tif", "palette.tif", "palette.bmp",
     "pillow24.bmp", "compressed.sgi.Z", "grey.png", "greya.png", "rgb.png", "rgba.png", "grey16.png", "grey.pgm",
     "grey16.pgm", "rgb.ppm", "rgb16.ppm", "rgba.pam", "greya16.pam", "rgb16.png", "photo.jpg", "linear.exr"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    made = make_fixtures(tmp_path_factory.mktemp("fixtures"))
    assert sorted(made) == sorted(FIXTURES)
    return made


@pytest.fixture(scope="module")
def client():
    yield from local_client(2)


@pytest.mark.parametrize("name", FIXTURES)
def test_read_gives_what_fbconvert_gives_as_pam(files, tmp_path, name):
    pam = tmp_path / "out.pam"
    run(tool("fbconvert"), "-q", files[name], str(pam))
    theirs, top = read_pam(pam.read_bytes())
    wide, narrow = fb.read(files[name], bits=16), fb.read(files[name])
    if top == 255:
        np.testing.assert_array_equal(narrow, theirs)
        np.testing.assert_array_equal(wide, theirs.astype(np.uint16) * 257)
    else:
        np.testing.assert_array_equal(wide, theirs)
        np.testing.assert_array_equal(narrow, to8(theirs))
    with fb.open(files[name], bits=16) as img:
        np.testing.assert_array_equal(np.stack(list(img)), wide)
    with fb.open(files[name]) as img:
        np.testing.assert_array_equal(np.stack(list(img)), narrow)
    np.testing.assert_array_equal(fb.read(files[name], contiguous=False), narrow)
    # Decoded straight into a caller's array: the same, over whatever it held.
    for bits, want in ((8, narrow), (16, wide)):
        out = np.full_like(want, 77)
        assert fb.read(files[name], bits=bits, out=out) is out
        np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("name", FIXTURES)
def test_info_is_fbinfo_json(files, name):
    theirs = json.loads(run(tool("fbinfo"), "--json", files[name]))
    assert fb.info(files[name]) == theirs
    with open(files[name], "rb") as f:
        mine = fb.info(f)
    theirs.pop("file"), mine.pop("file")
    theirs.pop("matte", None)  # a descriptor has no name to find a matte by
    if name == "matte.pix":
        theirs["channels"] = 3
    assert mine == theirs


def test_info_reads_an_exr_header(tmp_path):
    """The header's attributes by name, each value as JSON reads it, as
    fbinfo --json gives them; an exr to exr conversion keeps them."""
    if not shutil.which("oiiotool"):
        pytest.skip("oiiotool is not installed")
    made, copied = tmp_path / "made.exr", tmp_path / "copied.exr"
    run("oiiotool", "--create", "6x4", "4", "-d", "half", "--attrib", "studio:shot", "sh010",
        "--attrib:type=int", "studio:take", "3", "--attrib:type=timecode", "smpte:TimeCode", "01:02:03:04",
        "--attrib:type=rational", "FramesPerSecond", "24000/1001", "--attrib:type=float", "studio:gain", "2.5",
        "-o", str(made))
    run(tool("fbconvert"), "-q", str(made), str(copied))
    for path in (made, copied):
        info = fb.info(path)
        assert info == json.loads(run(tool("fbinfo"), "--json", str(path)))
        a = info["attributes"]
        assert (a["studio:shot"], a["studio:take"], a["studio:gain"]) == ("sh010", 3, 2.5)
        assert (a["timeCode"], a["FramesPerSecond"]) == ("01:02:03:04", [24000, 1001])
        assert a["dataWindow"] == info["dataWindow"] == [0, 0, 5, 3]


def test_checksums_are_fbinfo_checksums(files, client):
    names = [files[n] for n in FIXTURES]
    results = fb.dask.checksum(names, client=client, timeout=120)
    lines = run(tool("fbinfo"), "--checksum", *names).decode().splitlines()
    theirs = {line.split(":")[0]: line.split()[-1] for line in lines}
    assert [r.input for r in results] == names
    for r in results:
        assert r.ok and r.checksum == theirs[r.input], r


FORMATS = [f["name"] for f in fb.formats()]
# Inputs with alpha, deep samples, grey, a matte and OpenEXR's linear light.
SOURCES = ["rgba.png", "rgb16.ppm", "greya16.pam", "matte.pix", "linear.exr", "c2-16.sgi"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_dask_convert_writes_what_fbconvert_writes(files, client, tmp_path, fmt):
    inputs = [files[n] for n in SOURCES]
    results = fb.dask.convert(inputs, tmp_path / "dask", fmt, client=client, timeout=120)
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    run(tool("fbconvert"), "-q", "--type", fmt, "-o", str(tmp_path / "tool"), *inputs)
    ours = sorted(os.listdir(tmp_path / "dask"))
    assert ours == sorted(os.listdir(tmp_path / "tool"))
    assert len(ours) >= len(SOURCES)  # pix: and the mattes of the pictures with alpha
    for name in ours:
        a, b = (tmp_path / d / name for d in ("dask", "tool"))
        mine, theirs = a.read_bytes(), b.read_bytes()
        if fmt == "rla":  # the header records the file's own name, 128 bytes at 144
            assert mine[144:272].rstrip(b"\0") == os.fsencode(a)
            assert theirs[144:272].rstrip(b"\0") == os.fsencode(b)
            mine, theirs = mine[:144] + mine[272:], theirs[:144] + theirs[272:]
        assert mine == theirs, name
    # And the command line's way there: fbconvert --dask takes exr as any other.
    if fmt == "exr":
        env = dict(os.environ, FB_PYTHON=sys.executable)
        r = subprocess.run([tool("fbconvert"), "--dask", client.scheduler.address, "--type", "exr", "-o",
                            str(tmp_path / "shell"), files["rgba.png"]], capture_output=True, text=True, env=env,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / "shell" / "rgba.exr").read_bytes() == (tmp_path / "tool" / "rgba.exr").read_bytes()


def test_formats_are_fbconverts_list():
    listed = run(tool("fbconvert"), "--list-formats").decode().splitlines()
    assert ["%s %s %s" % (f["name"], f["stores"], " ".join(f["extensions"])) for f in fb.formats()] == listed
    assert fb.dask.EXTENSIONS == {f["name"]: f["extensions"][0] for f in fb.formats()}
    assert set(fb.FORMATS) == {f["name"] for f in fb.formats() if f["type"]}
