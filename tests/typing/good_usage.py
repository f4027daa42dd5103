import numpy as np
import numpy.typing as npt

import qolvan

data: bytes = bytes.fromhex("51C9823278")
img = np.zeros((3, 3), np.int32, order="F")
out: npt.NDArray[np.int32] = qolvan.qolvan(len(data), data, 3, 3, img)
out3: npt.NDArray[np.int32] = qolvan.qolvan3(5, np.frombuffer(data, np.uint8).copy(), 3, 3, img)
version: bytes = qolvan.__version__
pointer: object = qolvan.qolvan._cpointer
