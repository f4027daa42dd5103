"""The extension module: attributes, routine objects, argument conversion,
hand-over rules, messages and decisions, seen from Python."""

import array
import ctypes
import importlib.metadata
import mmap
import pickle
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import qolvan
from testkit import writer

EXAMPLE = bytes.fromhex("51C9823278")
EXAMPLE_IMAGE = [5, 65534, 65534, 65534, 0, 65535, 3, 65528, 6]
ROUTINES = [qolvan.qolvan, qolvan.qolvan3]


def as_cmpr(routine, data: bytes):
    """The stream in the form each routine takes it by default."""
    return data if routine is qolvan.qolvan else np.frombuffer(data, np.int8).copy()


def fimg(mx, my, dtype=np.int32, fill=0):
    return np.full((mx, my), fill, dtype=dtype, order="F")


# -- module and routine objects ------------------------------------------

ROUTINE_DOC = (
    "img = qolvan(n,cmpr,mx,my,img)\n\nWrapper for ``qolvan``.\n\nParameters\n----------\n"
    "n : input int\ncmpr : input rank-2 array('S') with bounds (n,1)\nmx : input int\n"
    "my : input int\nimg : input rank-2 array('i') with bounds (mx,my)\n\n"
    "Returns\n-------\nimg : rank-2 array('i') with bounds (mx,my)"
)
ROUTINE3_DOC = (
    ROUTINE_DOC.replace("img = qolvan(", "img = qolvan3(")
    .replace("``qolvan``", "``qolvan3``")
    .replace("cmpr : input rank-2 array('S') with bounds (n,1)", "cmpr : input rank-1 array('b') with bounds (n)")
)


def test_module_attributes():
    assert qolvan.__doc__ == (
        "This module 'qolvan' is auto-generated with f2py (version:2).\nFunctions:\n"
        "  img = qolvan(n,cmpr,mx,my,img)\n  img = qolvan3(n,cmpr,mx,my,img)\n."
    )
    assert type(qolvan.__version__) is bytes and qolvan.__version__ == b"$Revision: $"
    names = [k for k in vars(qolvan) if not k.startswith("__")]
    assert names == ["qolvan", "qolvan3"]
    with pytest.raises(AttributeError):
        qolvan.error


def test_installed_metadata_names_the_license_by_its_identifier():
    meta = importlib.metadata.metadata("qolvan")
    assert meta.get_all("License-Expression") == ["MIT"]
    assert meta.get_all("License") is None  # no license text in the metadata


@pytest.mark.parametrize("routine, doc", [(qolvan.qolvan, ROUTINE_DOC), (qolvan.qolvan3, ROUTINE3_DOC)])
def test_routine_objects(routine, doc):
    assert type(routine).__name__ == "fortran"
    assert repr(routine) == "<fortran object>"
    assert routine.__doc__ == doc + "\n"
    assert routine._cpointer is routine._cpointer
    assert type(routine._cpointer).__name__ == "PyCapsule"
    with pytest.raises(TypeError, match="cannot pickle 'fortran' object"):
        pickle.dumps(routine)  # a process pool needs a module-level function


def test_routine_object_attributes():
    r = qolvan.qolvan
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        r.qolvan = 1
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        del r.no_such_attribute
    r.note = "kept"
    assert r.note == "kept" and r.__dict__["note"] == "kept"
    del r.note


# -- decoding through both routines --------------------------------------

@pytest.mark.parametrize("routine", ROUTINES)
def test_worked_example_fills_in_place(routine):
    img = fimg(3, 3, fill=-1)
    out = routine(5, as_cmpr(routine, EXAMPLE), 3, 3, img)
    assert out is img
    assert out.ravel(order="F").tolist() == EXAMPLE_IMAGE


def test_qolvan3_reads_signed_bytes_as_unsigned():
    cmpr = np.array([81, -55, -126, 50, 120], dtype=np.int8)
    assert qolvan.qolvan3(5, cmpr, 3, 3, fimg(3, 3)).ravel(order="F").tolist() == EXAMPLE_IMAGE


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (2, 2), (3, 2), (7, 5), (64, 3), (130, 40)])
@pytest.mark.parametrize("routine", ROUTINES)
def test_random_images_round_trip(routine, shape):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    for _ in range(5):
        image = rng.integers(0, 65536, shape).astype(np.int32)
        if rng.integers(2):
            image = (image // 4096).astype(np.int32)  # small differences, narrow widths
        prior = rng.integers(-(2**31), 2**31, shape, dtype=np.int64).astype(np.int32)
        stream = writer.pack(image, prior=prior, plan="random", rng=rng)
        # Trailing bytes beyond the stream change nothing.
        out = routine(len(stream) + 3, as_cmpr(routine, stream + b"\xff" * 3), *shape, np.asfortranarray(prior))
        np.testing.assert_array_equal(out, image)


def test_keywords_in_any_order_match_positional():
    want = qolvan.qolvan(5, EXAMPLE, 3, 3, fimg(3, 3))
    got = qolvan.qolvan(img=fimg(3, 3), my=3, cmpr=EXAMPLE, mx=3, n=5)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("routine", ROUTINES)
def test_wrong_argument_counts_name_the_function(routine):
    name = "qolvan3" if routine is qolvan.qolvan3 else "qolvan"
    with pytest.raises(TypeError, match=name):
        routine(5, as_cmpr(routine, EXAMPLE), 3, 3)
    with pytest.raises(TypeError, match=name):
        routine(5, as_cmpr(routine, EXAMPLE), 3, 3, fimg(3, 3), 0)
    with pytest.raises(TypeError):
        routine(5, as_cmpr(routine, EXAMPLE), 3, 3, fimg(3, 3), bogus=1)


# -- integer conversion ----------------------------------------------------

class SelfFirst(list):
    pass


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (3, 3), (True, 1), (3.9, 3), ("3", 3), (b"3", 3), (np.int64(3), 3), (np.uint8(3), 3),
        ([3, 6], 3), ((3,), 3), ([[3, 9]], 3), (np.array([3, 4]), 3), (3 + 4j, 3), (Index(), 3),
        (SelfFirst([3]), 3),
    ],
)
def test_integer_conversion_accepts(value, expected):
    # my = value; one width-0 block of 128 fields covers the image.
    img = fimg(1, expected)
    assert qolvan.qolvan(1, b"\x07", 1, value, img) is img


def test_float_extent_is_cut_toward_zero():
    img = fimg(100, 1)
    # One width-0 block of 128 fields covers the 100 pixels.
    assert qolvan.qolvan3(1, np.array([7], np.int8), 100.9, 1, img) is img


selfref = SelfFirst()
selfref.append(selfref)


@pytest.mark.parametrize(
    "value, exc",
    [
        (None, TypeError), ({}, TypeError), (object(), TypeError),
        ("abc", ValueError), (b"x", ValueError), (float("nan"), ValueError),
        ([], IndexError), ((), IndexError),
        (2**31, OverflowError), (-(2**31) - 1, OverflowError), (2**70, OverflowError),
        (float("inf"), OverflowError), ([2**31], OverflowError),
        (selfref, RecursionError),
    ],
)
@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize("position, ordinal, name", [(0, "1st", "n"), (2, "3rd", "mx"), (3, "4th", "my")])
def test_integer_conversion_failures(routine, position, ordinal, name, value, exc):
    args = [5, as_cmpr(routine, EXAMPLE), 3, 3, fimg(3, 3, fill=7)]
    args[position] = value
    rname = "qolvan3" if routine is qolvan.qolvan3 else "qolvan"
    with pytest.raises(exc) as info:
        routine(*args)
    assert str(info.value) == f"qolvan.{rname}() {ordinal} argument ({name}) can't be converted to int"
    # What ended the conversion comes along as the cause.
    assert isinstance(info.value.__cause__, exc) and info.value.__context__ is info.value.__cause__
    assert (args[4] == 7).all()


class Raises:
    """An argument whose integer conversion raises what it is given."""

    def __init__(self, exc):
        self.exc = exc

    def __int__(self):
        raise self.exc


class ItemRaises:
    """A sequence with no integer conversion whose first item raises."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.exc


@pytest.mark.parametrize("holder", [Raises, ItemRaises])
@pytest.mark.parametrize("make", [KeyboardInterrupt, lambda: SystemExit(3), GeneratorExit])
@pytest.mark.parametrize("position", [0, 2, 3])
def test_exceptions_that_are_no_exception_pass_through(position, make, holder):
    raised = make()
    args = [5, EXAMPLE, 3, 3, fimg(3, 3, fill=7)]
    args[position] = holder(raised)
    with pytest.raises(BaseException) as info:
        qolvan.qolvan(*args)
    assert info.value is raised and info.value.__cause__ is None
    if isinstance(raised, SystemExit):
        assert info.value.code == 3
    assert (args[4] == 7).all()


class NeedsTwo(Exception):
    def __init__(self, a, b):
        super().__init__(a, b)


@pytest.mark.parametrize(
    "raised, shown",
    [(UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"), UnicodeError), (NeedsTwo(1, 2), Exception)],
)
def test_an_exception_type_that_takes_no_message_gives_way_to_its_base(raised, shown):
    with pytest.raises(shown) as info:
        qolvan.qolvan(Raises(raised), EXAMPLE, 3, 3, fimg(3, 3))
    assert type(info.value) is shown and info.value.__cause__ is raised
    assert str(info.value) == "qolvan.qolvan() 1st argument (n) can't be converted to int"


def test_a_failing_conversion_keeps_the_callers_exception_as_cause():
    mine = LookupError("the caller's own words")
    with pytest.raises(LookupError) as info:
        qolvan.qolvan3(5, EXAMPLE, Raises(mine), 3, fimg(3, 3))
    assert str(info.value) == "qolvan.qolvan3() 3rd argument (mx) can't be converted to int"
    assert info.value.__cause__ is mine and info.value.__suppress_context__
    assert mine.__traceback__.tb_frame.f_code.co_name == "__int__"  # where it was raised
    assert "the caller's own words" in "".join(traceback.format_exception(info.type, info.value, info.tb))


# -- decisions: negative values, oversized images, short streams -------------

@pytest.mark.parametrize("routine", ROUTINES)
@pytest.mark.parametrize("position, ordinal, name", [(0, "1st", "n"), (2, "3rd", "mx"), (3, "4th", "my")])
def test_negative_counts_and_extents_are_refused(routine, position, ordinal, name):
    img = fimg(3, 3, fill=7)
    args = [5, as_cmpr(routine, EXAMPLE), 3, 3, img]
    args[position] = -1
    rname = "qolvan3" if routine is qolvan.qolvan3 else "qolvan"
    with pytest.raises(ValueError) as info:
        routine(*args)
    assert str(info.value) == f"qolvan.{rname}() {ordinal} argument ({name}) must not be negative"
    assert (img == 7).all()


@pytest.mark.parametrize("routine", ROUTINES)
def test_oversized_image_is_refused_before_conversion(routine):
    with pytest.raises(ValueError, match=r"image of 65536 by 32768 pixels is too large: mx\*my must not exceed 2147483647"):
        routine(0, as_cmpr(routine, b""), 65536, 32768, None)  # img never converted


@pytest.mark.parametrize("routine", ROUTINES)
def test_short_stream_is_refused_and_img_untouched(routine):
    rname = "qolvan3" if routine is qolvan.qolvan3 else "qolvan"
    img = fimg(3, 3, fill=7)
    with pytest.raises(ValueError) as info:
        routine(4, as_cmpr(routine, EXAMPLE[:4]), 3, 3, img)
    assert str(info.value) == (
        f"qolvan.{rname}() 2nd argument (cmpr) is too short: the stream of a 3 by 3 image needs at least 5 bytes, got 4"
    )
    assert (img == 7).all()


def test_empty_bytes_with_large_n_is_a_short_stream():
    # An empty bytes object passes the extent check whatever n is; the routine
    # is never told there are more bytes than there are.
    img = fimg(3, 3, fill=7)
    with pytest.raises(ValueError, match="needs at least 1 byte, got 0$"):
        qolvan.qolvan(5, b"", 3, 3, img)
    assert (img == 7).all()


def test_generous_stream_and_empty_images():
    out = qolvan.qolvan(6, EXAMPLE + b"\x99", 3, 3, fimg(3, 3))
    assert out.ravel(order="F").tolist() == EXAMPLE_IMAGE
    # An image with no pixels reads nothing; a requested extent of 0 counts
    # as 1, so the img that passes is one of extents (3, 1), left as it was.
    img = fimg(3, 1, fill=7)
    assert qolvan.qolvan(0, b"", 3, 0, img) is img and (img == 7).all()
    for routine, cmpr in ((qolvan.qolvan, b""), (qolvan.qolvan3, np.zeros(1, np.uint8))):
        img = fimg(1, 1, fill=7)
        assert routine(0, cmpr, 0, 0, img) is img and (img == 7).all()


def test_with_mx_1_the_image_depends_on_what_img_held():
    # A 1 by 4 image written for an img of zeros: from pixel 2 on, the
    # upper-right neighbour is the pixel itself, read before it is decoded.
    data = bytes.fromhex("9aa24414")
    img = fimg(1, 4)
    assert qolvan.qolvan(4, data, 1, 4, img).tolist() == [[10, 20, 30, 40]]
    assert qolvan.qolvan(4, data, 1, 4, img).tolist() == [[10, 20, 37, 54]]


# -- array hand-over ----------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int32, np.uint32])
def test_qualifying_img_is_filled_in_place(dtype):
    img = fimg(3, 3, dtype=dtype)
    before = sys.getrefcount(img)
    out = qolvan.qolvan(5, EXAMPLE, 3, 3, img)
    assert out is img and out.ravel(order="F").tolist() == EXAMPLE_IMAGE
    del out
    assert sys.getrefcount(img) == before


def _readonly():
    a = fimg(3, 3, fill=7)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.full((3, 3), 7, np.int32, order="C"),
        lambda: fimg(3, 3, np.int64, 7),
        lambda: fimg(3, 3, np.float64, 7),
        lambda: fimg(3, 3, np.dtype(">i4"), 7),
        _readonly,
        lambda: np.full((6, 6), 7, np.int32, order="F")[::2, ::2],
        lambda: [[7, 7, 7], [7, 7, 7], [7, 7, 7]],
    ],
    ids=["C-ordered", "int64", "float64", "big-endian", "read-only", "strided", "nested-list"],
)
def test_other_img_is_copied_and_left_alone(make):
    img = make()
    snapshot = np.array(img, copy=True)
    out = qolvan.qolvan(5, EXAMPLE, 3, 3, img)
    assert out is not img
    assert out.dtype == np.int32 and out.flags.f_contiguous and out.shape == (3, 3)
    assert out.ravel(order="F").tolist() == EXAMPLE_IMAGE
    np.testing.assert_array_equal(np.asarray(img), snapshot)


def test_contiguous_8bit_cmpr_is_read_in_place():
    # Seen through NumPy's allocations: a contiguous 8-bit stream, writeable
    # or not, and a qualifying image cost nothing.
    import tracemalloc

    image = np.random.default_rng(3).integers(0, 65536, (256, 256)).astype(np.int32)
    data = writer.pack(image)
    img = fimg(256, 256)
    sources = [np.frombuffer(data, np.uint8).copy(), np.frombuffer(data, np.int8).copy(),
               np.frombuffer(data, np.uint8)]  # the last read-only
    for routine in ROUTINES:
        for cmpr in sources:
            img[:] = 0
            tracemalloc.start()
            try:
                out = routine(len(data), cmpr, 256, 256, img)
                used = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            assert out is img and np.array_equal(img, image)
            assert used < 4096, used


def test_qolvan_accepts_arrays_of_one_byte_strings():
    s = np.frombuffer(EXAMPLE, "S1")
    for cmpr in (s, s.reshape(5, 1), list(s)):
        assert qolvan.qolvan(5, cmpr, 3, 3, fimg(3, 3)).ravel(order="F").tolist() == EXAMPLE_IMAGE


# -- bytes as users hold them ---------------------------------------------------

def _mmap(data: bytes):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


def _readonly_memmap(data: bytes, tmp_path):
    path = tmp_path / f"stream-{len(data)}.bin"
    path.write_bytes(data)
    return np.memmap(path, np.uint8, mode="r")


def _strided(data: bytes, dtype=np.uint8):
    spread = np.zeros(2 * len(data), np.uint8)
    spread[::2] = np.frombuffer(data, np.uint8)
    return spread.view(dtype)[::2]


# Each source holds the same bytes; every routine that takes it must decode
# exactly what the bytes object gives.
BYTE_SOURCES = {
    "bytes": lambda d, tmp: d,
    "bytearray": lambda d, tmp: bytearray(d),
    "memoryview": lambda d, tmp: memoryview(d),
    "memoryview-c": lambda d, tmp: memoryview(d).cast("c"),
    "mmap": lambda d, tmp: _mmap(d),
    "array-b": lambda d, tmp: array.array("b", d),
    "array-B": lambda d, tmp: array.array("B", d),
    "uint8": lambda d, tmp: np.frombuffer(d, np.uint8).copy(),
    "int8": lambda d, tmp: np.frombuffer(d, np.int8).copy(),
    "uint8-read-only": lambda d, tmp: np.frombuffer(d, np.uint8),
    "uint8-n-by-1": lambda d, tmp: np.frombuffer(d, np.uint8).reshape(-1, 1),
    "read-only-memmap": _readonly_memmap,
    "strided-uint8": lambda d, tmp: _strided(d),
    "strided-int8": lambda d, tmp: _strided(d, np.int8),
    "strided-memoryview": lambda d, tmp: memoryview(_strided(d)),
    "S1": lambda d, tmp: np.frombuffer(d, "S1"),
    "list-of-S1": lambda d, tmp: [bytes([b]) for b in d],
}
QOLVAN_ONLY = {"uint8-n-by-1", "S1", "list-of-S1"}  # qolvan3 reads values there


@pytest.mark.parametrize("source", BYTE_SOURCES)
@pytest.mark.parametrize("routine", ROUTINES)
def test_every_byte_source_decodes_as_bytes_do(routine, source, tmp_path):
    if routine is qolvan.qolvan3 and source in QOLVAN_ONLY:
        pytest.skip("not a byte source for qolvan3")
    rng = np.random.default_rng(11)
    image = rng.integers(0, 65536, (13, 7)).astype(np.int32)  # bytes from 0 to 255
    data = writer.pack(image, plan="random", rng=rng)
    for stream, mx, my, want in ((EXAMPLE, 3, 3, np.reshape(EXAMPLE_IMAGE, (3, 3), order="F")),
                                 (data, 13, 7, image)):
        cmpr = BYTE_SOURCES[source](stream, tmp_path)
        np.testing.assert_array_equal(routine(len(stream), cmpr, mx, my, fimg(mx, my, fill=-1)), want)


def test_a_one_pixel_stream_in_a_bytearray():
    # Three zero bytes: a block of one 0-bit field, so the pixel is 0.
    assert qolvan.qolvan(3, bytearray(b"\0\0\0"), 1, 1, fimg(1, 1)).tolist() == [[0]]
    assert qolvan.qolvan3(3, b"\0\0\0", 1, 1, fimg(1, 1)).tolist() == [[0]]


@pytest.mark.parametrize("shape", [(5,), (6,), (4,), (1,), (0,), (5, 1), (1, 5), (5, 2), (1, 5, 1), (5, 1, 1), (2, 5, 1)])
@pytest.mark.parametrize("kind", ["uint8", "int8", "memoryview"])
def test_8bit_cmpr_of_qolvan_follows_the_extent_rules_of_one_byte_strings(kind, shape):
    # Whatever the shape, an array of 8-bit integers (or a buffer) gives what
    # an array of one-byte strings of that shape gives: the image, or the
    # same extent message.
    flat = (EXAMPLE * 3)[: int(np.prod(shape))]

    def outcome(cmpr):
        try:
            return qolvan.qolvan(5, cmpr, 3, 3, fimg(3, 3)).ravel(order="F").tolist()
        except ValueError as e:
            return str(e)

    strings = np.frombuffer(flat, "S1").reshape(shape)
    ints = np.frombuffer(flat, np.uint8 if kind == "memoryview" else kind).reshape(shape)
    assert outcome(memoryview(ints) if kind == "memoryview" else ints) == outcome(strings)


def _wide(dtype):
    return lambda: np.frombuffer(EXAMPLE, np.uint8).astype(dtype)


@pytest.mark.parametrize(
    "make, what",
    [
        (_wide(np.int16), "int16"), (_wide(np.int32), "int32"), (_wide(np.int64), "int64"),
        (_wide(np.float64), "float64"), (_wide(np.bool_), "bool"),
        (lambda: list(EXAMPLE), "int64"), (lambda: [1.5] * 5, "float64"), (lambda: [True] * 5, "bool"),
        (lambda: array.array("i", list(EXAMPLE)), "int32"), (lambda: memoryview(array.array("H", list(EXAMPLE))), "uint16"),
        (lambda: np.array([b"Q"] * 5, object), "object"), (lambda: None, "object"), (lambda: 7, "int64"),
    ],
)
def test_qolvan_refuses_cmpr_that_numpy_would_turn_into_digits(make, what):
    img = fimg(3, 3, fill=7)
    with pytest.raises(TypeError) as info:
        qolvan.qolvan(5, make(), 3, 3, img)
    assert str(info.value) == (
        "qolvan.qolvan() 2nd argument (cmpr) must hold bytes (bytes, a buffer of one-byte items, "
        f"or an array of one-byte strings or 8-bit integers), not {what} items"
    )
    assert (img == 7).all()


def test_qolvan_keeps_str_and_wider_strings_as_one_byte_strings():
    # A str is one one-byte string; wider strings keep their first byte.
    assert qolvan.qolvan(1, "\x07", 100, 1, fimg(100, 1, fill=5)).sum() == 0
    wide = np.array([bytes([b]) + b"z" for b in EXAMPLE], "S2")
    assert qolvan.qolvan(5, wide, 3, 3, fimg(3, 3)).ravel(order="F").tolist() == EXAMPLE_IMAGE


def test_qolvan3_still_converts_values_of_other_types():
    signed = [81, -55, -126, 50, 120]
    for cmpr in (signed, np.array(signed, np.int64), array.array("i", signed)):
        assert qolvan.qolvan3(5, cmpr, 3, 3, fimg(3, 3)).ravel(order="F").tolist() == EXAMPLE_IMAGE


class ArrayHolder:
    """Hands out the array it holds, which qualifies as an image as it is."""

    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a


@pytest.mark.parametrize(
    "make",
    [
        lambda: array.array("i", [7] * 9),
        lambda: memoryview(fimg(9, 1, fill=7)),
        lambda: memoryview(fimg(9, 1, np.uint32, fill=7)),
        lambda: ArrayHolder(fimg(9, 1, fill=7)),
    ],
    ids=["array.array", "memoryview", "memoryview-uint32", "__array__"],
)
@pytest.mark.parametrize("routine", ROUTINES)
def test_img_that_is_no_numpy_array_is_never_written(routine, make):
    image = np.arange(9, dtype=np.int32).reshape(9, 1) * 1000
    data = writer.pack(image)
    img = make()
    behind = np.asarray(img)  # the memory behind the object given
    out = routine(len(data), as_cmpr(routine, data), 9, 1, img)
    assert out.dtype == np.int32 and out.flags.f_contiguous and not np.shares_memory(out, behind)
    assert out.ravel(order="F").tolist() == image.ravel().tolist()  # in the given object's shape
    assert (behind == 7).all()


@pytest.mark.parametrize("offset", [0, 4, 1001, 4095])
@pytest.mark.parametrize("view", ["uint8", "int8", "memoryview", "strided"])
@pytest.mark.parametrize("routine", ROUTINES)
def test_cmpr_overlapping_img_decodes_as_from_a_copy(routine, view, offset):
    # The image lies in bytes 0..4095 of one buffer, the stream from `offset`
    # on: decoding in place would write pixels over bytes still to be read.
    rng = np.random.default_rng(offset)
    image = rng.integers(0, 65536, (32, 32)).astype(np.int32)
    data = writer.pack(image, plan="random", rng=rng)
    step = 2 if view == "strided" else 1
    buf = np.zeros(max(4096, offset + step * len(data)) + 64, np.uint8)
    buf[offset : offset + step * len(data) : step] = np.frombuffer(data, np.uint8)
    img = buf[:4096].view(np.int32).reshape((32, 32), order="F")  # holding stream bytes
    assert img.flags.f_contiguous and img.flags.writeable
    run = buf[offset : offset + step * len(data) : step]
    cmpr = {"uint8": run, "int8": run.view(np.int8), "memoryview": memoryview(run), "strided": run}[view]
    out = routine(len(data), cmpr, 32, 32, img)
    assert out is img
    np.testing.assert_array_equal(out, image)


def test_no_stream_is_copied_in_full(tmp_path):
    # A 64 MiB read-only source holding the stream of an 8 by 8 image: each
    # call, a private copy included, stays far below the source's size.
    import tracemalloc

    image = np.random.default_rng(8).integers(0, 65536, (8, 8)).astype(np.int32)
    data = writer.pack(image)
    size = 64 << 20
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.write(data)
        f.truncate(size)
    spread = tmp_path / "spread.bin"  # the stream in every other byte
    with open(spread, "wb") as f:
        f.write(bytes(b for x in data for b in (x, 0)))
        f.truncate(2 * size)
    big = path.read_bytes()
    mapped = np.memmap(path, np.uint8, mode="r")
    strided = np.memmap(spread, np.uint8, mode="r")[::2]
    with open(path, "rb") as f:
        raw = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    view = memoryview(raw)
    overlapping = np.zeros(size, np.uint8)
    overlapping[: len(data)] = np.frombuffer(data, np.uint8)
    img_over = overlapping[:256].view(np.int32).reshape((8, 8), order="F")
    cases = [(big, None), (mapped, None), (strided, None), (view, None),
             (np.frombuffer(big, np.int8), None), (overlapping, img_over)]
    try:
        for routine in ROUTINES:
            for cmpr, img in cases:
                if routine is qolvan.qolvan3 and cmpr is overlapping:
                    overlapping[: len(data)] = np.frombuffer(data, np.uint8)
                target = fimg(8, 8) if img is None else img
                tracemalloc.start()
                try:
                    out = routine(size, cmpr, 8, 8, target)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                np.testing.assert_array_equal(out, image)
                assert peak < 1 << 20, (type(cmpr), peak)
    finally:
        view.release()
        raw.close()


# -- extent messages ----------------------------------------------------------

FIXED = "%d-th dimension must be fixed to %d but got %d\n"
SIZE = "unexpected array size: new_size=%d, got array with arr_size=%d\n"
SIZE_FREE = "unexpected array size: new_size=%d, got array with arr_size=%d (maybe too many free indices)\n"


@pytest.mark.parametrize(
    "routine, args, message",
    [
        (qolvan.qolvan, (5, EXAMPLE, 3, 3, fimg(4, 3)), FIXED % (0, 3, 4)),
        (qolvan.qolvan, (5, EXAMPLE, 3, 3, fimg(3, 4)), FIXED % (1, 3, 4)),
        (qolvan.qolvan, (5, EXAMPLE, 3, 3, fimg(1, 3)), SIZE % (9, 3)),
        (qolvan.qolvan, (0, b"", 0, 0, fimg(0, 0)), SIZE % (1, 0)),
        (qolvan.qolvan, (4, EXAMPLE, 3, 3, fimg(3, 3)), FIXED % (0, 4, 5)),
        (qolvan.qolvan, (2, b"\x00", 1, 1, fimg(1, 1)), SIZE_FREE % (0, 1)),
        (qolvan.qolvan, (5, np.frombuffer(EXAMPLE, "S1").reshape(1, 5), 3, 3, fimg(3, 3)), FIXED % (1, 1, 5)),
        (qolvan.qolvan3, (4, np.frombuffer(EXAMPLE, np.uint8).copy(), 3, 3, fimg(3, 3)), FIXED % (0, 4, 5)),
        (qolvan.qolvan3, (0, np.zeros(0, np.int8), 0, 0, fimg(0, 0)), SIZE % (1, 0)),
        (qolvan.qolvan, (5, EXAMPLE, 3, 3, np.zeros(9, np.int32)), FIXED % (0, 3, 9)),
        (qolvan.qolvan, (5, EXAMPLE, 3, 3, np.zeros((2, 3, 3), np.int32)), "too many axes: 3 (effrank=3), expected rank=2\n"),
        (qolvan.qolvan, (5, EXAMPLE, 3, 3, np.zeros((1, 3, 4), np.int32)), "1-th dimension must be fixed to 3 but got 4 (real index=2)\n"),
        (qolvan.qolvan, (5, EXAMPLE, 3, 1, np.zeros((3, 2, 1), np.int32)), "1-th dimension must be fixed to 1 but got 2 (real index=1)\n"),
        (qolvan.qolvan, (5, EXAMPLE, 3, 1, np.zeros((3, 0, 1), np.int32)),
         "unexpected array size: size=3, arr_size=0, rank=2, effrank=1, arr.nd=3, dims=[ 3 1 ], arr.dims=[ 3 0 1 ]\n"),
    ],
)
def test_extent_messages(routine, args, message):
    img = args[4]
    snapshot = img.copy()
    with pytest.raises(ValueError) as info:
        routine(*args)
    assert str(info.value) == message
    np.testing.assert_array_equal(img, snapshot)


def test_numpy_conversion_failures_keep_numpy_exception():
    with pytest.raises(TypeError):
        qolvan.qolvan(5, EXAMPLE, 3, 3, None)
    with pytest.raises(ValueError):
        qolvan.qolvan(5, EXAMPLE, 3, 3, [["a", "b", "c"]] * 3)
    with pytest.raises((TypeError, ValueError)):
        qolvan.qolvan3(5, {"a": 1}, 3, 3, fimg(3, 3))


# -- references, capsule, import ------------------------------------------------

def test_argument_refcounts_unchanged_after_mixed_calls():
    img, cmpr8 = fimg(3, 3), np.frombuffer(EXAMPLE, np.int8).copy()
    c_img = np.zeros((3, 3), np.int32)
    data = bytes.fromhex(EXAMPLE.hex())  # objects of this test's own
    short = data[:4]
    objs = [img, cmpr8, c_img, data, short]
    before = [sys.getrefcount(o) for o in objs]
    calls = [
        lambda: qolvan.qolvan(5, data, 3, 3, img),
        lambda: qolvan.qolvan3(5, cmpr8, 3, 3, img),
        lambda: qolvan.qolvan(5, data, 3, 3, c_img),
        lambda: qolvan.qolvan(4, short, 3, 3, img),
        lambda: qolvan.qolvan(5, data, 3, 4, img),
        lambda: qolvan.qolvan3(5, cmpr8, 3, 3, None),
        lambda: qolvan.qolvan3([], cmpr8, 3, 3, img),
        lambda: qolvan.qolvan3(5, cmpr8, -3, 3, img),
        lambda: qolvan.qolvan3(4, cmpr8, 3, 3, c_img),
    ]
    for _ in range(200):
        for call in calls:
            try:
                call()
            except (ValueError, TypeError, IndexError):
                pass
    assert [sys.getrefcount(o) for o in objs] == before


def test_entry_called_through_the_capsule():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    i32p = ctypes.POINTER(ctypes.c_int32)
    proto = ctypes.CFUNCTYPE(None, i32p, ctypes.c_char_p, i32p, i32p, i32p)
    entry = proto(get(qolvan.qolvan._cpointer, None))
    img = (ctypes.c_int32 * 9)()
    n, mx, my = ctypes.c_int32(5), ctypes.c_int32(3), ctypes.c_int32(3)
    entry(ctypes.byref(n), EXAMPLE, ctypes.byref(mx), ctypes.byref(my), img)
    assert list(img) == EXAMPLE_IMAGE


def test_import_without_numpy_fails_with_the_modules_text():
    code = textwrap.dedent(
        """
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy is blocked")
        sys.meta_path.insert(0, Block())
        try:
            import qolvan
        except ImportError as e:
            print("ImportError:", e)
        """
    )
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert p.stdout.strip() == "ImportError: numpy.core.multiarray failed to import"
    assert "numpy is blocked" in p.stderr  # the cause, as the interpreter reports it
