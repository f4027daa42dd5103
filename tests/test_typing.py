"""The installed type stub: correct usage type-checks, wrong usage does not."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")
HERE = pathlib.Path(__file__).parent / "typing"


def mypy(path):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null", str(path)],
        capture_output=True, text=True, cwd=HERE, timeout=300,
    )


def test_good_usage_passes():
    p = mypy(HERE / "good_usage.py")
    assert p.returncode == 0, p.stdout + p.stderr


def test_bad_usage_fails_where_it_is_wrong():
    p = mypy(HERE / "bad_usage.py")
    assert p.returncode == 1, p.stdout + p.stderr
    lines = {int(line.split(":")[1]) for line in p.stdout.splitlines() if ": error:" in line}
    assert lines == {6, 7, 8}, p.stdout
