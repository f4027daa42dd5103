"""Benchmark: the module's decoders, each of the decoder's row engines on its
own, a plain reference decoder, the floor (the reconstruction recurrence
alone) and the cost of writing the image alone, side by side in one process,
interleaved, medians of many repetitions.

    python -m bench.run [--reps 15] [--json results.json] [--quick] [--frames 4]
                        [--against DIR]

From the repository's root. Needs the module installed (pip install .), and
meson, ninja and a C++ compiler for the baselines and the engines, which are
built here with the flags stated below.

Variants:
  qolvan3, qolvan   the installed module (the automatic engine and reader);
                    qolvan3 is given the stream as a NumPy array, qolvan as
                    the bytes object it was packed into
  qolvan3/b         qolvan3 given that same bytes object. NumPy asks for huge
                    pages for a large array and a bytes object gets none, so
                    the same decode of the same stream can take a few
                    hundredths longer from the bytes (more TLB misses on a
                    stream of megabytes): q/q3, the cost of the one entry
                    against the other, compares qolvan with qolvan3/b
  qolvan3/f         qolvan3 on a new frame each call: the frame and
                    --frames - 1 more of the same kind (other seeds), in
                    turn. The others decode one frame again and again, and on
                    frames up to about 1024 x 1024 the CPU's branch predictors
                    learn that one stream's branches; a caller decodes a new
                    frame each call
  serial, portable, avx2, avx512
                    the decoder of this tree (meson's build of it, -O3,
                    called through ctypes: no Python call, no argument checks,
                    no header walk) with that row engine and the automatic
                    field reader; only those this build and CPU run
  <engine>/p        the same with the portable field reader (shown only when
                    a SIMD reader is there to compare it with)
  reference         the plain decoder of the tests, built -O2
  floor             the reconstruction recurrence alone, on differences
                    decoded beforehand, built -O3
  memset            writing the image alone (a C memset of it)
  <engine>@old      with --against DIR: the same engine (and automatic, the
                    automatic choice) of the decoder in the tree at DIR, its
                    own ctypes library built the same way and loaded beside
                    this tree's; the tables then give this tree's time over
                    that tree's, frame by frame
Every variant runs once a round, in an order drawn anew each round (see
timed_rounds). Ratios are medians over rounds of the two times taken in the
same round. Each timed call comes right after an untimed call of the same variant, so
that every variant meets its inputs (stream or differences, and the image)
as its own call left them in the caches: without it, a variant's time
depended on what ran before it in the round (the module, first after the
floor and memset, read its stream back from memory, and took up to a
quarter longer on noise than the same decode after another decoder's).
"""

from __future__ import annotations

import argparse
import ctypes
import hashlib
import itertools
import json
import math
import os
import pathlib
import platform
import random
import statistics
import subprocess
import sys
import time
import timeit
import tracemalloc

import numpy as np

import qolvan
from testkit import images, writer

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

AUTOMATIC = 0  # the automatic choice of engine and of cutter, in decoder/choice.h
# CPU flags that the engines dispatch on.
FLAGS = ("sse4_2", "avx2", "bmi2", "avx512f", "avx512bw", "avx512vl", "avx512vbmi")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def cpu() -> dict:
    info = {"model": platform.processor() or platform.machine(), "flags": []}
    try:
        text = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return info
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "model name":
            info["model"] = value.strip()
        elif key.strip() == "flags":
            have = set(value.split())
            info["flags"] = [f for f in FLAGS if f in have]
            break
    return info


def meson() -> list[str]:
    try:
        import mesonbuild  # noqa: F401
        return [sys.executable, "-m", "mesonbuild.mesonmain"]
    except ImportError:
        return ["meson"]


def libraries(root: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    """Meson's build of the benchmark's libraries of the tree at root, in out
    (bench/meson.build): buildtype release, as the module's build (-O3 and
    -DNDEBUG for the decoder, no -march; the reference -O2). Returns the
    folder that holds them. A tree from before the bench option: its own
    decoder library by its meson, and its kernels.cpp linked to it here."""
    reconfigure = ["--reconfigure"] if (out / "meson-private").is_dir() else []
    has_bench = (root / "bench" / "meson.build").is_file()
    options = ["-Dmodule=false", "-Dbuildtype=release"] + (["-Dbench=enabled"] if has_bench else [])
    subprocess.run([*meson(), "setup", *reconfigure, str(out), *options], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([*meson(), "compile", "-C", str(out)], check=True, stdout=subprocess.DEVNULL)
    if has_bench:
        return out / "bench"
    cmd = [os.environ.get("CXX", "c++"), "-O3", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
           "-DNDEBUG", "-DBENCH_ENGINES", f"-I{root / 'tests'}", f"-I{root / 'decoder'}",
           str(root / "bench" / "kernels.cpp"), str(out / "libqolvan_decoder.a"),
           "-o", str(out / "libbench_engines.so")]
    subprocess.run(cmd, check=True)
    return out


def engines_library(root: pathlib.Path, name: str) -> ctypes.CDLL:
    eng = ctypes.CDLL(str(libraries(root, ROOT / "build" / name) / "libbench_engines.so"))
    ptr, i32 = ctypes.c_void_p, ctypes.c_int32
    eng.bench_decode.argtypes = [ctypes.c_int, ctypes.c_int, i32, ptr, i32, i32, ptr]
    eng.bench_decode_stats.argtypes = [ctypes.c_int, ctypes.c_int, i32, ptr, i32, i32, ptr, ptr]
    return eng


def against_library(root: pathlib.Path) -> ctypes.CDLL:
    """The engines library of another tree, in a build folder of its own
    (meson ties a build folder to one source tree)."""
    root = root.resolve()
    return engines_library(root, "engines-against-" + hashlib.sha1(str(root).encode()).hexdigest()[:8])


def build() -> tuple[ctypes.CDLL, ctypes.CDLL, ctypes.CDLL]:
    eng = engines_library(ROOT, "bench")
    folder = ROOT / "build" / "bench" / "bench"
    ref = ctypes.CDLL(str(folder / "libbench_reference.so"))
    floor = ctypes.CDLL(str(folder / "libbench_floor.so"))
    ptr, i32 = ctypes.c_void_p, ctypes.c_int32
    ref.bench_reference.argtypes = [i32, ptr, i32, i32, ptr]
    floor.bench_floor.argtypes = [ptr, i32, i32, ptr]
    eng.bench_choices.argtypes = [ctypes.c_int]
    eng.bench_choices.restype = ctypes.c_char_p
    return ref, floor, eng


def choices(eng, which: int) -> dict[str, int]:
    """The library's own names: which 0 the engines the CPU runs, 1 the
    cutters, 2 the automatic engine and cutter; each with its value."""
    words = eng.bench_choices(which).decode().split()
    return {name: int(value) for name, value in (w.split("=") for w in words)}


def engine_variants(eng) -> dict[str, tuple[int, int]]:
    """Name -> (rows, fields) of every engine this build and CPU run, with the
    automatic cutter, and with the portable one where a SIMD one runs."""
    cutters = choices(eng, 1)
    out = {}
    for name, r in choices(eng, 0).items():
        out[name] = (r, AUTOMATIC)
        if len(cutters) > 1:
            out[f"{name}/p"] = (r, cutters["portable"])
    return out


def decode_stats(eng, choice, data, cmpr, mx, my, out) -> dict:
    s = (ctypes.c_int64 * 4)()
    eng.bench_decode_stats(*choice, len(data), cmpr.ctypes.data, mx, my, out.ctypes.data, s)
    return dict(zip(("lane_rows", "serial_rows", "redone_lanes", "redone_pixels"), s))


def timed_rounds(fns: dict, reps: int, batch: int = 1) -> dict[str, list[float]]:
    """Each variant's time a call, once a round, batch calls at a time."""
    times = {k: [] for k in fns}
    order = list(fns)
    shuffle = random.Random(0).shuffle
    for _ in range(reps):
        # Interleaved, in an order drawn anew each round: a decoder's branches
        # are predicted as after whatever ran before it, and in a fixed order
        # one variant would always follow the reference's long branchy run.
        shuffle(order)
        for k in order:
            fn = fns[k]
            fn()  # the caches as this variant leaves them
            t0 = time.perf_counter()
            for _ in range(batch):
                fn()
            times[k].append((time.perf_counter() - t0) / batch)
    return times


def ratio(times, a, b) -> float:
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def bench_image(label, frames, libs, engines, reps, old=None):
    """frames: the frame timed, then the others of its kind for qolvan3/f;
    old, with --against: its engines library and the variants it runs."""
    ref, floor, eng = libs
    image = frames[0]
    mx, my = image.shape
    t0 = time.perf_counter()
    data = writer.pack(image)
    log(f"  {label}: packed {image.size / 1e6:.1f} Mpixel into {len(data)} bytes "
        f"({8 * len(data) / image.size:.2f} bits/pixel) in {time.perf_counter() - t0:.1f} s")
    cmpr = np.frombuffer(data, np.uint8).copy()
    diffs = writer.differences(image.ravel(order="F"), mx).astype(np.int32)
    # One output image for every variant: each writes the same memory.
    out = np.zeros((mx, my), np.int32, order="F")
    n, src, dst = len(data), cmpr.ctypes.data, out.ctypes.data
    streams = [cmpr] + [np.frombuffer(writer.pack(f), np.uint8).copy() for f in frames[1:]]
    turn = itertools.count()

    def next_frame():
        c = streams[next(turn) % len(streams)]
        qolvan.qolvan3(c.size, c, mx, my, out)

    def engine(choice, lib=eng):
        return lambda: lib.bench_decode(*choice, n, src, mx, my, dst)

    against = {}
    if old:
        old_lib, old_variants = old
        against = {"automatic": engine((AUTOMATIC, AUTOMATIC)),
                   **{f"{k}@old": engine(c, old_lib) for k, c in old_variants.items()}}

    fns = {
        "qolvan3": lambda: qolvan.qolvan3(n, cmpr, mx, my, out),
        "qolvan3/b": lambda: qolvan.qolvan3(n, data, mx, my, out),
        "qolvan3/f": next_frame,
        "qolvan": lambda: qolvan.qolvan(n, data, mx, my, out),
        **{name: engine(choice) for name, choice in engines.items()},
        **against,
        "reference": lambda: ref.bench_reference(n, src, mx, my, dst),
        "floor": lambda: floor.bench_floor(diffs.ctypes.data, mx, my, dst),
        "memset": lambda: ctypes.memset(dst, 0, out.nbytes),
    }
    # Every decoder's output checked against the known image before timing.
    for k, fn in fns.items():
        if k in ("memset", "qolvan3/f"):
            continue
        out.fill(-1)
        fn()
        if not np.array_equal(out, image):
            raise SystemExit(f"{label}: {k} decoded a wrong image")
    for c, f in zip(streams[1:], frames[1:]):  # the first is checked above
        out.fill(-1)
        qolvan.qolvan3(c.size, c, mx, my, out)
        if not np.array_equal(out, f):
            raise SystemExit(f"{label}: qolvan3 decoded a wrong image of another seed")
    stats = {name: decode_stats(eng, choice, data, cmpr, mx, my, out)
             for name, choice in {"automatic": (AUTOMATIC, AUTOMATIC), **engines}.items()}
    times = timed_rounds(fns, reps)
    row = {"image": label, "mpixel": image.size / 1e6, "bytes": n, "bits_per_pixel": 8 * n / image.size,
           "mpix_s": {k: image.size / statistics.median(v) / 1e6 for k, v in times.items()},
           "over_floor": {k: ratio(times, k, "floor") for k in times if k != "floor"},
           "qolvan_over_qolvan3": ratio(times, "qolvan", "qolvan3/b"),
           "bytes_over_array": ratio(times, "qolvan3/b", "qolvan3"),
           "fresh_over_same": ratio(times, "qolvan3/f", "qolvan3"),
           "reference_over_qolvan3": ratio(times, "reference", "qolvan3"),
           "stats": stats,
           "automatic_like": [k for k in engines if stats[k] == stats["automatic"]],
           "new_over_old": {k[:-4]: ratio(times, k[:-4], k) for k in against if k.endswith("@old")}}
    best = min(engines, key=lambda k: row["over_floor"][k])
    log(f"  {label}: qolvan3 {row['over_floor']['qolvan3']:.2f}x floor, "
        f"best engine {best} {row['over_floor'][best]:.2f}x, memset {row['over_floor']['memset']:.2f}x, "
        f"reference {row['reference_over_qolvan3']:.1f}x qolvan3")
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


def automatic_note(rows, engines) -> str:
    """Which engine the automatic choice ran, as far as one can tell from
    outside: the engines whose decode statistics equal its own on every frame
    (lane engines of one design may all agree), and of those the one closest
    in time to qolvan3."""
    same = [k for k in engines if "/" not in k and all(k in r["automatic_like"] for r in rows)]
    if not sum(r["stats"]["automatic"]["lane_rows"] for r in rows):
        return "serial (no row went to lanes)"
    if not same:
        return "lanes (statistics equal to no single engine's)"

    def distance(k):
        return statistics.median(abs(math.log(r["over_floor"][k] / r["over_floor"]["qolvan3"])) for r in rows)

    return f"lanes, statistics equal to {', '.join(same)}; closest in time to qolvan3: {min(same, key=distance)}"


def print_tables(rows, engines, over, mem, size, machine):
    names = ["qolvan3", "qolvan3/f", "qolvan3/b", "qolvan", *engines, "reference", "floor", "memset"]
    w = max(9, *(len(k) + 2 for k in names))
    print(f"\nCPU: {machine['cpu']['model']}; flags: {' '.join(machine['cpu']['flags']) or '-'}")
    print(f"load average before {machine['load_before']}, after {machine['load_after']}; "
          f"{machine['reps']} interleaved rounds")
    print(f"engines run: {', '.join(engines)}; automatic: {machine['automatic']}")

    print("\nMpixel/s (median)")
    print(f"{'image':<20}{'bits/px':>8}" + "".join(f"{k:>{w}}" for k in names))
    for r in rows:
        print(f"{r['image']:<20}{r['bits_per_pixel']:>8.2f}" + "".join(f"{r['mpix_s'][k]:>{w}.0f}" for k in names))

    ratios = [k for k in names if k != "floor"]
    print("\ntime / floor (median of per-round ratios), and two ratios of times")
    print(f"{'image':<20}{'floor':>8}" + "".join(f"{k:>{w}}" for k in ratios) + f"{'q/q3':>7}{'ref/q3':>8}")
    print(f"{'':<20}{'Mpix/s':>8}")
    for r in rows:
        print(f"{r['image']:<20}{r['mpix_s']['floor']:>8.0f}"
              + "".join(f"{r['over_floor'][k]:>{w}.2f}" for k in ratios)
              + f"{r['qolvan_over_qolvan3']:>7.2f}{r['reference_over_qolvan3']:>8.1f}")

    lane_engines = [k for k in engines if k != "serial" and not k.startswith("serial/")]
    if any(r["stats"][k]["lane_rows"] for r in rows for k in ["automatic", *lane_engines]):
        print("\nlanes (automatic; other engines where they differ): share of rows from the third on "
              "done by lanes, lanes redone, pixels redone per pixel")

        def show(r, k):
            s = r["stats"][k]
            done = max(s["lane_rows"] + s["serial_rows"], 1)
            return f"{s['lane_rows'] / done:>7.1%}{s['redone_lanes']:>9}{s['redone_pixels'] / (r['mpixel'] * 1e6):>10.2e}"

        for r in rows:
            print(f"  {r['image']:<20}{'automatic':<12}{show(r, 'automatic')}")
            for k in lane_engines:
                if r["stats"][k] != r["stats"]["automatic"]:
                    print(f"  {'':<20}{k:<12}{show(r, k)}")

    if rows and rows[0]["new_over_old"]:
        olds = list(rows[0]["new_over_old"])
        print(f"\nthis tree's time / {machine['against']}'s (median of per-round ratios)")
        print(f"{'image':<20}" + "".join(f"{k:>{w}}" for k in olds))
        for r in rows:
            print(f"{r['image']:<20}" + "".join(f"{r['new_over_old'][k]:>{w}.3f}" for k in olds))

    base = over["np.add 1 element"]
    print("\nper-call overhead (1x1 image):")
    for k, v in over.items():
        print(f"  {k:<18}{v * 1e9:>8.0f} ns   {v / base:>5.2f}x np.add")
    print(f"\nmemory: in-place decode of {size}x{size} ({mem['image_bytes'] / 2**20:.0f} MiB image) "
          f"allocated at peak {mem['peak_traced_bytes']} bytes (tracemalloc)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--json", help="write the results here as JSON")
    ap.add_argument("--quick", action="store_true", help="small images only (a smoke run)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--frames", type=int, default=4, help="frames of each kind that qolvan3/f decodes in turn")
    ap.add_argument("--against", type=pathlib.Path,
                    help="another source tree, whose decoder is timed beside this one's")
    args = ap.parse_args()

    machine = {"cpu": cpu(), "load_before": [round(x, 2) for x in os.getloadavg()], "reps": args.reps}
    log(f"CPU: {machine['cpu']['model']}; load average {machine['load_before']}")
    log("building the baselines and the engines ...")
    libs = build()
    engines = engine_variants(libs[2])
    log(f"engines this build and CPU run: {', '.join(engines)}")
    old = None
    if args.against:
        # The engines by the numbers of this tree's choice.h: a tree that
        # numbers them otherwise is compared engine for engine only where the
        # numbers agree.
        old_variants = {"automatic": (AUTOMATIC, AUTOMATIC),
                        **{k: c for k, c in engines.items() if "/" not in k}}
        old = (against_library(args.against), old_variants)
        machine["against"] = str(args.against)
    sizes = [256, 512] if args.quick else [1024, 2048, 3456]
    side = sizes[1]
    cases = [(f"realistic {s}x{s}", images.realistic, s) for s in sizes]
    cases += [(f"{kind} {side}x{side}", getattr(images, kind), side) for kind in ("noise", "zeros", "wrap")]
    rows = []
    for i, (label, make, size) in enumerate(cases, 1):
        log(f"[{i}/{len(cases)}] {label}")
        frames = [make(size, args.seed + j) for j in range(max(1, args.frames))]
        rows.append(bench_image(label, frames, libs, engines, args.reps, old))
    log("[overhead] 1x1 calls")
    over = call_overhead(max(5, args.reps // 3))
    log("[memory] in-place decode under tracemalloc")
    mem = memory_in_place(sizes[-1])
    machine["load_after"] = [round(x, 2) for x in os.getloadavg()]
    auto = choices(libs[2], 2)
    machine["automatic"] = f"{' with '.join(auto)} ({automatic_note(rows, engines)})"

    print_tables(rows, engines, over, mem, sizes[-1], machine)
    if args.json:
        result = {"machine": platform.platform(), "python": platform.python_version(), "numpy": np.__version__,
                  **machine, "engines": {k: list(v) for k, v in engines.items()},
                  "images": rows, "overhead_s": over, "memory": mem}
        pathlib.Path(args.json).write_text(json.dumps(result, indent=2))
        log(f"results written to {args.json}")


if __name__ == "__main__":
    main()
