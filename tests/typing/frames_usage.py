import io
import pathlib

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import qolvan_frames
from qolvan_frames import FrameReader, thread_reader

paths = [pathlib.Path("a.qv"), pathlib.Path("b.qv")]
reader = FrameReader(48, 40, strict=True, slack=16)
assert_type(reader.decode("frame.qv"), npt.NDArray[np.int32])
assert_type(reader.decode(b"\x00", 0, 1), npt.NDArray[np.int32])
assert_type(reader.decode_copy(io.BytesIO(b"")), npt.NDArray[np.int32])
assert_type(reader.decode_into(reader.new_image(), memoryview(b"")), int)
assert_type(reader.stack(paths, threads=4, progress=True), npt.NDArray[np.int32])
assert_type(reader.stack([b"", bytearray()], progress=lambda done, total: print(done, total)), npt.NDArray[np.int32])
assert_type(thread_reader(48, 40).stream_bytes(np.zeros(5, np.uint8)), int)
assert_type(qolvan_frames.stack(paths, 48, 40, threads=2, strict=True), npt.NDArray[np.int32])
assert_type(qolvan_frames.stream_bytes("frame.qv", 48, 40, 4096), int)
report = qolvan_frames.info()
assert_type(report["features"], dict[str, bool])
assert_type(report["rows"], str)
