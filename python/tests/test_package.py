"""The package's own surface: formats from extensions, publishing like
fbconvert, its errors, files in memory, the out= array, the version, and
the extension's exports and stub."""
import ast
import errno
import io
import os
import re
import stat
import struct
import subprocess

import numpy as np
import pytest

import fb
from fb import _fb

from conftest import tool


def picture(h=9, w=13, channels=4, seed=5):
    return np.random.default_rng(seed).integers(0, 256, (h, w, channels), dtype=np.uint8)


def opaque(seed=5):
    """A picture every format gives back as it was: premultiplied formats
    keep colour exactly only where alpha is full."""
    a = picture(seed=seed)
    a[..., 3] = 255
    return a


@pytest.mark.parametrize("name,fmt,alpha", [
    ("a.png", "png", True), ("a.sgi", "sgi", True), ("a.rgb", "sgi", True), ("a.TIF", "tiff", True),
    ("a.bmp", "bmp32", True), ("o.bmp", "bmp24", False), ("a.pam", "pam", True), ("a.exr", "exr", True),
    ("a.rla", "rla", True), ("a.pgm", "pgm", False),
])
def test_the_extension_chooses_the_format_as_in_fbconvert(tmp_path, name, fmt, alpha):
    a = picture(channels=4 if alpha else 3)
    fb.write(tmp_path / name, a)
    theirs = tmp_path / "tool" / name
    theirs.parent.mkdir()
    fb.write(tmp_path / "src.pam", a, "pam")
    subprocess.run([tool("fbconvert"), "-q", str(tmp_path / "src.pam"), str(theirs)], check=True)
    if fmt != "rla":  # RLA records the name it was written under
        assert (tmp_path / name).read_bytes() == theirs.read_bytes()
    expected = {"bmp32": "bmp32", "bmp24": "bmp24", "tiff": "tiff", "pgm": "pgm"}.get(fmt)
    if expected:
        assert fb.info(tmp_path / name)["format"] == expected
    with fb.writer(tmp_path / ("rows-" + name), 13, 9, channels=a.shape[2]) as w:
        for row in a:
            w.write_row(row)
    np.testing.assert_array_equal(fb.read(tmp_path / ("rows-" + name)), fb.read(tmp_path / name))


def test_an_unknown_extension_needs_a_format(tmp_path):
    for call in (lambda: fb.write(tmp_path / "x.gif", picture()), lambda: fb.writer(tmp_path / "noext", 3, 3),
                 lambda: fb.write(io.BytesIO(), picture())):
        with pytest.raises(ValueError, match="pix, sgi, sgi16, tiff, tiff16, rla"):
            call()
    with pytest.raises(ValueError, match="unknown format 'gif'"):
        fb.write(tmp_path / "x.sgi", picture(), "gif")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("how", ["write", "writer"])
def test_a_write_keeps_symlinks_and_modes_as_fbconvert(tmp_path, how):
    real = tmp_path / "store" / "frame.sgi"
    real.parent.mkdir()
    fb.write(real, opaque(seed=1))
    os.chmod(real, 0o640)
    link = tmp_path / "frame.sgi"
    link.symlink_to(os.path.join("store", "frame.sgi"))
    new = opaque(seed=2)
    if how == "write":
        fb.write(link, new)
    else:
        with fb.writer(link, 13, 9) as w:
            for row in new:
                w.write_row(row)
    assert link.is_symlink() and os.readlink(link) == os.path.join("store", "frame.sgi")
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    np.testing.assert_array_equal(fb.read(real), new)
    assert sorted(os.listdir(tmp_path)) == ["frame.sgi", "store"] and os.listdir(real.parent) == ["frame.sgi"]


def test_a_missing_file_is_a_file_not_found_error(tmp_path):
    missing = tmp_path / "missing.rla"
    for call in (fb.read, fb.info, fb.open):
        with pytest.raises(fb.FileNotFound) as e:
            call(missing)
        assert isinstance(e.value, fb.Error) and isinstance(e.value, FileNotFoundError)
        assert e.value.errno == errno.ENOENT and e.value.filename == str(missing)


def sgi_header(w, h, z, name):
    return struct.pack(">hbbHHHHii4s80si", 474, 0, 1, 3, w, h, z, 0, 255, b"", name, 0).ljust(512, b"\0")


def test_texts_that_are_not_utf8_still_make_an_error(tmp_path):
    # A verbatim SGI file cut short whose name field is Latin-1, as some
    # writers leave it: the library's text quotes the field.
    path = tmp_path / "cut.sgi"
    path.write_bytes(sgi_header(5, 4, 3, b"caf\xe9 \xff") + bytes(20))
    for call in (fb.read, lambda p: fb.open(p).read(), lambda p: fb.read(io.BytesIO(p.read_bytes()))):
        with pytest.raises(fb.Error) as e:
            call(path)
        assert "caf\\xe9 \\xff" in str(e.value)
    # A name that is not UTF-8 itself.
    odd = os.path.join(os.fsencode(tmp_path), b"\xff.sgi")
    with pytest.raises(fb.FileNotFound):
        fb.read(odd)
    fb.write(odd, opaque())
    assert fb.info(odd)["file"] == "\ufffd".join([str(tmp_path) + "/", ".sgi"])
    np.testing.assert_array_equal(fb.read(os.fsdecode(odd)), opaque())


@pytest.mark.parametrize("fmt", ["png", "sgi", "tiff", "pam", "exr", "bmp24"])
def test_files_in_memory(tmp_path, fmt):
    a = picture(channels=3 if fmt == "bmp24" else 4)
    fb.write(tmp_path / "file", a, fmt)
    on_disk = (tmp_path / "file").read_bytes()
    out = io.BytesIO()
    fb.write(out, a, fmt)
    if fmt != "exr":
        assert out.getvalue() == on_disk
    out.seek(0)
    np.testing.assert_array_equal(fb.read(out), fb.read(tmp_path / "file"))
    assert fb.info(io.BytesIO(on_disk))["format"] == fb.info(tmp_path / "file")["format"]
    with fb.open(io.BytesIO(on_disk), bits=16) as img:
        np.testing.assert_array_equal(img.read(), fb.read(tmp_path / "file", bits=16))
    rows = io.BytesIO()
    with fb.writer(rows, 13, 9, channels=a.shape[2], format=fmt) as w:
        for row in a:
            w.write_row(row)
    np.testing.assert_array_equal(fb.read(io.BytesIO(rows.getvalue())), fb.read(tmp_path / "file"))


def test_a_pipe_reads_as_a_file(tmp_path):
    fb.write(tmp_path / "p.png", picture())
    with open(tmp_path / "p.png", "rb") as f:
        r = subprocess.run(["cat"], stdin=f, stdout=subprocess.PIPE)
    read, write = os.pipe()
    os.write(write, r.stdout)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        np.testing.assert_array_equal(fb.read(pipe), picture())


def test_out_takes_only_an_array_the_picture_fits(tmp_path):
    fb.write(tmp_path / "p.sgi", opaque())
    path = tmp_path / "p.sgi"
    refused = [np.zeros(16, np.uint8), np.zeros((9, 13, 4), np.uint16), np.zeros((9, 13, 4), ">u2"),
               np.zeros((9, 13, 4), np.float32), np.zeros((9, 26, 4), np.uint8)[:, ::2],
               np.zeros((10, 13, 4), np.uint8), np.zeros((9, 13, 3), np.uint8), b"\0" * 468]
    for out in refused:
        with pytest.raises(ValueError):
            fb.read(path, out=out)
    frozen = np.zeros((9, 13, 4), np.uint8)
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        fb.read(path, out=frozen)
    with pytest.raises(ValueError):
        fb.read(path, bits=16, out=np.zeros((9, 13, 4), ">u2"))
    out = np.zeros((9, 13, 4), np.uint8)
    assert fb.read(path, out=out) is out
    np.testing.assert_array_equal(out, opaque())
    wide = np.zeros((9, 13, 4), np.uint16)
    fb.read(path, bits=16, out=wide)
    np.testing.assert_array_equal(wide, opaque().astype(np.uint16) * 257)


def test_the_version_is_the_projects():
    out = subprocess.run([tool("fbconvert"), "--version"], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["fbconvert", fb.__version__]
    assert fb.__version__ == _fb.__version__


def test_the_extension_exports_its_init_function_alone():
    out = subprocess.run(["nm", "-D", "--defined-only", _fb.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__fb"]


def signature(doc):
    """Parameter names, and which have defaults, from a pybind11 docstring's first line."""
    first = doc.strip().splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    names = []
    for part in re.split(r",\s*(?![^\[]*\])", inside):
        name = part.split(":")[0].strip()
        if name and name != "self":
            names.append((name, "=" in part))
    return names


def stub_signature(node):
    args = [a.arg for a in node.args.args if a.arg != "self"]
    defaults = len(node.args.defaults)
    return [(name, i >= len(args) - defaults) for i, name in enumerate(args)]


def test_the_stub_matches_the_extension():
    tree = ast.parse(open(os.path.join(os.path.dirname(fb.__file__), "_fb.pyi")).read())
    stubbed = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            stubbed.add(node.name)
            assert stub_signature(node) == signature(getattr(_fb, node.name).__doc__), node.name
        elif isinstance(node, ast.ClassDef):
            stubbed.add(node.name)
            cls = getattr(_fb, node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    member = getattr(cls, item.name)
                    if isinstance(member, property):
                        continue
                    assert stub_signature(item) == signature(member.__doc__), (node.name, item.name)
            members = {n for n in vars(cls) if not n.startswith("_")}
            assert members == {i.name for i in node.body if isinstance(i, ast.FunctionDef)} - {"__init__"}, node.name
        elif isinstance(node, ast.AnnAssign):
            stubbed.add(node.target.id)
    public = {n for n in dir(_fb) if not n.startswith("_")} | {"__version__"}
    assert stubbed == public


@pytest.mark.parametrize("fmt", ["pix", "sgi", "tiff", "tiff16", "rla", "bmp24", "bmp32"])
def test_whole_writes_and_reads_into_arrays_of_many_bands(tmp_path, monkeypatch, fmt):
    """Pictures of several bands and chunks (threads, a helper converting rows
    ahead of the writer, rows turned over in bands) against fbconvert's file
    of the same picture, and reads into kept arrays against new ones."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    a = rng.integers(0, 256, (701, 1021, 4), dtype=np.uint8)
    a[:300, :, 3] = 255  # opaque, clear and partly clear runs, as a render has them
    a[300:400, :, 3] = 0
    arrays = {"rgba": a, "rgb": np.ascontiguousarray(a[..., :3]), "grey": np.ascontiguousarray(a[..., 0]),
              "strided": a[:, ::-1]}
    for name, arr in arrays.items():
        ours, theirs = tmp_path / name, tmp_path / ("tool-" + name)
        ours.mkdir()
        theirs.mkdir()
        monkeypatch.chdir(ours)  # RLA records the name as given
        fb.write("p.img", arr, fmt)
        fb.write(theirs / "src.pam", arr, "pam")
        subprocess.run([tool("fbconvert"), "-q", "--type", fmt, "src.pam", "p.img"], cwd=theirs, check=True)
        for made in ("p.img", "p.m"):
            if (theirs / made).exists():
                assert (ours / made).read_bytes() == (theirs / made).read_bytes(), (name, made)
        ours = ours / "p.img"
        for bits in (8, 16):
            new = fb.read(ours, bits=bits)
            kept = np.full_like(new, 99)
            fb.read(ours, bits=bits, out=kept)
            np.testing.assert_array_equal(kept, new)
    # 16-bit samples, and a 16-bit file read into 8-bit arrays.
    if fmt == "tiff16":
        monkeypatch.chdir(tmp_path)
        deep = rng.integers(0, 65536, (333, 517, 4), dtype=np.uint16)
        fb.write("deep.tif", deep, fmt)
        np.testing.assert_array_equal(fb.read("deep.tif", bits=16), deep)
        for bits in (8, 16):
            kept = np.zeros((333, 517, 4), np.uint16 if bits == 16 else np.uint8)
            fb.read("deep.tif", bits=bits, out=kept)
            np.testing.assert_array_equal(kept, fb.read("deep.tif", bits=bits))
