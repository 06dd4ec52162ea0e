"""fb.dask on a LocalCluster of worker processes, against fbconvert and fbinfo."""
import os
import re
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
    # Proxies of a 100-frame sequence: fbconvert's workers, fb.dask.convert and
    # fbconvert --dask write the same files, byte for byte.
    shots = tmp_path / "shots"
    shots.mkdir()
    rng = np.random.default_rng(9)
    for n in range(1, 101):
        a = rng.integers(0, 256, (80, 120, 4), dtype=np.uint8)
        a[:, :30, 3] = 0  # transparent, its colour noise
        fb.write(shots / ("frame.%04d.png" % n), a)
    pattern = str(shots / "frame.####.png")
    run = subprocess.run([tool("fbconvert"), "-j", "2", "-q", "--frames", "1-100", "--type", "png",
                          "-o", str(tmp_path / "workers"), *shell, pattern], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    results = fb.dask.convert(pattern, tmp_path / "dask", "png", client=client, frames=range(1, 101), timeout=120,
                              **keywords)
    assert all(r.ok for r in results), results
    env = dict(os.environ, FB_PYTHON=sys.executable)
    run = subprocess.run([tool("fbconvert"), "--dask", client.scheduler.address, "--type", "png",
                          "-o", str(tmp_path / "shell"), *shell] + sorted(str(p) for p in shots.iterdir()),
                         capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    names = sorted(os.listdir(tmp_path / "workers"))
    assert names == ["frame.%04d.png" % n for n in range(1, 101)]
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


def summary(text):
    """fbconvert's summary line without its times."""
    return re.sub(r"[0-9.]+ s \([0-9.]+ files/s\)", "T", text)


@pytest.fixture(scope="module")
def sequence(tmp_path_factory):
    """Frames 2, 3 and 5 of 1-6, with alpha, one named with a byte that is no UTF-8."""
    folder = tmp_path_factory.mktemp("sequence")
    rng = np.random.default_rng(7)
    for n in (2, 3, 5):
        picture = rng.integers(0, 256, (5, 7, 4), dtype=np.uint8)
        fb.write(folder / ("frame.%04d.pam" % n), picture)
        fb.write(os.fsdecode(os.fsencode(str(folder)) + b"/caf\xe9.%04d.pam" % n), picture)
    return folder


CASES = [
    ["--missing", "hold", "--frames", "1-6", "{seq}/frame.####.pam", "out.####.rla"],
    ["--missing", "black", "--frames", "1-6", "--type", "exr", "-o", "exr", "{seq}/frame.%04d.pam"],
    ["-v", "--missing", "skip", "--frames", "1-6", "{seq}/frame.####.pam", "sub/o.#.tif"],
    ["--frames", "1-6", "--alpha-in", "premultiplied", "{seq}/frame.####.pam", "o.####.png"],
    ["--frames", "2-3", "--linear", "--exposure", "0.5", "--compression", "zip", "--scanline", "--type", "exr", "-o",
     "x", "{seq}/frame.####.pam"],
    ["-q", "--no-clobber", "--missing", "hold", "--frames", "1-3", "{seq}/frame.####.pam", "keep.####.sgi"],
    ["--missing", "hold", "--frames", "1-3", b"{seq}/caf\xe9.####.pam", b"caf\xe9.####.pix"],
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: " ".join(map(os.fsdecode, c)))
def test_fbconvert_dask_converts_what_fbconvert_converts(client, sequence, tmp_path, case):
    args = [a.replace(b"{seq}", os.fsencode(str(sequence))) if isinstance(a, bytes) else a.replace("{seq}", str(sequence))
            for a in case]
    env = dict(os.environ, FB_PYTHON=sys.executable)
    runs = {}
    for how, extra in (("local", []), ("dask", ["--dask", client.scheduler.address])):
        folder = tmp_path / how
        folder.mkdir()
        (folder / "keep.0002.sgi").write_bytes(b"left alone")  # for --no-clobber
        run = subprocess.run([tool("fbconvert")] + extra + args, cwd=folder, capture_output=True, env=env,
                             timeout=120)
        files = {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}
        runs[how] = (run.returncode, sorted(run.stderr.splitlines()), summary(run.stdout.decode(errors="replace")), files)
    assert runs["dask"][0] == runs["local"][0], runs["dask"][1]
    assert runs["dask"][1] == runs["local"][1]  # the same notes and errors, names as given
    assert runs["dask"][2] == runs["local"][2]
    assert runs["dask"][3].keys() == runs["local"][3].keys()
    for name, data in runs["local"][3].items():
        assert runs["dask"][3][name] == data, name
    assert len(runs["local"][3]) > 1


def test_fbconvert_dask_shows_fbconverts_own_usage_and_progress(client, sequence, tmp_path):
    run = subprocess.run([tool("fbconvert"), "--dask", client.scheduler.address, "--bogus", "a", "b"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "fbconvert: unknown option --bogus" in run.stderr
    assert "python3 -m fb.dask" not in run.stderr + run.stdout
    # On a terminal both draw the same progress line.
    import pty
    lines = {}
    for how, extra in (("local", ["-j", "2"]), ("dask", ["--dask", client.scheduler.address])):
        controller, terminal = pty.openpty()
        run = subprocess.run([tool("fbconvert")] + extra + ["--frames", "2-3", str(sequence / "frame.####.pam"),
                             str(tmp_path / how / "o.####.png")], stderr=terminal, stdout=subprocess.PIPE,
                             env=dict(os.environ, FB_PYTHON=sys.executable), timeout=120)
        os.close(terminal)
        drawn = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            drawn += chunk
        os.close(controller)
        assert run.returncode == 0
        lines[how] = re.findall(rb"\[2/2\] 100%  [0-9.]+ s  [0-9.]+ files/s", drawn)
    assert lines["local"] and lines["dask"]


def test_fbconvert_dask_names_the_interpreter_without_the_package(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    probe = subprocess.run([sys.executable, "-c", "import fb"], env=env, cwd=tmp_path, capture_output=True)
    if probe.returncode == 0:
        pytest.skip("fb is installed for %s" % sys.executable)
    env["FB_PYTHON"] = sys.executable
    (tmp_path / "a.png").write_bytes(b"")
    run = subprocess.run([tool("fbconvert"), "--dask", "local", str(tmp_path / "a.png"), str(tmp_path / "b.png")],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "%s cannot import fb.dask (No module named 'fb')" % sys.executable in run.stderr
    assert "set FB_PYTHON" in run.stderr


def test_convert_takes_missing_settings_and_any_format(client, sequence, tmp_path):
    ours = fb.dask.convert(str(sequence / "frame.####.pam"), tmp_path / "ours", "exr", client=client,
                           frames="1-6", missing="hold", alpha_in="premultiplied", compression="zip", timeout=120)
    assert [r.ok for r in ours] == [True] * 6
    assert ours[0].input == str(sequence / "frame.0001.pam") and "holds" in ours[0].note
    run = subprocess.run([tool("fbconvert"), "--missing", "hold", "--alpha-in", "premultiplied", "--compression", "zip",
                          "--frames", "1-6", "--type", "exr", "-o", str(tmp_path / "theirs"),
                          str(sequence / "frame.####.pam")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert sorted(os.listdir(tmp_path / "ours")) == sorted(os.listdir(tmp_path / "theirs"))
    for name in os.listdir(tmp_path / "theirs"):
        assert (tmp_path / "ours" / name).read_bytes() == (tmp_path / "theirs" / name).read_bytes(), name
    skipped = fb.dask.convert(str(sequence / "frame.####.pam"), tmp_path / "skip", "png", client=client,
                              frames=range(1, 4), missing="skip")
    assert [(r.ok, r.output is None) for r in skipped] == [(True, True), (True, False), (True, False)]
    with pytest.raises(TypeError, match="layers"):
        fb.dask.convert(str(sequence / "frame.####.pam"), tmp_path, "png", client=client, frames="2", layers="x")
    with pytest.raises(ValueError, match="compression"):
        fb.dask.convert(str(sequence / "frame.####.pam"), tmp_path, "png", client=client, frames="2", compression="x")


def test_convert_retries_gives_futures_and_progress(client, sequence, tmp_path, monkeypatch):
    import dying
    monkeypatch.setattr(fb.dask, "convert_frame", dying.fail_once)
    pattern = str(sequence / "frame.####.pam")
    first = fb.dask.convert(pattern, tmp_path / "a" / "out", "png", client=client, frames="2-3")
    assert [r.ok for r in first] == [False, True] and "a passing fault" in first[0].error
    seen = []
    again = fb.dask.convert(pattern, tmp_path / "b" / "out", "png", client=client, frames="2-3", retries=1,
                            progress=lambda done, total: seen.append((done, total)))
    assert (tmp_path / "b" / "failed-once").exists() and [r.ok for r in again] == [True, True]
    assert seen == [(1, 2), (2, 2)]
    monkeypatch.undo()
    futures = fb.dask.convert(pattern, tmp_path / "c", "png", client=client, frames="2-3,5", futures=True)
    results = client.gather(futures)
    assert [r.output for r in results] == [str(tmp_path / "c" / ("frame.%04d.png" % n)) for n in (2, 3, 5)]
    assert all(r.ok for r in results)
    with pytest.raises(ValueError, match="futures"):
        fb.dask.convert(pattern, tmp_path / "d", "png", frames="2", futures=True)


UNGUARDED = """
import fb.dask
fb.dask.convert({frames!r}, {out!r}, "png", frames="2-3", workers=1)
print("converted")
"""
GUARDED = """
import fb.dask

def work():
    fb.dask.convert({frames!r}, {out!r}, "png", frames="2-3", workers=1)
    print("converted")

if __name__ == "__main__":
    work()
"""


@pytest.mark.parametrize("guarded", [False, True], ids=["unguarded", "guarded"])
def test_a_script_without_the_main_guard_fails_at_once(sequence, tmp_path, guarded):
    script = tmp_path / "script.py"
    script.write_text((GUARDED if guarded else UNGUARDED).format(frames=str(sequence / "frame.####.pam"),
                                                                 out=str(tmp_path / "out")))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    if guarded:
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == "converted"
        return
    assert run.returncode == 1
    assert "UnguardedScript" in run.stderr and 'if __name__ == "__main__":' in run.stderr
    assert "%s, line 3" % script in run.stderr
    assert "converted" not in run.stdout and len(run.stderr.splitlines()) < 30  # no workers ran it again
