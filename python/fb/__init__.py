"""libfb for Python: raster image files as NumPy arrays.

Pictures are arrays of shape (height, width, 4), RGBA, top row first::

    import fb
    picture = fb.read("frame.0001.rla")           # uint8, (h, w, 4)
    deep = fb.read("scan.tif", bits=16)           # uint16, all 16 bits
    fb.write("frame.0001.sgi", picture, format="sgi")

    with fb.open("frame.0002.rla") as img:        # one scanline at a time
        for y, row in enumerate(img.rows(follow=True, timeout=30)):
            ...

A pix image brings its ".m" matte as alpha, and a one-channel picture shows
its values in all four samples, as the command-line tools do.  Failures
raise fb.Error (an OSError) with the library's text; a failed write leaves
nothing under its name.

Threads: calls on different files and objects run in parallel on several
threads, libfb working without the GIL.  One Image or Writer is used by one
thread at a time: threads that share one take turns (the package
serializes calls on the same object), so each row goes to exactly one of
them.
"""
from __future__ import annotations

import os
import time
from typing import IO, Iterator, Optional, Union

import numpy as np

from . import _fb
from ._fb import Error

__all__ = ["Error", "FORMATS", "read", "info", "write", "open", "writer", "Image", "Writer"]

# Output format name -> libfb type code.
FORMATS = {"pix": 1, "sgi": 2, "tiff": 4, "tiff16": 5, "rla": 9, "bmp32": 12, "bmp24": 13}

Source = Union[str, "os.PathLike[str]", IO[bytes], int]


def _source(src: Source) -> tuple[Optional[str], int]:
    """(name, -1) for a path, (None, fd) for an open binary file or a descriptor."""
    if isinstance(src, int) and not isinstance(src, bool):
        return None, src
    if isinstance(src, (str, os.PathLike)):
        name = os.fspath(src)
        if isinstance(name, bytes):
            name = os.fsdecode(name)
        return name, -1
    fileno = getattr(src, "fileno", None)
    if fileno is None:
        raise TypeError("read from a path, an open binary file or a descriptor, not %r" % type(src).__name__)
    flush = getattr(src, "flush", None)
    if flush is not None and getattr(src, "writable", lambda: False)():
        flush()
    return None, fileno()


def _type(format: str) -> int:
    try:
        return FORMATS[format.lower()]
    except (KeyError, AttributeError):
        raise ValueError("unknown format %r; one of %s" % (format, ", ".join(FORMATS))) from None


def info(src: Source) -> dict:
    """The header of an image: format, width, height, channels, bits, offsets.

    `offsets` is the (x, y) of a pix header, None for other formats; `type`
    the libfb type code.
    """
    name, fd = _source(src)
    return _fb.info(name, fd)


def read(src: Source, bits: int = 8, out: Optional[np.ndarray] = None,
         contiguous: bool = True) -> np.ndarray:
    """The whole picture: (height, width, 4), top row first, C-contiguous.

    bits=8 gives uint8; bits=16 gives uint16, the whole samples of a 16-bit
    TIFF and 8-bit samples times 257 for every other file.  With `out` (a
    C-contiguous array of the picture's shape and type) the picture goes
    there, which saves a new array's memory for each of many frames.

    contiguous=False (8 bits, no `out`) reads in the library's whole-picture
    mode, whose buffer holds the bottom row first, and answers a view of it
    from the top (a negative row stride): exactly the C call's cost.
    """
    name, fd = _source(src)
    if not contiguous and bits == 8 and out is None:
        return _fb.read_view(name, fd)
    return _fb.read(name, fd, bits, out)


class Image:
    """An image open for reading one scanline at a time (see fb.open)."""

    def __init__(self, src: Source, bits: int = 8):
        name, fd = _source(src)
        self._reader = _fb.Reader(name, fd, bits)
        header = self._reader.header
        self.format: str = header["format"]
        self.width: int = header["width"]
        self.height: int = header["height"]
        self.channels: int = header["channels"]
        self.bits: int = header["bits"]
        self.offsets = header["offsets"]
        self.dtype = np.dtype(np.uint16 if bits == 16 else np.uint8)

    def rows(self, follow: bool = False, timeout: float = 10.0, poll: float = 0.05) -> Iterator[np.ndarray]:
        """Each remaining scanline as a (width, 4) array, top row first.

        With follow=True a scanline not written yet is waited for (pix, RLA
        and run-length SGI can be read while they are written), and
        fb.Error is raised when `timeout` seconds pass without one.
        """
        row = np.zeros((self.width, 4), self.dtype)
        waited_since = None
        while self._reader.rows_done < self.height:
            n, text = self._reader.read_row(row)
            if n == self.width:
                waited_since = None
                yield row
                row = np.zeros((self.width, 4), self.dtype)
                continue
            if self._reader.rows_done >= self.height:
                return  # another thread sharing this image read the last row
            if follow and n >= 0:
                now = time.monotonic()
                if waited_since is None:
                    waited_since = now
                elif now - waited_since >= timeout:
                    raise Error("scanline %d of %d not written after %g s" % (self._reader.rows_done, self.height, timeout))
                time.sleep(poll)
                continue
            raise Error(text or "scanline %d of %d cannot be read" % (self._reader.rows_done, self.height))

    def __iter__(self) -> Iterator[np.ndarray]:
        return self.rows()

    def read(self) -> np.ndarray:
        """The remaining scanlines as one (rows, width, 4) array."""
        rest = self.height - self._reader.rows_done
        out = np.zeros((rest, self.width, 4), self.dtype)
        for i, row in enumerate(self.rows()):
            out[i] = row
        return out

    def close(self) -> None:
        self._reader.close()

    @property
    def closed(self) -> bool:
        return self._reader.closed

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<fb.Image %s %dx%d, %d channels, %d bits>" % (
            self.format, self.width, self.height, self.channels, self.bits)


def open(src: Source, bits: int = 8) -> Image:
    """Opens an image for reading one scanline at a time; use it with `with`."""
    return Image(src, bits)


def _channels(array: np.ndarray) -> int:
    return 1 if array.ndim == 2 else int(array.shape[2]) if array.ndim == 3 else 0


def write(path: Union[str, "os.PathLike[str]"], array: np.ndarray, format: str = "sgi") -> None:
    """Writes a (h, w), (h, w, 3) or (h, w, 4) array, top row first.

    Samples are uint8, or uint8 and uint16 for tiff16.  The file appears
    under its name only once it is complete (pix: with its ".m" matte when
    the array has alpha).
    """
    array = np.asarray(array)
    _fb.write(os.fspath(path), array, _type(format))


class Writer:
    """A picture written one scanline at a time (see fb.writer)."""

    def __init__(self, path, width: int, height: int, channels: int = 4, format: str = "sgi"):
        self.path = os.fspath(path)
        self.width, self.height, self.channels = width, height, channels
        self._writer = _fb.Writer(self.path, _type(format), width, height, channels)

    def write_row(self, row: np.ndarray) -> None:
        """The next scanline from the top: (width,) for one channel, else (width, channels)."""
        self._writer.write_row(np.asarray(row))

    @property
    def rows_done(self) -> int:
        return self._writer.rows_done

    def close(self) -> None:
        """Finishes the file and puts it in place; fb.Error if any row is missing."""
        self._writer.finish()

    def abandon(self) -> None:
        """Drops the picture: nothing appears under its name."""
        self._writer.abandon()

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind, value, tb) -> None:
        if kind is None:
            self.close()
        else:
            self.abandon()


def writer(path, width: int, height: int, channels: int = 4, format: str = "sgi") -> Writer:
    """A context manager that takes the scanlines one at a time, top row first."""
    return Writer(path, width, height, channels, format)
