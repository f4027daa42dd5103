import numpy as np
import numpy.typing as npt

import qolvan

img = np.zeros((3, 3), np.int32, order="F")
text: str = qolvan.__version__  # bytes, not str
out: str = qolvan.qolvan(5, b"\x00", 3, 3, img)  # returns an array
qolvan.qolvan3(5, np.zeros(5, np.int8), 3, 3)  # img is required
qolvan.qolvan(5, np.zeros(5, np.int64), 3, 3, img)  # wider integers are refused
qolvan.qolvan3(5, "Q2x", 3, 3, img)  # qolvan3 takes no str
unsigned: npt.NDArray[np.uint32] = qolvan.qolvan(5, b"", 3, 3, img)  # an int32 image stays int32
qolvan.qolvan(None, b"", 3, 3, img)  # n is a count
kept: npt.NDArray[np.uint32] = qolvan.qolvan3(5, b"", 3, 3, np.zeros((3, 3), np.uint32))  # may be a new int32 array
