"""Float arrays: fb.read(dtype=float32/float16) and fb.write of float arrays,
against oiiotool's own values of the same files both ways (NaN, infinities,
values beyond 0..1 and below 0), and Pillow's for the signs oiiotool's dump
does not print."""
import io
import shutil
import subprocess

import numpy as np
import pytest

import fb

pytestmark = pytest.mark.skipif(shutil.which("oiiotool") is None, reason="oiiotool is not installed")

INF, NAN = float("inf"), float("nan")


def oiio(*args):
    subprocess.run(["oiiotool", *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def oiio_values(path):
    """(h, w, channels) float32 as oiiotool reads the file; it prints -inf as inf."""
    out = subprocess.run(["oiiotool", "--info", "--dumpdata", str(path)], check=True, capture_output=True,
                         text=True).stdout
    head = out.splitlines()[0]
    w, h = (int(v) for v in head.split(":", 1)[1].split(",")[0].split("x"))
    rows = [[float(v) for v in line.split("):", 1)[1].split()] for line in out.splitlines() if "):" in line]
    return np.array(rows, dtype=np.float32).reshape(h, w, -1)


def oiio_type(path):
    out = subprocess.run(["oiiotool", "--info", str(path)], check=True, capture_output=True, text=True).stdout
    return out.split(",")[-1].split()[0]  # "half", "float", "uint8"...


def same(got, want):
    np.testing.assert_array_equal(got, want)  # NaN equals NaN here


# Light with the hard cases: beyond 1, below 0, infinities, NaN, alpha 0.
HARD = np.array([[[4.0, -1.5, INF, 0.5], [NAN, 0.25, -INF, 1.0], [3.0, 2.0, 1.0, 0.0]],
                 [[0.0, 0.5, 1.0, 1.0], [100.0, 0.001953125, -0.0, 0.75], [0.18, 0.18, 0.18, 1.0]]], dtype=np.float32)


@pytest.mark.parametrize("made", [("tif", "float"), ("exr", "half"), ("exr", "float"), ("tif", "half")])
def test_float_reads_equal_oiiotools_values(tmp_path, made):
    ext, kind = made
    path = tmp_path / ("theirs." + ext)
    oiio("--create", "5x3", "4", "--fill:color=4.0,-1.5,inf,0.5", "2x1+0+0", "--fill:color=nan,0.25,1e3,1",
         "1x2+3+1", "--fill:color=0.1,0.2,0.3,0.4", "1x1+4+2", "-d", kind, "-o", path)
    theirs = oiio_values(path)
    got = fb.read(path, dtype=np.float32)
    assert got.dtype == np.float32 and got.shape == (3, 5, 4)
    same(got, theirs)
    half = fb.read(path, dtype=np.float16)
    assert half.dtype == np.float16
    same(half, theirs.astype(np.float16))


@pytest.mark.parametrize("name,dtype,kind", [("out.exr", np.float32, "float"), ("out.exr", np.float16, "half"),
                                             ("out.tif", np.float32, "float"), ("out.tif", np.float16, "half")])
def test_float_writes_read_by_oiiotool_as_they_were(tmp_path, name, dtype, kind):
    path = tmp_path / name
    fb.write(path, HARD.astype(dtype))
    assert oiio_type(path) == kind
    want = HARD.astype(dtype).astype(np.float32)
    same(oiio_values(path), np.where(np.isinf(want), INF, want))
    # And back as they were, signs of infinities included.
    same(fb.read(path, dtype=np.float32), want)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_float_tiff_of_many_strips_coded_on_threads(tmp_path, monkeypatch, dtype):
    """Strips coded and decoded side by side, in more batches than threads:
    the file libtiff reads back (oiiotool here) has every value in place."""
    monkeypatch.setenv("FB_THREADS", "2")
    rng = np.random.default_rng(7)
    pic = rng.standard_normal((601, 517, 4)).astype(dtype) * 8
    pic[::37, ::11, 0] = np.inf
    pic[5, :, 1] = np.nan
    path = tmp_path / "many.tif"
    fb.write(path, pic)
    back = fb.read(path, dtype=dtype)
    same(back.view(np.uint16 if dtype == np.float16 else np.uint32),
         pic.view(np.uint16 if dtype == np.float16 else np.uint32))
    np.testing.assert_array_equal(np.isnan(oiio_values(path)), np.isnan(pic.astype(np.float32)))


@pytest.mark.parametrize("compression", ["none", "piz"])
def test_tall_float_openexr_written_band_by_band(tmp_path, compression):
    """More rows than a band holds: every band lands where its rows go."""
    rng = np.random.default_rng(11)
    pic = (rng.standard_normal((1100, 37, 4)) * 4).astype(np.float32)
    pic[::97, :, 2] = -np.inf
    path = tmp_path / "tall.exr"
    fb.write(path, pic, compression=compression)
    same(fb.read(path, dtype=np.float32), pic)


def test_signs_and_grey_of_a_pillow_float_tiff(tmp_path):
    from PIL import Image
    values = np.array([[4.0, -1.5, INF, -INF, NAN, -0.0]], dtype=np.float32)
    Image.fromarray(values, mode="F").save(tmp_path / "grey.tif")
    got = fb.read(tmp_path / "grey.tif", dtype=np.float32)
    same(got[..., 0], values)
    same(got[..., 2], values)
    same(got[..., 3], np.ones_like(values))
    assert np.signbit(got[0, 5, 1])
    # To float TIFF and back through Pillow: the same bits.
    fb.write(tmp_path / "back.tif", got[..., 0])
    assert fb.info(tmp_path / "back.tif")["bits"] == 32
    again = fb.read(tmp_path / "back.tif", dtype=np.float32)
    assert again[..., 0].tobytes() == values.tobytes()


def test_integer_formats_give_their_samples_over_their_maximum(tmp_path):
    picture = np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4) * 2500
    picture[..., 3] = 65535
    fb.write(tmp_path / "p.png", picture)
    same(fb.read(tmp_path / "p.png", dtype=np.float32), picture.astype(np.float32) / 65535)
    same(fb.read(tmp_path / "p.png", dtype=np.uint16), fb.read(tmp_path / "p.png", bits=16))
    same(fb.read(tmp_path / "p.png", dtype=np.uint8), fb.read(tmp_path / "p.png"))
    with pytest.raises(ValueError):
        fb.read(tmp_path / "p.png", bits=8, dtype=np.uint16)
    with pytest.raises(ValueError):
        fb.read(tmp_path / "p.png", dtype=np.float32, resize=(2, 2))
    with pytest.raises(TypeError):
        fb.read(tmp_path / "p.png", dtype=np.int32)


def test_float_arrays_go_to_float_formats_only(tmp_path, monkeypatch):
    light = np.array([[[0.0, 0.18, 0.5, 1.0], [4.0, -1.0, 1.0, 1.0], [0.1, 0.1, 0.1, 0.5]]], dtype=np.float32)
    for name, fmt in (("light.png", None), ("light.tif", "tiff"), ("light.sgi", None)):
        with pytest.raises(TypeError, match="float samples are written to OpenEXR or float TIFF"):
            fb.write(tmp_path / name, light, fmt)
    assert not list(tmp_path.iterdir())
    # A named float TIFF row, and a float64 array taken as float32.
    fb.write(tmp_path / "light.tiff", light.astype(np.float64), "tiff16f")
    assert fb.info(tmp_path / "light.tiff")["bits"] == 16
    same(fb.read(tmp_path / "light.tiff", dtype=np.float32), light.astype(np.float16).astype(np.float32))
    # In memory too, with the format named: its private file gone after.
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    data = io.BytesIO()
    fb.write(data, light, format="exr")
    same(fb.read(io.BytesIO(data.getvalue()), dtype=np.float32), light)
    assert not list(scratch.iterdir())


def test_layers_and_parts_are_chosen_for_a_read(tmp_path):
    oiio("--create", "2x2", "4", "--fill:color=0.5,1,2,1", "2x2+0+0", "--chnames", "diffuse.R,diffuse.G,diffuse.B,A",
         "-d", "half", "-o", tmp_path / "layers.exr")
    got = fb.read(tmp_path / "layers.exr", dtype=np.float32, layer="diffuse")
    same(got[0, 0], np.array([0.5, 1, 2, 1], dtype=np.float32))
    with pytest.raises(fb.Error, match="no layer"):
        fb.read(tmp_path / "layers.exr", layer="specular")
    oiio("--create", "2x2", "3", "--fill:color=1,0,0", "2x2+0+0", "--create", "2x2", "3", "--fill:color=0,0,3",
         "2x2+0+0", "--siappend", "-d", "half", "-o", tmp_path / "parts.exr")
    same(fb.read(tmp_path / "parts.exr", dtype=np.float32, part=1)[1, 1], np.array([0, 0, 3, 1], dtype=np.float32))
    assert list(fb.read(tmp_path / "parts.exr", part=0)[0, 0]) == [255, 0, 0, 255]
    with pytest.raises(fb.Error, match="no part 2"):
        fb.read(tmp_path / "parts.exr", part=2)


def test_formats_list_the_float_tiff_rows():
    rows = {f["name"]: f for f in fb.formats()}
    for name in ("tiff32f", "tiff16f"):
        assert rows[name]["depths"] == ["float"]
        assert rows[name]["alpha"] == "premultiplied"
        assert rows[name]["extensions"] == [".tif", ".tiff"]
