"""How batch decoding scales with workers, on a process pool and on Dask.

Runs the batch pattern of examples/batch.py (one task per batch of paths,
frames read into a reused buffer, decoded in place into a reused image and
reduced on the worker) for each frame size and number of workers, and reports
throughput and efficiency:

    efficiency = throughput / (workers * throughput of 1 worker, same pattern)

Each cell is the median of --reps runs, one a round: every round runs every
cell once, so that the machine's load, when it changes, falls on all cells
alike. A run decodes about --seconds worth of frames at the ideal rate (at
least 4 batches a worker); the frames are
--distinct realistic frames written once to --folder and read again and
again, so that the files stay in the page cache. Pools and clusters are
started and warmed before the clock starts. One process's rate without any
pool (the same batch function, called in this process) is printed beside the
table.

    python -m bench.scaling [--sizes 512,2048,3456] [--workers 1,2,4,8,12,15]
                            [--patterns pool,dask] [--reps 3] [--json FILE]

Progress goes to stderr, the table to stdout.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
from typing import Any, Callable, Iterator, Sequence

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import batch  # noqa: E402
from testkit import images, writer  # noqa: E402


def progress(text: str) -> None:
    print(f"\r\033[K{text}", end="", file=sys.stderr, flush=True)


def write_frames(size: int, distinct: int, folder: pathlib.Path) -> tuple[list[str], float]:
    """Writes `distinct` packed frames; returns their paths and bits a pixel."""
    paths, nbytes = [], 0
    for seed in range(distinct):
        progress(f"packing {size}x{size} frame {seed + 1}/{distinct}")
        data = writer.pack(images.realistic(size, seed))
        path = folder / f"frame{size}-{seed}.qv"
        path.write_bytes(data)
        paths.append(str(path))
        nbytes += len(data)
    return paths, 8 * nbytes / (distinct * size * size)


def frames_for(paths: Sequence[str], count: int) -> list[str]:
    return [paths[i % len(paths)] for i in range(count)]


def serial_rate(paths: Sequence[str], size: int, seconds: float, reps: int) -> float:
    """Frames a second of the batch function in this process."""
    t0 = time.perf_counter()
    batch.decode_batch(paths, size, size)
    per_frame = (time.perf_counter() - t0) / len(paths)
    todo = frames_for(paths, max(len(paths), round(seconds / per_frame)))
    rates = []
    for r in range(reps):
        progress(f"one process, {size}x{size}: run {r + 1}/{reps}")
        t0 = time.perf_counter()
        batch.decode_batch(todo, size, size)
        rates.append(len(todo) / (time.perf_counter() - t0))
    return statistics.median(rates)


@contextlib.contextmanager
def pool_runner(workers: int) -> Iterator[Callable[[Sequence[Sequence[str]], int], Any]]:
    with batch.process_pool(workers) as pool:
        batch.start_workers(pool, workers)
        yield lambda parts, size: batch.run_pool(pool, parts, size, size)


@contextlib.contextmanager
def dask_runner(workers: int) -> Iterator[Callable[[Sequence[Sequence[str]], int], Any]]:
    with batch.local_dask(workers) as client:
        yield lambda parts, size: batch.run_dask(client, parts, size, size)


RUNNERS = {"pool": pool_runner, "dask": dask_runner}


def measure(args: argparse.Namespace, files: dict[int, list[str]], serial: dict[int, float]) -> list[dict[str, Any]]:
    """Runs every cell once a round, --reps rounds, so that a change in the
    machine's load while it runs falls on all cells alike."""
    rates: dict[tuple[str, int, int], list[float]] = {}
    for r in range(args.reps):
        for pattern in args.patterns:
            for workers in args.workers:
                progress(f"round {r + 1}/{args.reps}: {pattern}, {workers} workers: starting")
                with RUNNERS[pattern](workers) as run:
                    for size in args.sizes:
                        count = max(4 * workers, round(args.seconds * workers * serial[size]))
                        parts = batch.batches(frames_for(files[size], count), workers)
                        run(batch.batches(frames_for(files[size], workers), workers, 1), size)  # warm
                        progress(f"round {r + 1}/{args.reps}: {pattern}, {workers} workers, {size}x{size}"
                                 f" ({count} frames in {len(parts)} batches)")
                        t0 = time.perf_counter()
                        run(parts, size)
                        rates.setdefault((pattern, size, workers), []).append(count / (time.perf_counter() - t0))
    progress("")
    records = []
    for (pattern, size, workers), runs in rates.items():
        fps = statistics.median(runs)
        one = statistics.median(rates[pattern, size, 1])
        records.append({
            "pattern": pattern, "size": size, "workers": workers,
            "frames_per_s": round(fps, 2), "mpix_per_s": round(fps * size * size / 1e6, 1),
            "efficiency": round(fps / (workers * one), 3),
        })
    return records


def table(records: list[dict[str, Any]], patterns: Sequence[str]) -> str:
    head = "| frame | workers |" + "".join(f" {p} frames/s | {p} Mpixel/s | {p} efficiency |" for p in patterns)
    lines = [head, "|---|---|" + "---|" * (3 * len(patterns))]
    cells = {(r["pattern"], r["size"], r["workers"]): r for r in records}
    for size, workers in sorted({(r["size"], r["workers"]) for r in records}):
        row = f"| {size}² | {workers} |"
        for p in patterns:
            r = cells.get((p, size, workers))
            row += " — | — | — |" if r is None else f" {r['frames_per_s']:.1f} | {r['mpix_per_s']:.0f} | {r['efficiency']:.2f} |"
        lines.append(row)
    return "\n".join(lines)


def int_list(text: str) -> list[int]:
    return [int(v) for v in text.split(",") if v]


def main() -> None:
    cores = os.cpu_count() or 1
    default_workers = sorted({w for w in (1, 2, 4, 8, 12, cores) if w <= cores})
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int_list, default=[512, 2048, 3456])
    ap.add_argument("--workers", type=int_list, default=default_workers)
    ap.add_argument("--patterns", type=lambda t: t.split(","), default=["pool", "dask"])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=1.5, help="ideal length of one run")
    ap.add_argument("--distinct", type=int, default=8, help="distinct frames a size")
    ap.add_argument("--folder", help="where to write the frames (default: a temporary folder)")
    ap.add_argument("--json", help="write the records to this file")
    args = ap.parse_args()
    args.workers = sorted(set(args.workers) | {1})
    if "dask" in args.patterns:
        import dask.distributed  # noqa: F401  (fail early when it is missing)

    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        files, bits = {}, {}
        for size in args.sizes:
            files[size], bits[size] = write_frames(size, args.distinct, pathlib.Path(folder))
        serial = {size: serial_rate(files[size], size, args.seconds, args.reps) for size in args.sizes}
        records = measure(args, files, serial)

    print(table(records, args.patterns))
    print()
    for size in args.sizes:
        print(f"one process, no pool, {size}²: {serial[size]:.1f} frames/s, "
              f"{serial[size] * size * size / 1e6:.0f} Mpixel/s ({bits[size]:.2f} bits/pixel)")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(records, indent=1) + "\n")


if __name__ == "__main__":
    main()
