"""Reading a pix file while it is still being written."""
import threading
import time

import numpy as np
import pytest

import fb

HEADER = 10  # a pix header: width, height, x and y offsets, bits


def grow(path, data, start, chunk, pause):
    with open(path, "ab") as f:
        for at in range(start, len(data), chunk):
            f.write(data[at:at + chunk])
            f.flush()
            time.sleep(pause)


def test_rows_follow_a_file_being_written(tmp_path):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, (60, 50, 3), dtype=np.uint8)
    fb.write(tmp_path / "whole.pix", a, "pix")
    data = (tmp_path / "whole.pix").read_bytes()
    live = tmp_path / "live.pix"
    live.write_bytes(data[:HEADER])
    # Chunks that end inside packets and rows, as a renderer's writes do.
    writer = threading.Thread(target=grow, args=(live, data, HEADER, 997, 0.005))
    writer.start()
    try:
        with fb.open(live) as img:
            rows = list(img.rows(follow=True, timeout=10, poll=0.002))
    finally:
        writer.join()
    np.testing.assert_array_equal(np.stack(rows)[..., :3], a)


def test_a_writer_that_stops_times_out(tmp_path):
    a = np.zeros((40, 30, 3), np.uint8)
    fb.write(tmp_path / "whole.pix", a, "pix")
    data = (tmp_path / "whole.pix").read_bytes()
    (tmp_path / "stalled.pix").write_bytes(data[: len(data) // 2])
    with fb.open(tmp_path / "stalled.pix") as img:
        got = []
        t = time.monotonic()
        with pytest.raises(fb.Error, match="not written after"):
            for row in img.rows(follow=True, timeout=0.3, poll=0.01):
                got.append(row)
        assert 0.3 <= time.monotonic() - t < 5
        assert 0 < len(got) < 40
    # Without follow, the short file is an error at once.
    with fb.open(tmp_path / "stalled.pix") as img:
        with pytest.raises(fb.Error):
            list(img.rows())
