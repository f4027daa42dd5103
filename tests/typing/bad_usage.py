import numpy as np

import qolvan

img = np.zeros((3, 3), np.int32, order="F")
text: str = qolvan.__version__  # bytes, not str
out: str = qolvan.qolvan(5, b"\x00", 3, 3, img)  # returns an array
qolvan.qolvan3(5, np.zeros(5, np.int8), 3, 3)  # img is required
