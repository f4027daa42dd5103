"""Synthetic test images, made deterministically from a seed.

``realistic``: a detector-like frame: a circular field of view with zeros
outside it, a smooth background with Poisson noise falling off from the
centre, a few ring-shaped features and a few hundred sharp peaks, some of them
saturated at 65535. ``noise``: uniform 16-bit noise (the worst case for the
packer). ``zeros``: all zero (the best case). ``wrap``: every pixel 32767 or
32768 at random, readings on both sides of the 16-bit wrap: a step of one
across it grows to about 16384 one pixel later, so chains started from
different states do not meet (the worst case for decoding rows in lanes).

All return int32 arrays of extents (size, size), column-major (``realistic``
also (size, my)).
"""

from __future__ import annotations

import numpy as np


def realistic(size: int, seed: int = 0, my: int | None = None) -> np.ndarray:
    """Extents (size, size), or (size, my): on a rectangle the field of view
    is an ellipse over the frame and the peaks are as dense as on 1024²."""
    mx, my = size, size if my is None else my
    rng = np.random.default_rng(seed)
    s = np.sqrt(mx * my)
    x, y = np.meshgrid(np.arange(mx) - (mx - 1) / 2, np.arange(my) - (my - 1) / 2, indexing="ij")
    if mx != my:
        x, y = x * (s / mx), y * (s / my)
    r = np.hypot(x, y)
    fov = r < 0.48 * s
    lam = 8.0 + 120.0 * np.exp(-((r / (0.3 * s)) ** 2))
    for _ in range(4):
        r0 = rng.uniform(0.1, 0.45) * s
        width = rng.uniform(0.003, 0.01) * s
        lam += rng.uniform(20, 200) * np.exp(-(((r - r0) / width) ** 2))
    img = rng.poisson(lam).astype(np.float64)
    npeaks = 300 if mx == my else max(4, int(300 * mx * my / 2**20))
    px = rng.integers(2, mx - 2, npeaks)
    py = rng.integers(2, my - 2, npeaks)
    amp = np.exp(rng.uniform(np.log(200), np.log(400000), npeaks))
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            img[px + dx, py + dy] += amp * np.exp(-(dx * dx + dy * dy))
    img[~fov] = 0
    return np.asfortranarray(np.clip(np.rint(img), 0, 65535).astype(np.int32))


def noise(size: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.asfortranarray(rng.integers(0, 65536, (size, size), dtype=np.int32))


def zeros(size: int, seed: int = 0) -> np.ndarray:
    return np.zeros((size, size), dtype=np.int32, order="F")


def wrap(size: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.asfortranarray(32767 + rng.integers(0, 2, (size, size), dtype=np.int32))
