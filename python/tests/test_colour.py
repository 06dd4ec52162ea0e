"""colorspace= on fb.read and fb.write: the conversions fbconvert's
--colorspace makes, through the same core, on light and on integers."""
import subprocess

import numpy as np
import pytest

import fb
from conftest import tool


def srgb_decode(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


@pytest.fixture
def light(tmp_path):
    """A float OpenEXR picture with light above 1 and a soft alpha edge."""
    y, x = np.mgrid[0:6, 0:10].astype(np.float32)
    pic = np.stack([x / 4, y / 5, 1 - x / 10, np.clip(x / 6, 0, 1)], -1).astype(np.float32)
    pic[..., :3] *= pic[..., 3:]  # premultiplied, as OpenEXR holds it
    path = tmp_path / "light.exr"
    fb.write(path, pic)
    return path, pic


def test_the_spaces_are_listed():
    assert {"linear", "srgb", "acescg", "aces2065-1", "raw"} <= set(fb.colorspaces())


def test_reads_convert_as_fbconvert_does(light, tmp_path):
    path, _ = light
    out = tmp_path / "out.tif"
    subprocess.run([tool("fbconvert"), "--type", "tiff16", "--colorspace", "acescg", "srgb", str(path), str(out)],
                   check=True, capture_output=True)
    np.testing.assert_array_equal(fb.read(path, bits=16, colorspace=("acescg", "srgb")), fb.read(out, bits=16))
    # The named default pair is the default transfer, within rounding.
    named = fb.read(path, bits=16, colorspace="srgb").astype(int)
    assert np.abs(named - fb.read(path, bits=16).astype(int)).max() <= 2


def test_float_reads_convert_light(light, tmp_path):
    path, pic = light
    copy = tmp_path / "acescg.exr"
    subprocess.run([tool("fbconvert"), "--colorspace", "linear", "acescg", str(path), str(copy)], check=True,
                   capture_output=True)
    ours = fb.read(path, dtype=np.float32, colorspace="acescg")
    np.testing.assert_allclose(ours, fb.read(copy, dtype=np.float32), atol=1e-6)
    assert not np.allclose(ours, pic, atol=1e-3)  # it did convert
    # And back again: the picture as it was.
    np.testing.assert_allclose(fb.read(copy, dtype=np.float32, colorspace=("acescg", "linear")), pic, atol=1e-5)


def test_integers_give_their_light(tmp_path):
    grey = np.repeat(np.arange(0, 256, 15, dtype=np.uint8)[None, :, None], 3, axis=2)
    path = tmp_path / "plate.png"
    fb.write(path, grey)
    got = fb.read(path, dtype=np.float32, colorspace="linear")
    np.testing.assert_allclose(got[..., :3], srgb_decode(grey / 255.0), atol=1e-5)
    np.testing.assert_array_equal(got[..., 3], 1)
    # Between integer formats: linear to sRGB brightens the darks.
    assert (fb.read(path, colorspace=("linear", "srgb"))[0, 1:-1, 0] > grey[0, 1:-1, 0]).all()


def test_writes_store_the_space_named(light, tmp_path):
    _, pic = light
    out = tmp_path / "written.exr"
    fb.write(out, pic, colorspace="acescg", compression="zip")
    assert fb.info(out)["compression"] == "zip"
    np.testing.assert_allclose(fb.read(out, dtype=np.float32, colorspace=("acescg", "linear")), pic, atol=1e-5)
    # Integers into light: sRGB decoded to the space named.
    ints = (np.arange(48, dtype=np.uint8).reshape(4, 4, 3) * 5).astype(np.uint8)
    fb.write(tmp_path / "ints.exr", ints, colorspace=("srgb", "linear"))
    np.testing.assert_allclose(fb.read(tmp_path / "ints.exr", dtype=np.float32)[..., :3],
                               srgb_decode(ints / 255.0), atol=2e-3)  # half samples


@pytest.mark.parametrize("call", [
    lambda p: fb.read(p, colorspace="rec2020"),
    lambda p: fb.read(p, dtype=np.float32, colorspace=("nope", "linear")),
    lambda p: fb.write(p.with_name("x.exr"), np.zeros((2, 2, 4), np.float32), colorspace="rec2020"),
])
def test_an_unknown_space_is_refused_by_name(light, call):
    path, _ = light
    with pytest.raises(ValueError, match="no colour space"):
        call(path)


def test_integer_formats_take_no_space_on_writing(tmp_path):
    with pytest.raises(ValueError, match="colorspace= converts where light is written"):
        fb.write(tmp_path / "x.png", np.zeros((2, 2, 3), np.uint8), colorspace="acescg")
    with pytest.raises(TypeError, match="colorspace is a space's name or a pair"):
        fb.read(tmp_path / "x.png", colorspace=("a", "b", "c"))
