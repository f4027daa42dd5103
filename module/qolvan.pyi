"""Unpacks images held as packed streams of predictively coded 16-bit pixel
differences into NumPy int32 arrays."""

import array
import mmap
from typing import Any, Final, Sequence, SupportsIndex, SupportsInt, Union, final, overload

import numpy as np
import numpy.typing as npt

__version__: Final[bytes]

# n, mx, my: what int() takes, a complex (its real part), or a sequence or an
# array whose first item is one of these.
_Int = Union[
    SupportsInt, SupportsIndex, str, bytes, bytearray, complex, Sequence[Any], npt.NDArray[Any]
]

# Bytes as users hold them, taken byte for byte by both routines.
_Bytes = Union[
    bytes, bytearray, memoryview, mmap.mmap, array.array[int],
    npt.NDArray[np.int8], npt.NDArray[np.uint8],
]
# qolvan also takes one-byte strings; qolvan3 converts other values one by one.
_QolvanStream = Union[_Bytes, npt.NDArray[np.bytes_], str, Sequence[bytes]]
_Qolvan3Stream = Union[_Bytes, Sequence[int]]

# What comes back: the image itself when it is filled in place (a writeable,
# column-major array of 32-bit integers), else a new int32 array. So an int32
# image comes back int32 either way, and a uint32 one comes back uint32 only
# when it is filled in place: a C-ordered or read-only uint32 image gives a
# new int32 array, hence the union.
#
# The int32 overload comes first: mypy infers an argument written inline
# (np.zeros((mx, my), np.int32, order="F")) in the context of the first
# overload it tries, and in a uint32 context it would infer uint32. The
# uint32 one comes before the broad one, which would also take it.
_UInt32Result = Union[npt.NDArray[np.uint32], npt.NDArray[np.int32]]

@final
class _Qolvan:
    """The routine object qolvan (its type is named "fortran")."""

    _cpointer: object
    @overload
    def __call__(
        self, n: _Int, cmpr: _QolvanStream, mx: _Int, my: _Int, img: npt.NDArray[np.int32]
    ) -> npt.NDArray[np.int32]: ...
    @overload
    def __call__(  # type: ignore[overload-overlap, unused-ignore]
        self, n: _Int, cmpr: _QolvanStream, mx: _Int, my: _Int, img: npt.NDArray[np.uint32]
    ) -> _UInt32Result: ...
    @overload
    def __call__(
        self, n: _Int, cmpr: _QolvanStream, mx: _Int, my: _Int, img: npt.ArrayLike
    ) -> npt.NDArray[np.int32]: ...

@final
class _Qolvan3:
    """The routine object qolvan3 (its type is named "fortran")."""

    _cpointer: object
    @overload
    def __call__(
        self, n: _Int, cmpr: _Qolvan3Stream, mx: _Int, my: _Int, img: npt.NDArray[np.int32]
    ) -> npt.NDArray[np.int32]: ...
    @overload
    def __call__(  # type: ignore[overload-overlap, unused-ignore]
        self, n: _Int, cmpr: _Qolvan3Stream, mx: _Int, my: _Int, img: npt.NDArray[np.uint32]
    ) -> _UInt32Result: ...
    @overload
    def __call__(
        self, n: _Int, cmpr: _Qolvan3Stream, mx: _Int, my: _Int, img: npt.ArrayLike
    ) -> npt.NDArray[np.int32]: ...

qolvan: _Qolvan
"""img = qolvan(n,cmpr,mx,my,img): n bytes of stream in cmpr (bytes, any buffer
of one-byte items, an array of one-byte strings or 8-bit integers; read where
it lies), an image of extents (mx, my); returns the image, filled in place
when img is a writeable column-major 32-bit integer array, else a new int32
array."""

qolvan3: _Qolvan3
"""img = qolvan3(n,cmpr,mx,my,img): the same, with the stream as bytes, any
buffer of one-byte items or an array of 8-bit integers (other values are
converted one by one)."""
