"""Many Python threads on the package at once: each call gets the result it
gets alone, threads sharing one image or writer take turns, and every
thread's failures keep their own text."""
import errno
import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import fb
import fb.dask

from conftest import tool

FORMATS = sorted(fb.FORMATS)
THREADS = 8


@pytest.fixture(autouse=True)
def switch_often():
    """Python threads switch every microsecond rather than every 5 ms, so
    that calls on one object meet."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def picture(rng, h, w, dtype=np.uint8):
    """Random colour at full alpha, which every format gives back as it was."""
    top = 65536 if dtype == np.uint16 else 256
    a = rng.integers(0, top, (h, w, 4), dtype=dtype)
    a[..., 3] = top - 1
    return a


def outcome(call, *args, **kw):
    """What a call gave: its array, its value, or its failure's type, errno and text."""
    try:
        got = call(*args, **kw)
    except Exception as e:
        return ("failed", type(e).__name__, getattr(e, "errno", None), str(e))
    return ("array", got.dtype.str, got.shape, got.tobytes()) if isinstance(got, np.ndarray) else ("value", got)


def one_file(folder, pic, fmt, bits):
    """Writes, then reads every way the package reads; answers what each gave."""
    path = os.path.join(folder, "p." + fmt)
    fb.write(path, pic, fmt)
    with fb.open(path, bits=bits) as img:
        rows = img.read()
    # An RLA header records the name the file was written under.
    data = None if fmt == "rla" else open(path, "rb").read()
    info = fb.info(path)
    assert info.pop("file") == path  # and a pix matte's name is the picture's own
    if "matte" in info:
        assert info.pop("matte") == os.path.join(folder, "p.m")
    return (data, rows.tobytes(), outcome(fb.read, path, bits=bits),
            outcome(fb.read, path, contiguous=False), info, outcome(checksum, path))


def checksum(path):
    r = fb.dask.checksum_frame(path)
    if not r.ok:
        raise fb.Error(r.error)
    return r.checksum


def test_threads_on_different_files_get_what_one_thread_gets(tmp_path, rng):
    # 20 files a thread, every format, some TIFFs tall enough for the
    # library's own strip threads.
    jobs = []
    for i in range(20):
        fmt = FORMATS[i % len(FORMATS)]
        wide = fmt == "tiff16" and i % 2
        jobs.append((picture(rng, 150 if i % 3 == 0 else 24, 33 + i, np.uint16 if wide else np.uint8), fmt,
                     16 if i % 4 == 1 else 8))
    alone = []
    for i, (pic, fmt, bits) in enumerate(jobs):
        os.mkdir(tmp_path / ("alone%d" % i))
        alone.append(one_file(str(tmp_path / ("alone%d" % i)), pic, fmt, bits))

    def run(k, i):
        folder = str(tmp_path / ("t%d_%d" % (k, i)))
        os.mkdir(folder)
        return one_file(folder, *jobs[i])

    tasks = [(k, i) for k in range(THREADS) for i in range(len(jobs))]
    with ThreadPoolExecutor(THREADS) as pool:
        got = list(pool.map(lambda t: run(*t), tasks))
    for (k, i), result in zip(tasks, got):
        assert result == alone[i], "thread %d, file %d (%s)" % (k, i, jobs[i][1])


def test_conversions_of_one_openexr_file_at_once_match_fbconvert(tmp_path, rng):
    # Straight-alpha outputs divide colour by alpha, premultiplied ones do
    # not, and 16-bit ones keep the depth: each conversion's own choice,
    # while others make other choices on other threads.
    pic = picture(rng, 20, 30)
    pic[..., 3] = np.arange(30, dtype=np.uint8) * 8 + 5
    fb.write(tmp_path / "src.tif", pic, "tiff")
    r = fb.dask.convert_frame(str(tmp_path / "src.tif"), str(tmp_path / "src.exr"), "exr")
    assert r.ok, r.error
    outputs = {"png": "png", "pam": "pam", "tiff16": "tif", "tiff": "tif", "sgi": "sgi", "bmp32": "bmp", "exr": "exr"}
    theirs = {}
    for name, ext in outputs.items():
        folder = tmp_path / ("fbconvert-" + name)
        folder.mkdir()
        run = subprocess.run([tool("fbconvert"), "-q", "--type", name, "-o", str(folder), str(tmp_path / "src.exr")],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        theirs[name] = (folder / ("src." + ext)).read_bytes()

    def run(k, name):
        out = tmp_path / ("t%d" % k) / (name + "." + outputs[name])
        out.parent.mkdir(exist_ok=True)
        r = fb.dask.convert_frame(str(tmp_path / "src.exr"), str(out), name, "t%d" % k)
        return out.read_bytes() if r.ok else r.error

    tasks = [(k, name) for k in range(THREADS) for name in outputs] * 2
    with ThreadPoolExecutor(THREADS) as pool:
        got = list(pool.map(lambda t: run(*t), tasks))
    for (k, name), result in zip(tasks, got):
        assert result == theirs[name], "thread %d, %s" % (k, name)


@pytest.mark.parametrize("fmt", ["sgi", "pix", "tiff", "bmp32"])
def test_threads_sharing_one_image_and_one_writer_take_turns(tmp_path, fmt):
    # Every row tells its number, so a row lost, read twice or torn shows.
    h, w = 300, 64
    pic = np.empty((h, w, 4), np.uint8)
    pic[..., 0] = (np.arange(h) % 256)[:, None]
    pic[..., 1] = (np.arange(h) // 256)[:, None]
    pic[..., 2] = np.arange(w)[None, :]
    pic[..., 3] = 255  # full alpha: every format gives the numbers back as they were
    path = tmp_path / ("shared." + fmt)
    fb.write(path, pic, fmt)

    def number(row):
        assert (row[:, 0] == row[0, 0]).all() and (row[:, 2] == np.arange(w)).all() and (row[:, 3] == 255).all()
        return int(row[0, 0]) + 256 * int(row[0, 1])

    start = threading.Barrier(2)
    with fb.open(path) as img, ThreadPoolExecutor(2) as pool:
        def reader():
            start.wait()
            return [number(row) for row in img.rows()]
        seen = [f.result() for f in [pool.submit(reader) for _ in range(2)]]
    assert sorted(seen[0] + seen[1]) == list(range(h))
    assert seen[0] == sorted(seen[0]) and seen[1] == sorted(seen[1])

    # Two threads hand rows to one writer: each row lands once, whole.
    out = tmp_path / ("written." + fmt)
    rows = iter(range(h))
    take = threading.Lock()
    with fb.writer(out, w, h, 4, fmt) as wr, ThreadPoolExecutor(2) as pool:
        def writer():
            start.wait()
            while True:
                with take:
                    y = next(rows, None)
                if y is None:
                    return
                wr.write_row(pic[y])
        for f in [pool.submit(writer) for _ in range(2)]:
            f.result()
        assert wr.rows_done == h
    back = fb.read(out)
    assert sorted(number(row) for row in back) == list(range(h))


def test_closing_an_image_waits_for_the_read_in_progress(tmp_path, rng):
    pic = picture(rng, 400, 300)
    fb.write(tmp_path / "p.sgi", pic, "sgi")
    with ThreadPoolExecutor(1) as pool:
        for _ in range(20):
            img = fb.open(tmp_path / "p.sgi")
            got = []

            def read():
                try:
                    for row in img.rows():
                        got.append(row.copy())
                except ValueError as e:
                    return str(e)
                return "read to the end"

            reading = pool.submit(read)
            img.close()
            assert reading.result() in ("the image is closed", "read to the end")
            assert img.closed
        # Whatever was read before the close is the picture's own.
            for y, row in enumerate(got):
                np.testing.assert_array_equal(row, pic[y])


def test_each_thread_gets_its_own_failures(tmp_path, rng):
    # Every thread has files of its own, so a text from another thread's
    # failure would name the wrong file.
    good = picture(rng, 40, 30)
    cases = []
    for k in range(THREADS):
        folder = tmp_path / ("t%d" % k)
        folder.mkdir()
        for fmt in FORMATS:
            p = folder / ("good." + fmt)
            fb.write(p, good, fmt)
            data = p.read_bytes()
            (folder / ("half." + fmt)).write_bytes(data[: len(data) // 2])
            (folder / ("head." + fmt)).write_bytes(data[:12])
        (folder / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40))
        names = [str(folder / n) for n in sorted(os.listdir(folder))] + [str(folder / "missing.sgi")]
        cases.append(names)

    def results(names):
        out = []
        for n in names:
            out += [outcome(fb.read, n), outcome(fb.info, n), outcome(checksum, n)]
        return out

    alone = [results(names) for names in cases]
    missing = alone[0][-3]
    assert missing[1] == "FileNotFound" and missing[2] == errno.ENOENT and "missing.sgi" in missing[3]
    assert sum(r[0] == "failed" for r in alone[0]) > 2 * len(FORMATS)
    # Alternating good and failing calls on all threads at once.
    with ThreadPoolExecutor(THREADS) as pool:
        got = list(pool.map(lambda k: [results(cases[k]) for _ in range(5)], range(THREADS)))
    for k in range(THREADS):
        for attempt in got[k]:
            assert attempt == alone[k], "thread %d" % k


def test_a_row_half_read_waits_in_the_image_not_in_the_callers_row(tmp_path, rng):
    # A pix image whose matte is not written yet: the colour of the next row
    # has arrived, its matte not.  The call that finds the matte may be
    # another thread's, with a row array of its own.
    pic = picture(rng, 30, 20)
    fb.write(tmp_path / "whole.pix", pic, "pix")
    (tmp_path / "live.pix").write_bytes((tmp_path / "whole.pix").read_bytes())
    matte = (tmp_path / "whole.m").read_bytes()
    (tmp_path / "live.m").write_bytes(matte[: len(matte) // 2])
    rows = []
    with fb.open(tmp_path / "live.pix") as img:
        assert img.channels == 4
        stalled = False
        while len(rows) < img.height:
            row = np.zeros((img.width, 4), np.uint8)  # each call a row of its own
            n, _ = img._reader.read_row(row)
            if n == img.width:
                rows.append(row)
            else:
                assert n >= 0 and not stalled
                stalled = True
                with open(tmp_path / "live.m", "ab") as f:
                    f.write(matte[len(matte) // 2:])
        assert stalled
    np.testing.assert_array_equal(np.stack(rows), pic)
