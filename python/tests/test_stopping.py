"""Reads that stop: Ctrl-C between rows, and file objects left as they were found."""
import os
import signal
import subprocess
import threading

import numpy as np
import pytest

import fb


SIDE = 8000  # a tenth of a second or more to read, noise being slow to decode


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A picture long enough to read that a signal lands in the middle."""
    path = tmp_path_factory.mktemp("big") / "big.rla"
    fb.write(path, np.random.default_rng(3).integers(0, 256, (SIDE, SIDE, 4), np.uint8))
    return path


@pytest.mark.parametrize("into", [False, True])
def test_ctrl_c_stops_a_long_read_between_rows(big, into):
    out = np.full((SIDE, SIDE, 4), 7, np.uint8) if into else None
    before = open_descriptors()
    timer = threading.Timer(0.01, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as stopped:
            fb.read(big, out=out)
    finally:
        timer.join()
    assert stopped.traceback[-1].name == "read"
    if into:  # stopped between rows: the last rows were never read
        assert (out[-1] == 7).all()
    assert open_descriptors() == before
    # The next read is not stopped by the old request.
    assert fb.read(big, out=out).shape == (SIDE, SIDE, 4)


def test_ctrl_c_ignored_leaves_reads_alone(big):
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        timer = threading.Timer(0.01, lambda: os.kill(os.getpid(), signal.SIGINT))
        timer.start()
        assert fb.read(big).shape == (SIDE, SIDE, 4)
        timer.join()
    finally:
        signal.signal(signal.SIGINT, old)


@pytest.mark.parametrize("name,compress", [("c.sgi", True), ("p.tif", False), ("m.pix", False)])
def test_file_objects_are_left_as_found(tmp_path, name, compress):
    a = np.random.default_rng(1).integers(0, 256, (20, 30, 4), np.uint8)
    path = tmp_path / name
    fb.write(path, a)
    if compress:
        subprocess.run(["compress", "-f", str(path)], check=True)
        path = tmp_path / (name + ".Z")
    with open(path, "rb") as f:
        before = open_descriptors()
        for _ in range(5):
            info = fb.info(f)
            assert f.tell() == 0
            picture = fb.read(f)
        assert open_descriptors() == before  # nothing opened on the caller's behalf stays open
        assert picture.shape == (20, 30, 4) and info["width"] == 30
        f.seek(7)
        fb.info(f)
        assert f.tell() == 7  # fb reads the file from its start, and leaves the offset alone
