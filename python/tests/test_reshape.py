"""Cropping, resizing and turning pictures: fbconvert's --crop, --resize,
--fit, --filter, --flip and --flop and fb.read's keywords of those names,
against oiiotool's --resize with the same filter, ImageMagick's -crop and
plain NumPy."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

import fb

from conftest import tool

W, H = 150, 100
MAGICK = shutil.which("convert-im6.q16") or shutil.which("convert")


def render(w=W, h=H, seed=7):
    """A render-like RGBA picture: gradients, hard-edged discs, noise, and
    alpha that is opaque, soft-edged and fully transparent, where the
    colour is a saturated red that must never show."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    rgb = np.stack([x / w, y / h, 0.5 + 0.5 * np.sin(x * 0.3) * np.cos(y * 0.2)], -1)
    for _ in range(6):
        cx, cy, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(5, 25)
        rgb[(x - cx) ** 2 + (y - cy) ** 2 < r * r] = rng.uniform(0, 1, 3)
    rgb = np.clip(rgb + rng.normal(0, 0.02, rgb.shape), 0, 1)
    alpha = np.clip((np.hypot(x - w * 0.4, y - h * 0.5) - 20) / -15 + 1, 0, 1)  # a soft disc
    alpha[:, : w // 6] = 1.0  # an opaque band at the left
    rgba = np.concatenate([rgb, alpha[..., None]], -1)
    rgba[alpha == 0, :3] = (1.0, 0.0, 0.0)
    return rgba


def save(path, rgba, bits):
    top = 65535 if bits == 16 else 255
    a = np.round(rgba * top).astype(np.uint16 if bits == 16 else np.uint8)
    fb.write(path, a)
    return a


def load(path, bits):
    return fb.read(path, bits=bits).astype(np.int64)


def run(*args, ok=True):
    r = subprocess.run([str(a) for a in args], capture_output=True, timeout=120)
    if ok:
        assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r


def agree(ours, ref, bits):
    """Within 1/255 at 8 bits (257 at 16) of `ref` (16 bits): alpha, and
    colour premultiplied; straight colour too where alpha is at least 4/255
    (below, an 8-bit alpha leaves straight colour ill-defined); a fully
    transparent pixel's colour is 0."""
    top = 65535 if bits == 16 else 255
    ours = ours.astype(np.float64) / top
    ref = ref.astype(np.float64) / 65535
    tol = 1.0 / 255 + 1e-9
    assert ours.shape == ref.shape
    assert np.abs(ours[..., 3] - ref[..., 3]).max() <= tol
    assert np.abs(ours[..., :3] * ours[..., 3:] - ref[..., :3] * ref[..., 3:]).max() <= tol
    seen = ours[..., 3] >= 4 / 255
    assert np.abs(ours[..., :3] - ref[..., :3])[seen].max() <= tol
    assert (ours[ours[..., 3] == 0, :3] == 0).all()


@pytest.fixture(scope="module")
def fixture(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reshape")
    rgba = render()
    eight = save(folder / "in8.png", rgba, 8)
    save(folder / "in16.png", rgba, 16)
    # The 8-bit picture at 16 bits, for oiiotool: its PNG reader premultiplies
    # 8-bit samples in 8-bit integers, which is not the picture's own colour.
    fb.write(folder / "ref8.png", eight.astype(np.uint16) * 257)
    return folder


# (size, filter asked, the filter oiiotool is given)
# Box only by whole ratios: oiiotool samples the box at pixel centres,
# stb_image_resize weighs the part of a pixel it covers.
RESIZES = [("50x33", None, "catmull-rom"), ("300x200", None, "mitchell"), ("97x41", None, "catmull-rom"),
           ("50x25", "box", "box"), ("300x200", "box", "box"), ("50x33", "triangle", "triangle"),
           ("300x200", "catmull-rom", "catmull-rom"), ("97x41", "mitchell", "mitchell"),
           ("300x200", "bspline", "bspline"), ("63x31", "bspline", "bspline")]


@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("size,asked,theirs", RESIZES)
def test_resize_agrees_with_oiiotool(fixture, tmp_path, bits, size, asked, theirs):
    oiiotool = shutil.which("oiiotool") or pytest.skip("oiiotool not installed")
    src = fixture / ("in%d.png" % bits)
    ref = tmp_path / "ref.png"
    run(oiiotool, fixture / ("in16.png" if bits == 16 else "ref8.png"), "--resize:filter=%s" % theirs, size, "-o", ref)
    ours = tmp_path / "ours.png"
    run(tool("fbconvert"), src, "--resize", size, *(["--filter", asked] if asked else []), ours)
    agree(load(ours, bits), load(ref, 16), bits)
    # fb.read resizes through the same code.
    w, h = map(int, size.split("x"))
    array = fb.read(src, bits=bits, resize=(w, h), filter=asked).astype(np.int64)
    assert (array == load(ours, bits)).all()


def test_transparent_colour_does_not_bleed(tmp_path):
    # Opaque grey beside fully transparent red: no pixel that shows may turn red.
    a = np.zeros((40, 40, 4), np.uint8)
    a[:, :20] = (128, 128, 128, 255)
    a[:, 20:] = (255, 0, 0, 0)
    fb.write(tmp_path / "in.png", a)
    for size in [(13, 13), (100, 100)]:
        for name in [None, "bspline", "catmull-rom"]:
            out = fb.read(tmp_path / "in.png", resize=size, filter=name).astype(int)
            seen = out[..., 3] > 0
            assert np.abs(out[..., 0] - out[..., 1])[seen].max() <= 1, (size, name)
            assert (out[~seen, :3] == 0).all()


def test_premultiplied_input_filters_as_its_straight_twin(fixture, tmp_path):
    # The same picture from a format that stores premultiplied colour (RLA)
    # and from a straight PNG resizes to the same straight colour, within
    # what 8-bit premultiplied samples keep (where alpha is high).
    straight = fb.read(fixture / "in8.png")
    fb.write(tmp_path / "in.rla", straight)
    for size in ["50x33", "300x200"]:
        run(tool("fbconvert"), tmp_path / "in.rla", "--resize", size, tmp_path / "a.png")
        run(tool("fbconvert"), fixture / "in8.png", "--resize", size, tmp_path / "b.png")
        a, b = load(tmp_path / "a.png", 8), load(tmp_path / "b.png", 8)
        assert np.abs(a[..., 3] - b[..., 3]).max() <= 1
        solid = b[..., 3] >= 128
        assert np.abs(a[..., :3] - b[..., :3])[solid].max() <= 2
        assert (a[a[..., 3] == 0, :3] == 0).all()


def expected(a, crop=None, flip=False, flop=False):
    if crop:
        w, h, x, y = crop
        a = a[y:y + h, x:x + w]
    if flip:
        a = a[::-1]
    if flop:
        a = a[:, ::-1]
    return a


TURNS = [dict(crop=(40, 30, 5, 7)), dict(flip=True), dict(flop=True), dict(crop=(40, 30, 5, 7), flip=True),
         dict(crop=(500, 20, 120, 90), flip=True, flop=True), dict(crop=(1, 1, 149, 99), flop=True)]


def options(kw):
    out = []
    if "crop" in kw:
        out += ["--crop", "%dx%d+%d+%d" % kw["crop"]]
    out += ["--flip"] * kw.get("flip", False) + ["--flop"] * kw.get("flop", False)
    return out


@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("kw", TURNS, ids=lambda kw: "-".join(kw))
def test_crop_flip_flop_exact(fixture, tmp_path, bits, kw):
    src = fixture / ("in%d.png" % bits)
    a = fb.read(src, bits=bits)
    want = expected(a, **kw)
    assert (fb.read(src, bits=bits, **kw) == want).all()
    # The whole picture, and rows streamed from file to file (--scanline), alike.
    for extra in [[], ["--scanline"]]:
        for out in ["out.pam", "out.sgi"]:
            run(tool("fbconvert"), *extra, *options(kw), src, tmp_path / out)
            got = fb.read(tmp_path / out, bits=bits)
            if out == "out.pam":
                assert (got == want).all(), (extra, out)
            else:  # 8 bits, premultiplied on the way: alpha comes back as it was
                got = fb.read(tmp_path / out)
                assert (got[..., 3] == fb.read(src, **kw)[..., 3]).all(), (extra, out)


@pytest.mark.skipif(not MAGICK, reason="ImageMagick not installed")
@pytest.mark.parametrize("geometry", ["40x30+5+7", "500x20+120+90", "150x100+0+0", "1x1+149+99"])
def test_crop_as_imagemagick(fixture, tmp_path, geometry):
    run(MAGICK, fixture / "in8.png", "-crop", geometry, "+repage", tmp_path / "im.png")
    run(tool("fbconvert"), "--crop", geometry, fixture / "in8.png", tmp_path / "ours.png")
    assert (load(tmp_path / "ours.png", 8) == load(tmp_path / "im.png", 8)).all()


def test_resize_with_turns_in_order(fixture, tmp_path):
    # crop, then resize, then flip and flop: the same as those steps one by one.
    src = fixture / "in8.png"
    run(tool("fbconvert"), src, "--crop", "100x80+10+5", "--resize", "50x40", "--flip", "--flop", tmp_path / "a.png")
    run(tool("fbconvert"), src, "--crop", "100x80+10+5", tmp_path / "c.png")
    run(tool("fbconvert"), tmp_path / "c.png", "--resize", "50x40", tmp_path / "r.png")
    assert (load(tmp_path / "a.png", 8) == load(tmp_path / "r.png", 8)[::-1, ::-1]).all()
    # The rows path holds the rows for the resize and gives the same.
    run(tool("fbconvert"), "--scanline", src, "--crop", "100x80+10+5", "--resize", "50x40", "--flip", "--flop",
        tmp_path / "s.pam")
    assert (load(tmp_path / "s.pam", 8) == load(tmp_path / "a.png", 8)).all()


@pytest.mark.parametrize("fit,size", [("75x75", (75, 50)), ("1000x20", (30, 20)), ("60x", (60, 40)),
                                      ("x10", (15, 10)), ("300x300", (300, 200))])
def test_fit(fixture, tmp_path, fit, size):
    run(tool("fbconvert"), "--fit", fit, fixture / "in8.png", tmp_path / "out.png")
    assert Image.open(tmp_path / "out.png").size == size
    w, h = fit.split("x")
    array = fb.read(fixture / "in8.png", fit=(int(w) if w else None, int(h) if h else None))
    assert array.shape == (size[1], size[0], 4)
    assert (array == fb.read(tmp_path / "out.png")).all()


@pytest.mark.parametrize("args,message", [
    (["--resize", "64"], '--resize takes WIDTHxHEIGHT (such as 1920x1080), not "64"'),
    (["--resize", "0x10"], '--resize takes WIDTHxHEIGHT'),
    (["--resize", "x10"], '--resize takes WIDTHxHEIGHT'),
    (["--fit", "x"], '--fit takes WIDTHxHEIGHT, WIDTHx or xHEIGHT'),
    (["--fit", "100000x10"], '--fit takes'),
    (["--crop", "10x10+5"], '--crop takes WIDTHxHEIGHT+X+Y'),
    (["--crop", "10x10"], '--crop takes WIDTHxHEIGHT+X+Y (such as 1920x1080+0+60), not "10x10"'),
    (["--crop", "10x10-5-5"], '--crop takes WIDTHxHEIGHT+X+Y'),
    (["--resize", "10x10", "--fit", "5x5"], "give one of --resize and --fit, once"),
    (["--filter", "lanczos3", "--resize", "10x10"],
     'unknown filter "lanczos3" (box, triangle, catmull-rom, mitchell, bspline)'),
    (["--filter", "box"], "--filter goes with --resize or --fit"),
    (["--resize"], "--resize needs WIDTHxHEIGHT"),
])
def test_argument_errors(fixture, tmp_path, args, message):
    r = run(tool("fbconvert"), fixture / "in8.png", tmp_path / "out.png", *args, ok=False)
    assert r.returncode == 2
    assert message in r.stderr.decode()
    assert not (tmp_path / "out.png").exists()


def test_crop_outside_fails_by_name(fixture, tmp_path):
    r = run(tool("fbconvert"), "--crop", "10x10+150+0", fixture / "in8.png", tmp_path / "out.png", ok=False)
    assert r.returncode == 1
    assert "in8.png: the crop 10x10+150+0 lies outside the picture (150x100)" in r.stderr.decode()
    with pytest.raises(fb.Error, match="lies outside the picture"):
        fb.read(fixture / "in8.png", crop=(10, 10, 0, 100))


@pytest.mark.parametrize("kw,message", [
    (dict(resize=(10,)), "resize takes 2 whole numbers"),
    (dict(resize=(10, None)), "resize takes 2 whole numbers"),
    (dict(crop="10x10+1"), "crop takes WIDTHxHEIGHT+X+Y"),
    (dict(fit=(None, None)), "fit takes WIDTHxHEIGHT, WIDTHx or xHEIGHT"),
    (dict(resize=(5, 5), fit=(5, 5)), "give one of resize and fit"),
    (dict(filter="lanczos3", fit=(5, None)), 'unknown filter "lanczos3"'),
    (dict(filter="box"), "filter goes with resize or fit"),
])
def test_read_keyword_errors(fixture, kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fb.read(fixture / "in8.png", **kw)


def test_read_into_out_reshaped(fixture):
    out = np.zeros((33, 50, 4), np.uint8)
    assert fb.read(fixture / "in8.png", out=out, resize=(50, 33)) is out
    assert (out == fb.read(fixture / "in8.png", resize=(50, 33))).all()
    with pytest.raises(ValueError, match="out has the shape"):
        fb.read(fixture / "in8.png", out=np.zeros((100, 150, 4), np.uint8), resize=(50, 33))
