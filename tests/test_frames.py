"""The frame reader: every way a frame comes in, refusals, reuse, stacks."""

import io
import os
import pathlib
import platform
import re
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

import qolvan
import qolvan_frames
from qolvan_frames import FrameReader, thread_reader
from testkit import images, writer

MX, MY = 48, 40  # not square, so that swapped extents show


def frame(seed):
    return np.asfortranarray(images.realistic(64, seed)[:MX, :MY])


@pytest.fixture(scope="module")
def frames():
    """Three frames with streams of quite different lengths (noise is long)."""
    imgs = [frame(1), np.asfortranarray(images.noise(64, 2)[:MX, :MY]), frame(3)]
    return imgs, [writer.pack(img) for img in imgs]


@pytest.fixture
def container(tmp_path, frames):
    """A file holding the three streams between filler bytes, with their
    offsets and lengths."""
    _, streams = frames
    blob, where = bytearray(b"head"), []
    for s in streams:
        where.append((len(blob), len(s)))
        blob += s + b"\xff" * 7
    path = tmp_path / "frames.bin"
    path.write_bytes(bytes(blob))
    return path, where


class ReadIntoOnly:
    """A stream that can neither seek nor tell its length, like a pipe."""

    def __init__(self, data):
        self._f = io.BytesIO(data)

    def readinto(self, buf):
        return self._f.readinto(memoryview(buf)[:5])  # short reads too


SOURCES = {
    "str path": lambda p, off, n: (str(p), off, n),
    "pathlib path": lambda p, off, n: (p, off, n),
    "bytes": lambda p, off, n: (p.read_bytes(), off, n),
    "bytes, rest of buffer": lambda p, off, n: (p.read_bytes()[off:], 0, None),
    "bytearray": lambda p, off, n: (bytearray(p.read_bytes()), off, n),
    "memoryview": lambda p, off, n: (memoryview(p.read_bytes()), off, n),
    "uint8 array": lambda p, off, n: (np.fromfile(p, np.uint8), off, n),
    "buffered file": lambda p, off, n: (open(p, "rb"), off, n),
    "raw file": lambda p, off, n: (open(p, "rb", buffering=0), off, n),
    "BytesIO": lambda p, off, n: (io.BytesIO(p.read_bytes()), off, n),
    "readinto only, to its end": lambda p, off, n: (ReadIntoOnly(p.read_bytes()[off : off + n]), 0, None),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_source_decodes_every_frame(kind, frames, container):
    imgs, _ = frames
    path, where = container
    reader = FrameReader(MX, MY)
    for want, (off, n) in zip(imgs, where):
        source, off, n = SOURCES[kind](path, off, n)
        try:
            got = reader.decode(source, off, n)
        finally:
            if hasattr(source, "close"):
                source.close()
        assert got.shape == (MX, MY) and got.flags.f_contiguous
        np.testing.assert_array_equal(got, want)


def test_open_file_reads_from_its_position_and_moves_on(frames, container):
    imgs, _ = frames
    path, where = container
    reader = FrameReader(MX, MY)
    with open(path, "rb") as f:
        f.seek(where[1][0])
        np.testing.assert_array_equal(reader.decode(f, length=where[1][1]), imgs[1])
        assert f.tell() == where[1][0] + where[1][1]
        f.seek(where[2][0])
        np.testing.assert_array_equal(reader.decode(f), imgs[2])  # to the end of the file


def test_reused_buffers_give_what_fresh_calls_give(frames):
    """A long stream then shorter ones through one reader: no byte of an
    earlier frame leaks into a later one."""
    imgs, streams = frames
    reader = FrameReader(MX, MY)
    first = reader.decode(streams[0])
    for i in (1, 0, 2, 1, 2, 0):
        got = reader.decode(bytes(streams[i]))
        assert got is first  # the reader's own image, every time
        np.testing.assert_array_equal(got, FrameReader(MX, MY).decode(streams[i]))
        np.testing.assert_array_equal(got, imgs[i])
    copies = [reader.decode_copy(s) for s in streams]
    assert not any(np.shares_memory(c, first) for c in copies)
    for c, want in zip(copies, imgs):
        np.testing.assert_array_equal(c, want)


@pytest.fixture
def whole_files(tmp_path, frames):
    """Each of the three streams in a file of its own."""
    _, streams = frames
    paths = []
    for i, s in enumerate(streams):
        paths.append(tmp_path / f"frame{i}.qv")
        paths[-1].write_bytes(s)
    return paths


# Every kind of source, as a whole frame (a stack takes no offsets).
WHOLE = {
    "str path": lambda p: str(p),
    "pathlib path": lambda p: p,
    "bytes": lambda p: p.read_bytes(),
    "bytearray": lambda p: bytearray(p.read_bytes()),
    "memoryview": lambda p: memoryview(p.read_bytes()),
    "uint8 array": lambda p: np.fromfile(p, np.uint8),
    "buffered file": lambda p: open(p, "rb"),
    "raw file": lambda p: open(p, "rb", buffering=0),
    "BytesIO": lambda p: io.BytesIO(p.read_bytes()),
    "readinto only": lambda p: ReadIntoOnly(p.read_bytes()),
}


@pytest.mark.parametrize("threads", [1, 3, None])
def test_stack_equals_frame_by_frame(threads, frames, whole_files):
    """Every kind of source in one stack, each frame several times, on one
    thread and on several: the same as decoding frame by frame."""
    imgs, _ = frames
    order = [(k * 7 + i) % 3 for i in range(3) for k in range(len(WHOLE))]
    sources = [WHOLE[kind](whole_files[i]) for kind, i in zip(list(WHOLE) * 3, order)]
    try:
        got = FrameReader(MX, MY).stack(sources, threads=threads)
    finally:
        for src in sources:
            if hasattr(src, "close"):
                src.close()
    assert got.shape == (len(order), MX, MY) and got.dtype == np.int32
    for k, i in enumerate(order):
        assert got[k].flags.f_contiguous
        np.testing.assert_array_equal(got[k], imgs[i])
    assert FrameReader(MX, MY).stack([], threads=threads).shape == (0, MX, MY)
    np.testing.assert_array_equal(qolvan_frames.stack(whole_files, MX, MY, threads=threads), np.stack(imgs))


def test_a_failing_frame_stops_the_stack_and_is_named(frames, whole_files, tmp_path):
    _, streams = frames
    short = tmp_path / "short.qv"
    short.write_bytes(streams[1][:100])
    sources = [whole_files[0]] * 5 + [short] + [whole_files[2]] * 20
    for threads in (1, 4):
        with pytest.raises(ValueError, match=rf"^frame 5: {short}: the stream is too short"):
            FrameReader(MX, MY).stack(sources, threads=threads)
        with pytest.raises(FileNotFoundError):
            FrameReader(MX, MY).stack([whole_files[0], tmp_path / "missing.qv"], threads=threads)


@pytest.mark.parametrize("threads", [1, 4])
def test_stack_reports_progress_frame_by_frame(threads, frames, capsys):
    _, streams = frames
    seen = []
    FrameReader(MX, MY).stack(streams * 4, threads=threads, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(i, 12) for i in range(1, 13)]
    # A bar: tqdm's when it is installed, else a line of its own; either ends
    # with every frame counted, on stderr.
    FrameReader(MX, MY).stack(streams * 4, threads=threads, progress=True)
    out = capsys.readouterr()
    assert "12/12" in out.err and not out.out


@pytest.mark.parametrize("threads", [1, 4])
def test_a_progress_callback_that_raises_ends_the_stack_with_its_error(threads, frames):
    _, streams = frames

    def stop(done, total):
        if done == 3:
            raise ValueError("enough")

    with pytest.raises(ValueError, match="^enough$"):
        FrameReader(MX, MY).stack(streams * 4, threads=threads, progress=stop)


def test_stack_decodes_in_place():
    """A stack of k frames allocates the stack and the stream buffer, and no
    image per frame."""
    img = images.realistic(256, 5)
    stream = writer.pack(img)
    reader = FrameReader(256, 256)
    reader.stack([stream])  # the stream buffer
    tracemalloc.start()
    try:
        got = reader.stack([stream] * 8)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < got.nbytes + img.nbytes // 8, peak
    np.testing.assert_array_equal(got[7], img)


@pytest.mark.parametrize("kind", ["path", "bytes"])
def test_decoding_allocates_nothing_frame_sized_after_the_first_frame(kind, tmp_path):
    big = images.realistic(512, 4)
    stream = writer.pack(big)
    (tmp_path / "big.qv").write_bytes(stream)
    source = tmp_path / "big.qv" if kind == "path" else stream
    reader = FrameReader(512, 512)
    reader.decode(source)
    tracemalloc.start()
    try:
        for _ in range(100):
            img = reader.decode(source)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < big.nbytes // 16, peak
    np.testing.assert_array_equal(img, big)


def test_short_and_truncated_files_are_refused_with_their_path(tmp_path, frames, container):
    imgs, streams = frames
    path, where = container
    truncated = tmp_path / "truncated.qv"
    truncated.write_bytes(streams[0][:-1])
    reader = FrameReader(MX, MY)
    img = reader.decode(streams[2])
    need = len(streams[0])
    says = f"the stream is too short: an image of {MX} by {MY} needs at least {need} bytes, got {need - 1}"

    def from_open_file():
        with open(truncated, "rb") as f:
            reader.decode(f)

    cases = [
        (lambda: reader.decode(truncated), f"{truncated}: {says}"),
        (lambda: reader.decode(str(truncated)), f"{truncated}: {says}"),
        (from_open_file, f"{truncated}: {says}"),
        (lambda: reader.decode(streams[0][:-1]), f"a bytes frame: {says}"),  # no path to add
        (lambda: reader.decode(path, where[0][0], where[0][1] - 1), f"{path}: {says}"),
        # A length past the end of the file: only the bytes there are taken.
        (lambda: reader.decode(truncated, 0, 10**9), f"{truncated}: {says}"),
        (lambda: reader.stream_bytes(truncated), f"{truncated}: {says}"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
        np.testing.assert_array_equal(img, imgs[2])  # left as it was
    # The module says the same of the same bytes, in its own words.
    with pytest.raises(ValueError, match=f"needs at least {need} bytes, got {need - 1}"):
        qolvan.qolvan3(need - 1, np.frombuffer(streams[0][:-1], np.uint8).copy(), MX, MY,
                       np.zeros((MX, MY), np.int32, order="F"))
    with pytest.raises(ValueError, match=r"frames\.bin: .* needs at least 1 byte, got 0"):
        reader.decode(path, path.stat().st_size + 5)
    with pytest.raises(FileNotFoundError, match="missing.qv"):
        reader.decode(tmp_path / "missing.qv")
    with pytest.raises(IsADirectoryError, match=re.escape(str(tmp_path))):
        reader.decode(tmp_path)


@pytest.mark.parametrize("call, error, match", [
    (lambda r, s: r.decode(12), TypeError, "path, an open binary file or a bytes-like buffer, not int"),
    (lambda r, s: r.decode(s, -1), ValueError, "offset must not be negative"),
    (lambda r, s: r.decode(s, 0, -1), ValueError, "length must not be negative"),
    (lambda r, s: r.decode_into(np.zeros((MY, MX), np.int32, order="F"), s), ValueError, "extents"),
    (lambda r, s: r.decode_into(np.zeros((MX, MY), np.int32), s), ValueError, "column-major"),
    (lambda r, s: r.decode_into(np.zeros((MX, MY), np.int64, order="F"), s), ValueError, "int32"),
    (lambda r, s: FrameReader(-1, 3), ValueError, "mx must not be negative"),
    (lambda r, s: FrameReader(2.5, 5), TypeError, "mx must be an integer, not float"),
    (lambda r, s: FrameReader(5, "a"), TypeError, "my must be an integer, not str"),
    (lambda r, s: FrameReader(2**16, 2**16), ValueError, "too large"),
    (lambda r, s: FrameReader(MX, MY, slack=-1), ValueError, "slack must not be negative"),
    (lambda r, s: r.decode(s, 1.5), TypeError, "offset must be an integer, not float"),
    (lambda r, s: r.stack([s], threads=0), ValueError, "threads must be at least 1"),
    (lambda r, s: r.stack([s], progress="yes"), TypeError, "progress must be None, a bool or a callable"),
])
def test_wrong_arguments_are_refused(call, error, match, frames):
    _, streams = frames
    with pytest.raises(error, match=match):
        call(FrameReader(MX, MY), streams[0])


def test_thread_reader_is_one_a_thread_and_a_size(frames):
    imgs, streams = frames
    mine = thread_reader(MX, MY)
    assert thread_reader(MX, MY) is mine and (mine.mx, mine.my) == (MX, MY)
    theirs = []
    t = threading.Thread(target=lambda: theirs.append(thread_reader(MX, MY)))
    t.start()
    t.join()
    assert theirs[0] is not mine
    other = thread_reader(MY, MX)
    assert (other.mx, other.my) == (MY, MX) and thread_reader(MX, MY) is not mine
    np.testing.assert_array_equal(thread_reader(MX, MY).decode(streams[1]), imgs[1])


def test_frames_with_no_pixels_read_nothing():
    assert FrameReader(0, 5).decode(b"").shape == (0, 5)
    assert FrameReader(5, 0).stack([b"", b"\x00"]).shape == (2, 5, 0)


def test_inline_types_pass_strict_mypy():
    pytest.importorskip("mypy")
    p = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null",
                        "-p", "qolvan_frames"], capture_output=True, text=True, timeout=300,
                       cwd=pathlib.Path(__file__).parent)
    assert p.returncode == 0, p.stdout + p.stderr


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes here")
def test_a_pipe_by_its_path_is_read_as_a_stream(tmp_path, frames):
    imgs, streams = frames
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    big = streams[1] * 40  # more than a pipe holds: the writer waits for the reader
    writer_thread = threading.Thread(target=pipe.write_bytes, args=(big,))
    writer_thread.start()
    try:
        got = FrameReader(MX, MY).decode(pipe)
    finally:
        writer_thread.join(timeout=30)
    np.testing.assert_array_equal(got, imgs[1])


def test_stream_bytes_is_what_the_stream_needs(frames, container, tmp_path):
    imgs, streams = frames
    path, where = container
    for s, (off, n) in zip(streams, where):
        assert qolvan_frames.stream_bytes(s, MX, MY) == len(s)
        assert qolvan_frames.stream_bytes(s + b"\xff" * 9, MX, MY) == len(s)  # bytes past it are not its
        assert qolvan_frames.stream_bytes(path, MX, MY, off) == len(s)
        with open(path, "rb") as f:
            assert FrameReader(MX, MY).stream_bytes(f, off, n) == len(s)
    # The length depends on the pixel count only: extents given the wrong way
    # round cannot be told from it.
    assert qolvan_frames.stream_bytes(streams[0], MY, MX) == len(streams[0])
    assert qolvan_frames.stream_bytes(b"", 0, 7) == 0
    with pytest.raises(ValueError, match=r"^the stream is too short: an image of 48 by 40 needs at least 1 byte, got 0$"):
        qolvan_frames.stream_bytes(b"", MX, MY)


@pytest.mark.parametrize("extra, slack, refused", [(0, 0, False), (1, 0, True), (7, 7, False), (8, 7, True)])
def test_strict_refuses_frames_longer_than_their_stream(extra, slack, refused, frames, tmp_path):
    imgs, streams = frames
    path = tmp_path / "padded.qv"
    path.write_bytes(streams[1] + b"\x00" * extra)
    need, found = len(streams[1]), len(streams[1]) + extra
    lax = FrameReader(MX, MY, slack=slack)
    strict = FrameReader(MX, MY, strict=True, slack=slack)
    np.testing.assert_array_equal(lax.decode(path), imgs[1])  # not strict: the rest is ignored
    img = strict.new_image()
    img[...] = 7
    sources = {"path": (path, str(path)), "buffer": (path.read_bytes(), "a bytes frame")}
    for source, name in sources.values():
        if not refused:
            assert strict.decode_into(img, source) == need
            np.testing.assert_array_equal(img, imgs[1])
            continue
        message = (f"{name}: {found} bytes found, but the stream of an image of {MX} by {MY} needs "
                   f"{need} (more than {slack} over)")
        with pytest.raises(ValueError) as err:
            strict.decode_into(img, source)
        assert str(err.value) == message
        assert (img == 7).all()  # refused before anything was written
        with pytest.raises(ValueError, match=rf"^frame 1: {re.escape(message)}$"):
            qolvan_frames.stack([streams[1], source], MX, MY, strict=True, slack=slack, threads=2)


def test_strict_catches_a_bigger_frames_file(tmp_path):
    """A file of 64 by 64 read as 48 by 40: a plausible image when not strict."""
    big = writer.pack(images.realistic(64, 9))
    assert FrameReader(MX, MY).decode(big).max() > 0
    with pytest.raises(ValueError, match=rf"{len(big)} bytes found, but the stream of an image of 48 by 40 needs"):
        FrameReader(MX, MY, strict=True).decode(big)


@pytest.fixture(scope="module")
def long_frame():
    """A frame whose decode takes a while: about a millisecond."""
    img = images.noise(1024, 6)
    return img, writer.pack(img)


@pytest.mark.parametrize("decode, releases", [
    (lambda src, img: qolvan_frames._native.decode(src, 1024, 1024, img), True),
    (lambda src, img: qolvan.qolvan3(len(src), src, 1024, 1024, img), False),  # holds the lock, as it should
])
def test_a_decode_releases_the_lock_and_holds_its_source(decode, releases, long_frame):
    """While one thread decodes from a bytearray, another runs Python code
    and tries to resize the bytearray: the resize is refused (BufferError)
    exactly while the decode holds its source, which the other thread can
    only see when the decode has released the lock. The resize never
    succeeds mid-decode, and every decode gives the frame."""
    want, stream = long_frame
    src = bytearray(stream)
    img = np.zeros((1024, 1024), np.int32, order="F")
    done = threading.Event()
    results = []

    def decoding():
        for _ in range(30):
            results.append(decode(src, img) is not None and np.array_equal(img, want))
        done.set()

    t = threading.Thread(target=decoding)
    refused = tries = 0
    t.start()
    while not done.is_set():
        tries += 1
        try:
            src.append(0)
        except BufferError:
            refused += 1
            continue
        while True:  # the decode may have taken the source in between
            try:
                src.pop()
                break
            except BufferError:
                refused += 1
    t.join()
    assert results == [True] * 30 and bytes(src) == stream
    assert (refused > 0) == releases, (refused, tries)


def test_a_reader_refuses_a_second_thread_while_it_decodes(long_frame):
    """Two threads on one reader: whichever comes second while the other's
    call runs is refused; every call that runs gives the frame."""
    want, stream = long_frame
    reader = FrameReader(1024, 1024)
    done = threading.Event()
    results, refused = [], []

    def decoding():
        try:
            while len(results) < 30:
                try:
                    results.append(np.array_equal(reader.decode(stream), want))
                except RuntimeError:
                    refused.append("thread")
        finally:
            done.set()

    t = threading.Thread(target=decoding)
    t.start()
    while not done.is_set():
        try:
            assert reader.stream_bytes(stream) == len(stream)
        except RuntimeError as exc:
            assert "not shareable between threads" in str(exc)
            refused.append("main")
        time.sleep(0.0002)  # the reader free for a while: let the thread's decode start
    t.join()
    assert results == [True] * 30 and refused


def test_a_threaded_stack_allocates_the_stack_and_a_stream_buffer_a_thread(tmp_path):
    img = images.realistic(256, 5)
    stream = writer.pack(img)
    path = tmp_path / "f.qv"
    path.write_bytes(stream)
    reader = FrameReader(256, 256)
    reader.stack([path] * 4, threads=4)
    tracemalloc.start()
    try:
        got = reader.stack([path] * 100, threads=4)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The stack, 4 stream buffers (with their headroom), a little for threads.
    assert peak < got.nbytes + 4 * len(stream) * 5 // 4 + 256 * 1024, (peak, got.nbytes)
    np.testing.assert_array_equal(got[99], img)


def test_info_reports_the_runtime():
    report = qolvan_frames.info()
    assert list(report) == ["qolvan", "numpy", "python", "cpu", "features", "rows", "fields"]
    assert report["numpy"] == np.__version__ and report["python"] == platform.python_version()
    assert isinstance(report["cpu"], str) and report["cpu"]
    assert all(isinstance(k, str) and isinstance(v, bool) for k, v in report["features"].items())
    assert report["rows"] in ("serial", "portable", "avx2", "avx512")
    assert isinstance(report["fields"], str) and report["fields"]
    features = report["features"]
    if features.get("avx2") and features.get("bmi2"):
        # A build that lost its engines (or a runtime that answers no to every
        # feature) decodes right but slowly: here it fails.
        assert report["rows"] != "serial" and report["fields"] != "portable", report
