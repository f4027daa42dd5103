"""The frame reader's native part: a decode without the interpreter lock."""

from typing import Any, Optional, SupportsIndex

import numpy as np
import numpy.typing as npt

# Any contiguous buffer of bytes: bytes, bytearray, memoryview, mmap, arrays.
_Buffer = Any

def decode(
    source: _Buffer, mx: SupportsIndex, my: SupportsIndex, img: npt.NDArray[np.int32], *, slack: Optional[int] = None
) -> int: ...
def stream_bytes(source: _Buffer, mx: SupportsIndex, my: SupportsIndex) -> int: ...
def info() -> dict[str, Any]: ...
