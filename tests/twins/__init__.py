"""Plain-Python twins of the package's classes, written from their documented
algorithms: the same class names, methods, call order and messages, so that a
twin and the C++ class can be run side by side on the same operations.

Used by the tests (as the yardstick), the benchmarks (as the plain-Python
side of a comparison) and the differential fuzz targets in fuzz/.  Importable
as `twins` from tests/ (pytest puts tests/ on sys.path), and from benchmarks/
and fuzz/ once tests/ is on sys.path.

Two spellings the interpreter's own statements would give differently are
written out in `_unpack` (the package's unpacking messages).
"""
