"""Decoding many frames at once.

Each call holds the interpreter lock for its whole decode, so threads do not
help; many frames are decoded across processes instead. This example packs a
batch of frames into files, as frames usually arrive, then decodes them in one process, across a local pool of
processes (concurrent.futures), and, if Dask's distributed scheduler is
installed (pip install ".[dask]"), on a local Dask cluster, the same code that
runs on a cluster of many machines. A task names its frame's file, so the
worker reads the bytes itself, and returns a small summary of the frame, as
real pipelines reduce or store frames where they are decoded rather than ship
whole images back and forth.

    python examples/batch.py [--frames 1024] [--size 1024] [--workers N] [--no-dask]

(To keep the example quick it packs 16 distinct frames and repeats them.)
Pools and clusters are started before the clock starts, as a long-running
pipeline would keep them.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import qolvan

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))


def decode_summary(job: tuple[str, int, int]) -> tuple[int, int]:
    """Decodes one packed frame; returns (sum of pixels, number of saturated)."""
    path, mx, my = job
    data = pathlib.Path(path).read_bytes()
    img = qolvan.qolvan(len(data), data, mx, my, np.empty((mx, my), np.int32, order="F"))
    return int(img.sum(dtype=np.int64)), int(np.count_nonzero(img == 65535))


def make_jobs(frames: int, size: int, folder: pathlib.Path, distinct: int = 16) -> list[tuple[str, int, int]]:
    """Packs `distinct` frames and writes `frames` files of them into folder."""
    import images
    import writer

    packed = [writer.pack(images.realistic(size, seed)) for seed in range(min(frames, distinct))]
    jobs = []
    for i in range(frames):
        path = folder / f"frame{i:05d}.qv"
        path.write_bytes(packed[i % len(packed)])
        jobs.append((str(path), size, size))
    return jobs


def run_serial(jobs):
    return [decode_summary(j) for j in jobs]


def run_processes(jobs, pool: ProcessPoolExecutor, workers: int):
    return list(pool.map(decode_summary, jobs, chunksize=max(1, len(jobs) // (4 * workers))))


def run_dask(jobs, client):
    return client.gather(client.map(decode_summary, jobs, pure=False))


def local_dask(workers: int):
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    return cluster, Client(cluster)


def timed(fn, *args):
    t0 = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=1024)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--no-dask", action="store_true")
    args = ap.parse_args()

    print(f"packing {args.frames} frames of {args.size} x {args.size} ...", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        run(args, make_jobs(args.frames, args.size, pathlib.Path(folder)))


def run(args, jobs) -> None:
    mpix = args.frames * args.size * args.size / 1e6

    want, t1 = timed(run_serial, jobs)
    print(f"one process:          {t1:6.2f} s  {mpix / t1:7.0f} Mpixel/s")
    with ProcessPoolExecutor(max_workers=args.workers) as pool:
        run_processes(jobs[: args.workers], pool, args.workers)  # start the workers
        got, tp = timed(run_processes, jobs, pool, args.workers)
    assert got == want
    print(f"{args.workers} processes:          {tp:6.2f} s  {mpix / tp:7.0f} Mpixel/s  speed-up {t1 / tp:.1f}x")
    if not args.no_dask:
        try:
            import dask.distributed  # noqa: F401
        except ImportError:
            print('dask: skipped, not installed (pip install ".[dask]")')
            return
        cluster, client = local_dask(args.workers)
        with cluster, client:
            got, td = timed(run_dask, jobs, client)
        assert list(got) == want
        print(f"dask, {args.workers} workers:      {td:6.2f} s  {mpix / td:7.0f} Mpixel/s  speed-up {t1 / td:.1f}x")


if __name__ == "__main__":
    main()
