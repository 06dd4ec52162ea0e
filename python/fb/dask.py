"""Frame sequences on a Dask cluster: one task per frame.

    import fb.dask

    if __name__ == "__main__":   # workers on this machine run the script again without it
        results = fb.dask.convert("shots/frame.####.rla", "out", "sgi", frames=range(1, 101),
                                  missing="hold", retries=2, progress=True)
        bad = [r for r in results if not r.ok]

        frames = fb.dask.read("shots/frame.####.rla", frames=range(1, 101))  # lazy (100, h, w, 4)
        mean = frames[..., :3].mean(axis=(1, 2, 3)).compute()

convert() gives what `fbconvert --type FORMAT -o OUTDIR` gives: every input
becomes OUTDIR/<its name without extension>.<the format's extension>, in
any format of fb.formats(); an output appears under its name only once
complete (it is written into a private directory beside it and renamed),
so a failed or interrupted frame leaves nothing; a bad frame fails by name
and the others are still converted.  checksum() computes `fbinfo
--checksum` values; read() makes a dask.array of a sequence.

Patterns ("%04d" or "####"), frame lists and missing frames are the
core's, as fbconvert and fbls have them: missing="fail" (the frame fails),
"skip" (no output), "hold" (the nearest frame there before it, else after
it, in its place) or "black" (black of that frame's size; alpha 0 where it
has alpha, else opaque).

The cluster is the given distributed.Client, a scheduler's address, or
(None) a LocalCluster of worker processes on this machine for the call.
Those worker processes start Python afresh and import the script's main
module again: a script that calls convert() at its top level without the
`if __name__ == "__main__":` guard would run again in every one of them,
so convert() refuses to start them for it (UnguardedScript).  Workers need
this package (Debian: python3-fb) and must see the input and output paths
under the same names (a shared file system).

`fbconvert --dask ADDRESS ...` hands its batch, already planned, to this
module (`_serve`), which runs it and sends the results back for fbconvert
to show.  From the shell: `python3 -m fb.dask convert --scheduler ADDRESS
--type FORMAT -o OUTDIR IN...` and `python3 -m fb.dask checksum
[--scheduler ADDRESS] IN...`.
"""
from __future__ import annotations

import argparse
import ast
import glob
import json
import os
import sys
import time
from typing import Callable, Iterable, List, NamedTuple, Optional, Sequence, Union

import numpy as np

from . import _fb

# Output formats and the extension each writes, from the core's table as
# `fbconvert --list-formats` lists it.
EXTENSIONS = {f["name"]: f["extensions"][0] for f in _fb.formats()}

# convert()'s settings, as fbconvert's options give them to the core.
SETTINGS = ("alpha_in", "scanline", "no_clobber", "layer", "part", "linear", "exposure", "compression",
            "colorspace_in", "colorspace_out", "crop", "resize", "fit", "filter", "flip", "flop")


class FrameResult(NamedTuple):
    input: str
    output: Optional[str]  # None for checksum() and a frame skipped
    ok: bool               # converted, or left alone (no_clobber), or skipped
    error: str             # "" when ok; names the file it is about
    checksum: str = ""     # checksum(): the CRC-32 as fbinfo prints it
    note: str = ""         # what fbconvert notes: the format an extension chose, a frame missing, left alone


class UnguardedScript(RuntimeError):
    """Worker processes on this machine would run the calling script again."""


def _fs(name) -> bytes:
    return os.fsencode(name)


def _str(name: bytes) -> str:
    return os.fsdecode(name)


def frame_names(inputs: Union[str, Sequence[str]], frames: Optional[Iterable[int]] = None) -> List[str]:
    """The input files: a list as given, or one pattern.

    A pattern with frames: "%04d" (printf style) or "####" (one # a digit)
    stands for the frame number.  A frame pattern without frames is every
    frame of it there (as fbls lists them); another pattern is a glob,
    sorted; a plain name is itself.
    """
    if not isinstance(inputs, (str, os.PathLike)):
        if frames is not None:
            raise ValueError("frames go with a pattern, not a list of files")
        return [os.fspath(p) for p in inputs]
    pattern = os.fspath(inputs)
    if _fb.is_frame_pattern(_fs(pattern)) and not os.path.lexists(pattern):
        if frames is None:
            frames = _fb.frames_there(_fs(pattern))
        return [_str(_fb.frame_name(_fs(pattern), int(n))) for n in _frame_list(frames)]
    if frames is not None:
        raise ValueError("a pattern for frames has %%04d or #### in it: %r" % pattern)
    if glob.has_magic(pattern):
        return sorted(glob.glob(pattern))
    return [pattern]


def _frame_list(frames) -> List[int]:
    """Frames as a list: an iterable of numbers, or a list as --frames takes it ("1-240x2,300")."""
    if isinstance(frames, str):
        return _fb.parse_frames(frames)
    return [int(n) for n in frames]


def output_name(path: str, outdir: str, format: str) -> str:
    """outdir/<name without its extension><format's extension>, as fbconvert -o."""
    base = os.path.basename(path)
    dot = base.rfind(".")
    stem = base if dot <= 0 else base[:dot]
    return os.path.join(outdir, stem + EXTENSIONS[format])


def _absolute(name: bytes, cwd: bytes) -> bytes:
    return name if os.path.isabs(name) else os.path.join(cwd, name)


# The tasks: module-level, so workers import them from the package.
def convert_job(input: bytes, output: bytes, format: str, tag: str = "", settings: str = "{}",
                by_extension: bool = False, black: bool = False, cwd: bytes = b"") -> str:
    """One frame, through the core's conversion that fbconvert makes: the
    core's result as JSON.  Relative names are taken from `cwd` (the
    caller's) and shown as given."""
    return _fb.convert_job(_absolute(input, cwd), _absolute(output, cwd), format, by_extension, settings, black,
                           tag, input, output)


def convert_frame(input: str, output: str, format: str, tag: str = "", settings: str = "{}",
                  by_extension: bool = False, black: bool = False, cwd: str = "", shown: str = "") -> FrameResult:
    """convert_job as a FrameResult; `shown` names the frame (its own name when another is read)."""
    r = json.loads(convert_job(_fs(input), _fs(output), format, tag, settings, by_extension, black, _fs(cwd)))
    shown = shown or input
    if r["outcome"] == "failed":
        return FrameResult(shown, output, False, "%s: %s" % (r["about"], r["message"]), note=r["note"])
    note = "%s %s" % (r["about"], r["message"]) if r["outcome"] == "left alone" else r["note"]
    return FrameResult(shown, output, True, "", note=note)


def checksum_frame(input: str) -> FrameResult:
    """`fbinfo --checksum` of one frame, through the core's pictureChecksum."""
    try:
        return FrameResult(input, None, True, "", _fb.checksum(os.fsencode(input)))
    except _fb.Error as e:
        return FrameResult(input, None, False, str(e))


_GUARD = '''

    if __name__ == "__main__":
        ...  # the script's work, fb.dask calls included

'''


def _guarded(path: str, line: int) -> bool:
    """Whether line `line` of the script lies under `if __name__ == "__main__":`."""
    try:
        with open(path, "rb") as f:
            tree = ast.parse(f.read(), path)
    except (OSError, SyntaxError, ValueError):
        return True  # nothing to tell by: let it be

    def is_guard(test) -> bool:
        if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], ast.Eq)):
            return False
        sides = [test.left, test.comparators[0]]
        return (any(isinstance(s, ast.Name) and s.id == "__name__" for s in sides) and
                any(isinstance(s, ast.Constant) and s.value == "__main__" for s in sides))

    for node in ast.walk(tree):
        if isinstance(node, ast.If) and is_guard(node.test) and node.body:
            if node.body[0].lineno <= line <= (node.body[-1].end_lineno or node.body[-1].lineno):
                return True
    return False


def _check_guard() -> None:
    """Before starting worker processes on this machine: they import the
    main module afresh (multiprocessing's spawn), so a script whose top
    level starts them without the guard would start them again in each."""
    import multiprocessing
    main = sys.modules.get("__main__")
    path = getattr(main, "__file__", None)
    if not path:
        return  # python -c, an interactive session, a notebook: nothing is run again
    if getattr(main, "__name__", "") == "__mp_main__" and multiprocessing.parent_process() is not None:
        where = "a worker process, which ran %s again" % path
    else:
        try:
            import dask
            method = dask.config.get("distributed.worker.multiprocessing-method", "spawn")
        except Exception:
            method = "spawn"
        if method == "fork":
            return
        frame = sys._getframe(1)
        line = None
        while frame is not None:  # the outermost frame of the main module's own code
            if frame.f_globals is main.__dict__ and frame.f_code.co_name == "<module>":
                line = frame.f_lineno
            frame = frame.f_back
        if line is None or _guarded(path, line):
            return
        where = "%s, line %d, outside `if __name__ == \"__main__\":`" % (path, line)
    raise UnguardedScript(
        "fb.dask starts worker processes on this machine, and each runs the script's top level again; "
        "called from %s.  Put the script's work under the guard:%sor give client= a running cluster "
        "(a distributed.Client or a scheduler's address)." % (where, _GUARD))


class _Cluster:
    """The client to use, and whatever this call started for it."""

    def __init__(self, client, workers: Optional[int]):
        self._own = []
        if client is None:
            _check_guard()
            from distributed import Client, LocalCluster
            # The cores this process may use (taskset, cpusets), not the machine's.
            cores = len(os.sched_getaffinity(0)) or 1
            n = workers or min(cores, 8)
            # Each worker's conversions take its share of the cores, unless
            # FB_THREADS says otherwise.
            share = {"FB_THREADS": str(max(1, cores // n))}
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   dashboard_address=None,
                                   env={k: v for k, v in share.items() if k not in os.environ})
            self._own.append(cluster)
            client = Client(cluster)
            self._own.insert(0, client)
        elif isinstance(client, str):
            from distributed import Client
            client = Client(client, timeout="30s")
            self._own.append(client)
        self.client = client

    def close(self):
        for thing in self._own:
            try:
                thing.close()
            except Exception:  # the cluster's end must not hide the results
                pass


def _key(fn, i: int) -> str:
    # Unique: a frame converted again is work again, not a cached answer.
    return "fb-%s-%d-%s" % (fn.__name__, i, os.urandom(4).hex())


class _Progress:
    """A line on standard error as fbconvert's batches draw it, or the caller's callback."""

    def __init__(self, progress, total: int):
        self.callback = progress if callable(progress) else None
        self.line = progress is True
        self.total, self.done, self.failed = total, 0, 0
        self.started = time.monotonic()

    def __call__(self, r: FrameResult) -> None:
        self.done += 1
        self.failed += not r.ok
        if self.callback:
            self.callback(self.done, self.total)
        elif self.line:
            t = time.monotonic() - self.started
            line = "\r\033[K[%d/%d] %3d%%  %.1f s  %.1f files/s" % (
                self.done, self.total, self.done * 100 // self.total if self.total else 100, t,
                self.done / t if t > 0 else 0.0)
            if 0 < self.done < self.total:
                left = t / self.done * (self.total - self.done)
                line += ("  about %d min %02d s left" % (left // 60, left % 60) if left >= 60
                         else "  about %.0f s left" % left)
            if self.failed:
                line += "  %d failed" % self.failed
            sys.stderr.write(line)
            sys.stderr.flush()

    def end(self) -> None:
        if self.line:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _in_notebook() -> bool:
    shell = sys.modules.get("IPython")
    ip = shell.get_ipython() if shell and hasattr(shell, "get_ipython") else None
    return ip is not None and "IPKernelApp" in getattr(ip, "config", {})


def _run(tasks, client, workers, timeout, on_result=None, retries=0, progress=False) -> List[FrameResult]:
    """Runs (function, args, fallback FrameResult) tasks; results in task order."""
    from distributed import as_completed
    cluster = _Cluster(client, workers)
    try:
        c = cluster.client
        futures = [c.submit(fn, *args, pure=False, key=_key(fn, i), retries=retries)
                   for i, (fn, args, _) in enumerate(tasks)]
        index = {f.key: i for i, f in enumerate(futures)}
        shown = _Progress(progress, len(tasks))
        if progress is True and _in_notebook():
            from distributed import progress as dask_progress
            dask_progress(futures, notebook=True)  # Dask's own widget
            shown.line = False
        results: List[Optional[FrameResult]] = [None] * len(tasks)
        deadline = None if timeout is None else time.monotonic() + timeout

        def finished(i: int, r: FrameResult) -> None:
            results[i] = r
            shown(r)
            if on_result:
                on_result(r)

        pending = as_completed(futures)
        try:
            while pending.count() and (deadline is None or time.monotonic() < deadline):
                batch = pending.next_batch(block=False)
                if not batch:
                    time.sleep(0.02)
                    continue
                for future in batch:
                    i = index[future.key]
                    try:
                        r = future.result()
                    except Exception as e:  # a worker that died, a task that raised
                        fallback = tasks[i][2]
                        r = fallback._replace(ok=False, error="%s: %s" % (fallback.input, e or type(e).__name__))
                    finished(i, r)
            # Past the deadline: the frames not done fail by name.
            for i, r in enumerate(results):
                if r is None:
                    futures[i].cancel()
                    fallback = tasks[i][2]
                    finished(i, fallback._replace(ok=False, error="%s: not done after %g s" % (fallback.input, timeout)))
        finally:
            shown.end()
        return [r for r in results if r is not None]
    finally:
        cluster.close()


def _settings(options) -> str:
    unknown = sorted(set(options) - set(SETTINGS))
    if unknown:
        raise TypeError("convert() got unknown settings %s; it takes %s" % (", ".join(unknown), ", ".join(SETTINGS)))
    text = json.dumps({k: v for k, v in options.items() if v is not None})
    _fb.check_settings(text)
    return text


def _plans(inputs, frames, missing):
    """(shown name, file read, black, skip, note) per input."""
    if missing not in ("fail", "skip", "hold", "black"):
        raise ValueError("missing takes fail, skip, hold or black, not %r" % (missing,))
    if isinstance(inputs, (str, os.PathLike)) and _fb.is_frame_pattern(_fs(inputs)) and not os.path.lexists(inputs):
        pattern = _fs(inputs)
        listed = _frame_list(frames) if frames is not None else _fb.frames_there(pattern)
        return [(_str(_fb.frame_name(pattern, f)), _str(read), black, skip, note)
                for f, read, black, skip, note in _fb.plan_frames(pattern, listed, missing)]
    return [(n, n, False, False, "") for n in frame_names(inputs, frames)]


def convert(inputs: Union[str, Sequence[str]], outdir: str, format: str, client=None,
            frames: Optional[Iterable[int]] = None, workers: Optional[int] = None,
            timeout: Optional[float] = None, on_result: Optional[Callable[[FrameResult], None]] = None,
            missing: str = "fail", retries: int = 0, futures: bool = False, progress=False, *, crop=None,
            resize=None, fit=None, filter: Optional[str] = None, flip: bool = False, flop: bool = False,
            **settings) -> list:
    """Converts every input into outdir in `format`, one Dask task per frame.

    crop, resize, fit, filter, flip and flop reshape every frame as
    fb.read's keywords and fbconvert's options of those names do (proxies:
    fit=(1024, None)); a bad one raises ValueError before any task starts.

    `client`: a distributed.Client, a scheduler's address, or None for a
    LocalCluster of `workers` processes for this call.  Answers one
    FrameResult per input, in input order; frames not done after `timeout`
    seconds fail.  Two inputs with the same output name: the later one
    fails, as in fbconvert.  `frames` may be a list as --frames takes it.

    missing: what a frame of a pattern that is not there becomes (see the
    module).  retries: times Dask runs a frame again whose worker died.
    futures=True: answers the Dask futures instead, one per frame to
    convert (each gives a FrameResult), without waiting; it needs a
    `client` that outlives the call.  progress=True: a progress line on
    standard error as fbconvert draws it (Dask's own progress widget in a
    notebook); a callable is called with (done, total) after each frame.
    settings: fbconvert's options -- alpha_in ("straight",
    "premultiplied"), no_clobber, scanline, colorspace_in and
    colorspace_out (fbconvert's --colorspace IN OUT), and for OpenEXR
    layer, part, linear, exposure, compression.
    """
    if format not in EXTENSIONS:
        raise ValueError("unknown output format %r; one of %s" % (format, ", ".join(EXTENSIONS)))
    if client is None:
        _check_guard()  # before anything is made
    if futures and (client is None or isinstance(client, str)):
        raise ValueError("futures=True needs a distributed.Client that outlives the call")
    from . import reshape_args
    reshape = reshape_args(crop, resize, fit, filter)
    _fb.check_reshape(**reshape)  # ValueError before any task starts
    settings.update({k: v for k, v in reshape.items() if v})
    settings.update({k: True for k, on in (("flip", flip), ("flop", flop)) if on})
    options = _settings(settings)
    plans = _plans(inputs, frames, missing)
    outdir = os.fspath(outdir)
    os.makedirs(outdir, exist_ok=True)
    results: List[Optional[FrameResult]] = [None] * len(plans)
    tasks, where, first = [], [], {}
    tag = "dask-%s-" % os.urandom(6).hex()  # this batch's private directories
    cwd = os.getcwd()
    for i, (name, read, black, skip, note) in enumerate(plans):
        if skip:
            results[i] = FrameResult(name, None, True, "", note=note)
            continue
        out = output_name(name, outdir, format)
        if out in first:
            results[i] = FrameResult(name, out, False, "%s: output %s is already written from %s" % (name, out, first[out]))
            continue
        first[out] = name
        tasks.append((convert_frame, (read, out, format, tag, options, False, black, cwd, name),
                      FrameResult(name, out, False, "", note=note)))
        where.append(i)
    if futures:
        submitted = [client.submit(fn, *args, pure=False, key=_key(fn, i), retries=retries)
                     for i, (fn, args, _) in enumerate(tasks)]
        if progress is True and _in_notebook():
            from distributed import progress as dask_progress
            dask_progress(submitted, notebook=True)  # a widget: it does not wait
        return submitted
    try:
        done = _run(tasks, client, workers, timeout, on_result, retries, progress) if tasks else []
    finally:
        remove_scratch(outdir, tag)
    for i, r in zip(where, done):
        note = plans[i][4]
        results[i] = r._replace(note="; ".join(n for n in (note, r.note) if n))
    return [r for r in results if r is not None]


def remove_scratch(outdir: str, tag: str) -> None:
    """Removes what workers of one batch left in outdir when they died mid-frame."""
    import shutil
    prefix = ".fb-" + tag
    try:
        names = os.listdir(outdir)
    except OSError:
        return
    for name in names:
        if name.startswith(prefix):
            shutil.rmtree(os.path.join(outdir, name), ignore_errors=True)


def checksum(inputs: Union[str, Sequence[str]], client=None, frames: Optional[Iterable[int]] = None,
             workers: Optional[int] = None, timeout: Optional[float] = None, retries: int = 0,
             progress=False) -> List[FrameResult]:
    """fbinfo --checksum for every input, one task per frame: FrameResult.checksum."""
    names = frame_names(inputs, frames)
    tasks = [(checksum_frame, (os.path.abspath(n),), FrameResult(n, None, False, "")) for n in names]
    done = _run(tasks, client, workers, timeout, retries=retries, progress=progress) if tasks else []
    return [r._replace(input=n, error=r.error.replace(os.path.abspath(n), n)) for n, r in zip(names, done)]


def _read_frame(path: str, dtype: str, height: int, width: int, colorspace=None) -> np.ndarray:
    from . import read as read_picture
    picture = read_picture(path, dtype=np.dtype(dtype), colorspace=colorspace)
    if picture.shape != (height, width, 4):
        raise _fb.Error("%s: %dx%d, not %dx%d as the sequence's first frame" % (
            path, picture.shape[1], picture.shape[0], width, height))
    return picture


def _black_frame(dtype: str, height: int, width: int, opaque: bool) -> np.ndarray:
    kind = np.dtype(dtype)
    picture = np.zeros((height, width, 4), kind)
    if opaque:
        picture[..., 3] = 1 if kind.kind == "f" else np.iinfo(kind).max
    return picture


def read(pattern: str, frames: Optional[Iterable[int]] = None, dtype=np.uint8, missing: str = "fail",
         colorspace=None):
    """A sequence as a lazy dask.array of shape (frames, height, width, 4), one chunk a frame.

    Each frame is read by fb.read when its chunk is computed; only the
    first frame's header is read here, for the shape (every frame must
    have it).  `frames`: the frames, or a list as --frames takes it; by
    default every frame of the pattern there.  dtype np.uint8, np.uint16,
    np.float32 or np.float16, and colorspace=, as fb.read takes them
    (floats: OpenEXR's and float TIFF's own light).  missing: "fail" raises fb.FileNotFound here,
    "skip" leaves the frame out, "hold" reads the nearest frame there,
    "black" gives zeros (alpha 0 where that frame has alpha, else opaque).
    """
    import dask
    import dask.array as da
    dtype = np.dtype(dtype)
    if dtype not in (np.uint8, np.uint16, np.float32, np.float16):
        raise ValueError("dtype is np.uint8, np.uint16, np.float32 or np.float16, not %s" % dtype)
    plans = [p for p in _plans(os.fspath(pattern), frames, missing) if not p[3]]
    if missing == "fail":
        for name, _, _, _, _ in plans:
            if not os.path.lexists(name):
                raise _fb.FileNotFound(2, "No such file or directory", name)
    if not plans:
        raise ValueError("no frames of %s to read" % os.fspath(pattern))
    from . import info
    first = info(next((p[1] for p in plans if not p[2]), plans[0][1]))
    height, width = first["height"], first["width"]
    opaque = first["channels"] in (1, 3)
    read_one = dask.delayed(_read_frame, pure=True)
    black_one = dask.delayed(_black_frame, pure=True)
    chunks = [da.from_delayed(black_one(dtype.str, height, width, opaque) if black
                              else read_one(path, dtype.str, height, width, colorspace),
                              shape=(height, width, 4), dtype=dtype)
              for _, path, black, _, _ in plans]
    return da.stack(chunks)


def _serve(source=None) -> int:
    """fbconvert --dask's batch: a JSON document on standard input with the
    jobs (in, out, format, by_extension, black), the settings (passed to
    the core unread), the scheduler ("local": LocalCluster of `workers`)
    and the descriptor to answer on, one line a job as it ends: the core's
    result with the job's number."""
    import signal

    def stop(signum, frame):
        raise KeyboardInterrupt  # the cluster is closed on the way out

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    doc = json.loads((source or sys.stdin.buffer).read())
    answer = os.fdopen(doc["results_fd"], "w", buffering=1, encoding="utf-8", errors="surrogateescape")

    def say(**members) -> None:
        answer.write(json.dumps(members) + "\n")

    scheduler = doc.get("scheduler")
    try:
        cluster = _Cluster(None if scheduler == "local" else scheduler, doc.get("workers"))
    except Exception as e:  # a scheduler out of reach
        say(fatal="cannot reach the scheduler%s: %s" % ("" if scheduler == "local" else " at " + scheduler,
                                                         e or type(e).__name__))
        return 1
    from distributed import as_completed
    jobs = doc["jobs"]
    tag = "dask-%s-" % os.urandom(6).hex()
    cwd = os.getcwdb()
    name = lambda text: text.encode("utf-8", "surrogateescape")
    try:
        c = cluster.client
        futures = [c.submit(convert_job, name(j["in"]), name(j["out"]), j["format"], tag, doc["settings"],
                            j.get("by_extension", False), j.get("black", False), cwd, pure=False,
                            key=_key(convert_job, i), retries=doc.get("retries", 0))
                   for i, j in enumerate(jobs)]
        index = {f.key: i for i, f in enumerate(futures)}
        for future in as_completed(futures):
            i = index[future.key]
            try:
                result = future.result()
            except Exception as e:  # a worker that died, a task that raised
                say(job=i, outcome="failed", about=jobs[i]["in"], message=str(e) or type(e).__name__)
                continue
            answer.write('{"job":%d,%s\n' % (i, result[1:]))
    except KeyboardInterrupt:  # fbconvert passed a signal on; it says so itself
        return 130
    finally:
        cluster.close()
        for folder in {os.path.dirname(_absolute(name(j["out"]), cwd)) for j in jobs}:
            remove_scratch(_str(folder), tag)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m fb.dask",
                                 description="Converts or checks frame sequences on a Dask cluster.")
    sub = ap.add_subparsers(dest="command", required=True)
    conv = sub.add_parser("convert", help="fbconvert --type NAME -o DIR IN... on the cluster")
    conv.add_argument("--type", "-t", required=True, choices=sorted(EXTENSIONS))
    conv.add_argument("-o", "--output-dir", required=True)
    conv.add_argument("--crop", metavar="WxH+X+Y")
    conv.add_argument("--resize", metavar="WxH")
    conv.add_argument("--fit", metavar="WxH")
    conv.add_argument("--filter")
    conv.add_argument("--flip", action="store_true")
    conv.add_argument("--flop", action="store_true")
    check = sub.add_parser("checksum", help="fbinfo --checksum IN... on the cluster")
    for p in (conv, check):
        p.add_argument("--scheduler", help="the scheduler's address (default: processes on this machine)")
        p.add_argument("-j", "--jobs", type=int, help="worker processes without --scheduler")
        p.add_argument("--timeout", type=float, help="seconds before frames not done fail")
        p.add_argument("inputs", nargs="+")
    args = ap.parse_args(argv)
    try:
        return _command(args)
    except OSError as e:  # a scheduler out of reach, an output folder refused
        where = " at %s" % args.scheduler if args.scheduler else ""
        print("%s: cannot run on the cluster%s: %s" % ("fbinfo" if args.command == "checksum" else "fbconvert",
                                                      where, e), file=sys.stderr)
        return 1


def _command(args) -> int:
    started = time.monotonic()
    if args.command == "checksum":
        results = checksum(args.inputs, client=args.scheduler, workers=args.jobs, timeout=args.timeout)
        for r in results:
            if r.ok:
                print("%s: crc32 %s" % (r.input, r.checksum))
            else:
                print("fbinfo: %s" % r.error, file=sys.stderr)
        return 0 if all(r.ok for r in results) else 1

    def report(r: FrameResult) -> None:
        if not r.ok:
            print("fbconvert: %s" % r.error, file=sys.stderr)

    try:
        results = convert(args.inputs, args.output_dir, args.type, client=args.scheduler,
                          workers=args.jobs, timeout=args.timeout, on_result=report, crop=args.crop,
                          resize=args.resize, fit=args.fit, filter=args.filter, flip=args.flip, flop=args.flop)
    except ValueError as e:  # a bad --crop, --resize, --fit or --filter
        print("fbconvert: %s" % e, file=sys.stderr)
        return 2
    for r in results:  # the ones refused before the cluster saw them
        if not r.ok and "is already written from" in r.error:
            print("fbconvert: %s" % r.error, file=sys.stderr)
    t = time.monotonic() - started
    converted = sum(r.ok for r in results)
    failed = len(results) - converted
    line = "fbconvert: %d of %d files converted to %s in %s, %.2f s (%.1f files/s)" % (
        converted, len(results), args.type, args.output_dir, t, converted / t if t > 0 else 0.0)
    if failed:
        line += ", %d failed" % failed
    print(line)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    from fb.dask import main as _main  # the package's module, which workers import too
    sys.exit(_main())
