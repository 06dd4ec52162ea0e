"""A frame task whose worker dies halfway the first time, leaving its private directory."""
import os
import tempfile


def die_in_frame(input, output, format, tag="", *rest):
    folder = os.path.dirname(output)
    scratch = tempfile.mkdtemp(prefix=".fb-" + tag, dir=folder)
    marker = os.path.join(os.path.dirname(folder), "died-once")
    if "frame.0003" in input and not os.path.exists(marker):
        open(os.path.join(scratch, os.path.basename(output)), "wb").write(b"half a frame")
        open(marker, "w").close()
        os._exit(3)
    os.rmdir(scratch)
    import fb.dask
    return fb.dask.convert_frame(input, output, format, tag, *rest)


def fail_once(input, output, format, tag="", *rest):
    """A frame task that raises the first time it runs for frame 2 (a marker beside the outputs' folder)."""
    marker = os.path.join(os.path.dirname(os.path.dirname(output)), "failed-once")
    if "frame.0002" in input and not os.path.exists(marker):
        open(marker, "w").close()
        raise OSError("a passing fault")
    import fb.dask
    return fb.dask.convert_frame(input, output, format, tag, *rest)
