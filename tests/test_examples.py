"""The examples run and agree with a plain loop."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import batch  # noqa: E402


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    return batch.make_jobs(frames=6, size=128, folder=tmp_path_factory.mktemp("frames"), distinct=3)


def test_processes_agree_with_one_process(jobs):
    with batch.ProcessPoolExecutor(max_workers=2) as pool:
        assert batch.run_processes(jobs, pool, 2) == batch.run_serial(jobs)


def test_dask_local_cluster_agrees(jobs):
    pytest.importorskip("dask.distributed")
    cluster, client = batch.local_dask(2)
    with cluster, client:
        assert list(batch.run_dask(jobs, client)) == batch.run_serial(jobs)


def test_demo_runs(tmp_path):
    p = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--size", "256",
                        "--png", str(tmp_path / "demo.png")], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert "both routines give the image exactly" in p.stdout
