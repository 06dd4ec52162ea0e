"""fb.sequences against fbls, and fb.dask.read: a sequence as a lazy dask.array."""
import json
import os
import subprocess

import numpy as np
import pytest

import fb
import fb.dask

from conftest import tool


@pytest.fixture
def shots(tmp_path, rng):
    """shot.0002, 0003, 0005 (7x5 with alpha) of 1-6, and plate.0001-0002 opaque."""
    for n in (2, 3, 5):
        fb.write(tmp_path / ("shot.%04d.png" % n), rng.integers(0, 256, (5, 7, 4), dtype=np.uint8))
    for n in (1, 2):
        fb.write(tmp_path / ("plate.%04d.png" % n), rng.integers(0, 256, (5, 7, 3), dtype=np.uint8))
    (tmp_path / "notes.txt").write_text("")
    return tmp_path


def test_sequences_lists_what_fbls_lists(shots):
    ours = fb.sequences(shots) + fb.sequences(shots / "shot.%04d.png")
    run = subprocess.run([tool("fbls"), "--json", str(shots), str(shots / "shot.%04d.png")], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert ours == [json.loads(line) for line in run.stdout.splitlines()]
    assert ours[2] == {"pattern": str(shots / "shot.####.png"), "first": 2, "last": 5, "step": 1,
                       "frames": [2, 3, 5], "missing": [4]}
    with pytest.raises(fb.FileNotFound):
        fb.sequences(shots / "nothing")
    with pytest.raises(fb.Error, match="no frames there"):
        fb.sequences(shots / "nothing.####.png")


def test_read_is_lazy_and_stacks_the_frames(shots, monkeypatch):
    import dask
    pattern = str(shots / "shot.####.png")
    reads = []
    real = fb.read
    monkeypatch.setattr(fb, "read", lambda path, **kw: reads.append(path) or real(path, **kw))
    frames = fb.dask.read(pattern)  # the frames there: 2, 3, 5
    assert frames.shape == (3, 5, 7, 4) and frames.dtype == np.uint8 and frames.numblocks == (3, 1, 1, 1)
    assert reads == []  # only the first frame's header so far
    with dask.config.set(scheduler="synchronous"):
        got = frames.compute()
    assert sorted(reads) == [str(shots / ("shot.%04d.png" % n)) for n in (2, 3, 5)]
    np.testing.assert_array_equal(got, np.stack([real(shots / ("shot.%04d.png" % n)) for n in (2, 3, 5)]))
    deep = fb.dask.read(pattern, frames=[2], dtype=np.uint16)
    np.testing.assert_array_equal(deep.compute(scheduler="synchronous")[0], real(shots / "shot.0002.png", bits=16))


def test_read_gives_light_as_floats(tmp_path):
    light = {n: np.full((3, 4, 4), (n * 1.5, -0.5, 0.25, 1.0), np.float32) for n in (1, 3)}
    for n, pic in light.items():
        fb.write(tmp_path / ("beauty.%04d.exr" % n), pic)
    frames = fb.dask.read(str(tmp_path / "beauty.####.exr"), frames="1-3", dtype=np.float32, missing="black")
    assert frames.dtype == np.float32
    got = frames.compute(scheduler="synchronous")
    np.testing.assert_array_equal(got[0], light[1])
    np.testing.assert_array_equal(got[2], light[3])
    assert not got[1].any()  # black, alpha 0 too: the frames have alpha
    fb.write(tmp_path / "plate.0001.exr", np.full((3, 4, 3), 2.0, np.float32))
    opaque = fb.dask.read(str(tmp_path / "plate.####.exr"), frames="1-2", dtype=np.float32, missing="black")
    black = opaque.compute(scheduler="synchronous")[1]
    assert not black[..., :3].any() and (black[..., 3] == 1).all()
    review = fb.dask.read(str(tmp_path / "beauty.####.exr"), frames=[3], dtype=np.float16, colorspace="srgb")
    np.testing.assert_array_equal(review.compute(scheduler="synchronous")[0],
                                  fb.read(tmp_path / "beauty.0003.exr", dtype=np.float16, colorspace="srgb"))


def test_read_holds_skips_or_blacks_missing_frames(shots):
    pattern = str(shots / "shot.####.png")
    frame = {n: fb.read(shots / ("shot.%04d.png" % n)) for n in (2, 3, 5)}
    with pytest.raises(fb.FileNotFound):
        fb.dask.read(pattern, frames="1-6")
    held = fb.dask.read(pattern, frames="1-6", missing="hold").compute(scheduler="synchronous")
    np.testing.assert_array_equal(held, np.stack([frame[n] for n in (2, 2, 3, 3, 5, 5)]))
    skipped = fb.dask.read(pattern, frames="1-6", missing="skip")
    assert skipped.shape[0] == 3
    black = fb.dask.read(pattern, frames="4-5", missing="black").compute(scheduler="synchronous")
    assert not black[0].any()  # alpha 0 too: the frames have alpha
    np.testing.assert_array_equal(black[1], frame[5])
    opaque = fb.dask.read(str(shots / "plate.####.png"), frames="2-3", missing="black").compute(scheduler="synchronous")
    assert not opaque[1, ..., :3].any() and (opaque[1, ..., 3] == 255).all()
    # A frame of another size fails when it is computed, by name.
    fb.write(shots / "shot.0006.png", np.zeros((2, 2, 4), np.uint8))
    late = fb.dask.read(pattern, frames="5-6")
    with pytest.raises(fb.Error, match="shot.0006.png: 2x2, not 7x5"):
        late.compute(scheduler="synchronous")
