import pathlib
import sys

# The writer and the image generator live with the benchmark.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
