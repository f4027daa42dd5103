import array
import mmap

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import qolvan

data: bytes = bytes.fromhex("51C9823278")
img = np.zeros((3, 3), np.int32, order="F")
img_u = np.zeros((3, 3), np.uint32, order="F")
u8 = np.frombuffer(data, np.uint8)
s1: npt.NDArray[np.bytes_] = np.frombuffer(data, "S1")

# The image comes back typed as it went in; anything else as int32.
assert_type(qolvan.qolvan(len(data), data, 3, 3, img), npt.NDArray[np.int32])
assert_type(qolvan.qolvan(5, bytearray(data), 3, 3, img_u), npt.NDArray[np.uint32])
assert_type(qolvan.qolvan3(5, u8, 3, 3, img_u), npt.NDArray[np.uint32])
assert_type(qolvan.qolvan3(5, memoryview(data), 3, 3, [[0] * 3] * 3), npt.NDArray[np.int32])

# Bytes as users hold them; n, mx, my as int() takes them.
qolvan.qolvan(5, mmap.mmap(-1, 5), 3.0, np.int64(3), img)
qolvan.qolvan(5, array.array("B", data), "3", [3], img)
qolvan.qolvan(5, s1, 3 + 0j, np.array([3]), img)
qolvan.qolvan(5, [b"Q", b"\xc9", b"\x82", b"2", b"x"], 3, 3, img)
qolvan.qolvan(5, u8.view(np.int8), 3, 3, img)
qolvan.qolvan3(5, [81, -55, -126, 50, 120], 3, 3, img)
qolvan.qolvan3(n=5, cmpr=data, mx=3, my=3, img=img)

version: bytes = qolvan.__version__
pointer: object = qolvan.qolvan._cpointer
