"""The frame reader: every way a frame comes in, refusals, reuse, stacks."""

import io
import pathlib
import subprocess
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import qolvan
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
        got = reader.decode(source, off, n)
        assert got.shape == (MX, MY) and got.flags.f_contiguous
        np.testing.assert_array_equal(got, want)
        if hasattr(source, "close"):
            source.close()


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


def test_stack_equals_frame_by_frame(frames, container):
    imgs, streams = frames
    path, where = container
    sources = [streams[2], bytearray(streams[0]), io.BytesIO(streams[1]), streams[2]]
    reader = FrameReader(MX, MY)
    got = reader.stack(sources)
    assert got.shape == (4, MX, MY) and got.dtype == np.int32
    for k, i in enumerate((2, 0, 1, 2)):
        assert got[k].flags.f_contiguous
        np.testing.assert_array_equal(got[k], imgs[i])
    assert reader.stack([]).shape == (0, MX, MY)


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
    with pytest.raises(ValueError) as whole:
        qolvan.qolvan3(len(streams[0]) - 1, np.frombuffer(streams[0][:-1], np.uint8).copy(), MX, MY,
                       np.zeros((MX, MY), np.int32, order="F"))
    module_says = str(whole.value)
    cases = [
        (lambda: reader.decode(truncated), f"{truncated}: {module_says}"),
        (lambda: reader.decode(str(truncated)), f"{truncated}: {module_says}"),
        (lambda: reader.decode(open(truncated, "rb")), f"{truncated}: {module_says}"),
        (lambda: reader.decode(streams[0][:-1]), module_says),  # no path to add
        (lambda: reader.decode(path, where[0][0], where[0][1] - 1), f"{path}: {module_says}"),
        # A length past the end of the file: only the bytes there are taken.
        (lambda: reader.decode(truncated, 0, 10**9), f"{truncated}: {module_says}"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
        np.testing.assert_array_equal(img, imgs[2])  # left as it was
    with pytest.raises(ValueError, match=r"frames\.bin: .* needs at least 1 byte, got 0"):
        reader.decode(path, path.stat().st_size + 5)
    with pytest.raises(FileNotFoundError):
        reader.decode(tmp_path / "missing.qv")


@pytest.mark.parametrize("call, error, match", [
    (lambda r, s: r.decode(12), TypeError, "path, an open binary file or a bytes-like buffer, not int"),
    (lambda r, s: r.decode(s, -1), ValueError, "offset must not be negative"),
    (lambda r, s: r.decode(s, 0, -1), ValueError, "length must not be negative"),
    (lambda r, s: r.decode_into(np.zeros((MY, MX), np.int32, order="F"), s), ValueError, "extents"),
    (lambda r, s: r.decode_into(np.zeros((MX, MY), np.int32), s), ValueError, "column-major"),
    (lambda r, s: r.decode_into(np.zeros((MX, MY), np.int64, order="F"), s), ValueError, "int32"),
    (lambda r, s: FrameReader(-1, 3), ValueError, "must not be negative"),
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
