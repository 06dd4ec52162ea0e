"""fb.read, fb.write and the scanline reader and writer against Pillow and netpbm."""
import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import fb

ALL = sorted(fb.FORMATS)


def picture(rng, h=23, w=37, channels=4, dtype=np.uint8):
    top = 65536 if dtype == np.uint16 else 256
    shape = (h, w) if channels == 1 else (h, w, channels)
    return rng.integers(0, top, shape, dtype=dtype)


def to8(a):
    """16 bits to 8 as the core rounds them."""
    return ((a.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)


def as_rgba(a):
    """What reading back gives for an array written: grey in all three colours, opaque without alpha."""
    if a.ndim == 2:
        a = np.repeat(a[..., None], 3, axis=2)
    if a.shape[2] == 3:
        opaque = np.full(a.shape[:2] + (1,), np.iinfo(a.dtype).max, a.dtype)
        return np.concatenate([a, opaque], axis=2)
    return a


KINDS = {f["name"]: f["alpha"] for f in fb.formats()}
DEPTHS = {f["name"]: f["depths"] for f in fb.formats()}


def premultiplied(e, top=255):
    """Colour times alpha, rounded, as the core stores straight colour in a premultiplied format."""
    c, a = e[..., :3].astype(np.uint64), e[..., 3:].astype(np.uint64)
    return np.concatenate([((c * a + top // 2) // top).astype(e.dtype), e[..., 3:]], axis=2)


def straightened(e, top=255):
    """Colour divided by alpha, rounded and clamped, as the core reads it back."""
    c, a = e[..., :3].astype(np.uint64), e[..., 3:].astype(np.uint64)
    divided = np.minimum(top, (c * top + a // 2) // np.maximum(a, 1))
    keep = (a == 0) | (a == top)
    return np.concatenate([np.where(keep, c, divided).astype(e.dtype), e[..., 3:]], axis=2)


def expected(a, fmt):
    """What reading back gives: a premultiplied format keeps colour to the
    precision alpha leaves it; one without alpha holds the picture over black."""
    e = as_rgba(a).copy()
    if KINDS[fmt] == "premultiplied" and DEPTHS[fmt] == [16]:
        e = to8(straightened(premultiplied(e.astype(np.uint16) * 257, 65535), 65535))
    elif KINDS[fmt] == "premultiplied":
        e = straightened(premultiplied(e))
    elif KINDS[fmt] == "none":
        e = premultiplied(e)
        e[..., 3] = 255
    return e


@pytest.mark.parametrize("fmt", ALL)
@pytest.mark.parametrize("channels", [1, 3, 4])
def test_round_trip_every_format(tmp_path, rng, fmt, channels):
    a = picture(rng, channels=channels)
    path = tmp_path / ("pic." + fmt)
    fb.write(path, a, fmt)
    b = fb.read(path)
    assert b.shape == (23, 37, 4) and b.dtype == np.uint8 and b.flags.c_contiguous
    np.testing.assert_array_equal(b, expected(a, fmt))
    np.testing.assert_array_equal(fb.read(path, contiguous=False), b)
    with fb.open(path) as img:
        np.testing.assert_array_equal(np.stack(list(img.rows())), b)


def test_arrays_that_are_not_contiguous(tmp_path, rng):
    a = picture(rng, 40, 60)
    for view in (a[::2, 1::3], a[::-1, ::-1], np.asfortranarray(a), a[..., [2, 1, 0]]):
        fb.write(tmp_path / "v.sgi", view, "sgi")
        np.testing.assert_array_equal(fb.read(tmp_path / "v.sgi"), expected(view, "sgi"))


PILLOW_READS = [("sgi", "RGBA"), ("tiff", "RGBA"), ("bmp24", "RGB"), ("bmp32", "RGB")]


@pytest.mark.parametrize("fmt,mode", PILLOW_READS)
def test_pillow_reads_what_fb_writes(tmp_path, rng, fmt, mode):
    a = picture(rng)
    path = tmp_path / ("pic." + fmt)
    fb.write(path, a, fmt)
    with Image.open(path) as im:
        theirs = np.asarray(im.convert(mode))
    # Pillow reads the samples as stored: premultiplied where the format
    # holds that kind, the picture over black where it holds no alpha.
    stored = a if KINDS[fmt] == "straight" else premultiplied(a)
    np.testing.assert_array_equal(theirs, stored[..., :len(mode)])


@pytest.mark.parametrize("fmt,ext", [("SGI", ".sgi"), ("TIFF", ".tif"), ("BMP", ".bmp")])
@pytest.mark.parametrize("mode", ["RGBA", "RGB", "L"])
def test_fb_reads_what_pillow_writes(tmp_path, rng, fmt, ext, mode):
    a = picture(rng, channels={"RGBA": 4, "RGB": 3, "L": 1}[mode])
    path = tmp_path / ("pillow" + ext)
    Image.fromarray(a, mode).save(path, format=fmt)
    e = as_rgba(a)
    if fmt == "BMP" and mode == "L":  # BMP has no grey: a palette image, opaque
        e[..., 3] = 255
    if fmt == "SGI" and mode == "RGBA":  # SGI colour is taken as premultiplied
        e = straightened(e)
    np.testing.assert_array_equal(fb.read(path), e)


def write_ppm16(path, a):
    h, w, _ = a.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n65535\n" % (w, h))
        f.write(a.astype(">u2").tobytes())


def read_ppm16(data):
    header, rest = data.split(b"\n", 3)[:3], data.split(b"\n", 3)[3]
    w, h = map(int, header[1].split())
    assert header[2] == b"65535"
    return np.frombuffer(rest, ">u2").reshape(h, w, 3).astype(np.uint16)


def test_16_bit_tiff_exact_against_netpbm(tmp_path, rng):
    a = picture(rng, channels=3, dtype=np.uint16)
    ppm = tmp_path / "in.ppm"
    write_ppm16(ppm, a)
    tif = tmp_path / "netpbm.tif"
    with open(tif, "wb") as out:
        subprocess.run(["pamtotiff", str(ppm)], stdout=out, stderr=subprocess.DEVNULL, check=True)
    assert fb.info(tif)["bits"] == 16
    np.testing.assert_array_equal(fb.read(tif, bits=16), as_rgba(a))
    # And back: what fb writes, netpbm reads with every bit.
    ours = tmp_path / "fb.tif"
    fb.write(ours, a, "tiff16")
    ppm_out = subprocess.run(["tifftopnm", "-byrow", str(ours)], capture_output=True, check=True).stdout
    np.testing.assert_array_equal(read_ppm16(ppm_out), a)


def test_16_bit_scanlines_and_8_bit_files_widened(tmp_path, rng):
    a = picture(rng, dtype=np.uint16)
    fb.write(tmp_path / "deep.tif", a, "tiff16")
    with fb.open(tmp_path / "deep.tif", bits=16) as img:
        np.testing.assert_array_equal(np.stack(list(img)), a)
    np.testing.assert_array_equal(fb.read(tmp_path / "deep.tif"), to8(a))
    b = picture(rng)
    fb.write(tmp_path / "plain.sgi", b, "sgi")
    np.testing.assert_array_equal(fb.read(tmp_path / "plain.sgi", bits=16),
                                  expected(b, "sgi").astype(np.uint16) * 257)
    with pytest.raises(TypeError):
        fb.write(tmp_path / "x.sgi", a, "sgi")  # 16 bits would be cut


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("threads", ["1", "3"])
def test_tiff_whole_pictures_as_rows_give_them(tmp_path, rng, monkeypatch, channels, threads):
    """fb.read and fb.write take TIFF whole, on the library's threads: the
    same file as rows written one by one, the same pixels as rows read."""
    monkeypatch.setenv("FB_THREADS", threads)
    for fmt, dtype in (("tiff", np.uint8), ("tiff16", np.uint16)):
        a = picture(rng, 301, 45, channels, dtype)  # an odd number of rows, several strips
        whole, rows = tmp_path / ("whole." + fmt), tmp_path / ("rows." + fmt)
        fb.write(whole, a, fmt)
        with fb.writer(rows, 45, 301, channels=channels, format=fmt) as w:
            for row in a:
                w.write_row(row)
        assert whole.read_bytes() == rows.read_bytes()
        for bits in {8, dtype().itemsize * 8}:
            got = fb.read(whole, bits=bits)
            want = as_rgba(a) if bits == 16 or dtype == np.uint8 else to8(as_rgba(a))
            np.testing.assert_array_equal(got, want)
            with fb.open(whole, bits=bits) as img:
                np.testing.assert_array_equal(np.stack(list(img.rows())), got)


def test_pix_brings_its_matte(tmp_path, rng):
    a = picture(rng)
    fb.write(tmp_path / "shot.pix", a, "pix")
    assert sorted(os.listdir(tmp_path)) == ["shot.m", "shot.pix"]
    i = fb.info(tmp_path / "shot.pix")
    assert i["channels"] == 4 and i["matte"] == str(tmp_path / "shot.m")
    np.testing.assert_array_equal(fb.read(tmp_path / "shot.pix"), expected(a, "pix"))
    with fb.open(tmp_path / "shot.pix") as img:
        assert img.channels == 4
        np.testing.assert_array_equal(img.read(), expected(a, "pix"))


def test_info(tmp_path, rng):
    fb.write(tmp_path / "a.pix", picture(rng, channels=3), "pix")
    fb.write(tmp_path / "a.tif", picture(rng, dtype=np.uint16), "tiff16")
    assert fb.info(tmp_path / "a.pix") == dict(file=str(tmp_path / "a.pix"), format="pix", width=37, height=23,
                                               channels=3, bits=8, offsets=[0, 22])
    i = fb.info(str(tmp_path / "a.tif"))
    assert (i["format"], i["channels"], i["bits"], "offsets" in i) == ("tiff", 4, 16, False)


@pytest.mark.parametrize("fmt", ["sgi", "rla", "tiff", "pix"])
def test_open_binary_files_and_descriptors(tmp_path, rng, fmt):
    a = picture(rng)
    fb.write(tmp_path / "f.img", a, fmt)
    with open(tmp_path / "f.img", "rb") as f:
        # A descriptor brings no pix matte: the colour file alone, the
        # picture over black.
        want = expected(a, fmt) if fmt != "pix" else expected(a, "bmp24")
        np.testing.assert_array_equal(fb.read(f), want)
        f.seek(0)
        assert fb.info(f.fileno())["format"] == fmt
        f.seek(0)  # the caller's descriptor stays open and usable
        assert len(f.read()) == os.path.getsize(tmp_path / "f.img")


def test_scanline_writer(tmp_path, rng):
    for fmt in ALL:
        a = picture(rng, channels=3)
        path = tmp_path / ("w." + fmt)
        with fb.writer(path, 37, 23, channels=3, format=fmt) as w:
            for row in a:
                w.write_row(row)
            assert not path.exists()  # not before it is complete
        np.testing.assert_array_equal(fb.read(path), expected(a, fmt))


def test_writer_leaves_nothing_when_it_fails(tmp_path, rng):
    a = picture(rng)
    with pytest.raises(fb.Error, match="3 of 23 rows"):
        with fb.writer(tmp_path / "short.pix", 37, 23, format="pix") as w:
            for row in a[:3]:
                w.write_row(row)
    with pytest.raises(RuntimeError):
        with fb.writer(tmp_path / "raised.rla", 37, 23, format="rla") as w:
            w.write_row(a[0])
            raise RuntimeError("the caller gave up")
    w = fb.writer(tmp_path / "dropped.sgi", 37, 23)
    w.write_row(a[0])
    del w
    assert os.listdir(tmp_path) == []


def test_errors_are_the_librarys(tmp_path, rng):
    with pytest.raises(fb.Error) as e:
        fb.read(tmp_path / "missing.sgi")
    assert isinstance(e.value, OSError) and e.value.errno == 2
    (tmp_path / "junk.rla").write_bytes(b"\x00" * 1000)
    with pytest.raises(fb.Error, match="is not a recognized image format"):
        fb.read(tmp_path / "junk.rla")
    # A run-length file cut short fails as in C, and no array comes back.
    fb.write(tmp_path / "cut.sgi", picture(rng), "sgi")
    data = (tmp_path / "cut.sgi").read_bytes()
    (tmp_path / "cut.sgi").write_bytes(data[: len(data) // 2])
    with pytest.raises(fb.Error):
        fb.read(tmp_path / "cut.sgi")
    with pytest.raises(fb.Error):
        with fb.open(tmp_path / "cut.sgi") as img:
            list(img.rows())
    # A folder that cannot take the file: nothing half-written anywhere.
    with pytest.raises(fb.Error):
        fb.write(tmp_path / "no" / "such" / "dir.sgi", picture(rng), "sgi")
    with pytest.raises(ValueError):
        fb.write(tmp_path / "x.sgi", picture(rng), "gif")
    with pytest.raises(ValueError):
        fb.write(tmp_path / "x.sgi", np.zeros((4, 4, 2), np.uint8), "sgi")
    with pytest.raises(TypeError):
        fb.write(tmp_path / "x.sgi", np.zeros((4, 4, 4), np.float32), "sgi")
    assert sorted(os.listdir(tmp_path)) == ["cut.sgi", "junk.rla"]


def test_failed_write_keeps_the_old_file(tmp_path, rng, monkeypatch):
    old = picture(rng)
    fb.write(tmp_path / "keep.tif", old, "tiff")
    before = (tmp_path / "keep.tif").read_bytes()
    with pytest.raises(fb.Error, match="tiff holds at most 32767 x 32767 pixels"):
        fb.write(tmp_path / "keep.tif", np.zeros((1, 40000, 4), np.uint8), "tiff")
    # The library refuses what the override makes of the type: still no trace.
    monkeypatch.setenv("ORLIX_OUTPUT_OVERRIDE", "RLA")
    fb.write(tmp_path / "override.img", old, "bmp24")
    assert fb.info(tmp_path / "override.img")["format"] == "rla"
    # Rows in order; the colour as the bmp24 asked for holds it, over black.
    np.testing.assert_array_equal(fb.read(tmp_path / "override.img"), expected(old, "rla"))
    assert (tmp_path / "keep.tif").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["keep.tif", "override.img"]


def test_threads_share_the_library_safely(tmp_path, rng):
    from concurrent.futures import ThreadPoolExecutor
    pics = [picture(rng, 64, 48) for _ in range(8)]

    def job(i):
        p = tmp_path / ("t%d.%s" % (i, ALL[i % len(ALL)]))
        fb.write(p, pics[i], ALL[i % len(ALL)])
        with fb.open(p) as img:
            rows = np.stack(list(img))
        return np.array_equal(rows, expected(pics[i], ALL[i % len(ALL)]))

    with ThreadPoolExecutor(8) as pool:
        assert all(pool.map(job, range(8)))
