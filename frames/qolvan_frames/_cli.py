"""The command line: decode frames to files, check their lengths, report the runtime.

    qolvan-frames decode FILE... --shape MXxMY [--offset N] [--length N] -o OUT
    qolvan-frames check FILE... --shape MXxMY [--strict] [--slack N]
    qolvan-frames info [--json]

(or ``python -m qolvan_frames ...``). ``decode`` writes one frame, or a stack
of several, as ``.npy`` (int32, shape (mx, my) or (k, mx, my)), or as a 16-bit
``.tiff`` (a page a frame) or ``.png`` (one frame), which need Pillow; in
pictures the first axis runs across. ``check`` prints each frame's bytes
needed and found, bits per pixel and its smallest and largest pixel, and
exits with 1 when any frame is short, missing or (with ``--strict``) longer
than its stream.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from typing import Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

from . import FrameReader, cpu_count, info


class _Failure(Exception):
    """An error to print as it is, without a traceback."""


def _shape(text: str) -> tuple[int, int]:
    m = re.fullmatch(r"\s*(\d+)\s*[xX×,]\s*(\d+)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"must be MXxMY, e.g. 2463x2527, got {text!r}")
    return int(m.group(1)), int(m.group(2))


def _count(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        v = -1
    if v < 0:
        raise argparse.ArgumentTypeError(f"must be a count of bytes, got {text!r}")
    return v


def _parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(prog="qolvan-frames", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True, metavar="{decode,check,info}")

    def frames_args(p: argparse.ArgumentParser) -> None:
        p.add_argument("files", nargs="+", metavar="FILE", help="files holding a frame's stream each")
        p.add_argument("--shape", type=_shape, required=True, metavar="MXxMY",
                       help="the frame's extents, first (fastest) axis first")
        p.add_argument("--offset", type=_count, default=0, metavar="N", help="where the stream starts in each file")
        p.add_argument("--length", type=_count, metavar="N", help="the bytes of the stream (default: to the end)")
        p.add_argument("--strict", action="store_true", help="refuse frames longer than their stream")
        p.add_argument("--slack", type=_count, default=0, metavar="N",
                       help="with --strict, the bytes a frame may hold past its stream (padding)")

    d = sub.add_parser("decode", help="decode frames to .npy, .tiff or .png")
    frames_args(d)
    d.add_argument("-o", "--output", required=True, metavar="OUT", help="OUT.npy, OUT.tiff or OUT.png")
    d.add_argument("--threads", type=_count, metavar="N", help=f"decoding threads (default: {cpu_count()})")
    d.add_argument("--progress", action="store_true", help="show progress (a bar with tqdm installed)")

    c = sub.add_parser("check", help="report each frame's length, bits per pixel and range")
    frames_args(c)

    i = sub.add_parser("info", help="the runtime report for bug reports")
    i.add_argument("--json", action="store_true", help="as JSON")
    return ap


def _reader(args: argparse.Namespace) -> FrameReader:
    mx, my = args.shape
    try:
        return FrameReader(mx, my, strict=args.strict, slack=args.slack)
    except ValueError as exc:
        raise _Failure(str(exc)) from None


def _missing(files: Sequence[str]) -> Optional[str]:
    for f in files:
        if not os.path.isfile(f):
            return f"{f}: no such file" if not os.path.exists(f) else f"{f}: not a file"
    return None


def _decode(args: argparse.Namespace) -> int:
    reader = _reader(args)
    out = args.output
    kind = os.path.splitext(out)[1].lower()
    if kind not in (".npy", ".tif", ".tiff", ".png"):
        raise _Failure(f"{out}: the output must end in .npy, .tiff, .tif or .png")
    if kind == ".png" and len(args.files) > 1:
        raise _Failure(f"{out}: a PNG holds one frame; write {len(args.files)} frames to .npy or .tiff")
    missing = _missing(args.files)
    if missing:
        raise _Failure(missing)
    try:
        if len(args.files) == 1:
            frames: npt.NDArray[np.int32] = reader.decode_copy(args.files[0], args.offset, args.length)
        elif args.offset or args.length is not None:
            frames = reader.new_stack(len(args.files))
            for k, f in enumerate(args.files):
                reader.decode_into(frames[k], f, args.offset, args.length)
        else:
            frames = reader.stack(args.files, threads=args.threads or None, progress=args.progress or None)
    except (ValueError, OSError) as exc:
        raise _Failure(str(exc)) from None
    _write(frames, out, kind)
    print(f"{out}: {len(args.files)} frame{'s' if len(args.files) > 1 else ''} of {reader.mx} x {reader.my}")
    return 0


def _write(frames: npt.NDArray[np.int32], out: str, kind: str) -> None:
    try:
        if kind == ".npy":
            np.save(out, frames)
            return
        try:
            from PIL import Image
        except ImportError:
            raise _Failure(f"{out}: writing {kind} needs Pillow (pip install pillow); .npy needs nothing") from None
        pages = [frames] if frames.ndim == 2 else list(frames)
        # 16-bit greyscale, the first axis across the picture.
        images = [Image.fromarray(np.ascontiguousarray(p.T, dtype=np.uint16)) for p in pages]
        if len(images) == 1:
            images[0].save(out)
        else:
            images[0].save(out, save_all=True, append_images=images[1:])
    except OSError as exc:
        raise _Failure(f"{out}: {exc.strerror or exc}") from None


def _check(args: argparse.Namespace) -> int:
    reader = _reader(args)
    failed = 0
    pixels = reader.mx * reader.my
    for f in args.files:
        missing = _missing([f])
        if missing:
            print(missing)
            failed += 1
            continue
        found = max(0, os.path.getsize(f) - args.offset)
        if args.length is not None:
            found = min(found, args.length)
        try:
            need = reader.stream_bytes(f, args.offset, args.length)
        except ValueError as exc:  # short: the message gives the bytes needed and found
            print(exc)
            failed += 1
            continue
        except OSError as exc:
            print(f"{f}: {exc.strerror or exc}")
            failed += 1
            continue
        over = found - need
        bits = 8 * need / pixels if pixels else 0.0
        line = f"{f}: {need} bytes needed, {found} found, {bits:.2f} bits/pixel"
        if pixels:
            try:
                img = reader.decode(f, args.offset, args.length)
            except ValueError as exc:  # strict: longer than the stream
                print(exc)
                failed += 1
                continue
            line += f", values {int(img.min())}..{int(img.max())}"
        if over > 0:
            line += f" ({over} bytes past the stream)"
        print(line)
    return 1 if failed else 0


def _info(args: argparse.Namespace) -> int:
    report: dict[str, Any] = dict(info())
    if args.json:
        print(json.dumps(report, indent=1))
        return 0
    for key, value in report.items():
        if key == "features":
            value = ", ".join(f"{k}{'' if v else ' (no)'}" for k, v in value.items()) or "none asked about"
        print(f"{key}: {value}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        return {"decode": _decode, "check": _check, "info": _info}[args.command](args)
    except _Failure as exc:
        print(f"qolvan-frames {args.command}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
