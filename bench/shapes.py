"""Benchmark of the frames whose cost is not their pixel count: streams of
1-field blocks, small frames, frames narrower than the lanes take, and the
stream's end. Each against the floor and the reference (the literal state
machine), side by side in one process, as bench/run.py does.

    python -m bench.shapes [--reps 11] [--only SUBSTRINGS] [--against TREE]
                          [--run-frames] [--json results.json]

Variants:
  qolvan3    the installed module (automatic choice, argument checks and
             header walk included)
  tree       this tree's decoder, built -O3 and called through ctypes with
             the automatic choice (no Python call, no header walk)
  walk       this tree's header walk alone, which the module runs before
             each decode (qolvan_stream_bytes)
  walked     this tree's decode handed that walk's result, as the module's
             routine is (qolvan_unpack_walked; the walk not included)
  base       the same built from the decoder of another source tree
             (--against, e.g. a worktree of the previous commit): its time
             beside this tree's, in the same rounds
  reference  the plain decoder of the tests, built -O2
  floor      the reconstruction recurrence alone on differences decoded
             beforehand, built -O3

Frames:
  1-field smooth      a smooth surface with a little noise, every block one
                      field at the narrowest width that holds it
  1-field noise32     uniform 16-bit noise, every block one 32-bit field
  smooth              the smooth surface with the writer's blocks
  realistic, noise    bench/images.py's kinds, at the shapes given
--run-frames adds bench/run.py's frames (with --against: the old build
beside the new on each of them).

Every call is timed in batches (as many calls as take about a millisecond,
the same number for every variant of a frame), every variant once a round
in an order drawn anew each round, each batch after an untimed call of the
same variant. Ratios are medians over rounds of the two times taken in the
same round.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import pathlib
import statistics
import sys
import time

import numpy as np

import qolvan

from bench import run
from testkit import images, writer


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def build_tree(root: pathlib.Path | None) -> ctypes.CDLL:
    """The decoder of the source tree at root (None: this one) with the
    benchmark's entries, as bench/run.py builds it, with the header walk the
    module runs before each decode (bench_walk, where the tree has it)."""
    lib = run.engines_library(run.ROOT, "bench") if root is None else run.against_library(root)
    if hasattr(lib, "bench_walk"):
        lib.bench_walk.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32, ctypes.c_int32]
        lib.bench_walk.restype = ctypes.c_int64
    if hasattr(lib, "bench_unpack_walked"):
        lib.bench_unpack_walked.argtypes = [ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32,
                                            ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p]
    return lib


def pack_single(image: np.ndarray, width_code: int | None = None) -> bytes:
    """The image as a stream of 1-field blocks: each at the narrowest width
    that holds its difference, or all at one width code (7: 32 bits, the
    upper halves random)."""
    mx = image.shape[0]
    d = writer.differences(image.ravel(order="F").astype(np.int64), mx)
    total = d.size
    codes = writer.width_codes(d) if width_code is None else np.full(total, width_code, np.int64)
    fw = writer.WIDTHS[codes]
    fields = d & 0xFFFFFFFF
    if width_code == 7:
        upper = np.random.default_rng(5).integers(0, 1 << 16, total, dtype=np.int64) << 16
        fields = (fields & 0xFFFF) | upper
    ends = np.cumsum(6 + fw)
    header_at = ends - 6 - fw
    offsets = np.concatenate([header_at, header_at + 6])
    values = np.concatenate([codes << 3, fields])  # count code 0: one field
    widths = np.concatenate([np.full(total, 6), fw])
    return writer.pack_bits(offsets, values, widths, int(ends[-1]))


def smooth(mx: int, my: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(mx), np.arange(my), indexing="ij")
    base = 2000 + 600 * np.sin(x / 97.0) * np.cos(y / 131.0) + 0.05 * (x + y)
    img = np.rint(base) + rng.integers(-2, 3, (mx, my))
    return np.asfortranarray(img.astype(np.int32))


def realistic(mx: int, my: int, seed: int = 0) -> np.ndarray:
    return images.realistic(mx, seed, my=my)


def noise(mx: int, my: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.asfortranarray(rng.integers(0, 65536, (mx, my), dtype=np.int32))


def frames(run_frames: bool):
    """(label, image maker, packer): the frames of the issue's costs."""
    single = pack_single
    noise32 = lambda im: pack_single(im, 7)  # noqa: E731
    out = []
    for mx, my in ((160, 145), (4096, 4096)):
        out.append((f"1-field smooth {mx}x{my}", lambda a=mx, b=my: smooth(a, b), single))
        out.append((f"1-field noise32 {mx}x{my}", lambda a=mx, b=my: noise(a, b), noise32))
    out.append(("smooth 4096x4096", lambda: smooth(4096, 4096), writer.pack))
    for mx, my in ((64, 64), (256, 256), (487, 195), (64, 16384), (159, 5000), (127, 5000)):
        out.append((f"realistic {mx}x{my}", lambda a=mx, b=my: realistic(a, b, 1), writer.pack))
    for mx, my in ((64, 64), (256, 256), (127, 5000), (159, 5000)):
        out.append((f"noise {mx}x{my}", lambda a=mx, b=my: noise(a, b, 1), writer.pack))
    if run_frames:
        for s in (1024, 2048, 3456):
            out.append((f"realistic {s}x{s}", lambda s=s: images.realistic(s, 1), writer.pack))
        for kind in ("noise", "zeros", "wrap"):
            out.append((f"{kind} 2048x2048", lambda k=kind: getattr(images, k)(2048, 1), writer.pack))
    return out


def bench_frame(label, make, pack, libs, tree, base, reps):
    ref, floor = libs
    image = make()
    mx, my = image.shape
    data = pack(image)
    cmpr = np.frombuffer(data, np.uint8).copy()
    diffs = writer.differences(image.ravel(order="F"), mx).astype(np.int32)
    out = np.zeros((mx, my), np.int32, order="F")
    n, src, dst = len(data), cmpr.ctypes.data, out.ctypes.data
    fns = {
        "qolvan3": lambda: qolvan.qolvan3(n, cmpr, mx, my, out),
        "tree": lambda: tree.bench_decode(0, 0, n, src, mx, my, dst),
        "walk": lambda: tree.bench_walk(src, n, mx, my),
        "walked": lambda: tree.bench_unpack_walked(n, src, mx, my, n, dst),
        "reference": lambda: ref.bench_reference(n, src, mx, my, dst),
        "floor": lambda: floor.bench_floor(diffs.ctypes.data, mx, my, dst),
    }
    if base is not None:
        fns["base"] = lambda: base.bench_decode(0, 0, n, src, mx, my, dst)
    for k, fn in fns.items():
        if k == "walk":
            if fn() != n:
                raise SystemExit(f"{label}: the walk found {fn()} bytes, not {n}")
            continue
        out.fill(-1)
        fn()
        if not np.array_equal(out, image):
            raise SystemExit(f"{label}: {k} decoded a wrong image")
    t0 = time.perf_counter()
    fns["reference"]()
    one = time.perf_counter() - t0
    batch = max(1, int(1e-3 / max(one / 6, 1e-7)))
    times = run.timed_rounds(fns, reps, batch)
    row = {"image": label, "mx": mx, "my": my, "bytes": n, "bits_per_pixel": 8 * n / image.size,
           "batch": batch,
           "ns_per_pixel": {k: 1e9 * statistics.median(v) / image.size for k, v in times.items()},
           "over_floor": {k: run.ratio(times, k, "floor") for k in times if k != "floor"},
           "over_reference": {k: run.ratio(times, k, "reference") for k in times if k != "reference"}}
    if base is not None:
        row["tree_over_base"] = run.ratio(times, "tree", "base")
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=11)
    ap.add_argument("--only", help="only frames whose label holds one of these (comma-separated)")
    ap.add_argument("--against", help="a source tree whose decoder is timed beside this one's")
    ap.add_argument("--run-frames", action="store_true", help="bench/run.py's frames too")
    ap.add_argument("--json", help="write the results here as JSON")
    args = ap.parse_args()

    model = run.cpu()["model"]
    log(f"CPU: {model}; load average {[round(x, 2) for x in os.getloadavg()]}")
    ref, floor, _ = run.build()
    tree = build_tree(None)
    base = build_tree(pathlib.Path(args.against)) if args.against else None
    rows = []
    for label, make, pack in frames(args.run_frames):
        if args.only and not any(o in label for o in args.only.split(",")):
            continue
        log(f"  {label} ...")
        rows.append(bench_frame(label, make, pack, (ref, floor), tree, base, args.reps))
        r = rows[-1]
        log(f"    q3/floor {r['over_floor']['qolvan3']:.2f}  q3/ref {r['over_reference']['qolvan3']:.2f}"
            + (f"  tree/base {r['tree_over_base']:.3f}" if base is not None else ""))

    print(f"\nCPU: {model}; {args.reps} interleaved rounds; load average {[round(x, 2) for x in os.getloadavg()]}")
    head = f"{'image':<26}{'bits/px':>8}{'floor ns/px':>12}{'q3 ns/px':>9}{'q3/floor':>9}{'tree/floor':>11}{'walk/floor':>11}{'walked/floor':>13}{'q3/ref':>8}"
    if base is not None:
        head += f"{'tree/base':>10}"
    print(head)
    for r in rows:
        line = (f"{r['image']:<26}{r['bits_per_pixel']:>8.2f}{r['ns_per_pixel']['floor']:>12.2f}"
                f"{r['ns_per_pixel']['qolvan3']:>9.2f}{r['over_floor']['qolvan3']:>9.2f}"
                f"{r['over_floor']['tree']:>11.2f}{r['over_floor']['walk']:>11.2f}"
                f"{r['over_floor']['walked']:>13.2f}"
                f"{r['over_reference']['qolvan3']:>8.2f}")
        if base is not None:
            line += f"{r['tree_over_base']:>10.3f}"
        print(line)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"cpu": model, "reps": args.reps, "images": rows}, indent=2))


if __name__ == "__main__":
    main()
