"""Benchmark: the module's decoders against a plain reference decoder and the
floor of the format (the reconstruction recurrence alone), side by side in one
process, interleaved, medians of many repetitions.

    python bench/run.py [--reps 15] [--json results.json] [--quick]

Needs the module installed (pip install .) and a C++ compiler for the two
baselines, which are built here with the flags stated below.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time
import timeit
import tracemalloc

import numpy as np

import qolvan

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import images  # noqa: E402
import writer  # noqa: E402


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def build_baselines() -> tuple[ctypes.CDLL, ctypes.CDLL]:
    out = ROOT / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    cxx = os.environ.get("CXX", "c++")
    libs = []
    for name, define, opt in (("reference", "BENCH_REFERENCE", "-O2"), ("floor", "BENCH_FLOOR", "-O3")):
        so = out / f"{name}.so"
        cmd = [cxx, opt, "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden", f"-D{define}",
               f"-I{ROOT / 'tests'}", f"-I{ROOT / 'decoder'}", str(HERE / "kernels.cpp"), "-o", str(so)]
        subprocess.run(cmd, check=True)
        libs.append(ctypes.CDLL(str(so)))
    ref, floor = libs
    ptr = ctypes.c_void_p
    ref.bench_reference.argtypes = [ctypes.c_int32, ptr, ctypes.c_int32, ctypes.c_int32, ptr]
    floor.bench_floor.argtypes = [ptr, ctypes.c_int32, ctypes.c_int32, ptr]
    return ref, floor


def median_times(fns: dict, reps: int) -> dict:
    times = {k: [] for k in fns}
    for rep in range(reps):
        for k, fn in fns.items():  # interleaved: every variant once per round
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def bench_image(label, image, ref, floor, reps):
    mx, my = image.shape
    t0 = time.perf_counter()
    data = writer.pack(image)
    log(f"  {label}: packed {image.size / 1e6:.1f} Mpixel into {len(data)} bytes "
        f"({8 * len(data) / image.size:.2f} bits/pixel) in {time.perf_counter() - t0:.1f} s")
    cmpr = np.frombuffer(data, np.uint8).copy()
    diffs = writer.differences(image.ravel(order="F"), mx).astype(np.int32)
    img = np.zeros((mx, my), np.int32, order="F")
    ref_img = np.zeros_like(img)
    floor_img = np.zeros_like(img)
    fns = {
        "qolvan3": lambda: qolvan.qolvan3(len(data), cmpr, mx, my, img),
        "qolvan": lambda: qolvan.qolvan(len(data), data, mx, my, img),
        "reference": lambda: ref.bench_reference(len(data), cmpr.ctypes.data, mx, my, ref_img.ctypes.data),
        "floor": lambda: floor.bench_floor(diffs.ctypes.data, mx, my, floor_img.ctypes.data),
    }
    # Every output checked against the known image before timing.
    for k, fn in fns.items():
        out = fn()
        got = {"reference": ref_img, "floor": floor_img}.get(k, out)
        if not np.array_equal(got, image):
            raise SystemExit(f"{label}: {k} decoded a wrong image")
    med = median_times(fns, reps)
    row = {"image": label, "mpixel": image.size / 1e6, "bytes": len(data),
           **{f"{k}_mpix_s": image.size / med[k] / 1e6 for k in med},
           "qolvan3_over_floor": med["qolvan3"] / med["floor"],
           "qolvan_over_qolvan3": med["qolvan"] / med["qolvan3"],
           "reference_over_qolvan3": med["reference"] / med["qolvan3"]}
    log(f"  {label}: qolvan3 {row['qolvan3_mpix_s']:.0f} Mpixel/s, "
        f"{row['qolvan3_over_floor']:.2f}x floor, reference {row['reference_over_qolvan3']:.1f}x slower")
    return row


def call_overhead(reps):
    data = b"\x00"
    cmpr = np.zeros(1, np.uint8)
    img = np.zeros((1, 1), np.int32, order="F")
    a, b, c = np.ones(1), np.ones(1), np.empty(1)
    calls = {
        "qolvan3 1x1": lambda: qolvan.qolvan3(1, cmpr, 1, 1, img),
        "qolvan 1x1": lambda: qolvan.qolvan(1, data, 1, 1, img),
        "np.add 1 element": lambda: np.add(a, b, out=c),
    }
    best = {k: [] for k in calls}
    for _ in range(reps):
        for k, fn in calls.items():
            best[k].append(min(timeit.repeat(fn, number=2000, repeat=3)) / 2000)
    return {k: statistics.median(v) for k, v in best.items()}


def memory_in_place(size):
    image = images.realistic(size, seed=7)
    data = writer.pack(image)
    cmpr = np.frombuffer(data, np.uint8).copy()
    img = np.zeros(image.shape, np.int32, order="F")
    tracemalloc.start()
    out = qolvan.qolvan3(len(data), cmpr, size, size, img)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert out is img and np.array_equal(img, image)
    return {"image_bytes": img.nbytes, "peak_traced_bytes": peak}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--json", help="write the results here as JSON")
    ap.add_argument("--quick", action="store_true", help="small images only (a smoke run)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    log("building the baselines ...")
    ref, floor = build_baselines()
    sizes = [256, 512] if args.quick else [1024, 2048, 3456]
    cases = [(f"realistic {s}x{s}", lambda s=s: images.realistic(s, args.seed)) for s in sizes]
    side = sizes[1]
    cases += [(f"noise {side}x{side}", lambda: images.noise(side, args.seed)),
              (f"zeros {side}x{side}", lambda: images.zeros(side))]
    rows = []
    for i, (label, make) in enumerate(cases, 1):
        log(f"[{i}/{len(cases)}] {label}")
        rows.append(bench_image(label, make(), ref, floor, args.reps))
    log("[overhead] 1x1 calls")
    over = call_overhead(max(5, args.reps // 3))
    log("[memory] in-place decode under tracemalloc")
    mem = memory_in_place(sizes[-1])

    print(f"\n{'image':<22}{'qolvan3':>10}{'qolvan':>10}{'reference':>11}{'floor':>10}"
          f"{'q3/floor':>10}{'q/q3':>7}{'ref/q3':>8}")
    print(f"{'':<22}{'Mpix/s':>10}{'Mpix/s':>10}{'Mpix/s':>11}{'Mpix/s':>10}")
    for r in rows:
        print(f"{r['image']:<22}{r['qolvan3_mpix_s']:>10.0f}{r['qolvan_mpix_s']:>10.0f}"
              f"{r['reference_mpix_s']:>11.0f}{r['floor_mpix_s']:>10.0f}"
              f"{r['qolvan3_over_floor']:>10.2f}{r['qolvan_over_qolvan3']:>7.2f}{r['reference_over_qolvan3']:>8.1f}")
    base = over["np.add 1 element"]
    print("\nper-call overhead (1x1 image):")
    for k, v in over.items():
        print(f"  {k:<18}{v * 1e9:>8.0f} ns   {v / base:>5.2f}x np.add")
    print(f"\nmemory: in-place decode of {sizes[-1]}x{sizes[-1]} ({mem['image_bytes'] / 2**20:.0f} MiB image) "
          f"allocated at peak {mem['peak_traced_bytes']} bytes (tracemalloc)")
    if args.json:
        result = {"machine": platform.platform(), "python": platform.python_version(), "numpy": np.__version__,
                  "reps": args.reps, "images": rows, "overhead_s": over, "memory": mem}
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2))
        log(f"results written to {args.json}")


if __name__ == "__main__":
    main()
