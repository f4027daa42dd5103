"""The project's writer of packed streams (the module itself only reads them).

``pack`` forms, for every pixel, the prediction the reader will form from the
readings (signed 16-bit values) of the pixels before it, takes the difference
modulo 65536, and packs the differences in blocks. Two ways of choosing
blocks:

* ``plan="optimal"``: what a real writer does, minimising bits. Within each
  aligned run of 128 pixels it picks, bottom up, the cheapest split into
  aligned power-of-two blocks, each at the narrowest width that holds its
  differences.
* ``plan="random"``: random counts and any width that holds the block's
  differences, 32-bit fields with random upper halves; for tests, so that
  every header, width and straddle shows up.

Pixel i of an image of extents (mx, my) is ``image.ravel(order="F")[i]``.
"""

from __future__ import annotations

import numpy as np

WIDTHS = np.array([0, 4, 5, 6, 7, 8, 16, 32], dtype=np.int64)


def wrap16(v: np.ndarray) -> np.ndarray:
    """The value in -32768..32767 congruent to v modulo 65536."""
    return ((np.asarray(v, dtype=np.int64) + 32768) & 0xFFFF) - 32768


def _wrap32(v: np.ndarray) -> np.ndarray:
    return ((v + 2**31) & 0xFFFFFFFF) - 2**31


def differences(pixels: np.ndarray, mx: int, prior: np.ndarray | None = None) -> np.ndarray:
    """Differences (-32768..32767) of the pixels (0..65535, linear order) of an
    image mx wide. ``prior`` is what the reader's image holds before decoding;
    it matters only for mx == 1, where a pixel's upper-right neighbour is the
    pixel itself."""
    r = wrap16(pixels)
    total = r.size
    pred = np.zeros(total, dtype=np.int64)
    head = min(total, mx + 1)
    pred[1:head] = r[: head - 1]
    if total > mx + 1:
        i = np.arange(mx + 1, total)
        if mx == 1:
            upright = np.zeros(total, np.int64) if prior is None else np.asarray(prior, np.int64).ravel(order="F")
            upright = upright[i]
        else:
            upright = r[i - mx + 1]
        t = _wrap32(_wrap32(r[i - 1] + upright + r[i - mx] + r[i - mx - 1]) + 2)
        q = t // 4
        q += (t < 0) & (t % 4 != 0)  # toward zero
        pred[mx + 1 :] = q
    return wrap16(r - pred)


_BITLEN = np.array([int(m).bit_length() for m in range(32768)], dtype=np.int64)
# Width code of the narrowest field for a signed value of bit length b + 1.
_CODE_FOR_BITLEN = np.array([1, 1, 1, 1, 2, 3, 4, 5] + [6] * 8, dtype=np.int64)


def width_codes(d: np.ndarray) -> np.ndarray:
    """The narrowest width code that holds each difference."""
    mag = np.where(d < 0, -d - 1, d)
    code = _CODE_FOR_BITLEN[_BITLEN[mag]]
    return np.where(d == 0, 0, code)


def _optimal_plan(codes: np.ndarray):
    total = codes.size
    padded = np.zeros(-(-total // 128) * 128, dtype=np.int64)
    padded[:total] = codes
    # Level 0: one block per pixel; level L merges pairs of level L-1.
    level_codes = [padded]
    cost = 6 + WIDTHS[padded]
    split = []
    for level in range(1, 8):
        c = np.maximum(level_codes[-1][0::2], level_codes[-1][1::2])
        whole = 6 + (1 << level) * WIDTHS[c]
        parts = cost[0::2] + cost[1::2]
        split.append(parts < whole)
        cost = np.minimum(whole, parts)
        level_codes.append(c)
    starts, levels, out_codes = [], [], []
    node = np.arange(padded.size // 128)  # node index at the current level
    for level in range(7, 0, -1):
        s = split[level - 1][node]
        keep = node[~s]
        starts.append(keep << level)
        levels.append(np.full(keep.size, level))
        out_codes.append(level_codes[level][keep])
        node = np.sort(np.concatenate([node[s] * 2, node[s] * 2 + 1]))
    starts.append(node)
    levels.append(np.zeros(node.size, dtype=np.int64))
    out_codes.append(level_codes[0][node])
    starts = np.concatenate(starts)
    order = np.argsort(starts, kind="stable")
    starts, levels, out_codes = starts[order], np.concatenate(levels)[order], np.concatenate(out_codes)[order]
    real = starts < total
    return starts[real], levels[real], out_codes[real]


def _random_plan(codes: np.ndarray, rng: np.random.Generator):
    starts, levels, out_codes = [], [], []
    i, total = 0, codes.size
    while i < total:
        cc = int(rng.integers(8))
        k = min(1 << cc, total - i)
        need = int(codes[i : i + k].max())
        wc = need if rng.integers(3) else int(rng.integers(need, 8))
        starts.append(i)
        levels.append(cc)
        out_codes.append(wc)
        i += k
    return np.array(starts, np.int64), np.array(levels, np.int64), np.array(out_codes, np.int64)


def pack(
    image: np.ndarray,
    *,
    prior: np.ndarray | None = None,
    plan: str = "optimal",
    rng: np.random.Generator | None = None,
) -> bytes:
    """Packs an image of values 0..65535, extents (mx, my), into a stream."""
    image = np.asarray(image)
    if image.ndim != 2:
        raise ValueError("image must have two axes (mx, my)")
    mx = image.shape[0]
    pixels = image.ravel(order="F").astype(np.int64)
    if pixels.size == 0:
        return b""
    if pixels.min() < 0 or pixels.max() > 65535:
        raise ValueError("pixel values must lie in 0..65535")
    d = differences(pixels, mx, prior)
    codes = width_codes(d)
    if plan == "optimal":
        starts, levels, block_codes = _optimal_plan(codes)
    elif plan == "random":
        starts, levels, block_codes = _random_plan(codes, rng or np.random.default_rng())
    else:
        raise ValueError(f"unknown plan {plan!r}")
    total = pixels.size
    # Field width of every pixel: that of its block.
    block_of = np.repeat(np.arange(starts.size), np.diff(np.append(starts, total)))
    fw = WIDTHS[block_codes][block_of]
    fields = d & 0xFFFFFFFF
    if plan == "random":
        upper = (rng or np.random.default_rng()).integers(0, 1 << 16, total, dtype=np.int64) << 16
        fields = np.where(fw == 32, (fields & 0xFFFF) | upper, fields)
    # Bit offsets: every block's header comes right before its first field.
    field_end = np.cumsum(fw)
    before = field_end - fw  # field bits of the pixels before each pixel
    header_at = 6 * np.arange(starts.size) + before[starts]
    field_at = before + 6 * (block_of + 1)
    offsets = np.concatenate([header_at, field_at])
    values = np.concatenate([levels | (block_codes << 3), fields])
    widths = np.concatenate([np.full(starts.size, 6), fw])
    return pack_bits(offsets, values, widths, 6 * starts.size + int(field_end[-1]))


def pack_bits(offsets: np.ndarray, values: np.ndarray, widths: np.ndarray, nbits: int) -> bytes:
    """The stream of nbits bits (zero-padded to whole bytes) that holds each
    value's low widths bits at its bit offset, least significant bit first."""
    bits = np.zeros(-(-nbits // 8) * 8, dtype=np.uint8)
    for b in range(32):
        sel = widths > b
        if not sel.any():
            break
        bits[offsets[sel] + b] = (values[sel] >> b) & 1
    return np.packbits(bits, bitorder="little").tobytes()
