"""A lazy stack of frames as a dask.array, for slicing and reducing across frames.

    stack = load_stack(paths, mx, my)     # (frames, mx, my) int32, nothing read yet
    stack[100:200].max(axis=0)            # decodes only the chunks holding frames 100..199
    stack[:, 500:600, 500:600].mean()     # decodes every frame (a frame is read from its start)

Each chunk holds the frames of about 128 MiB of image and is one task that
decodes its files in place, frame by frame, into the chunk's own array
(qolvan_frames.FrameReader.stack). Use this when you want array semantics:
slicing frames lazily, reductions along the frame axis (a mean image),
map_blocks, handing the stack to other array code. For a per-frame summary of
many frames at full speed, use the batch pattern of examples/batch.py: it
moves no images between processes at all.

    python examples/dask_stack.py [--frames 256] [--size 1024] [--workers N]

It packs frames into files, builds the stack on a local Dask cluster, computes
a mean image and the brightest pixel of a range of frames, and checks both
against a plain loop.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time
from typing import Sequence

import numpy as np

from qolvan_frames import FrameReader

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import batch  # noqa: E402

CHUNK_BYTES = 128 << 20


def decode_chunk(paths: Sequence[str], mx: int, my: int) -> np.ndarray:
    return FrameReader(mx, my).stack(paths)


def load_stack(paths: Sequence[str], mx: int, my: int, chunk_bytes: int = CHUNK_BYTES):  # -> dask.array.Array
    """The frames in `paths`, each mx by my, as a lazy (frames, mx, my) int32
    array in chunks of whole frames, about chunk_bytes each."""
    import dask
    import dask.array as da

    per_chunk = max(1, chunk_bytes // max(1, 4 * mx * my))
    chunks = []
    for start in range(0, len(paths), per_chunk):
        part = list(paths[start : start + per_chunk])
        frames = dask.delayed(decode_chunk, pure=True)(part, mx, my)
        chunks.append(da.from_delayed(frames, shape=(len(part), mx, my), dtype=np.int32))
    return da.concatenate(chunks, axis=0)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=256)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--chunk-mib", type=float, default=CHUNK_BYTES / 2**20)
    args = ap.parse_args()
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        sys.exit('dask_stack.py needs Dask\'s distributed scheduler: pip install ".[dask]" '
                 "(examples/batch.py runs without it)")

    print(f"packing {args.frames} frames of {args.size} x {args.size} ...", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        paths = batch.make_files(args.frames, args.size, pathlib.Path(folder))
        run(args, paths)


def run(args: argparse.Namespace, paths: list[str]) -> None:
    mx = my = args.size
    stack = load_stack(paths, mx, my, int(args.chunk_mib * 2**20))
    print(f"stack: {stack.shape} {stack.dtype}, {stack.numblocks[0]} chunks of up to {stack.chunks[0][0]} frames")
    first, last = len(paths) // 4, len(paths) // 2

    with batch.local_dask(args.workers) as client:
        t0 = time.perf_counter()
        mean, peak = client.compute([stack.mean(axis=0), stack[first:last].max()], sync=True)
        t = time.perf_counter() - t0
    print(f"mean image and the peak of frames {first}..{last - 1} on {args.workers} workers: {t:.2f} s, "
          f"{len(paths) * mx * my / 1e6 / t:.0f} Mpixel/s")

    reader = FrameReader(mx, my)
    total = np.zeros((mx, my), np.int64)
    want_peak = 0
    for i, path in enumerate(paths):
        img = reader.decode(path)
        total += img
        if first <= i < last:
            want_peak = max(want_peak, int(img.max()))
    assert np.allclose(mean, total / len(paths)) and peak == want_peak
    print(f"checked against a plain loop: peak {peak}, mean pixel {mean.mean():.2f}")


if __name__ == "__main__":
    main()
