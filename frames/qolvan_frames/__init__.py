"""Decoding many packed frames of one size, with buffers kept between frames,
on every core.

A ``FrameReader`` holds a stream buffer and an image for frames of extents
(mx, my). Each frame's bytes are read into the one buffer (``readinto``, no
new bytes object) and decoded in place into the one image, so a loop over
thousands of frames makes no frame-sized allocation after its first frame::

    reader = FrameReader(2048, 2048)
    for path in paths:
        img = reader.decode(path)          # the reader's image, until the next call
        total += int(img.sum(dtype=np.int64))

The decode runs with the interpreter lock released (this package's native
part, built from the same decoder as ``qolvan``): threads decoding distinct
frames run side by side. ``stack`` decodes many frames into one new
(k, mx, my) array on one thread per core the process may run on.

A frame comes from a path (a whole file, or ``length`` bytes at ``offset``),
from an open binary file (from its current position, or from ``offset``), or
from a bytes-like buffer (``offset`` and ``length`` select a part of it; a
bytes object is always a frame's bytes, never a path).

Errors: a stream too short for the image raises ``ValueError`` before
anything is written, prefixed with the file's path when the frame came from a
file. With ``strict=True`` a frame whose bytes run more than ``slack`` past
what its stream needs is refused too (a bigger frame's file, a wrong offset).
The stream's length depends on the pixel count only, so extents given the
wrong way round cannot be told from it.

A reader is not safe to share between threads (it refuses a call while
another runs); give each thread its own (``thread_reader`` keeps one a
thread, from call to call).
"""

from __future__ import annotations

import importlib
import io
import operator
import os
import sys
import threading
from typing import Any, Callable, Dict, Iterable, Optional, Protocol, Sequence, TypedDict, Union, cast

import numpy as np
import numpy.typing as npt

from . import _native

__all__ = [
    "FrameReader", "thread_reader", "stack", "stream_bytes", "info", "Info", "cpu_count",
    "Source", "Buffer", "BinaryReader", "Progress",
]


class BinaryReader(Protocol):
    """An open binary file: anything with ``readinto``, like ``open(path, "rb")``."""

    def readinto(self, buffer: Any, /) -> Optional[int]: ...


Buffer = Union[bytes, bytearray, memoryview, "npt.NDArray[Any]"]
"""A frame held in memory: any contiguous buffer of its bytes."""

Source = Union[str, "os.PathLike[str]", BinaryReader, Buffer]
"""Where a frame's bytes come from: a path, an open binary file or a buffer."""

Progress = Union[None, bool, Callable[[int, int], object]]
"""What ``stack`` reports progress to: nothing (None, False), a bar (True:
tqdm's when it is installed, else a line on stderr), or a callable taken
(frames done, frames in all) after every frame."""

# Room for streams grows to the largest frame seen, with this much to spare,
# so that frames of slightly varying length do not regrow it one by one.
_HEADROOM = 1.25


def _count(value: Any, name: str) -> int:
    """A count given as an integer (an int or what has __index__; 2.5 and
    "5" are refused), not negative."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if v < 0:
        raise ValueError(f"{name} must not be negative, got {v}")
    return v


def cpu_count() -> int:
    """The CPUs this process may run on (its affinity), not the machine's count."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity outside Linux and a few others
        return os.cpu_count() or 1


class FrameReader:
    """Decodes frames of extents (mx, my), keeping its buffers between calls.

    ``strict``: refuse a frame whose file or buffer holds more than ``slack``
    bytes beyond what its stream needs (``ValueError`` naming the source, the
    extents, the bytes found and needed). Not to be shared between threads.
    """

    def __init__(self, mx: int, my: int, *, strict: bool = False, slack: int = 0) -> None:
        self._mx = _count(mx, "mx")
        self._my = _count(my, "my")
        if self._mx * self._my > 2**31 - 1:
            raise ValueError(f"an image of {self._mx} by {self._my} pixels is too large: "
                             "mx*my must not exceed 2147483647")
        self._strict = bool(strict)
        self._slack = _count(slack, "slack")
        self._room = np.empty(0, np.uint8)
        self._busy = False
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

    @property
    def strict(self) -> bool:
        """Whether frames longer than their stream (beyond ``slack``) are refused."""
        return self._strict

    @property
    def slack(self) -> int:
        """The bytes a strict reader lets a frame hold beyond its stream."""
        return self._slack

    def _sibling(self) -> FrameReader:
        return FrameReader(self._mx, self._my, strict=self._strict, slack=self._slack)

    def new_image(self) -> npt.NDArray[np.int32]:
        """A new column-major image of the reader's extents (uninitialised,
        but zeros where mx is 1: there a pixel's prediction reads the element
        it is decoded into)."""
        make = np.zeros if self._mx == 1 else np.empty
        return make((self._mx, self._my), np.int32, order="F")

    def new_stack(self, k: int) -> npt.NDArray[np.int32]:
        """A new (k, mx, my) array whose frames are each column-major and lie
        one after another in memory (uninitialised, but zeros where mx is 1)."""
        make = np.zeros if self._mx == 1 else np.empty
        return make((_count(k, "k"), self._my, self._mx), np.int32).transpose(0, 2, 1)

    def decode(self, source: Source, offset: int = 0, length: Optional[int] = None) -> npt.NDArray[np.int32]:
        """Decodes one frame into the reader's own image and returns it.

        The image is reused: it holds this frame until the next call to
        ``decode``. ``length`` bytes are taken from ``offset`` on (all that
        follow it when ``length`` is None: give it for a frame inside a larger
        file); bytes past the frame's stream are ignored unless the reader is
        strict. On an error the image is left as it was (where mx is 1, it
        is cleared first).
        """
        if self._image is None:
            self._image = self.new_image()
        elif self._mx == 1:
            # There a pixel's prediction reads the element it is decoded
            # into: each frame is decoded as into a new image.
            self._image.fill(0)
        self.decode_into(self._image, source, offset, length)
        return self._image

    def decode_copy(self, source: Source, offset: int = 0, length: Optional[int] = None) -> npt.NDArray[np.int32]:
        """Decodes one frame into a new image, the caller's to keep."""
        img = self.new_image()
        self.decode_into(img, source, offset, length)
        return img

    def stack(
        self, sources: Iterable[Source], threads: Optional[int] = None, progress: Progress = None
    ) -> npt.NDArray[np.int32]:
        """Decodes frames, each in place into its slab of a new (k, mx, my)
        array (see ``new_stack``), and returns the array.

        ``threads``: how many threads decode (default: one per CPU the
        process may run on, at most one a frame); this thread is one of
        them, and each other has a reader of its own. Files are read in the
        threads too. Sources are whole files or buffers, or open files from
        their positions; give an open file once only. On the first error the
        threads stop and it is raised, with the frame's index."""
        return _stack(self, list(sources), threads, progress)

    def stream_bytes(self, source: Source, offset: int = 0, length: Optional[int] = None) -> int:
        """The bytes the frame's stream needs, found by walking its block
        headers without decoding; ValueError when the frame holds fewer."""
        cmpr, where = self._bytes_of(source, offset, length)
        try:
            return _native.stream_bytes(cmpr, self._mx, self._my)
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}" if where else str(exc)) from None
        finally:
            self._busy = False

    def decode_into(
        self, img: npt.NDArray[np.int32], source: Source, offset: int = 0, length: Optional[int] = None
    ) -> int:
        """Decodes one frame in place into ``img``, a writeable column-major
        int32 array of extents (mx, my); returns the bytes its stream took.
        On any error ``img`` is left as it was."""
        flags = img.flags
        if img.shape != (self._mx, self._my) or img.dtype != np.int32 or not (
            flags.f_contiguous and flags.writeable and flags.aligned
        ):
            raise ValueError(
                f"img must be a writeable, aligned, column-major int32 array of extents "
                f"{(self._mx, self._my)}, got {img.dtype} {img.shape}"
            )
        cmpr, where = self._bytes_of(source, offset, length)
        try:
            return _native.decode(cmpr, self._mx, self._my, img, slack=self._slack if self._strict else None)
        except ValueError as exc:
            raise ValueError(f"{where or _kind(source)}: {exc}") from None
        finally:
            self._busy = False

    def _bytes_of(self, source: Source, offset: int, length: Optional[int]) -> tuple[npt.NDArray[np.uint8], Optional[str]]:
        """The frame's bytes (read into the stream buffer, or the caller's
        buffer itself) and the path they came from, if any. Marks the reader
        busy; the caller clears the mark."""
        offset = _count(offset, "offset")
        if length is not None:
            length = _count(length, "length")
        if self._busy:
            raise RuntimeError("a FrameReader is not shareable between threads: give each thread "
                               "its own (thread_reader(mx, my), or stack(..., threads=N))")
        self._busy = True
        try:
            if isinstance(source, (str, os.PathLike)):
                where = os.fsdecode(source)
                got = self._read_file(source, offset, length)
                if got is not None:
                    return got, where
                with open(source, "rb", buffering=0) as f:
                    if offset:
                        f.seek(offset)
                    return self._read(f, length), where
            if not isinstance(source, (bytes, bytearray, memoryview, np.ndarray)) and hasattr(source, "readinto"):
                name = getattr(source, "name", None)
                named: Optional[str] = os.fsdecode(name) if isinstance(name, (str, bytes, os.PathLike)) else None
                if offset:
                    getattr(source, "seek")(offset)
                return self._read(source, length), named
            return _view(cast(Buffer, source), offset, length), None
        except BaseException:
            self._busy = False
            raise

    def _read_file(self, path: Union[str, "os.PathLike[str]"], offset: int, length: Optional[int]) -> Optional[npt.NDArray[np.uint8]]:
        """Reads a file's bytes from offset on (``length`` of them, or all)
        into the stream buffer: opened, sized, read and closed in one
        release of the interpreter lock, which matters when many threads
        read. None where the file cannot be read at an offset (a pipe):
        then it is read as a stream."""
        while True:
            r = _native.read_file(path, offset, -1 if length is None else length, self._room)
            if r is None:
                return None
            if isinstance(r, int):  # a pipe's descriptor, open: read it as a stream
                with open(r, "rb", buffering=0) as f:
                    if offset:
                        f.seek(offset)
                    return self._read(f, length)
            got, want = r
            if got >= 0:
                return self._room[:got]
            self._grow(want)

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


def _view(source: Buffer, offset: int, length: Optional[int]) -> npt.NDArray[np.uint8]:
    """The bytes of a buffer from offset on, as a uint8 array over the
    caller's memory (the decode reads it where it lies, and only reads it)."""
    try:
        data = np.frombuffer(source, np.uint8)
    except (TypeError, ValueError):
        raise TypeError(
            "a frame must come from a path, an open binary file or a bytes-like buffer, "
            f"not {type(source).__name__}"
        ) from None
    return data[offset:] if length is None else data[offset : offset + length]


def _kind(source: object) -> str:
    """How an error names a source that has no path."""
    return f"a {type(source).__name__} frame"


_here = threading.local()


def thread_reader(mx: int, my: int) -> FrameReader:
    """This thread's reader of frames of mx by my: the same one call after
    call, so that a worker that runs many tasks makes its buffers once.
    Asking for another size replaces it."""
    mx, my = _count(mx, "mx"), _count(my, "my")
    reader: Optional[FrameReader] = getattr(_here, "reader", None)
    if reader is None or (reader.mx, reader.my) != (mx, my):
        reader = _here.reader = FrameReader(mx, my)
    return reader


def stack(
    sources: Iterable[Source], mx: int, my: int, *, threads: Optional[int] = None,
    strict: bool = False, slack: int = 0, progress: Progress = None,
) -> npt.NDArray[np.int32]:
    """The frames of mx by my in ``sources`` decoded into one new (k, mx, my)
    int32 array, on ``threads`` threads (default: one per CPU the process
    may run on). See ``FrameReader.stack``."""
    return FrameReader(mx, my, strict=strict, slack=slack).stack(sources, threads, progress)


def stream_bytes(source: Source, mx: int, my: int, offset: int = 0, length: Optional[int] = None) -> int:
    """The bytes that the stream of an mx by my image in ``source`` needs
    (its block headers walked, no pixel decoded); ValueError, with the path
    when there is one, when the source holds fewer."""
    return FrameReader(mx, my).stream_bytes(source, offset, length)


class Info(TypedDict):
    """The runtime report (see ``info``)."""

    qolvan: str
    numpy: str
    python: str
    cpu: str
    features: Dict[str, bool]
    rows: str
    fields: str


def info() -> Info:
    """The runtime, for bug reports: the versions of this package, NumPy and
    Python, the CPU's model, the CPU features the decoder asks about (name:
    present), and the row engine and field cutter its automatic choice takes
    on this CPU (``python -m qolvan_frames info`` prints it)."""
    import platform

    try:
        from importlib.metadata import version

        package = version("qolvan")
    except Exception:  # a source tree on the path, not installed
        package = "unknown"
    native = _native.info()
    cpu = str(native["cpu"] or _cpu_model() or platform.processor() or platform.machine())
    return {
        "qolvan": package,
        "numpy": np.__version__,
        "python": platform.python_version(),
        "cpu": cpu,
        "features": native["features"],
        "rows": native["rows"],
        "fields": native["fields"],
    }


def _cpu_model() -> Optional[str]:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Processor", "cpu model"):
                    return value.strip()
    except OSError:
        pass
    return None


class _Reporter:
    """Progress of a stack: frames done, given to a callback or a bar. Called
    from the decoding threads, one at a time."""

    def __init__(self, progress: Progress, total: int) -> None:
        self._lock = threading.Lock()
        self._done = 0
        self._total = total
        self._bar: Any = None
        self._callback: Optional[Callable[[int, int], object]] = None
        if progress is True:
            try:  # optional: pip install "qolvan[progress]"
                self._bar = importlib.import_module("tqdm").tqdm(total=total, unit="frame")
            except ImportError:
                self._callback = _text_progress
        elif callable(progress):
            self._callback = progress
        elif progress not in (None, False):
            raise TypeError(f"progress must be None, a bool or a callable, not {type(progress).__name__}")

    def __bool__(self) -> bool:
        return self._bar is not None or self._callback is not None

    def step(self) -> None:
        with self._lock:
            self._done += 1
            if self._bar is not None:
                self._bar.update(1)
            elif self._callback is not None:
                self._callback(self._done, self._total)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._callback is _text_progress and self._total:
            print(file=sys.stderr)


def _text_progress(done: int, total: int) -> None:
    print(f"\r{done}/{total} frames", end="", file=sys.stderr, flush=True)


def _stack(first: FrameReader, sources: Sequence[Source], threads: Optional[int], progress: Progress) -> npt.NDArray[np.int32]:
    k = len(sources)
    threads = cpu_count() if threads is None else _count(threads, "threads")
    if threads == 0:
        raise ValueError("threads must be at least 1, got 0")
    threads = max(1, min(threads, k))
    out = first.new_stack(k)
    report = _Reporter(progress, k)
    errors: list[tuple[int, BaseException]] = []
    claim = iter(range(k)).__next__  # one frame at a time to whichever thread is free
    claim_lock = threading.Lock()

    def work(reader: FrameReader) -> None:
        while not errors:
            with claim_lock:
                try:
                    i = claim()
                except StopIteration:
                    return
            try:
                reader.decode_into(out[i], sources[i])
            except BaseException as exc:  # noqa: BLE001 (handed to the caller's thread)
                errors.append((i, exc))
                return
            try:
                if report:
                    report.step()
            except BaseException as exc:  # noqa: BLE001 (the caller's callback, raised as it is)
                errors.append((-1, exc))
                return

    helpers = [threading.Thread(target=work, args=(first._sibling(),), daemon=True) for _ in range(threads - 1)]
    try:
        for t in helpers:
            t.start()
        work(first)
    finally:
        for t in helpers:
            t.join()
        report.close()
    if errors:
        i, exc = min(errors, key=lambda e: e[0])
        if i >= 0 and isinstance(exc, ValueError):
            raise ValueError(f"frame {i}: {exc}") from None
        raise exc
    return out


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
