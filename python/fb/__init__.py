"""libfb for Python: raster image files as NumPy arrays.

Pictures are arrays of shape (height, width, 4), RGBA, top row first::

    import fb
    picture = fb.read("frame.0001.rla")           # uint8, (h, w, 4)
    deep = fb.read("scan.tif", bits=16)           # uint16, all 16 bits
    fb.write("frame.0001.sgi", picture)           # the format from the extension

    with fb.open("frame.0002.rla") as img:        # one scanline at a time
        for y, row in enumerate(img.rows(follow=True, timeout=30)):
            ...

Every call goes through the conversion core the command-line tools use,
so the package reads every format `fbconvert` reads (libfb's own, PNG,
netpbm, OpenEXR, JPEG) with the pixels `fbconvert IN OUT.pam` gives: grey
in red, green and blue, alpha 255 where the file has none, a pix image's
".m" matte as alpha, OpenEXR with its colour unassociated from alpha.
fb.info answers what `fbinfo --json` answers, fb.formats() what
`fbconvert --list-formats` lists, and fb.write puts a file in place as
fbconvert does.  Failures raise fb.Error (an OSError) with the core's text;
a file that is not there raises fb.FileNotFound, also a FileNotFoundError.

Threads: calls on different files and objects run in parallel on several
threads, the core working without the GIL.  One Image or Writer is used by
one thread at a time: threads that share one take turns (the package
serializes calls on the same object), so each row goes to exactly one of
them.
"""
from __future__ import annotations

import io
import json
import os
import stat
import time
from typing import IO, Iterator, List, Optional, Sequence, Union

import numpy as np

from . import _fb
from ._fb import Error, FileNotFound

__version__: str = _fb.__version__

__all__ = ["Error", "FileNotFound", "FORMATS", "formats", "read", "info", "write", "open", "writer", "Image",
           "Writer", "sequences", "__version__"]


def formats() -> List[dict]:
    """The output formats, as `fbconvert --list-formats` lists them: name,
    stores ("rgba", "rgb" or "grey"), extensions (the first is the one
    written), type (libfb's type code; 0 for the bridge formats), alpha
    (the kind the format stores: "straight", "premultiplied" or "none") and
    depths (what its samples are: 8, 16, "float")."""
    return _fb.formats()


# Compatibility: libfb's own output formats, name -> type code.
FORMATS = {f["name"]: f["type"] for f in formats() if f["type"]}

Source = Union[str, "os.PathLike[str]", IO[bytes], int]


def _input(src: Source):
    """(path, data, shown) for the extension: a name as bytes, or the file's bytes."""
    if isinstance(src, bool):
        raise TypeError("read from a path, a binary file or a descriptor, not a bool")
    if isinstance(src, (str, bytes, os.PathLike)):
        name = os.fspath(src)
        return os.fsencode(name), None, os.fsencode(name)
    fd = src if isinstance(src, int) else None
    if fd is None:
        fileno = getattr(src, "fileno", None)
        try:
            fd = fileno() if fileno is not None else None
        except (OSError, io.UnsupportedOperation):  # io.BytesIO and the like
            fd = None
        if fd is not None:
            flush = getattr(src, "flush", None)
            if flush is not None and getattr(src, "writable", lambda: False)():
                flush()
    if fd is not None:
        try:
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
        except OSError as e:
            raise Error(e.errno, "descriptor %d: %s" % (fd, e.strerror)) from None
        if regular:  # the file the descriptor is open on, from its start
            return b"/proc/self/fd/%d" % fd, None, b"descriptor %d" % fd
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        return None, b"".join(chunks), b"descriptor %d" % fd
    read = getattr(src, "read", None)
    if read is None:
        raise TypeError("read from a path, a binary file or a descriptor, not %r" % type(src).__name__)
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("a file object to read pictures from is opened in binary mode")
    return None, data, os.fsencode(str(getattr(src, "name", "memory")))


def sequences(where: Union[str, "os.PathLike[str]"] = ".") -> List[dict]:
    """The frame sequences and single files of a folder, or the frames of a
    pattern ("shot.####.exr", "shot.%04d.exr"), as `fbls --json` lists them:
    {"pattern", "first", "last", "step", "frames" (the frames there),
    "missing"} a sequence, {"file"} a single file."""
    return [json.loads(s) for s in _fb.sequences(os.fsencode(os.fspath(where)))]


def info(src: Source) -> dict:
    """What `fbinfo --json` says about the file: file, format, width,
    height, channels, bits, and where the file has them offsets (pix),
    matte (pix), OpenEXR's and JPEG's details.  Of OpenEXR: compression,
    tiled, dataWindow and displayWindow ([x0, y0, x1, y1]), layers (each a
    name and its channels' pixel types), attributes (the header's, by name:
    numbers, texts, vectors, boxes and matrices as lists, chromaticities as
    a dict of red, green, blue and white [x, y], a timecode as
    "hh:mm:ss:ff", a rational as [n, d], other types as their type's name)
    and of a multi-part file part and parts (each with its name, deep and
    the same keys).  A TIFF of floating-point samples has samples "float"."""
    return json.loads(_fb.describe(*_input(src)))


Size = Union[str, Sequence[Optional[int]]]


def reshape_args(crop: Optional[Size] = None, resize: Optional[Size] = None, fit: Optional[Size] = None,
                 filter: Optional[str] = None) -> dict:
    """The geometry texts fbconvert's --crop, --resize, --fit and --filter
    take, from fb.read's keywords: crop=(w, h, x, y) or "WxH+X+Y",
    resize=(w, h) or "WxH", fit=(w, h) or "WxH" with None (or nothing) for a
    side left free."""
    def text(name, value, parts, fmt):
        if value is None:
            return ""
        if isinstance(value, str):
            return value
        try:
            items = tuple(value)
        except TypeError:
            raise TypeError("%s is a text such as %r or a tuple of %d numbers" % (name, fmt, parts)) from None
        if len(items) != parts or not all(v is None or (isinstance(v, (int, np.integer)) and not isinstance(v, bool))
                                          for v in items):
            raise ValueError("%s takes %d whole numbers, not %r" % (name, parts, value))
        if name != "fit" and None in items:
            raise ValueError("%s takes %d whole numbers, not %r" % (name, parts, value))
        shown = ["" if v is None else str(int(v)) for v in items]
        return "x".join(shown[:2]) + "".join("+" + v for v in shown[2:])
    return {"crop": text("crop", crop, 4, "1920x1080+0+60"), "resize": text("resize", resize, 2, "1920x1080"),
            "fit": text("fit", fit, 2, "512x"), "filter": filter or ""}


def _spaces(colorspace) -> tuple:
    """colorspace= as the two names the core takes ("" for the file's own)."""
    if colorspace is None:
        return "", ""
    if isinstance(colorspace, str):
        return "", colorspace
    items = tuple(colorspace)
    if len(items) != 2 or not all(isinstance(v, str) for v in items):
        raise TypeError("colorspace is a space's name or a pair (IN, OUT) of names, not %r" % (colorspace,))
    return items


def colorspaces() -> List[str]:
    """The names colorspace= and fbconvert's --colorspace take."""
    return _fb.colorspaces()


def read(src: Source, bits: Optional[int] = None, out: Optional[np.ndarray] = None,
         contiguous: bool = True, *, dtype=None, layer: Optional[str] = None, part: Optional[int] = None,
         colorspace: Optional[Union[str, Sequence[str]]] = None,
         crop: Optional[Size] = None, resize: Optional[Size] = None,
         fit: Optional[Size] = None, filter: Optional[str] = None, flip: bool = False,
         flop: bool = False) -> np.ndarray:
    """The whole picture: (height, width, 4), top row first, C-contiguous.

    bits=8 (the default) gives uint8; bits=16 gives uint16, all the bits the
    file holds (8-bit samples times 257).  dtype=np.uint8 or np.uint16 is
    the same as bits=8 or 16.

    dtype=np.float32 or np.float16 gives floats.  OpenEXR and float TIFF
    give the file's own values: linear light, colour of the kind the file
    holds it (OpenEXR and float TIFF with associated alpha: premultiplied;
    float TIFF with unassociated alpha: straight), values beyond 0..1,
    negative ones, infinities and NaN as they are (float16 exactly for
    half files).  Integer formats give their samples over their maximum:
    0..1 as encoded (sRGB, no transfer), colour straight as bits= gives
    it.  Float reads take crop, flip and flop but not resize or fit, and
    `out` of their dtype.

    layer="diffuse" and part=N choose an OpenEXR layer and part, as
    fbconvert's --layer and --part do.

    colorspace=(IN, OUT) takes colour from space IN to space OUT, as
    fbconvert's --colorspace does, through OpenColorIO (the configuration
    $OCIO names, else the built-in one: "linear", "srgb", "acescg",
    "aces2065-1", "raw"; fb.colorspaces() lists them); colorspace=OUT
    takes it from the file's own: "linear" for OpenEXR and float TIFF,
    "srgb" for the integer formats.  Integers are made after the
    conversion: fb.read("shot.exr", colorspace="srgb") is the default
    transfer; fb.read("plate.tif", dtype=np.float32, colorspace="linear")
    gives an sRGB file's light.

    With `out` (a writable C-contiguous uint8 or
    uint16 array of the picture's shape, in this machine's byte order) the
    picture goes there, which saves a new array's memory for each of many
    frames: libfb's formats are decoded straight into it, so a read that
    fails may leave part of a picture there.

    contiguous=False answers the picture as the core holds it, the bottom
    row first, through a view from the top (a negative row stride): no
    step beyond the core's own.

    The picture can be reshaped on the way, as fbconvert's options do and
    through the same code, in this order: crop=(w, h, x, y) keeps w x h
    pixels from column x, row y of the top left (clipped to the picture);
    resize=(w, h) resamples to exactly that size, or fit=(w, h) to the
    largest size within it that keeps the aspect (None for a side left
    free: fit=(512, None)); filter= one of "box", "triangle",
    "catmull-rom", "mitchell", "bspline" (default catmull-rom shrinking,
    mitchell when a side grows); then flip=True turns it top-bottom and
    flop=True left-right.  Geometry may also be given as fbconvert's text:
    crop="1920x1080+0+60", fit="512x".  Colour is filtered premultiplied,
    so a transparent pixel's colour never bleeds into its neighbours.
    """
    shape = reshape_args(crop, resize, fit, filter)
    want = None if dtype is None else np.dtype(dtype)
    if want is not None and want not in (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32),
                                         np.dtype(np.float16)):
        raise TypeError("dtype is uint8, uint16, float32 or float16, not %s" % want)
    if want is not None and want.kind == "u":
        by_dtype = 8 * want.itemsize
        if bits is not None and bits != by_dtype:
            raise ValueError("bits=%d and dtype=%s disagree" % (bits, want))
        bits = by_dtype
    exr = {"layer": layer or "", "part": -1 if part is None else int(part)}
    exr["colour_from"], exr["colour_to"] = _spaces(colorspace)
    if want is not None and want.kind == "f":
        if bits is not None:
            raise ValueError("bits is for integer reads; dtype=%s reads floats" % want)
        if out is not None and (not isinstance(out, np.ndarray) or out.dtype != want):
            raise ValueError("out holds %s for dtype=%s" % (want, want))
        got = _fb.read(*_input(src), bits=-16 if want == np.dtype(np.float16) else 32,
                       contiguous=contiguous or out is not None, flip=bool(flip), flop=bool(flop), **shape, **exr)
        if out is None:
            return got
        if out.shape != got.shape:
            raise ValueError("out has the shape %s; the picture is %s" % (out.shape, got.shape))
        np.copyto(out, got)
        return out
    return _fb.read(*_input(src), bits=8 if bits is None else bits, out=out, contiguous=contiguous,
                    flip=bool(flip), flop=bool(flop), **shape, **exr)


class Image:
    """An image open for reading one scanline at a time (see fb.open)."""

    def __init__(self, src: Source, bits: int = 8):
        self._reader = _fb.Reader(*_input(src), bits=bits)
        self.info: dict = json.loads(self._reader.info)
        self.format: str = self.info["format"]
        self.width: int = self.info["width"]
        self.height: int = self.info["height"]
        self.channels: int = self.info["channels"]
        self.bits: int = self.info["bits"]
        offsets = self.info.get("offsets")
        self.offsets = tuple(offsets) if offsets else None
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


def _names() -> str:
    return ", ".join(f["name"] for f in formats())


def _destination(dest, format: Optional[str]):
    """(path, shown, format, by_extension, stream): a name, or an object with write()."""
    if not isinstance(dest, (str, bytes, os.PathLike)):
        if not callable(getattr(dest, "write", None)):
            raise TypeError("write to a path or a binary file object, not %r" % type(dest).__name__)
        if format is None:
            raise ValueError("a file object has no extension to tell the format: give format= (one of %s)" % _names())
        return None, b"memory", _format(format), False, dest
    name = os.fspath(dest)
    if format is not None:
        return os.fsencode(name), os.fsencode(name), _format(format), False, None
    chosen = _fb.format_for_path(os.fsencode(name))
    if chosen is None:
        raise ValueError("cannot tell the output format from %r; give format= (one of %s)" % (name, _names()))
    return os.fsencode(name), os.fsencode(name), chosen, True, None


def _format(format: str) -> str:
    names = {f["name"] for f in formats()}
    if not isinstance(format, str) or format.lower() not in names:
        raise ValueError("unknown format %r; one of %s" % (format, _names()))
    return format.lower()


def write(dest, array: np.ndarray, format: Optional[str] = None, *, compression: Optional[str] = None,
          colorspace: Optional[Union[str, Sequence[str]]] = None) -> None:
    """Writes a (h, w), (h, w, 3) or (h, w, 4) array, top row first, as
    `fbconvert` writes: the file appears under its name only once complete
    (pix: with its ".m" matte when the array has alpha); a replaced file
    keeps its mode, and a symlink keeps pointing where it did.

    `format` is a name of fb.formats(); without it the extension chooses,
    as in fbconvert (.bmp: 32 bits with alpha, 24 without; .tif: 16 bits
    for uint16 samples).  Samples are uint8, or uint16 for a format that
    keeps 16 bits.  Grey (h, w) is written as RGB, an array without alpha
    as opaque.  `dest` may be an object with write() (io.BytesIO): the
    encoded file goes there; `format` is then needed.

    A float array (float32, float16; float64 is taken as float32) is light
    as OpenEXR holds it, colour premultiplied by alpha: OpenEXR ("exr",
    .exr) and float TIFF (.tif picks it; "tiff32f", "tiff16f") store its
    values as they are, float16 arrays as half (OpenEXR HALF, 16-bit float
    TIFF).  Other formats take integers: a float array for one raises
    TypeError (encode it to uint8 or uint16 first).

    compression= names OpenEXR's ("piz" by default; fbconvert's
    --compression).  colorspace=(IN, OUT) or OUT, for OpenEXR and float
    TIFF, takes the array's colour from space IN ("linear" for floats,
    "srgb" for integers when left out) to the file's OUT ("linear" when left
    out), as fbconvert's --colorspace does.
    """
    path, shown, fmt, by_extension, stream = _destination(dest, format)
    array = np.asarray(array)
    if colorspace is not None and isinstance(colorspace, str):
        colorspace = (None, colorspace)
    src_space, dst_space = ("", "") if colorspace is None else (tuple(colorspace) + ("", ""))[:2]
    opts = {"compression": compression or "", "colour_from": src_space or "", "colour_to": dst_space or ""}
    if array.dtype.kind == "f":
        bits = 16 if array.dtype == np.float16 else 32
        samples = np.ascontiguousarray(array, dtype=np.float16 if bits == 16 else np.float32)
        data = _fb.write_floats(path, shown, samples, bits, fmt, by_extension, **opts)
    else:
        data = _fb.write(path, shown, array, fmt, by_extension, **opts)
    if stream is not None:
        stream.write(data)


class Writer:
    """A picture written one scanline at a time (see fb.writer)."""

    def __init__(self, dest, width: int, height: int, channels: int = 4, format: Optional[str] = None,
                 bits: Optional[int] = None):
        path, shown, fmt, by_extension, self._stream = _destination(dest, format)
        self.path = None if path is None else os.fspath(dest)
        self.width, self.height, self.channels = width, height, channels
        if bits is None:
            bits = 16 if fmt == "tiff16" else 8
        if bits not in (8, 16):
            raise ValueError("bits is 8 or 16")
        self._writer = _fb.Writer(path, shown, fmt, by_extension, width, height, channels, bits == 16)

    def write_row(self, row: np.ndarray) -> None:
        """The next scanline from the top: (width,) for one channel, else (width, channels)."""
        self._writer.write_row(np.asarray(row))

    @property
    def rows_done(self) -> int:
        return self._writer.rows_done

    def close(self) -> None:
        """Finishes the file and puts it in place; fb.Error if any row is missing."""
        data = self._writer.finish(memory=self._stream is not None)
        if self._stream is not None:
            self._stream.write(data)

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


def writer(dest, width: int, height: int, channels: int = 4, format: Optional[str] = None,
           bits: Optional[int] = None) -> Writer:
    """A context manager that takes the scanlines one at a time, top row first.

    `bits` (8 or 16) is the depth written; by default 16 for tiff16, else 8.
    uint8 rows for a 16-bit picture are widened (times 257).
    """
    return Writer(dest, width, height, channels, format, bits)
