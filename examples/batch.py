"""Decoding many frames at once, in batches.

qolvan_frames decodes with the interpreter lock released, so threads decoding
distinct frames run side by side in one process; processes do as well, and
are how frames are spread over many machines. This example packs frames into
files, as frames usually arrive, then decodes them in one process, on a pool
of threads, across a local pool of processes (concurrent.futures) and, if
Dask's distributed scheduler is installed (pip install ".[dask]"), on a local
Dask cluster: the same code runs on a cluster of many machines.

What makes it scale:

* One task per batch of paths, about frames / (4 * workers) of them, not one
  task per frame: a Dask task costs milliseconds of scheduling and messages,
  about as much as decoding a 512 by 512 frame.
* On threads, the decode runs with the interpreter lock released, and so do
  NumPy's reductions of a whole frame; each thread keeps its own reader.
* Each task reads every frame into one reused buffer and decodes it in place
  into one reused image (qolvan_frames.thread_reader: a FrameReader that each
  worker keeps from batch to batch), so no frame-sized allocation happens
  per frame. (Dask's nanny sets MALLOC_TRIM_THRESHOLD_ in its workers, and
  in this process's environment, so a pool started later inherits it; that
  makes every fresh frame-sized allocation a new, page-faulting mapping.
  With reused buffers there is none to make.)
* The worker reduces each frame to a few numbers and ships only those back.
  Do not return whole frames: moving 4 bytes a pixel between processes costs
  more than decoding them. Store or reduce frames where they are decoded.

    python examples/batch.py [--frames 1024] [--size 1024] [--workers N] [--no-dask] [--progress]

(To keep the example quick it packs 16 distinct frames and repeats them.
--progress shows the batches done: a bar when tqdm is installed.)
Pools and clusters are started and warmed before the clock starts, as a
long-running pipeline would keep them. With dask.bag the same batches are
`db.from_sequence(paths, npartitions=4 * workers).map_partitions(...)`.
"""

from __future__ import annotations

import argparse
import contextlib
import itertools
import logging
import multiprocessing
import os
import pathlib
import sys
import tempfile
import time
from concurrent.futures import Executor, ProcessPoolExecutor, ThreadPoolExecutor
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

import numpy as np

from qolvan_frames import thread_reader

Summary = tuple[int, int]
"""What a worker returns for one frame: (sum of pixels, number saturated)."""


SLAB = 1 << 16
"""Pixels of the slab of columns that summarise() takes at a time (256 KiB)."""


def summarise(img: np.ndarray, scratch: np.ndarray) -> Summary:
    """The frame's summary, a slab of whole columns at a time: each slab comes
    from memory once and is then reused from the cache, which matters when
    many processes share the memory bus. scratch: a bool array of at least
    SLAB elements, reused from frame to frame."""
    mx, my = img.shape
    step = max(1, SLAB // max(1, mx))
    mask = scratch[: mx * step].reshape((mx, step), order="F")
    total = saturated = 0
    for y in range(0, my, step):
        part = img[:, y : y + step]
        m = mask[:, : part.shape[1]]
        total += int(part.sum(dtype=np.int64))
        np.equal(part, 65535, out=m)
        saturated += int(np.count_nonzero(m))
    return total, saturated


def summarise_whole(img: np.ndarray, mask: np.ndarray) -> Summary:
    """The frame's summary in two NumPy calls on the whole frame, for
    threads: each call releases the interpreter lock, but taking it back
    again dozens of times a frame (a slab at a time) makes threads wait on
    each other. mask: a bool array of the frame's extents, reused."""
    return int(img.sum(dtype=np.int64)), int(np.count_nonzero(np.equal(img, 65535, out=mask)))


def decode_batch(paths: Sequence[str], mx: int, my: int, whole: bool = False) -> list[Summary]:
    """Decodes the frames in `paths`, each into the same image, and reduces
    each on the spot: a slab at a time (for processes), or whole (for
    threads: see summarise_whole)."""
    reader = thread_reader(mx, my)  # the same reader for every batch this worker runs
    if whole:
        mask = np.empty((mx, my), bool, order="F")  # one a batch
        return [summarise_whole(reader.decode(path), mask) for path in paths]
    scratch = np.empty(max(SLAB, mx), bool)
    return [summarise(reader.decode(path), scratch) for path in paths]


def batches(paths: Sequence[str], workers: int, per_worker: int = 4) -> list[Sequence[str]]:
    """Splits paths into about per_worker batches a worker, consecutive and of
    near-equal length, so that the last ones to finish do not idle the rest."""
    count = max(1, min(len(paths), per_worker * workers))
    size, extra = divmod(len(paths), count)
    bounds = [i * size + min(i, extra) for i in range(count + 1)]
    return [paths[a:b] for a, b in zip(bounds, bounds[1:])]


def run_serial(paths: Sequence[str], mx: int, my: int) -> list[Summary]:
    return decode_batch(paths, mx, my)


def run_pool(pool: Executor, parts: Sequence[Sequence[str]], mx: int, my: int, progress: bool = False) -> list[Summary]:
    """The batches on a pool of processes or of threads (each thread keeps a
    reader of its own, as each process does)."""
    whole = isinstance(pool, ThreadPoolExecutor)
    done = pool.map(decode_batch, parts, itertools.repeat(mx), itertools.repeat(my), itertools.repeat(whole))
    return list(itertools.chain.from_iterable(shown(done, len(parts), progress)))


def shown(batches: Iterable[list[Summary]], total: int, progress: bool) -> Iterator[list[Summary]]:
    """The batches as they come, with a bar of those done (tqdm's when it is
    installed, else a line on stderr) when progress is asked for."""
    if not progress:
        yield from batches
        return
    bar: Optional[Any] = None
    try:
        from tqdm import tqdm  # optional: pip install ".[progress]"

        bar = tqdm(total=total, unit="batch", leave=False)
    except ImportError:
        pass
    for i, b in enumerate(batches, 1):
        if bar is not None:
            bar.update(1)
        else:
            print(f"\r{i}/{total} batches", end="", file=sys.stderr, flush=True)
        yield b
    if bar is not None:
        bar.close()
    else:
        print(file=sys.stderr)


def run_dask(client: Any, parts: Sequence[Sequence[str]], mx: int, my: int) -> list[Summary]:
    futures = client.map(decode_batch, parts, mx=mx, my=my, pure=False)
    return list(itertools.chain.from_iterable(client.gather(futures)))


def process_pool(workers: int) -> ProcessPoolExecutor:
    # Fresh interpreters ("spawn"): forking a process that runs threads (a
    # Dask client does) is unsafe, and it is the default on macOS and Windows.
    return ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn"))


def _pid_after(delay: float) -> int:
    time.sleep(delay)
    return os.getpid()


def start_workers(pool: ProcessPoolExecutor, workers: int) -> None:
    """Returns once every worker of the pool runs, with this module imported."""
    pids: set[int] = set()
    while len(pids) < workers:
        pids.update(pool.map(_pid_after, [0.05] * workers))


@contextlib.contextmanager
def local_dask(workers: int) -> Iterator[Any]:
    """A client of a local cluster of `workers` one-thread worker processes on
    127.0.0.1, shut down in order: the workers leave first, while the
    scheduler still answers their heartbeats; then the client closes; then
    the scheduler, with nobody left to talk to it."""
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster:
        with Client(cluster) as client:
            client.wait_for_workers(workers)
            try:
                yield client
            finally:
                # The cluster forgets a worker once its process has ended
                # (the scheduler, as soon as it starts to retire it).
                cluster.scale(0)
                deadline = time.monotonic() + 30
                while cluster.workers and time.monotonic() < deadline:
                    time.sleep(0.05)


def make_files(frames: int, size: int, folder: pathlib.Path, distinct: int = 16) -> list[str]:
    """Packs `distinct` frames and writes `frames` files of them into folder."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    from testkit import images, writer

    packed = [writer.pack(images.realistic(size, seed)) for seed in range(min(frames, distinct))]
    paths = []
    for i in range(frames):
        path = folder / f"frame{i:05d}.qv"
        path.write_bytes(packed[i % len(packed)])
        paths.append(str(path))
    return paths


def timed(fn: Callable[..., Any], *args: Any) -> tuple[Any, float]:
    t0 = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=1024)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--no-dask", action="store_true")
    ap.add_argument("--progress", action="store_true", help="show the batches done")
    args = ap.parse_args()

    print(f"packing {args.frames} frames of {args.size} x {args.size} ...", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        run(args, make_files(args.frames, args.size, pathlib.Path(folder)))


def run(args: argparse.Namespace, paths: list[str]) -> None:
    mx = my = args.size
    mpix = len(paths) * mx * my / 1e6
    parts = batches(paths, args.workers)
    print(f"{len(parts)} batches of about {len(paths) // len(parts)} frames")

    want, t1 = timed(run_serial, paths, mx, my)
    print(f"one process:          {t1:6.2f} s  {mpix / t1:7.0f} Mpixel/s")
    with ThreadPoolExecutor(args.workers) as threads:
        got, tt = timed(run_pool, threads, parts, mx, my, args.progress)
    assert got == want
    print(f"{args.workers} threads:            {tt:6.2f} s  {mpix / tt:7.0f} Mpixel/s  speed-up {t1 / tt:.1f}x")
    with process_pool(args.workers) as pool:
        start_workers(pool, args.workers)
        got, tp = timed(run_pool, pool, parts, mx, my, args.progress)
    assert got == want
    print(f"{args.workers} processes:          {tp:6.2f} s  {mpix / tp:7.0f} Mpixel/s  speed-up {t1 / tp:.1f}x")
    if args.no_dask:
        return
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        print('dask: skipped, not installed (pip install ".[dask]")')
        return
    with local_dask(args.workers) as client:
        run_dask(client, batches(paths[: args.workers], args.workers, 1), mx, my)  # ship the code
        got, td = timed(run_dask, client, parts, mx, my)
    assert got == want
    print(f"dask, {args.workers} workers:      {td:6.2f} s  {mpix / td:7.0f} Mpixel/s  speed-up {t1 / td:.1f}x")


if __name__ == "__main__":
    main()
