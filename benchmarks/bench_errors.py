"""The errors callers meet in loops (a row of the wrong shape, a missing key,
an argument of the wrong type), raised and caught, against the plain-Python
twins of the same classes raising the same exceptions, in the same run.

    PYTHONPATH=src python3 benchmarks/bench_errors.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The plain-Python twins of the package's classes live with the tests.
sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import twins.logic as tlogic  # noqa: E402
import twins.pathrows as tpathrows  # noqa: E402
import twins.rankmap as trankmap  # noqa: E402
from harness import Table  # noqa: E402

from tavik.datastructures.logic import And  # noqa: E402
from tavik.datastructures.pathrows import PathRows  # noqa: E402
from tavik.datastructures.rankmap import RankMap  # noqa: E402


def failing(op, obj, exc):
    def call():
        try:
            op(obj)
        except exc:
            pass
    return call


def main():
    t = Table("errors")
    cases = [
        ("PathRows.append(5)", lambda o: o.append(5), PathRows(), tpathrows.PathRows(),
         ValueError),
        ("PathRows.extend([(1,)])", lambda o: o.extend([(1,)]), PathRows(),
         tpathrows.PathRows(), ValueError),
        ("RankMap.move(missing, 0)", lambda o: o.move("zz", 0), RankMap(a=1),
         trankmap.RankMap(a=1), KeyError),
        ("And(5)", lambda o: o(5), And, tlogic.And, TypeError),
    ]
    for label, op, ours, twin, exc in cases:
        t.compare(label, failing(op, ours, exc), "plain-Python twin", failing(op, twin, exc))
    t.show()


if __name__ == "__main__":
    main()
