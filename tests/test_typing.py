"""The installed type stub: it matches the module, correct usage type-checks
under mypy and pyright, wrong usage fails on exactly the wrong lines."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")
HERE = pathlib.Path(__file__).parent / "typing"
# The lines of bad_usage.py that are wrong, each in its own way.
BAD_LINES = set(range(7, 15))


def run(args, keep_preload=False, cache=None):
    # The checkers read the stub only; a sanitizer preload is for the module.
    env = dict(os.environ)
    if not keep_preload:
        env.pop("LD_PRELOAD", None)
    if cache is not None:
        env["MYPY_CACHE_DIR"] = cache
    return subprocess.run(args, capture_output=True, text=True, cwd=HERE, timeout=600, env=env)


def mypy(name):
    p = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, name])
    lines = {int(m.group(1)) for m in re.finditer(rf"^{re.escape(name)}:(\d+): error:", p.stdout, re.M)}
    return p, lines


def pyright(name):
    # pyright's checker, as the basedpyright wheel bundles it with node: it
    # runs offline. Strict mode, from tests/typing/pyrightconfig.json.
    exe = pathlib.Path(sys.executable).with_name("basedpyright")
    if not exe.exists():
        pytest.skip("basedpyright is not installed for this Python")
    p = run([str(exe), "--outputjson", "--pythonpath", sys.executable, name])
    report = json.loads(p.stdout)
    lines = {d["range"]["start"]["line"] + 1 for d in report["generalDiagnostics"] if d["severity"] == "error"}
    return p, lines


@pytest.mark.parametrize("name", ["good_usage.py", "frames_usage.py"])
@pytest.mark.parametrize("check", [mypy, pyright])
def test_good_usage_passes(check, name):
    p, lines = check(name)
    assert p.returncode == 0 and not lines, p.stdout + p.stderr


@pytest.mark.parametrize("check", [mypy, pyright])
def test_bad_usage_fails_where_it_is_wrong(check):
    p, lines = check("bad_usage.py")
    assert p.returncode == 1, p.stdout + p.stderr
    assert lines == BAD_LINES, p.stdout


@pytest.mark.parametrize("module", ["qolvan", "qolvan_frames._native"])
def test_stub_matches_the_module(module):
    p = run([sys.executable, "-m", "mypy.stubtest", module], keep_preload=True, cache=os.devnull)
    assert p.returncode == 0, p.stdout + p.stderr
