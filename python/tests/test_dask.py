"""fb.dask on a LocalCluster of worker processes, against fbconvert and fbinfo."""
import os
import subprocess
import sys

import numpy as np
import pytest

import fb
import fb.dask

from conftest import local_client, tool

distributed = pytest.importorskip("distributed")

FRAMES = range(1, 51)
BAD = 25


@pytest.fixture(scope="module")
def client():
    # Workers import the tests' helper modules too.
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), here]))
    yield from local_client(3)


@pytest.fixture(scope="module")
def frames(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shots")
    rng = np.random.default_rng(50)
    for n in FRAMES:
        path = folder / ("frame.%04d.rla" % n)
        if n == BAD:
            path.write_bytes(b"\x00" * 900)  # not an image
        else:
            fb.write(path, rng.integers(0, 256, (12, 16, 4), dtype=np.uint8), "rla")
    return folder


def names(folder):
    return [str(folder / ("frame.%04d.rla" % n)) for n in FRAMES]


def test_convert_matches_fbconvert(client, frames, tmp_path):
    out = tmp_path / "dask"
    results = fb.dask.convert(str(frames / "frame.####.rla"), out, "sgi", client=client,
                              frames=FRAMES, timeout=120)
    assert [r.input for r in results] == names(frames)
    failed = [r for r in results if not r.ok]
    assert len(failed) == 1 and failed[0].input.endswith("frame.%04d.rla" % BAD)
    assert failed[0].error.startswith(failed[0].input + ": ")
    assert "not a recognized image format" in failed[0].error
    assert all(r.output == str(out / os.path.basename(r.input).replace(".rla", ".sgi")) for r in results)

    theirs = tmp_path / "fbconvert"
    run = subprocess.run([tool("fbconvert"), "--type", "sgi", "-o", str(theirs)] + names(frames),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    ours = sorted(os.listdir(out))
    assert ours == sorted(os.listdir(theirs)) and len(ours) == 49  # nothing partial, no scratch left
    for name in ours:
        assert (out / name).read_bytes() == (theirs / name).read_bytes(), name


def test_checksum_matches_fbinfo(client, frames):
    results = fb.dask.checksum(names(frames), client=client, timeout=120)
    run = subprocess.run([tool("fbinfo"), "--checksum"] + names(frames), capture_output=True,
                         text=True, timeout=120)
    expected = {line.split(":")[0]: line.split()[-1] for line in run.stdout.splitlines()}
    assert len(expected) == 49
    for r in results:
        if r.input.endswith("frame.%04d.rla" % BAD):
            assert not r.ok and r.input in r.error
        else:
            assert r.ok and r.checksum == expected[r.input]


def test_fbconvert_dask_submits_from_the_shell(client, frames, tmp_path):
    out = tmp_path / "shell"
    env = dict(os.environ, FB_PYTHON=sys.executable)
    run = subprocess.run([tool("fbconvert"), "--dask", client.scheduler.address, "--type", "pix",
                          "-o", str(out)] + names(frames)[:6], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "6 of 6 files converted to pix" in run.stdout
    assert sorted(os.listdir(out)) == sorted(["frame.%04d.%s" % (n, e) for n in range(1, 7) for e in ("pix", "m")])
    run = subprocess.run([tool("fbconvert"), "--dask", client.scheduler.address, "--type", "pix",
                          "-o", str(out), names(frames)[BAD - 1]], capture_output=True, text=True,
                         env=env, timeout=120)
    assert run.returncode == 1 and "frame.%04d.rla: " % BAD in run.stderr


def test_same_output_name_fails_by_name(client, frames, tmp_path):
    other = tmp_path / "again"
    other.mkdir()
    (other / "frame.0001.rla").write_bytes((frames / "frame.0001.rla").read_bytes())
    results = fb.dask.convert([str(frames / "frame.0001.rla"), str(other / "frame.0001.rla")],
                              tmp_path / "out", "tiff", client=client, timeout=60)
    assert [r.ok for r in results] == [True, False]
    assert "is already written from" in results[1].error


def test_a_worker_that_dies_mid_frame_leaves_nothing_behind(client, frames, tmp_path, monkeypatch):
    import dying
    monkeypatch.setattr(fb.dask, "convert_frame", dying.die_in_frame)
    out = tmp_path / "died"
    results = fb.dask.convert(names(frames)[:5], out, "rla", client=client, timeout=120)
    assert (tmp_path / "died-once").exists()  # frame 3's first worker died
    assert all(r.ok for r in results), results  # Dask ran it again elsewhere
    assert sorted(os.listdir(out)) == ["frame.%04d.rla" % n for n in range(1, 6)]
    for n in range(1, 6):
        np.testing.assert_array_equal(fb.read(out / ("frame.%04d.rla" % n)), fb.read(names(frames)[n - 1]))
    client.wait_for_workers(3, timeout=60)


def test_a_local_cluster_takes_the_cores_this_process_may_use():
    # Pinned to one core, the batch's own cluster starts one worker, not one
    # per core of the machine.
    script = ("import fb.dask\n"
              "c = fb.dask._Cluster(None, None)\n"
              "try:\n"
              "    print(len(c.client.scheduler_info()['workers']))\n"
              "finally:\n"
              "    c.close()\n")
    env = dict(os.environ)
    env.pop("FB_THREADS", None)
    run = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", script], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[-1] == "1"


@pytest.mark.parametrize("shell,keywords", [
    (["--fit", "48x", "--flop"], dict(fit=(48, None), flop=True)),
    (["--crop", "100x60+10+5", "--resize", "150x90", "--filter", "bspline", "--flip"],
     dict(crop=(100, 60, 10, 5), resize=(150, 90), filter="bspline", flip=True)),
])
def test_proxies_alike_from_fbconvert_and_dask(client, tmp_path, shell, keywords):
    # Proxies of a sequence: fbconvert's workers, fb.dask.convert and
    # fbconvert --dask write the same files, byte for byte.
    shots = tmp_path / "shots"
    shots.mkdir()
    rng = np.random.default_rng(9)
    for n in range(1, 7):
        a = rng.integers(0, 256, (80, 120, 4), dtype=np.uint8)
        a[:, :30, 3] = 0  # transparent, its colour noise
        fb.write(shots / ("frame.%04d.png" % n), a)
    pattern = str(shots / "frame.####.png")
    run = subprocess.run([tool("fbconvert"), "-j", "2", "-q", "--frames", "1-6", "--type", "png",
                          "-o", str(tmp_path / "workers"), *shell, pattern], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    results = fb.dask.convert(pattern, tmp_path / "dask", "png", client=client, frames=range(1, 7), timeout=120,
                              **keywords)
    assert all(r.ok for r in results), results
    env = dict(os.environ, FB_PYTHON=sys.executable)
    run = subprocess.run([tool("fbconvert"), "--dask", client.scheduler.address, "--type", "png",
                          "-o", str(tmp_path / "shell"), *shell] + sorted(str(p) for p in shots.iterdir()),
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    names = sorted(os.listdir(tmp_path / "workers"))
    assert names == ["frame.%04d.png" % n for n in range(1, 7)]
    for where in ("dask", "shell"):
        assert sorted(os.listdir(tmp_path / where)) == names
        for name in names:
            assert (tmp_path / where / name).read_bytes() == (tmp_path / "workers" / name).read_bytes(), (where, name)
    first = fb.read(tmp_path / "workers" / names[0])
    assert first.shape == fb.read(shots / names[0], **keywords).shape
    assert (first == fb.read(shots / names[0], **keywords)).all()


def test_dask_convert_refuses_a_bad_reshape_before_any_task(client, tmp_path):
    with pytest.raises(ValueError, match="resize takes WIDTHxHEIGHT"):
        fb.dask.convert([str(tmp_path / "none.png")], tmp_path / "out", "png", client=client, resize="12")
    assert not (tmp_path / "out").exists()
