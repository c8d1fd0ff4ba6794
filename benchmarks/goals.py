"""The speed goals of the package, row by row, on every interpreter benchmarked.

    python3 benchmarks/goals.py [BENCH_DIR]

BENCH_DIR (default: build/bench of this checkout) is what
scripts/bench-all-pythons.sh leaves: one directory per interpreter version
with the module benchmarks' tables (build/bench/3.12.1/bench_wispseq.txt,
...) and the peer results peers-<version>.json.  Each goal is a ratio in one
run: the package against its equivalent (the plain-Python twin, a list of
weak references, OrderedDict, a plain copy or generator), or a peer library
against the package, with the bound it must keep.  A missed goal is marked
with "x"; the last line counts the goals met per version.  A row whose
figure is missing from a version's output shows "-" and counts as missed.
"""
import functools
import glob
import json
import os
import sys

from versions import module_rows, version_key

HERE = os.path.dirname(os.path.abspath(__file__))

# Each output file is read once, however many goal rows it gives.
module_ratios = functools.lru_cache(maxsize=None)(module_rows)


@functools.lru_cache(maxsize=None)
def peer_ratios(path):
    """(operation, size, peer) -> peer time / package time."""
    with open(path) as f:
        results = json.load(f)["results"]
    return {(r["operation"], r["size"], p["peer"]): p["ratio"]
            for r in results for p in r["peers"] if p.get("ratio")}


def bench(module, label, bound, sense="<="):
    def get(out, v):
        return module_ratios(f"{out}/{v}/bench_{module}.txt")[f"{module}: {label}"]
    return get, bound, sense


def peer(operation, size, who, bound, sense, package_first):
    # The peer file gives peer / package; "package / plain" rows invert it.
    def get(out, v):
        r = peer_ratios(f"{out}/peers-{v}.json")[(operation, size, who)]
        return 1 / r if package_first else r
    return get, bound, sense


def goals():
    rows = [
        ("PathRows.append(5) / twin", *bench("errors", "PathRows.append(5)", 1.0)),
        ("RankMap.move(missing, 0) / twin", *bench("errors", "RankMap.move(missing, 0)", 1.0)),
        ("And(5) / twin", *bench("errors", "And(5)", 1.0)),
        ("NestedFieldBag(doc) 1000 / plain copy",
         *bench("fieldbag", "NestedFieldBag(nested 1000)", 2.0)),
        ("NestedFieldBag(doc) 100000 / plain copy",
         *bench("fieldbag", "NestedFieldBag(nested 100000)", 2.0)),
    ]
    build, merge = "build from a nested dict", "merge a nested dict"
    for n in (1000, 100000):
        rows += [
            (f"nfb.update {n:,} / plain merge", *peer(merge, n, "plain Python", 2.0, "<=", True)),
            (f"munch / NestedFieldBag(doc) {n:,}", *peer(build, n, "munch", 3.0, ">=", False)),
            (f"addict / NestedFieldBag(doc) {n:,}", *peer(build, n, "addict", 3.0, ">=", False)),
            (f"box / NestedFieldBag(doc) {n:,}", *peer(build, n, "box", 3.0, ">=", False)),
        ]
    rows += [
        ("Configuration(nested 1,000) / plain",
         *bench("configuration", "Configuration(nested 1,000)", 1.5)),
        ("Configuration(nested 100,000) / plain",
         *bench("configuration", "Configuration(nested 100,000)", 1.5)),
        ("cfg.copy() (1,000 leaves) / plain",
         *bench("configuration", "cfg.copy() (1,000 leaves)", 1.5)),
    ]
    flatten = "flatten a nested dict into rows"
    for n in (1000, 100000):
        rows += [
            (f"PathRows(doc) {n:,} / plain generator",
             *peer(flatten, n, "plain Python", 1.3, "<=", True)),
            (f"flatten_dict / PathRows(doc) {n:,}",
             *peer(flatten, n, "flatten_dict", 1.5, ">=", False)),
            (f"flatdict / PathRows(doc) {n:,}", *peer(flatten, n, "flatdict", 1.5, ">=", False)),
        ]
    for n in (10, 1000, 100000):
        rows += [
            (f"WispSeq(objs) {n}, twin", *bench("wispseq", f"WispSeq(objs) {n}, twin", 0.5)),
            (f"WispSeq(objs) {n} / list of refs", *bench("wispseq", f"WispSeq(objs) {n}", 1.5)),
            (f"append {n}x, twin", *bench("wispseq", f"append {n}x, twin", 0.5)),
            (f"append {n}x / list of refs", *bench("wispseq", f"append {n}x", 1.5)),
            (f"s[lo:hi] {n}, twin", *bench("wispseq", f"s[lo:hi] {n}, twin", 0.5)),
            (f"s[lo:hi] {n} / list of refs", *bench("wispseq", f"s[lo:hi] {n}", 1.5)),
        ]
    for n in (10, 1000, 10000):
        rows += [
            (f"m[k] n={n} / OrderedDict", *bench("rankmap", f"m[k] read, n={n}", 1.3)),
            (f"m.items() n={n} / OrderedDict", *bench("rankmap", f"m.items(), n={n}", 1.2)),
        ]
    one_level = "render a tree, one level"
    rows += [
        ("nfb['a.b.c'] = v / plain",
         *peer("write a dotted key", None, "plain Python", 6.0, "<=", True)),
        ("nfb.get('a.b.x') / plain .get chain",
         *peer("get an absent dotted key", None, "plain Python", 2.5, "<=", True)),
        ("str(Ramus) wide 1000 / plain renderer", *bench("ramus", "str() wide 1000", 0.3)),
        ("str(Ramus) wide 100000 / plain renderer", *bench("ramus", "str() wide 100000", 0.3)),
        ("str(Ramus) 1,000 (peer run) / plain renderer",
         *peer(one_level, 1000, "plain Python", 0.3, "<=", True)),
        ("str(Ramus) 100,000 (peer run) / plain renderer",
         *peer(one_level, 100000, "plain Python", 0.3, "<=", True)),
    ]
    return rows


def main():
    default = os.path.join(os.path.dirname(HERE), "build", "bench")
    out = sys.argv[1] if len(sys.argv) > 1 else default
    versions = sorted((os.path.basename(p) for p in glob.glob(os.path.join(out, "3.*"))
                       if os.path.isdir(p)), key=version_key)
    if not versions:
        sys.exit(f"goals.py: no benchmark results under {out}")
    rows = goals()
    print(f"{'goal row':48} {'goal':>6}" + "".join(f"{v:>10}" for v in versions))
    met = dict.fromkeys(versions, 0)
    for label, get, bound, sense in rows:
        line = f"{label:48} {sense} {bound:<4}"
        for v in versions:
            try:
                r = get(out, v)
            except (KeyError, OSError):
                line += f"{'-':>8}  "
                continue
            ok = r <= bound if sense == "<=" else r >= bound
            met[v] += ok
            line += f"{r:>8.2f} {' ' if ok else 'x'}"
        print(line.rstrip())
    print()
    print("met: " + ", ".join(f"{v} {met[v]}/{len(rows)}" for v in versions))


if __name__ == "__main__":
    main()
