"""What the tests, the benchmark and the examples share: the project's writer
of packed streams (``writer``) and its synthetic images (``images``). The C++
side's reference decoder and random stream writer live beside them, included
by name through the build's include directories.

Imported as ``testkit`` from the repository's root: pytest puts the root on
the path (tests/pytest.ini), the benchmarks run as ``python -m bench.run``.
"""
