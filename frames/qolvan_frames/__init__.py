"""Decoding many packed frames of one size, with buffers kept between frames.

A ``FrameReader`` holds a stream buffer and an image for frames of extents
(mx, my). Each frame's bytes are read into the one buffer (``readinto``, no
new bytes object) and decoded with ``qolvan.qolvan3`` in place into the one
image, so a loop over thousands of frames makes no frame-sized allocation
after its first frame::

    reader = FrameReader(2048, 2048)
    for path in paths:
        img = reader.decode(path)          # the reader's image, until the next call
        total += int(img.sum(dtype=np.int64))

A frame comes from a path (a whole file, or ``length`` bytes at ``offset``),
from an open binary file (from its current position, or from ``offset``), or
from a bytes-like buffer (``offset`` and ``length`` select a part of it; a
bytes object is always a frame's bytes, never a path).
``decode_copy`` decodes into a new image of the caller's own, and ``stack``
decodes several frames straight into a new (k, mx, my) array.

Errors are the module's own: a stream too short for the image raises its
``ValueError``, prefixed with the file's path when the frame came from a file.
A reader is not safe to share between threads; give each thread or process
its own (``thread_reader`` keeps one a thread, from call to call).
"""

from __future__ import annotations

import io
import os
import threading
from typing import Any, Iterable, Optional, Protocol, Union, cast

import numpy as np
import numpy.typing as npt

import qolvan

__all__ = ["FrameReader", "thread_reader", "Source", "Buffer", "BinaryReader"]


class BinaryReader(Protocol):
    """An open binary file: anything with ``readinto``, like ``open(path, "rb")``."""

    def readinto(self, buffer: Any, /) -> Optional[int]: ...


Buffer = Union[bytes, bytearray, memoryview, "npt.NDArray[Any]"]
"""A frame held in memory: any contiguous buffer of its bytes."""

Source = Union[str, "os.PathLike[str]", BinaryReader, Buffer]
"""Where a frame's bytes come from: a path, an open binary file or a buffer."""

# Room for streams grows to the largest frame seen, with this much to spare,
# so that frames of slightly varying length do not regrow it one by one.
_HEADROOM = 1.25


class FrameReader:
    """Decodes frames of extents (mx, my), keeping its buffers between calls."""

    def __init__(self, mx: int, my: int) -> None:
        mx, my = int(mx), int(my)
        if mx < 0 or my < 0:
            raise ValueError(f"frame extents must not be negative, got {mx} by {my}")
        self._mx = mx
        self._my = my
        self._room = np.empty(0, np.uint8)
        # Made at the first decode(): stack() and decode_copy() never need it.
        self._image: Optional[npt.NDArray[np.int32]] = None

    @property
    def mx(self) -> int:
        """The frame's first (fastest) extent."""
        return self._mx

    @property
    def my(self) -> int:
        """The frame's second extent."""
        return self._my

    def new_image(self) -> npt.NDArray[np.int32]:
        """A new, uninitialised column-major image of the reader's extents."""
        return np.empty((self._mx, self._my), np.int32, order="F")

    def new_stack(self, k: int) -> npt.NDArray[np.int32]:
        """A new, uninitialised (k, mx, my) array whose frames are each
        column-major and lie one after another in memory."""
        return np.empty((int(k), self._my, self._mx), np.int32).transpose(0, 2, 1)

    def decode(self, source: Source, offset: int = 0, length: Optional[int] = None) -> npt.NDArray[np.int32]:
        """Decodes one frame into the reader's own image and returns it.

        The image is reused: it holds this frame until the next call to
        ``decode``. ``length`` bytes are taken from ``offset`` on (all that
        follow it when ``length`` is None: give it for a frame inside a larger
        file); bytes past the frame's stream are ignored.
        """
        if self._image is None:
            self._image = self.new_image()
        self.decode_into(self._image, source, offset, length)
        return self._image

    def decode_copy(self, source: Source, offset: int = 0, length: Optional[int] = None) -> npt.NDArray[np.int32]:
        """Decodes one frame into a new image, the caller's to keep."""
        img = self.new_image()
        self.decode_into(img, source, offset, length)
        return img

    def stack(self, sources: Iterable[Source]) -> npt.NDArray[np.int32]:
        """Decodes frames, each in place into its slab of a new (k, mx, my)
        array (see ``new_stack``), and returns the array."""
        sources = list(sources)
        out = self.new_stack(len(sources))
        for i, source in enumerate(sources):
            self.decode_into(out[i], source)
        return out

    def decode_into(
        self, img: npt.NDArray[np.int32], source: Source, offset: int = 0, length: Optional[int] = None
    ) -> None:
        """Decodes one frame in place into ``img``, a writeable column-major
        int32 array of extents (mx, my)."""
        flags = img.flags
        if img.shape != (self._mx, self._my) or img.dtype != np.int32 or not (
            flags.f_contiguous and flags.writeable and flags.aligned
        ):
            raise ValueError(
                f"img must be a writeable, aligned, column-major int32 array of extents "
                f"{(self._mx, self._my)}, got {img.dtype} {img.shape}"
            )
        offset = int(offset)
        if offset < 0:
            raise ValueError(f"offset must not be negative, got {offset}")
        if length is not None:
            length = int(length)
            if length < 0:
                raise ValueError(f"length must not be negative, got {length}")

        where: Optional[str] = None
        if isinstance(source, (str, os.PathLike)):
            where = os.fsdecode(source)
            with open(source, "rb", buffering=0) as f:
                if offset:
                    f.seek(offset)
                cmpr = self._read(f, length)
        elif not isinstance(source, (bytes, bytearray, memoryview, np.ndarray)) and hasattr(source, "readinto"):
            name = getattr(source, "name", None)
            if isinstance(name, (str, bytes, os.PathLike)):
                where = os.fsdecode(name)
            if offset:
                getattr(source, "seek")(offset)
            cmpr = self._read(source, length)
        else:
            cmpr = self._view(cast(Buffer, source), offset, length)

        if img.size == 0:
            return  # no pixels: nothing to read (the module's extent check would want (mx, 1))
        n = cmpr.size
        if n == 0:
            # The module's extent check counts an extent of 0 as 1: an empty
            # stream goes as one spare byte with n = 0, none of which is read,
            # and the module reports the short stream.
            cmpr = self._grow(1)[:1]
        try:
            out = qolvan.qolvan3(n, cmpr, self._mx, self._my, img)
        except ValueError as exc:
            if where is None:
                raise
            raise ValueError(f"{where}: {exc}") from None
        # A writeable column-major int32 image of the right extents is always
        # filled in place; nothing else gets here.
        assert out is img

    def _grow(self, n: int, keep: int = 0) -> npt.NDArray[np.uint8]:
        """The stream buffer, with room for at least n bytes; its first
        ``keep`` bytes are kept when it has to grow."""
        if self._room.size < n:
            size = max(n, int(self._room.size * _HEADROOM))
            if keep == 0:
                self._room = np.empty(0, np.uint8)  # let the old one go first
            room = np.empty(size, np.uint8)
            room[:keep] = self._room[:keep]
            self._room = room
        return self._room

    def _read(self, f: BinaryReader, length: Optional[int]) -> npt.NDArray[np.uint8]:
        """Reads ``length`` bytes (all to the end when None) of f, from its
        position, into the stream buffer; returns the part read. A file that
        ends early gives fewer bytes."""
        if length is None:
            length = _remaining(f)
        if length is not None:
            room = self._grow(length)
            got = _read_full(f, room[:length])
            return room[:got]
        # Neither a length nor a seekable end: read until the end, growing.
        got = 0
        while True:
            room = self._grow(max(got + (1 << 16), 2 * got), keep=got)
            step = _read_full(f, room[got:])
            got += step
            if got < room.size:
                return room[:got]

    def _view(self, source: Buffer, offset: int, length: Optional[int]) -> npt.NDArray[np.uint8]:
        """The bytes of a buffer from offset on, as a uint8 array: the buffer
        itself when it is writeable (qolvan3 then reads it in place), else a
        copy in the stream buffer (so that qolvan3 need not allocate one)."""
        try:
            data = np.frombuffer(source, np.uint8)
        except TypeError:
            raise TypeError(
                "a frame must come from a path, an open binary file or a bytes-like buffer, "
                f"not {type(source).__name__}"
            ) from None
        data = data[offset:] if length is None else data[offset : offset + length]
        if data.flags.writeable:
            return data
        room = self._grow(data.size)[: data.size]
        room[...] = data
        return room


_here = threading.local()


def thread_reader(mx: int, my: int) -> FrameReader:
    """This thread's reader of frames of mx by my: the same one call after
    call, so that a worker that runs many tasks makes its buffers once.
    Asking for another size replaces it."""
    reader: Optional[FrameReader] = getattr(_here, "reader", None)
    if reader is None or (reader.mx, reader.my) != (int(mx), int(my)):
        reader = _here.reader = FrameReader(mx, my)
    return reader


def _remaining(f: BinaryReader) -> Optional[int]:
    """The bytes from f's position to its end, or None when f cannot seek."""
    try:
        if not getattr(f, "seekable")():
            return None
        here = int(getattr(f, "tell")())
        end = int(getattr(f, "seek")(0, io.SEEK_END))
        getattr(f, "seek")(here)
    except (AttributeError, OSError):
        return None
    return max(0, end - here)


def _read_full(f: BinaryReader, into: npt.NDArray[np.uint8]) -> int:
    """Fills ``into`` from f, going on after short reads; returns the bytes
    read (fewer only at the end of the file)."""
    view = into.data
    got = 0
    while got < view.nbytes:
        step = f.readinto(view[got:])
        if not step:
            break
        got += step
    return got
