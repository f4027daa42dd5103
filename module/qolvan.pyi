"""Unpacks images held as packed streams of predictively coded 16-bit pixel
differences into NumPy int32 arrays."""

from typing import Any, Final, Protocol, Union

import numpy as np
import numpy.typing as npt

__version__: Final[bytes]

_Int = Union[int, np.integer[Any]]
_Image = Union[npt.NDArray[np.int32], npt.NDArray[np.uint32], npt.ArrayLike]

class _Routine(Protocol):
    """A routine object of the module (its type is named "fortran")."""

    _cpointer: object

class _Qolvan(_Routine):
    def __call__(
        self,
        n: _Int,
        cmpr: Union[bytes, npt.NDArray[np.bytes_], npt.ArrayLike],
        mx: _Int,
        my: _Int,
        img: _Image,
    ) -> npt.NDArray[np.int32]: ...

class _Qolvan3(_Routine):
    def __call__(
        self,
        n: _Int,
        cmpr: Union[npt.NDArray[np.int8], npt.NDArray[np.uint8], npt.ArrayLike],
        mx: _Int,
        my: _Int,
        img: _Image,
    ) -> npt.NDArray[np.int32]: ...

qolvan: _Qolvan
"""img = qolvan(n,cmpr,mx,my,img): n bytes of stream as a bytes object (or
one-byte strings, always copied), an image of extents (mx, my); returns the
image, filled in place when img is a writeable column-major 32-bit integer
array."""

qolvan3: _Qolvan3
"""img = qolvan3(n,cmpr,mx,my,img): the same, with the stream as a 1-d array
of 8-bit integers, read in place when contiguous and writeable."""
