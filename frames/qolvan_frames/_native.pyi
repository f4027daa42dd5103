"""The frame reader's native part: a decode without the interpreter lock."""

import os
from typing import Any, Optional, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

# Any contiguous buffer of bytes: bytes, bytearray, memoryview, mmap, arrays.
_Buffer = Any

def decode(
    source: _Buffer, mx: SupportsIndex, my: SupportsIndex, img: npt.NDArray[np.int32], *, slack: Optional[int] = None
) -> int: ...
def stream_bytes(source: _Buffer, mx: SupportsIndex, my: SupportsIndex) -> int: ...
def read_file(
    path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], offset: int, length: int, into: _Buffer
) -> Union[tuple[int, int], int, None]: ...
def info() -> dict[str, Any]: ...
