"""The command line: exit codes, messages and files written, on good, short,
over-long and missing frames."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from qolvan_frames import _cli
from testkit import images, writer

MX, MY = 40, 48


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Two good frames, one short, one with 5 bytes past its stream."""
    root = tmp_path_factory.mktemp("cli")
    imgs = [np.asfortranarray(images.realistic(48, seed)[:MX, :MY]) for seed in (1, 2)]
    streams = [writer.pack(img) for img in imgs]
    (root / "a.qv").write_bytes(streams[0])
    (root / "b.qv").write_bytes(streams[1])
    (root / "short.qv").write_bytes(streams[0][:-3])
    (root / "long.qv").write_bytes(streams[1] + b"\0" * 5)
    return root, imgs, streams


def run(capsys, *args):
    code = _cli.main([str(a) for a in args])
    out = capsys.readouterr()
    return code, out.out, out.err


def test_check_reports_each_frame_and_fails_on_short_and_strict_long(folder, capsys):
    root, imgs, streams = folder
    a, long, short = root / "a.qv", root / "long.qv", root / "short.qv"
    n = len(streams[0])
    cases = [
        ([a], 0, [f"{a}: {n} bytes needed, {n} found, {8 * n / (MX * MY):.2f} bits/pixel, "
                  f"values {imgs[0].min()}..{imgs[0].max()}"]),
        ([long], 0, [f"({5} bytes past the stream)"]),
        ([long, "--strict", "--slack", "5"], 0, ["(5 bytes past the stream)"]),
        ([long, "--strict"], 1, [f"{long}: {len(streams[1]) + 5} bytes found, but the stream of an image of "
                                 f"{MX} by {MY} needs {len(streams[1])} (more than 0 over)"]),
        ([short, a], 1, [f"{short}: the stream is too short: an image of {MX} by {MY} needs at least ",
                         f" bytes, got {n - 3}\n", f"{a}: {n} bytes needed"]),
        ([root / "missing.qv", a], 1, [f"{root / 'missing.qv'}: no such file", f"{a}: {n} bytes needed"]),
        ([root, a], 1, [f"{root}: not a file"]),
    ]
    for args, code, lines in cases:
        got, out, err = run(capsys, "check", *args, "--shape", f"{MX}x{MY}")
        assert got == code, (args, out, err)
        assert not err
        for line in lines:
            assert line in out, (args, out)


@pytest.mark.parametrize("suffix", [".npy", ".tiff", ".png"])
def test_decode_writes_a_frame_or_a_stack(suffix, folder, tmp_path, capsys):
    root, imgs, _ = folder
    if suffix != ".npy":
        pytest.importorskip("PIL")
    out = tmp_path / f"one{suffix}"
    assert run(capsys, "decode", root / "a.qv", "--shape", f"{MX}x{MY}", "-o", out)[0] == 0
    assert read(out) == [imgs[0].tolist()]
    if suffix == ".png":
        return  # one frame a file
    out = tmp_path / f"stack{suffix}"
    code, said, _ = run(capsys, "decode", root / "a.qv", root / "b.qv", root / "a.qv",
                        "--shape", f"{MX}x{MY}", "--threads", "2", "-o", out)
    assert code == 0 and f"3 frames of {MX} x {MY}" in said
    assert read(out) == [imgs[0].tolist(), imgs[1].tolist(), imgs[0].tolist()]


def read(path):
    """The frames of a written file, each as nested lists of (mx, my)."""
    if path.suffix == ".npy":
        a = np.load(path)
        assert a.dtype == np.int32
        return [f.tolist() for f in (a[None] if a.ndim == 2 else a)]
    from PIL import Image, ImageSequence

    with Image.open(path) as im:
        return [np.asarray(page, np.int64).T.tolist() for page in ImageSequence.Iterator(im)]


def test_decode_takes_a_part_of_each_file(folder, tmp_path, capsys):
    root, imgs, streams = folder
    box = tmp_path / "box.bin"
    box.write_bytes(b"HEAD" + streams[1] + b"TAIL")
    out = tmp_path / "part.npy"
    args = ["decode", box, "--shape", f"{MX}x{MY}", "--offset", 4, "--length", len(streams[1]), "-o", out]
    assert run(capsys, *args)[0] == 0
    np.testing.assert_array_equal(np.load(out), imgs[1])
    assert run(capsys, *args[:-2], "--strict", "-o", out)[0] == 0
    code, _, err = run(capsys, "decode", box, "--shape", f"{MX}x{MY}", "--offset", 4, "--strict", "-o", out)
    assert code == 1 and f"box.bin: {len(streams[1]) + 4} bytes found" in err


@pytest.mark.parametrize("args, code, message", [
    (["{root}/short.qv", "--shape", "40x48"], 1, "short.qv: the stream is too short"),
    (["{root}/nope.qv", "--shape", "40x48"], 1, "nope.qv: no such file"),
    (["{root}/long.qv", "--shape", "40x48", "--strict"], 1, "(more than 0 over)"),
    (["{root}/a.qv", "{root}/b.qv", "--shape", "40x48", "-o", "{tmp}/two.png"], 1, "a PNG holds one frame"),
    (["{root}/a.qv", "--shape", "40x48", "-o", "{tmp}/x.jpg"], 1, "must end in .npy, .tiff, .tif or .png"),
    (["{root}/a.qv", "--shape", "40x48", "-o", "{tmp}/no/such/dir/x.npy"], 1, "No such file or directory"),
    (["{root}/a.qv", "--shape", "40by48"], 2, "--shape: must be MXxMY, e.g. 2463x2527, got '40by48'"),
    (["{root}/a.qv", "--shape", "65536x65536"], 1, "too large"),
    (["{root}/a.qv", "--shape", "40x48", "--offset", "-1"], 2, "--offset: must be a count of bytes"),
    (["{root}/a.qv"], 2, "the following arguments are required: --shape"),
])
def test_decode_fails_with_a_message_and_no_traceback(args, code, message, folder, tmp_path):
    """Run as users run it: a fresh interpreter, python -m qolvan_frames."""
    root = folder[0]
    args = [a.format(root=root, tmp=tmp_path) for a in args]
    if "-o" not in args and "--shape" in args:
        args += ["-o", str(tmp_path / "out.npy")]
    p = subprocess.run([sys.executable, "-m", "qolvan_frames", "decode", *args],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == code, p.stderr
    assert message in p.stderr and "Traceback" not in p.stderr, p.stderr
    assert not (tmp_path / "out.npy").exists()


def test_info_prints_the_runtime_report(capsys):
    code, out, _ = run(capsys, "info", "--json")
    report = json.loads(out)
    assert code == 0 and set(report) == {"qolvan", "numpy", "python", "cpu", "features", "rows", "fields"}
    code, out, _ = run(capsys, "info")
    assert code == 0 and f"rows: {report['rows']}" in out.splitlines()
    script = pathlib.Path(sys.executable).with_name("qolvan-frames")  # the console script, where pip put it
    if script.exists():
        p = subprocess.run([str(script), "info", "--json"], capture_output=True, text=True, timeout=60)
        assert p.returncode == 0 and json.loads(p.stdout) == report
