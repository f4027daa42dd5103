import array
import mmap
from typing import Union

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import qolvan

data: bytes = bytes.fromhex("51C9823278")
img = np.zeros((3, 3), np.int32, order="F")
img_u = np.zeros((3, 3), np.uint32, order="F")
img_uc = np.zeros((3, 3), np.uint32)  # C-ordered: a new int32 array comes back
# The README's idioms: extents and a stream from a container.
offset, n, mx, my = 4096, 5, 3, 3
cmpr = np.memmap("frame.bin", np.uint8, mode="r", offset=offset, shape=(n,))
u8 = np.frombuffer(data, np.uint8)
s1: npt.NDArray[np.bytes_] = np.frombuffer(data, "S1")

# An int32 image comes back int32, named or written inline; a uint32 one
# comes back uint32 only when it is filled in place, else as a new int32
# array; anything else as int32.
assert_type(qolvan.qolvan(len(data), data, 3, 3, img), npt.NDArray[np.int32])
assert_type(qolvan.qolvan(len(data), data, mx, my, np.zeros((mx, my), np.int32, order="F")), npt.NDArray[np.int32])
assert_type(qolvan.qolvan3(n, cmpr, mx, my, np.zeros((mx, my), np.int32, order="F")), npt.NDArray[np.int32])
assert_type(qolvan.qolvan3(n, cmpr, mx, my, np.empty((mx, my), dtype=np.int32, order="F")), npt.NDArray[np.int32])
assert_type(qolvan.qolvan3(n, np.fromfile("frame.bin", np.uint8, count=n), mx, my, img), npt.NDArray[np.int32])
assert_type(qolvan.qolvan(5, bytearray(data), 3, 3, img_u), Union[npt.NDArray[np.uint32], npt.NDArray[np.int32]])
assert_type(qolvan.qolvan3(5, u8, 3, 3, img_uc), Union[npt.NDArray[np.uint32], npt.NDArray[np.int32]])
assert_type(qolvan.qolvan3(5, memoryview(data), 3, 3, [[0] * 3] * 3), npt.NDArray[np.int32])
assert_type(qolvan.qolvan3(5, u8, 3, 3, np.zeros((3, 3), np.int64)), npt.NDArray[np.int32])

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
