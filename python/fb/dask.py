"""Frame sequences on a Dask cluster: one task per frame.

    import fb.dask
    results = fb.dask.convert("shots/frame.%04d.rla", "out", "sgi", frames=range(1, 101),
                              client="tcp://scheduler:8786")
    bad = [r for r in results if not r.ok]

convert() gives what `fbconvert --type FORMAT -o OUTDIR` gives: every input
becomes OUTDIR/<its name without extension>.<the format's extension>; an
output appears under its name only once complete (it is written into a
private directory beside it and renamed), so a failed or interrupted frame
leaves nothing; a bad frame fails by name and the others are still
converted.  checksum() computes `fbinfo --checksum` values.

The cluster is the given distributed.Client, a scheduler's address, or
(None) a LocalCluster of worker processes on this machine for the call.
Workers need this package (Debian: python3-fb) and must see the input and
output paths under the same names (a shared file system).

From the shell: `python3 -m fb.dask convert --scheduler ADDRESS --type
FORMAT -o OUTDIR IN...` (what `fbconvert --dask ADDRESS` runs) and
`python3 -m fb.dask checksum [--scheduler ADDRESS] IN...`.
"""
from __future__ import annotations

import argparse
import glob
import os
import re
import sys
import time
from typing import Iterable, List, NamedTuple, Optional, Sequence, Union

from . import _fb

# Output formats and the extension each writes, from the core's table as
# `fbconvert --list-formats` lists it.
EXTENSIONS = {f["name"]: f["extensions"][0] for f in _fb.formats()}


class FrameResult(NamedTuple):
    input: str
    output: Optional[str]  # None for checksum()
    ok: bool
    error: str             # "" when ok; names the file it is about
    checksum: str = ""     # checksum(): the CRC-32 as fbinfo prints it


def frame_names(inputs: Union[str, Sequence[str]], frames: Optional[Iterable[int]] = None) -> List[str]:
    """The input files: a list as given, or one pattern.

    A pattern with frames: "%04d" (printf style) or "####" (one # a digit)
    stands for the frame number.  A pattern without frames is a glob,
    sorted; a plain name is itself.
    """
    if not isinstance(inputs, (str, os.PathLike)):
        if frames is not None:
            raise ValueError("frames go with a pattern, not a list of files")
        return [os.fspath(p) for p in inputs]
    pattern = os.fspath(inputs)
    if frames is not None:
        hashes = re.search(r"#+", pattern)
        if re.search(r"%0?\d*d", pattern):
            return [pattern % n for n in frames]
        if hashes:
            width = len(hashes.group(0))
            return [pattern[:hashes.start()] + "%0*d" % (width, n) + pattern[hashes.end():] for n in frames]
        raise ValueError("a pattern for frames has %04d or #### in it: %r" % pattern)
    if glob.has_magic(pattern):
        return sorted(glob.glob(pattern))
    return [pattern]


def output_name(path: str, outdir: str, format: str) -> str:
    """outdir/<name without its extension><format's extension>, as fbconvert -o."""
    base = os.path.basename(path)
    dot = base.rfind(".")
    stem = base if dot <= 0 else base[:dot]
    return os.path.join(outdir, stem + EXTENSIONS[format])


# The tasks: module-level, so workers import them from the package.
def convert_frame(input: str, output: str, format: str, tag: str = "", reshape: Optional[dict] = None) -> FrameResult:
    """One frame, through the core's conversion that fbconvert makes;
    `reshape`: _fb.convert's crop, resize, fit, filter, flip and flop."""
    ok, message = _fb.convert(os.fsencode(input), os.fsencode(output), format, tag, **(reshape or {}))
    return FrameResult(input, output, bool(ok), "" if ok else message)


def checksum_frame(input: str) -> FrameResult:
    """`fbinfo --checksum` of one frame, through the core's pictureChecksum."""
    try:
        return FrameResult(input, None, True, "", _fb.checksum(os.fsencode(input)))
    except _fb.Error as e:
        return FrameResult(input, None, False, str(e))


class _Cluster:
    """The client to use, and whatever this call started for it."""

    def __init__(self, client, workers: Optional[int]):
        from distributed import Client, LocalCluster
        self._own = []
        if client is None:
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
            client = Client(client, timeout="30s")
            self._own.append(client)
        self.client = client

    def close(self):
        for thing in self._own:
            try:
                thing.close()
            except Exception:  # the cluster's end must not hide the results
                pass


def _run(tasks, client, workers, timeout, on_result=None) -> List[FrameResult]:
    """Runs (function, args, fallback FrameResult) tasks; results in task order."""
    from distributed import as_completed
    cluster = _Cluster(client, workers)
    try:
        c = cluster.client
        # pure=False: a frame converted again is work again, not a cached answer.
        futures = [c.submit(fn, *args, pure=False, key="fb-%s-%d-%s" % (fn.__name__, i, os.urandom(4).hex()))
                   for i, (fn, args, _) in enumerate(tasks)]
        index = {f.key: i for i, f in enumerate(futures)}
        results: List[Optional[FrameResult]] = [None] * len(tasks)
        deadline = None if timeout is None else time.monotonic() + timeout
        finished = as_completed(futures)
        while finished.count() and (deadline is None or time.monotonic() < deadline):
            batch = finished.next_batch(block=False)
            if not batch:
                time.sleep(0.02)
                continue
            for future in batch:
                i = index[future.key]
                try:
                    results[i] = future.result()
                except Exception as e:  # a worker that died, a task that raised
                    fallback = tasks[i][2]
                    results[i] = fallback._replace(ok=False, error="%s: %s" % (fallback.input, e or type(e).__name__))
                if on_result:
                    on_result(results[i])
        # Past the deadline: the frames not done fail by name.
        for i, r in enumerate(results):
            if r is None:
                futures[i].cancel()
                fallback = tasks[i][2]
                results[i] = fallback._replace(ok=False, error="%s: not done after %g s" % (fallback.input, timeout))
                if on_result:
                    on_result(results[i])
        return [r for r in results if r is not None]
    finally:
        cluster.close()


def convert(inputs: Union[str, Sequence[str]], outdir: str, format: str, client=None,
            frames: Optional[Iterable[int]] = None, workers: Optional[int] = None,
            timeout: Optional[float] = None, on_result=None, *, crop=None, resize=None, fit=None,
            filter: Optional[str] = None, flip: bool = False, flop: bool = False) -> List[FrameResult]:
    """Converts every input into outdir in `format`, one Dask task per frame.

    crop, resize, fit, filter, flip and flop reshape every frame as
    fb.read's keywords and fbconvert's options of those names do (proxies:
    fit=(1024, None)); a bad one raises ValueError before any task starts.

    `client`: a distributed.Client, a scheduler's address, or None for a
    LocalCluster of `workers` processes for this call.  Answers one
    FrameResult per input, in input order; frames not done after `timeout`
    seconds fail.  Two inputs with the same output name: the later one
    fails, as in fbconvert.
    """
    if format not in EXTENSIONS:
        raise ValueError("unknown output format %r; one of %s" % (format, ", ".join(EXTENSIONS)))
    from . import reshape_args
    reshape = reshape_args(crop, resize, fit, filter)
    _fb.check_reshape(**reshape)
    reshape.update(flip=bool(flip), flop=bool(flop))
    reshaped = any(reshape.values())  # a frame task of fb.dask's own arguments otherwise
    names = frame_names(inputs, frames)
    outdir = os.fspath(outdir)
    os.makedirs(outdir, exist_ok=True)
    results: List[Optional[FrameResult]] = [None] * len(names)
    tasks, where, first = [], [], {}
    tag = "dask-%s-" % os.urandom(6).hex()  # this batch's private directories
    for i, name in enumerate(names):
        out = output_name(name, outdir, format)
        if out in first:
            results[i] = FrameResult(name, out, False, "%s: output %s is already written from %s" % (name, out, first[out]))
            continue
        first[out] = name
        args = (os.path.abspath(name), os.path.abspath(out), format, tag) + ((reshape,) if reshaped else ())
        tasks.append((convert_frame, args,
                      FrameResult(name, out, False, "")))
        where.append(i)
    try:
        done = _run(tasks, client, workers, timeout, on_result) if tasks else []
    finally:
        remove_scratch(outdir, tag)
    for i, r in zip(where, done):
        results[i] = r._replace(input=names[i], output=output_name(names[i], outdir, format),
                                error=r.error.replace(os.path.abspath(names[i]), names[i]))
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
             workers: Optional[int] = None, timeout: Optional[float] = None) -> List[FrameResult]:
    """fbinfo --checksum for every input, one task per frame: FrameResult.checksum."""
    names = frame_names(inputs, frames)
    tasks = [(checksum_frame, (os.path.abspath(n),), FrameResult(n, None, False, "")) for n in names]
    done = _run(tasks, client, workers, timeout) if tasks else []
    return [r._replace(input=n, error=r.error.replace(os.path.abspath(n), n)) for n, r in zip(names, done)]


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
            print("fbconvert: %s" % r.error.replace(os.path.abspath(r.input), r.input), file=sys.stderr)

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
