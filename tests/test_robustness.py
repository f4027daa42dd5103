"""Robustness of the module: random arguments of every kind, leaks over many
mixed calls, and an image of more than 2 GiB."""

import array
import gc
import os
import sys

import numpy as np
import pytest

import qolvan
from testkit import writer

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

EXAMPLE = bytes.fromhex("51C9823278")
# What a failing call may raise: the module's own messages (TypeError,
# ValueError, IndexError, OverflowError, RecursionError) and NumPy's
# conversion errors, which are of the same types.
DOCUMENTED = (TypeError, ValueError, IndexError, OverflowError, RecursionError)


def _selfref():
    a = []
    a.append(a)
    return a


DTYPES = [np.int8, np.uint8, np.int16, np.int32, np.uint32, np.int64, np.float32,
          np.float64, np.complex128, np.bool_, "S1", "S3", "U1", object, ">i4", "<i4", ">u4"]


@st.composite
def arrays(draw):
    dtype = draw(st.sampled_from(DTYPES))
    shape = draw(st.sampled_from([(), (0,), (1,), (5,), (9,), (3, 3), (1, 9), (9, 1), (3, 3, 1), (2, 5), (6, 6)]))
    a = np.zeros(shape, dtype=dtype)
    if a.size and a.dtype.kind in "iuf":
        a.flat[:] = draw(st.lists(st.integers(0, 100), min_size=a.size, max_size=a.size))
    order = draw(st.sampled_from(["C", "F", "strided"]))
    if order == "F":
        a = np.asfortranarray(a)
    elif order == "strided" and a.ndim >= 1 and a.shape[0] > 1:
        a = a[::2]
    if draw(st.booleans()):
        a.flags.writeable = False
    return a


INTS = st.one_of(
    st.integers(-3, 12),
    st.sampled_from([2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63, -(2**64)]),
)
SCALARS = st.one_of(
    INTS,
    st.floats(allow_nan=True, allow_infinity=True),
    st.complex_numbers(max_magnitude=1e10),
    st.sampled_from([None, {}, {"a": 1}, "12", "abc", b"3", b"", [], [5, 6], [[3]], (), True, object()]),
    st.builds(_selfref),
    st.lists(INTS, max_size=3),
)
CMPRS = st.one_of(
    st.binary(max_size=12),
    st.builds(bytearray, st.binary(max_size=12)),
    st.builds(lambda b: memoryview(bytearray(b)), st.binary(max_size=12)),
    st.builds(lambda b: array.array("B", b), st.binary(max_size=12)),
    st.builds(lambda: array.array("i", [5, 6, 7])),
    st.just(EXAMPLE),
    arrays(),
    st.builds(lambda: np.frombuffer(EXAMPLE, np.uint8).copy()),
    st.builds(lambda: np.frombuffer(EXAMPLE, "S1")),
    SCALARS,
)
IMGS = st.one_of(
    arrays(),
    st.builds(lambda: np.full((3, 3), 7, np.int32, order="F")),
    st.builds(lambda: [[7, 7, 7]] * 3),
    st.builds(lambda: array.array("i", [7] * 9)),
    st.builds(lambda: memoryview(np.full((9, 1), 7, np.int32, order="F"))),
    st.builds(lambda: memoryview(bytearray(36)).cast("i", (3, 3))),
    SCALARS,
)


def snapshot(obj):
    """What the caller's object holds, to compare after a call; None where
    there is nothing to compare."""
    if isinstance(obj, np.ndarray):
        return obj.copy()
    if isinstance(obj, (bytearray, array.array, memoryview)):
        return bytes(obj) if not isinstance(obj, memoryview) else obj.tobytes()
    if isinstance(obj, list):
        try:
            return repr(obj)
        except RecursionError:
            return None
    return None


def unchanged(before, obj):
    if before is None:
        return True
    if isinstance(before, np.ndarray):
        return before.dtype == obj.dtype and np.array_equal(before, obj, equal_nan=before.dtype.kind in "fc")
    return before == snapshot(obj)


@settings(max_examples=int(os.environ.get("QOLVAN_FUZZ_EXAMPLES", "1500")), deadline=None,
          suppress_health_check=list(HealthCheck))
@given(
    routine=st.sampled_from([qolvan.qolvan, qolvan.qolvan3]),
    n=SCALARS, cmpr=CMPRS, mx=SCALARS, my=SCALARS, img=IMGS,
)
def test_random_arguments(routine, n, cmpr, mx, my, img):
    args = [n, cmpr, mx, my, img]
    # Reference counts of shared objects (small ints, None, interned strings)
    # move with the interpreter; those of the fresh containers must not.
    tracked = [a for a in args if isinstance(a, (np.ndarray, list, dict))]
    counts = [sys.getrefcount(a) for a in tracked]
    before, cmpr_before = snapshot(img), snapshot(cmpr)
    try:
        out = routine(*args)
    except DOCUMENTED:
        assert unchanged(before, img)
    else:
        # (An image of no pixels comes back as it was given, so no check of
        # the values here; the decoding tests check those.)
        assert isinstance(out, np.ndarray) and out.dtype.kind in "iu" and out.itemsize == 4
        if not isinstance(img, np.ndarray):  # then never written
            assert unchanged(before, img) and out is not img
        del out
    assert unchanged(cmpr_before, cmpr)  # the stream is only read
    assert [sys.getrefcount(a) for a in tracked] == counts


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_no_leak_over_many_mixed_calls():
    img, c_img = np.zeros((3, 3), np.int32, order="F"), np.zeros((3, 3), np.int32)
    cmpr8 = np.frombuffer(EXAMPLE, np.int8).copy()
    data = bytes.fromhex(EXAMPLE.hex())  # an object of this test's own
    selfref = _selfref()
    calls = [
        lambda: qolvan.qolvan(5, data, 3, 3, img),             # in place
        lambda: qolvan.qolvan3(5, cmpr8, 3, 3, c_img),            # copied img
        lambda: qolvan.qolvan(5, data, 3, 3, [[0] * 3] * 3),   # from a list
        lambda: qolvan.qolvan(4, data[:4], 3, 3, img),         # short stream
        lambda: qolvan.qolvan(5, data, 3, 4, img),             # wrong extents
        lambda: qolvan.qolvan3(5, cmpr8, 3, 3, None),             # NumPy refuses img
        lambda: qolvan.qolvan3([], cmpr8, 3, 3, img),             # IndexError
        lambda: qolvan.qolvan3(selfref, cmpr8, 3, 3, img),        # RecursionError
        lambda: qolvan.qolvan3(5, cmpr8, -3, 3, img),             # negative extent
        lambda: qolvan.qolvan(5, data, 70000, 70000, img),     # too large
        lambda: qolvan.qolvan(2**31, data, 3, 3, img),         # OverflowError
        lambda: qolvan.qolvan(5, data, 3, 3),                  # argument count
    ]
    objs = [img, c_img, cmpr8, selfref, data]
    counts = [sys.getrefcount(o) for o in objs]

    def run(rounds):
        for _ in range(rounds):
            for call in calls:
                try:
                    call()
                except DOCUMENTED:
                    pass

    run(2000)  # warm-up: caches, free lists, exception machinery
    gc.collect()
    start = rss_bytes()
    run(100_000 // len(calls))
    gc.collect()
    growth = rss_bytes() - start
    print(f"RSS growth over 100,000 calls: {growth} bytes")
    assert growth < 1 << 20
    assert [sys.getrefcount(o) for o in objs] == counts


def _memory_available():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.bigmem
@pytest.mark.skipif(_memory_available() < 6 << 30, reason="needs about 3 GiB free for a 2 GiB image")
def test_image_beyond_2_gib():
    # 23200 x 23200 pixels, 2.15 GB of int32: zeros in width-0 blocks of 128,
    # then 8-bit differences for the last 1000 pixels.
    mx = my = 23200
    total = mx * my
    tail = 1000
    zero_px = total - tail
    bits = []
    full, rest = divmod(zero_px, 128)
    header_bits = np.tile(np.array([1, 1, 1, 0, 0, 0], np.uint8), full)  # count code 7, width 0
    for cc in range(6, -1, -1):  # the remainder in smaller width-0 blocks
        if rest >> cc & 1:
            bits += [(cc >> b) & 1 for b in range(3)] + [0, 0, 0]
    rng = np.random.default_rng(5)
    diffs = rng.integers(-100, 101, tail)
    for start in range(0, tail, 8):
        bits += [1, 1, 0, 1, 0, 1]  # count code 3 (8 fields), width code 5 (8 bits)
        for d in diffs[start:start + 8]:
            bits += [(int(d) >> b) & 1 for b in range(8)]
    stream = np.packbits(np.concatenate([header_bits, np.array(bits, np.uint8)]), bitorder="little")

    # What the last pixels must be: their neighbours in earlier rows are 0.
    readings = {}
    def r(i):
        return readings.get(i, 0)
    for j, d in enumerate(diffs):
        i = zero_px + j
        s = r(i - 1) + r(i - mx + 1) + r(i - mx) + r(i - mx - 1) + 2
        pred = int(s / 4)  # toward zero
        readings[i] = writer.wrap16(np.int64(pred + d)).item()
    want = np.array([readings[zero_px + j] & 0xFFFF for j in range(tail)])

    img = np.zeros((mx, my), np.int32, order="F")
    img.ravel(order="F")[::9_999_991] = 77  # must be overwritten with zeros
    out = qolvan.qolvan3(stream.size, stream, mx, my, img)
    assert out is img
    flat = img.ravel(order="F")  # a view: F-ordered
    np.testing.assert_array_equal(flat[zero_px:], want)
    assert not flat[::9_999_991].any() and not flat[zero_px - 50_000:zero_px].any()
