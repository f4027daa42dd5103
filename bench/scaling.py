"""How decoding many frames scales with workers: threads, a process pool, Dask.

Runs the batch pattern of examples/batch.py (one task per batch of frames,
each frame read into a reused buffer, decoded in place into a reused image
and reduced to its sum where it is decoded) for each frame size and number
of workers, and reports throughput and efficiency:

    efficiency = throughput / (workers * throughput of 1 worker, same pattern)

Patterns:

* ``threads``: a ThreadPoolExecutor in this process; the decode runs with the
  interpreter lock released, file reads too.
* ``pool``: a ProcessPoolExecutor of fresh interpreters (spawn).
* ``dask``: a local Dask cluster of one-thread worker processes.
* ``threads-mem``, ``pool-mem``: the same with the frames held in memory
  (read once into each process) instead of read from files.
* ``stack``: ``FrameReader.stack`` of --stack-frames files into one new
  (k, mx, my) array on ``workers`` threads: the frames land in this process.
* ``sum-alone``: the reduce alone on threads, no decode (each thread sums a
  frame it decoded once, as often as the others decode): how far NumPy's
  sum scales on its own.

--reduce none decodes without the sum: the decode's own scaling.

Each cell is the median of --reps runs, one a round: every round runs every
cell once, so that the machine's load, when it changes, falls on all cells
alike. A run decodes about --seconds worth of frames at the ideal rate (at
least 4 batches a worker); the frames are --distinct realistic frames
written once to --folder and read again and again, so that the files stay in
the page cache. Pools, clusters and threads are started and warmed before
the clock starts. One process's rate without any pool, and the header walk's
time (``stream_bytes``) against a decode, are printed beside the table.

    python -m bench.scaling [--sizes 1028x1062,2463x2527,4148x4362] [--workers 1,8,14]
                            [--patterns threads,pool] [--reps 3] [--reduce sum|none]
                            [--json FILE]

A size is MXxMY or a square's side. Progress goes to stderr, the table to
stdout.
"""

from __future__ import annotations

import argparse
import contextlib
import itertools
import json
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from typing import Any, Callable, Iterator, Sequence

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import batch  # noqa: E402
from testkit import images, writer  # noqa: E402

import qolvan_frames  # noqa: E402
from qolvan_frames import FrameReader, thread_reader  # noqa: E402

Size = tuple[int, int]


def progress(text: str) -> None:
    print(f"\r\033[K{text}", end="", file=sys.stderr, flush=True)


def label(size: Size) -> str:
    return f"{size[0]}x{size[1]}"


def realistic(size: Size, seed: int) -> np.ndarray:
    mx, my = size
    return np.asfortranarray(images.realistic(max(mx, my), seed)[:mx, :my])


def write_frames(size: Size, distinct: int, folder: pathlib.Path) -> tuple[list[str], float]:
    """Writes `distinct` packed frames; returns their paths and bits a pixel."""
    paths, nbytes = [], 0
    for seed in range(distinct):
        progress(f"packing {label(size)} frame {seed + 1}/{distinct}")
        data = writer.pack(realistic(size, seed))
        path = folder / f"frame{label(size)}-{seed}.qv"
        path.write_bytes(data)
        paths.append(str(path))
        nbytes += len(data)
    return paths, 8 * nbytes / (distinct * size[0] * size[1])


def frames_for(items: Sequence[Any], count: int) -> list[Any]:
    return [items[i % len(items)] for i in range(count)]


# Frames held in memory, by path: read once into each process that decodes
# them (see hold()).
_held: dict[str, bytes] = {}


def hold(paths: Sequence[str]) -> None:
    for p in paths:
        if p not in _held:
            _held[p] = pathlib.Path(p).read_bytes()


def reduced(img: np.ndarray, reduce: str) -> int:
    """A decoded frame reduced where it was decoded: its sum (NumPy's, in
    64 bits), or nothing (--reduce none: the decode's own scaling)."""
    return int(img.sum(dtype=np.int64)) if reduce == "sum" else 0


def decode_sum(paths: Sequence[str], mx: int, my: int, reduce: str = "sum") -> list[int]:
    """Each frame's sum, each decoded with this thread's reader."""
    reader = thread_reader(mx, my)
    return [reduced(reader.decode(p), reduce) for p in paths]


def decode_held(paths: Sequence[str], mx: int, my: int, reduce: str = "sum") -> list[int]:
    """decode_sum on the frames' bytes in memory instead of their files."""
    reader = thread_reader(mx, my)
    hold(paths)  # a worker that missed the first round reads them now
    return [reduced(reader.decode(_held[p]), reduce) for p in paths]


def sum_alone(paths: Sequence[str], mx: int, my: int, reduce: str = "sum") -> list[int]:
    """The reduce alone, no decode: this thread's image (one frame decoded
    once) summed once for each path, as decode_sum sums each frame."""
    reader = thread_reader(mx, my)
    img = getattr(_image, "img", None)
    if img is None or img.shape != (mx, my):
        img = _image.img = reader.decode(paths[0]).copy(order="A")
    return [int(img.sum(dtype=np.int64)) for _ in paths]


_image = threading.local()


def serial_rate(paths: Sequence[str], size: Size, seconds: float, reps: int) -> float:
    """Frames a second of the batch function in this process."""
    mx, my = size
    t0 = time.perf_counter()
    decode_sum(paths, mx, my, REDUCE)
    per_frame = (time.perf_counter() - t0) / len(paths)
    todo = frames_for(paths, max(len(paths), round(seconds / per_frame)))
    rates = []
    for r in range(reps):
        progress(f"one process, {label(size)}: run {r + 1}/{reps}")
        t0 = time.perf_counter()
        decode_sum(todo, mx, my, REDUCE)
        rates.append(len(todo) / (time.perf_counter() - t0))
    return statistics.median(rates)


def walk_share(paths: Sequence[str], size: Size, reps: int = 20) -> tuple[float, float]:
    """The best time of stream_bytes and of a decode, both on a frame's bytes
    in memory, in seconds."""
    data = pathlib.Path(paths[0]).read_bytes()
    reader = FrameReader(*size)
    img = reader.new_image()
    walk = decode = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        qolvan_frames.stream_bytes(data, *size)
        t1 = time.perf_counter()
        reader.decode_into(img, data)
        t2 = time.perf_counter()
        walk, decode = min(walk, t1 - t0), min(decode, t2 - t1)
    return walk, decode


Runner = Callable[[Sequence[Sequence[str]], Size], Any]


@contextlib.contextmanager
def thread_runner(workers: int, files: Sequence[str], memory: bool) -> Iterator[Runner]:
    if memory:
        hold(files)
    task = decode_held if memory else decode_sum
    yield from _threads(workers, task)


@contextlib.contextmanager
def sum_runner(workers: int, files: Sequence[str], memory: bool) -> Iterator[Runner]:
    yield from _threads(workers, sum_alone)


def _threads(workers: int, task: Callable[..., list[int]]) -> Iterator[Runner]:
    with ThreadPoolExecutor(max_workers=workers) as pool:
        def run(parts: Sequence[Sequence[str]], size: Size) -> Any:
            done = pool.map(task, parts, itertools.repeat(size[0]), itertools.repeat(size[1]),
                            itertools.repeat(REDUCE))
            return list(itertools.chain.from_iterable(done))
        yield run


@contextlib.contextmanager
def pool_runner(workers: int, files: Sequence[str], memory: bool) -> Iterator[Runner]:
    with batch.process_pool(workers) as pool:
        batch.start_workers(pool, workers)
        if memory:
            # Every worker reads every frame once (a task per worker, each
            # waiting for the others so that no worker takes two).
            list(pool.map(_hold_in_worker, [files] * workers, [workers] * workers))
        task = decode_held if memory else decode_sum

        def run(parts: Sequence[Sequence[str]], size: Size) -> Any:
            done = pool.map(task, parts, itertools.repeat(size[0]), itertools.repeat(size[1]),
                            itertools.repeat(REDUCE))
            return list(itertools.chain.from_iterable(done))
        yield run


def _hold_in_worker(files: Sequence[str], workers: int) -> int:
    hold(files)
    time.sleep(0.2 if workers > 1 else 0)
    return os.getpid()


@contextlib.contextmanager
def dask_runner(workers: int, files: Sequence[str], memory: bool) -> Iterator[Runner]:
    with batch.local_dask(workers) as client:
        def run(parts: Sequence[Sequence[str]], size: Size) -> Any:
            futures = client.map(decode_sum, parts, mx=size[0], my=size[1], reduce=REDUCE, pure=False)
            return list(itertools.chain.from_iterable(client.gather(futures)))
        yield run


@contextlib.contextmanager
def stack_runner(workers: int, files: Sequence[str], memory: bool) -> Iterator[Runner]:
    def run(parts: Sequence[Sequence[str]], size: Size) -> Any:
        paths = [p for part in parts for p in part]
        return FrameReader(*size).stack(paths, threads=workers)
    yield run


PATTERNS: dict[str, tuple[Callable[..., Any], bool]] = {
    "threads": (thread_runner, False), "threads-mem": (thread_runner, True),
    "pool": (pool_runner, False), "pool-mem": (pool_runner, True),
    "dask": (dask_runner, False), "stack": (stack_runner, False),
    "sum-alone": (sum_runner, False),
}

# What each frame is reduced to where it is decoded (--reduce).
REDUCE = "sum"


def measure(args: argparse.Namespace, files: dict[Size, list[str]], serial: dict[Size, float]) -> list[dict[str, Any]]:
    """Runs every cell once a round, --reps rounds, so that a change in the
    machine's load while it runs falls on all cells alike."""
    rates: dict[tuple[str, Size, int], list[float]] = {}
    every = [p for paths in files.values() for p in paths]
    for r in range(args.reps):
        for pattern in args.patterns:
            start, memory = PATTERNS[pattern]
            for workers in args.workers:
                progress(f"round {r + 1}/{args.reps}: {pattern}, {workers} workers: starting")
                with start(workers, every, memory) as run:
                    for size in args.sizes:
                        if pattern == "stack":
                            count = args.stack_frames
                            parts = [frames_for(files[size], count)]
                        else:
                            count = max(4 * workers, round(args.seconds * workers * serial[size]))
                            parts = batch.batches(frames_for(files[size], count), workers)
                        run(batch.batches(frames_for(files[size], workers), workers, 1), size)  # warm
                        progress(f"round {r + 1}/{args.reps}: {pattern}, {workers} workers, {label(size)}"
                                 f" ({count} frames)")
                        t0 = time.perf_counter()
                        run(parts, size)
                        rates.setdefault((pattern, size, workers), []).append(count / (time.perf_counter() - t0))
    progress("")
    records = []
    for (pattern, size, workers), runs in rates.items():
        fps = statistics.median(runs)
        one = statistics.median(rates[pattern, size, 1])
        records.append({
            "pattern": pattern, "size": label(size), "workers": workers,
            "frames_per_s": round(fps, 2), "mpix_per_s": round(fps * size[0] * size[1] / 1e6, 1),
            "efficiency": round(fps / (workers * one), 3),
        })
    return records


def table(records: list[dict[str, Any]], patterns: Sequence[str]) -> str:
    head = "| frame | workers |" + "".join(f" {p} frames/s | {p} efficiency |" for p in patterns)
    lines = [head, "|---|---|" + "---|" * (2 * len(patterns))]
    cells = {(r["pattern"], r["size"], r["workers"]): r for r in records}
    order = {s: i for i, s in enumerate(dict.fromkeys(r["size"] for r in records))}
    for size, workers in sorted({(r["size"], r["workers"]) for r in records}, key=lambda c: (order[c[0]], c[1])):
        row = f"| {size.replace('x', ' × ')} | {workers} |"
        for p in patterns:
            r = cells.get((p, size, workers))
            row += " — | — |" if r is None else f" {r['frames_per_s']:.1f} | {r['efficiency']:.2f} |"
        lines.append(row)
    return "\n".join(lines)


def sizes(text: str) -> list[Size]:
    out = []
    for item in filter(None, text.split(",")):
        mx, _, my = item.lower().partition("x")
        out.append((int(mx), int(my or mx)))
    return out


def int_list(text: str) -> list[int]:
    return [int(v) for v in text.split(",") if v]


def main() -> None:
    cores = qolvan_frames.cpu_count()
    default_workers = sorted({w for w in (1, 2, 4, 8, 12, 14, cores) if w <= cores})
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=sizes, default=sizes("1028x1062,2463x2527,4148x4362"))
    ap.add_argument("--workers", type=int_list, default=default_workers)
    ap.add_argument("--patterns", type=lambda t: t.split(","), default=["threads", "pool", "dask"])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=1.5, help="ideal length of one run")
    ap.add_argument("--distinct", type=int, default=8, help="distinct frames a size")
    ap.add_argument("--stack-frames", type=int, default=64, help="frames of one stack (pattern stack)")
    ap.add_argument("--folder", help="where to write the frames (default: a temporary folder)")
    ap.add_argument("--reduce", choices=("sum", "none"), default="sum",
                    help="what a decoded frame is reduced to: its sum, or nothing (the decode alone)")
    ap.add_argument("--json", help="write the records to this file")
    args = ap.parse_args()
    global REDUCE
    REDUCE = args.reduce
    args.workers = sorted(set(args.workers) | {1})
    unknown = set(args.patterns) - set(PATTERNS)
    if unknown:
        ap.error(f"unknown patterns {sorted(unknown)}; known: {', '.join(PATTERNS)}")
    if "dask" in args.patterns:
        import dask.distributed  # noqa: F401  (fail early when it is missing)

    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        files, bits = {}, {}
        for size in args.sizes:
            files[size], bits[size] = write_frames(size, args.distinct, pathlib.Path(folder))
        serial = {size: serial_rate(files[size], size, args.seconds, args.reps) for size in args.sizes}
        walks = {size: walk_share(files[size], size) for size in args.sizes}
        records = measure(args, files, serial)

    print(table(records, args.patterns))
    print()
    for size in args.sizes:
        walk, decode = walks[size]
        print(f"one process, no pool, {label(size)}: {serial[size]:.1f} frames/s, "
              f"{serial[size] * size[0] * size[1] / 1e6:.0f} Mpixel/s ({bits[size]:.2f} bits/pixel); "
              f"stream_bytes {walk * 1e3:.3f} ms = {walk / decode:.3f} of a decode ({decode * 1e3:.2f} ms)")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(records, indent=1) + "\n")


if __name__ == "__main__":
    main()
