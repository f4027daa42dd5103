"""python -m qolvan_frames: the command line (see qolvan_frames._cli)."""

import sys

from ._cli import main

sys.exit(main())
