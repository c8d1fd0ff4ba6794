"""Instructions per operation, counted by callgrind: the package's operation
against its closest plain equivalent, on every interpreter given.

    python3 benchmarks/instructions.py [--python 3.11=/path/to/python ...]
                                       [--rows TEXT] [--json PATH]

Wall-clock ratios on a shared machine move by 10-25% from run to run, which
hides whether an interpreter release made the package slower against the
built-ins.  Instruction counts do not move: the same interpreter, package and
input give the same count whatever else the machine does.  Each operation
runs N times in a loop inside functools.reduce, and callgrind counts only
inside that call (--toggle-collect); the count of an empty loop is taken off,
so a row gives the instructions of one operation.  String hashing is fixed
(PYTHONHASHSEED=0), so dictionary probes repeat too, and the loop starts
after a full collection, so the collections inside it fall at the same
places whatever ran before.

Each interpreter must import the package (scripts/bench-all-pythons.sh runs
this with the virtualenvs it made; without --python the running interpreter
is used).  The table gives each row's ratio per interpreter and its change
against 3.11; the results also go to build/bench/instructions.json.  An
instruction is not a nanosecond (cache misses and branch mispredictions are
not in the count): these figures complement the timed benchmarks, they do
not replace them.
"""
import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# The code every row's setup starts with: the benchmark helpers and the
# plain-Python twins of the classes.
PRELUDE = f"""
import sys
sys.path[:0] = [{HERE!r}, {os.path.join(REPO, 'tests')!r}]
import collections, functools, re, weakref
"""

# (label, setup, package statement, equivalent label, equivalent statement, N)
ROWS = [
    ("NestedFieldBag(doc) 1,000 leaves",
     "from bench_peers import nested, plain_merge\n"
     "from tavik.datastructures.fieldbag import NestedFieldBag\n"
     "doc = nested(1000)",
     "NestedFieldBag(doc)", "plain recursive merge", "plain_merge({}, doc)", 20),
    ("nfb['a.b.c'] = v",
     "from tavik.datastructures.fieldbag import NestedFieldBag\n"
     "nfb = NestedFieldBag({'a': {'b': {'c': 1}}}); d = {'a': {'b': {'c': 1}}}",
     "nfb['a.b.c'] = 2", "d['a']['b']['c'] = v", "d['a']['b']['c'] = 2", 2000),
    ("nfb.get('a.b.x'), missing",
     "from tavik.datastructures.fieldbag import NestedFieldBag\n"
     "nfb = NestedFieldBag({'a': {'b': {'c': 1}}}); d = {'a': {'b': {'c': 1}}}",
     "nfb.get('a.b.x')", "d.get(a, {}).get(b, {}).get(x)",
     "d.get('a', {}).get('b', {}).get('x')", 2000),
    ("Configuration(doc) 1,000 leaves",
     "from bench_configuration import nested, plain_merge\n"
     "from tavik.datastructures.configuration import Configuration\n"
     "doc = nested(1000)",
     "Configuration(doc)", "plain merge + typecast_str", "plain_merge({}, doc)", 10),
    ("cfg.copy() 1,000 leaves",
     "from bench_configuration import nested, plain_merge, plain_copy\n"
     "from tavik.datastructures.configuration import Configuration\n"
     "doc = nested(1000); cfg = Configuration(doc); plain = plain_merge({}, doc)",
     "cfg.copy()", "plain deep copy + typecast_str", "plain_copy(plain)", 10),
    ("PathRows(doc) 1,000 leaves",
     "from bench_peers import nested, py_flatten\n"
     "from tavik.datastructures.pathrows import PathRows\n"
     "doc = nested(1000)",
     "PathRows(doc)", "list(flatten generator)", "list(py_flatten(doc))", 10),
    ("PathRows.reconstruct() 1,000 rows",
     "import twins.pathrows\n"
     "from bench_peers import nested\n"
     "from tavik.datastructures.pathrows import PathRows\n"
     "rows = PathRows(nested(1000)); twin = twins.pathrows.PathRows(list(rows))",
     "rows.reconstruct()", "the plain-Python class", "twin.reconstruct()", 10),
    ("PathRows.append(invalid row)",
     "import twins.pathrows\n"
     "from tavik.datastructures.pathrows import PathRows\n"
     "ours, twin = PathRows(), twins.pathrows.PathRows()\n"
     "def fail(o):\n"
     "    try:\n"
     "        o.append(5)\n"
     "    except ValueError:\n"
     "        pass",
     "fail(ours)", "the plain-Python class", "fail(twin)", 500),
    ("RankMap[k]",
     "from tavik.datastructures.rankmap import RankMap\n"
     "keys = [f'k{i}' for i in range(1000)]\n"
     "m = RankMap((k, i) for i, k in enumerate(keys))\n"
     "od = collections.OrderedDict(m.items())",
     "for k in keys: m[k]", "OrderedDict[k]", "for k in keys: od[k]", 5),
    ("list(RankMap.items()) 1,000",
     "from tavik.datastructures.rankmap import RankMap\n"
     "m = RankMap((f'k{i}', i) for i in range(1000))\n"
     "od = collections.OrderedDict(m.items())",
     "list(m.items())", "list(OrderedDict.items())", "list(od.items())", 50),
    ("WispSeq(objs) 1,000",
     "import twins.wispseq\n"
     "from bench_peers import Obj\n"
     "from tavik.datastructures.wispseq import WispSeq\n"
     "objs = [Obj() for _ in range(1000)]",
     "WispSeq(objs)", "the plain-Python class", "twins.wispseq.WispSeq(objs)", 10),
    ("for x in WispSeq 1,000",
     "from bench_peers import Obj\n"
     "from tavik.datastructures.wispseq import WispSeq\n"
     "objs = [Obj() for _ in range(1000)]; s = WispSeq(objs)\n"
     "refs = []; refs[:] = [weakref.ref(o, refs.remove) for o in objs]",
     "for x in s: pass", "for r in refs: r()", "for r in refs: r()", 20),
    ("WispSeq[i]",
     "from bench_peers import Obj\n"
     "from tavik.datastructures.wispseq import WispSeq\n"
     "objs = [Obj() for _ in range(100)]; s = WispSeq(objs)\n"
     "refs = [weakref.ref(o) for o in objs]",
     "for i in range(100): s[i]", "refs[i]()", "for i in range(100): refs[i]()", 50),
    ("str(Ramus) 1,000 children",
     "from bench_peers import PlainRamus, build_tree, tree_shape\n"
     "from tavik.datastructures.ramus import Ramus\n"
     "shape = tree_shape(1000, None)\n"
     "ours, plain = build_tree(shape, Ramus), build_tree(shape, PlainRamus)",
     "str(ours)", "plain-Python renderer", "str(plain)", 10),
    ("And(3 patterns)(item)",
     "from tavik.datastructures.logic import And\n"
     "pats = ('^ab', 'c.d', 'x?y$'); a = And(*pats)",
     "a('abc-dxy')", "all(re.search(p, item))",
     "all(re.search(p, 'abc-dxy') for p in pats)", 1000),
    ("typefield read on an instance",
     "from tavik.datastructures.typefield import typefield\n"
     "class T:\n"
     "    @typefield\n"
     "    def value(cls):\n"
     "        return 1\n"
     "class P:\n"
     "    @property\n"
     "    def value(self):\n"
     "        return 1\n"
     "t, p = T(), P()",
     "t.value", "property read", "p.value", 2000),
    ("MetaClassFactory class call",
     "from tavik.datastructures.factory import MetaClassFactory\n"
     "class Made(metaclass=MetaClassFactory):\n"
     "    def __init__(self, a, b=None):\n"
     "        self.a = a\n"
     "class Plain:\n"
     "    def __init__(self, a, b=None):\n"
     "        self.a = a",
     "Made(1, b=2)", "plain class call", "Plain(1, b=2)", 2000),
]

EMPTY = ("", "pass")


def driver(setup, stmt, n):
    body = textwrap.indent(stmt, "        ")
    # The loop starts right after a full collection, so that where the
    # collector's thresholds fall inside it does not depend on what the
    # start-up and the setup allocated (the paths, the modules imported).
    return (PRELUDE + setup + "\n"
            f"def _loop(acc, _):\n    for _i in range({n}):\n{body}\n    return acc\n"
            "import gc; gc.collect()\n"
            "functools.reduce(_loop, [0], 0)\n")


COLLECTED = re.compile(r"Collected : (\d+)")


def count(python, setup, stmt, n):
    """Instructions callgrind counts inside the loop of `stmt`, run n times."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
           "--toggle-collect=*functools_reduce*", "--callgrind-out-file=/dev/null",
           python, "-c", driver(setup, stmt, n)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    m = COLLECTED.search(done.stderr)
    if done.returncode or not m:
        raise RuntimeError(f"{python}: callgrind run failed:\n{done.stderr[-2000:]}")
    return int(m.group(1))


def measure(python, rows):
    empty = {}
    out = []
    for label, setup, ours, base_label, base, n in rows:
        if n not in empty:
            empty[n] = count(python, "", EMPTY[1], n)
        per = [(count(python, setup, stmt, n) - empty[n]) / n for stmt in (ours, base)]
        out.append({"label": label, "equivalent": base_label, "n": n,
                    "package": round(per[0], 1), "base": round(per[1], 1),
                    "ratio": round(per[0] / per[1], 3) if per[1] > 0 else None})
        print(f"  {label:<34} {per[0]:>12,.0f} {per[1]:>12,.0f}  {out[-1]['ratio']:.2f}",
              flush=True)
    return out


def version_of(python):
    return subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                          capture_output=True, text=True, check=True).stdout.strip()


def table(results, reference, limit):
    versions = list(results)
    lines = ["instructions per operation, ratio package / equivalent (callgrind)", ""]
    head = f"{'operation':<34}" + "".join(f"{v:>10}" for v in versions)
    ref = next((v for v in versions if v.startswith(reference + ".")), None)
    if ref:
        head += "".join(f"{'vs ' + reference:>10}" for v in versions if v != ref)
    lines.append(head)
    moved = 0
    for i, row in enumerate(next(iter(results.values()))):
        ratios = [results[v][i]["ratio"] for v in versions]
        line = f"{row['label']:<34}" + "".join(f"{r:>10.2f}" for r in ratios)
        if ref:
            base = results[ref][i]["ratio"]
            for v in versions:
                if v == ref:
                    continue
                change = 100 * (results[v][i]["ratio"] / base - 1)
                mark = "!" if abs(change) > limit else " "
                moved += mark == "!"
                line += f"{change:>+8.0f}%{mark}"
        lines.append(line)
    if ref:
        lines += ["", f"{moved} ratio(s) moved by more than {limit}% against {reference}"]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", action="append", default=[], metavar="[LABEL=]PATH",
                    help="an interpreter to measure (repeatable; default: this one)")
    ap.add_argument("--rows", help="only the rows whose label contains this text")
    ap.add_argument("--reference", default="3.11")
    ap.add_argument("--limit", type=float, default=15.0)
    ap.add_argument("--json", default=os.path.join(REPO, "build", "bench", "instructions.json"))
    args = ap.parse_args(argv)
    if not shutil.which("valgrind"):
        sys.exit("instructions.py: valgrind is not installed")
    rows = [r for r in ROWS if not args.rows or args.rows in r[0]]
    pythons = [p.split("=", 1)[-1] for p in args.python] or [sys.executable]
    results = {}
    for python in pythons:
        version = version_of(python)
        print(f"# CPython {version} ({python}): instructions per operation, "
              "package / equivalent, ratio", flush=True)
        results[version] = measure(python, rows)
    print()
    print(table(results, args.reference, args.limit))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"machine": platform.machine(), "results": results}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
