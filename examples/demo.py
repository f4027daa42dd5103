"""Demo: make a realistic synthetic detector image, pack it into a stream with
the project's writer, unpack it through both routines, check the result, print
the speed and write a log-scaled PNG preview.

    python examples/demo.py [--size 2048] [--png qolvan-demo.png]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

import qolvan

# The writer and the image makers the tests and benchmark use.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from testkit import images, writer  # noqa: E402


MIN_SIZE = 5


def best_time(fn, reps=5):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def write_png(img: np.ndarray, path: pathlib.Path) -> bool:
    try:
        from PIL import Image
    except ImportError:
        return False
    scaled = np.log1p(img.astype(np.float64))
    scaled *= 255.0 / max(scaled.max(), 1e-9)
    # The first axis runs fastest in memory; show it across the picture.
    Image.fromarray(scaled.astype(np.uint8).T).save(path)
    return True


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=2048, help="image side in pixels")
    ap.add_argument("--png", default="qolvan-demo.png", help="where to write the preview")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if args.size < MIN_SIZE:
        # The image maker places its peaks at least two pixels from each edge.
        ap.error(f"--size must be at least {MIN_SIZE}, got {args.size}")

    image = images.realistic(args.size, args.seed)
    mx, my = image.shape
    data = writer.pack(image)
    print(f"image: {mx} x {my} pixels, values {image.min()}..{image.max()}")
    print(f"packed: {len(data):,} bytes, {8 * len(data) / image.size:.2f} bits/pixel "
          f"({image.nbytes / len(data):.1f}x smaller than int32)")

    # qolvan: the stream as a bytes object; qolvan3: as an 8-bit array, read in
    # place. A column-major int32 image is filled in place by both.
    img = np.zeros((mx, my), np.int32, order="F")
    out = qolvan.qolvan(len(data), data, mx, my, img)
    assert out is img and np.array_equal(img, image), "qolvan decoded a wrong image"
    cmpr = np.frombuffer(data, np.uint8).copy()
    img3 = np.zeros((mx, my), np.int32, order="F")
    assert np.array_equal(qolvan.qolvan3(len(data), cmpr, mx, my, img3), image), "qolvan3 decoded a wrong image"
    print("decoded: both routines give the image exactly")

    for name, fn in (("qolvan ", lambda: qolvan.qolvan(len(data), data, mx, my, img)),
                     ("qolvan3", lambda: qolvan.qolvan3(len(data), cmpr, mx, my, img3))):
        t = best_time(fn)
        print(f"{name}: {image.size / t / 1e6:7.0f} Mpixel/s ({t * 1e3:.1f} ms a frame)")

    png = pathlib.Path(args.png)
    if write_png(img, png):
        print(f"preview: {png.resolve()} (log-scaled)")
    else:
        print('preview: skipped, Pillow is not installed (pip install ".[demo]")')


if __name__ == "__main__":
    main()
