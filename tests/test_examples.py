"""The examples run and agree with a plain loop."""

import pathlib
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import batch  # noqa: E402

SIZE = 96


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    return batch.make_files(frames=11, size=SIZE, folder=tmp_path_factory.mktemp("frames"), distinct=3)


@pytest.fixture(scope="module")
def want(paths):
    """Each frame's summary, from whole images decoded the plain way."""
    from testkit import images

    out = []
    for i in range(len(paths)):
        img = images.realistic(SIZE, i % 3).astype(np.int64)
        out.append((int(img.sum()), int((img == 65535).sum())))
    return out


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("dask.distributed")
    with batch.local_dask(2) as client:
        yield client


@pytest.mark.parametrize("count, workers", [(11, 2), (3, 2), (8, 1), (1, 4), (0, 3)])
def test_batches_cover_every_path_in_order_and_evenly(count, workers):
    items = [str(i) for i in range(count)]
    parts = batch.batches(items, workers)
    assert [p for part in parts for p in part] == items
    assert len(parts) == max(1, min(count, 4 * workers))
    assert max(map(len, parts)) - min(map(len, parts)) <= 1


@pytest.mark.parametrize("shape", [(700, 300), (96, 96), (70000, 3), (1, 5000)])
def test_summary_by_slabs_equals_the_whole_frame_at_once(shape):
    """Slabs of whole columns, a short one last, and frames wider than a slab."""
    rng = np.random.default_rng(1)
    img = np.asfortranarray(rng.choice([0, 7, 65534, 65535], size=shape).astype(np.int32))
    scratch = np.empty(max(batch.SLAB, shape[0]), bool)
    want = (int(img.sum(dtype=np.int64)), int((img == 65535).sum()))
    assert batch.summarise(img, scratch) == want


def test_one_process_threads_and_a_pool_agree_with_a_plain_loop(paths, want):
    assert batch.run_serial(paths, SIZE, SIZE) == want
    with ThreadPoolExecutor(3) as threads:
        assert batch.run_pool(threads, batch.batches(paths, 3), SIZE, SIZE) == want
    with batch.process_pool(2) as pool:
        batch.start_workers(pool, 2)
        assert batch.run_pool(pool, batch.batches(paths, 2), SIZE, SIZE) == want


def test_dask_agrees_with_a_plain_loop(paths, want, client):
    assert batch.run_dask(client, batch.batches(paths, 2), SIZE, SIZE) == want


def test_a_batch_allocates_nothing_frame_sized_per_frame():
    """Over 100 frames, the peak is the batch's own buffers: one image, one
    stream buffer, a slab's mask (and NumPy's 64 KiB buffer of the sum); a
    temporary per frame (its bytes, an image, a mask) would come on top.
    Measured in a fresh interpreter: other threads' allocations (a Dask
    client's) would count too."""
    size = 1024
    # About 50 MB of files: removed at once, not left to pytest's temp dirs.
    with tempfile.TemporaryDirectory() as folder:
        paths = batch.make_files(frames=100, size=size, folder=pathlib.Path(folder), distinct=2)
        largest = max(pathlib.Path(p).stat().st_size for p in paths)
        code = (f"import sys, tracemalloc; sys.path.insert(0, {str(ROOT / 'examples')!r}); import batch; "
                f"tracemalloc.start(); batch.decode_batch({paths!r}, {size}, {size}); "
                f"print(tracemalloc.get_traced_memory()[1])")
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    peak = int(p.stdout)
    buffers = size * size * 4 + batch.SLAB + largest * 5 // 4
    # NumPy's own small allocations differ by version (1.26 takes a few KiB
    # more than 2.x); any temporary per frame is larger than this margin (a
    # frame's stream alone is about half a MiB here).
    assert peak < buffers + 256 * 1024, (peak, buffers)


def test_dask_stack_equals_the_frames(paths, client):
    import dask_stack
    from qolvan_frames import FrameReader

    stack = dask_stack.load_stack(paths, SIZE, SIZE, chunk_bytes=4 * 4 * SIZE * SIZE)
    assert stack.shape == (11, SIZE, SIZE) and stack.numblocks == (3, 1, 1)
    reader = FrameReader(SIZE, SIZE)
    frames = np.stack([reader.decode_copy(p) for p in paths])
    np.testing.assert_array_equal(client.compute(stack, sync=True), frames)
    np.testing.assert_array_equal(client.compute(stack[3:6, 10:20], sync=True), frames[3:6, 10:20])


@pytest.mark.parametrize("script, args, expect", [
    ("batch.py", ["--frames", "12", "--size", "64", "--workers", "2", "--progress"], "dask, 2 workers"),
    ("dask_stack.py", ["--frames", "12", "--size", "64", "--workers", "2", "--chunk-mib", "0.05"],
     "checked against a plain loop"),
    ("demo.py", ["--size", "256", "--png", "{tmp}/demo.png"], "both routines give the image exactly"),
])
def test_examples_run_and_shut_down_cleanly(script, args, expect, tmp_path):
    if script != "demo.py":
        pytest.importorskip("dask.distributed")
    args = [a.format(tmp=tmp_path) for a in args]
    p = subprocess.run([sys.executable, str(ROOT / "examples" / script), *args],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert expect in p.stdout
    assert "Traceback" not in p.stderr and "Error" not in p.stderr, p.stderr


def test_dask_stack_without_dask_says_how_to_install_it():
    code = (f"import sys, runpy; sys.modules['dask'] = None; sys.argv = ['dask_stack.py']; "
            f"runpy.run_path({str(ROOT / 'examples' / 'dask_stack.py')!r}, run_name='__main__')")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert p.returncode == 1 and "Traceback" not in p.stderr, p.stderr
    assert 'pip install ".[dask]"' in p.stderr
