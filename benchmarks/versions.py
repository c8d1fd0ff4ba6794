"""Each benchmark row's ratio on every interpreter benchmarked, against 3.11.

    python3 benchmarks/versions.py [BENCH_DIR] [--reference 3.11] [--limit 15]

BENCH_DIR (default: build/bench of this checkout) holds one directory per
interpreter version, as scripts/bench-all-pythons.sh leaves them
(build/bench/3.12.1/bench_rankmap.txt, ...), and the peer results
peers-<version>.json.  For every row of the module benchmarks (the ratio of
the package against its built-in equivalent) and of the peer benchmark (the
package's time against the plain-Python equivalent, inverted so that larger
is slower like the module rows), the table shows the ratio per version and
the change against the reference version, in percent.  Rows that moved by
more than --limit percent are marked with "!"; the last line counts them.
"""
import argparse
import glob
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROW = re.compile(r"^(?P<label>.+?)\s{2,}\S+ \S+\s{2,}.+?\s{2,}\S+ \S+\s+(?P<ratio>[0-9.]+|nan)$")


def module_rows(path):
    rows, section = {}, ""
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("## "):
                section = line[3:].strip()
                continue
            m = ROW.match(line)
            if m and not line.startswith("operation"):
                rows[f"{section}: {m['label'].strip()}"] = float(m["ratio"])
    return rows


def peer_rows(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for r in data["results"]:
        plain = [p for p in r["peers"] if p["peer"] in ("plain Python", "OrderedDict")]
        if not plain or not plain[0].get("seconds"):
            continue
        size = f", n={r['size']:,}" if r.get("size") else ""
        label = f"peers: {r['operation']}{size}: {r['package']['label']} vs {plain[0]['peer']}"
        rows[label] = r["package"]["seconds"] / plain[0]["seconds"]
    return rows


def version_key(v):
    return tuple(int(p) for p in v.split("."))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("bench_dir", nargs="?",
                    default=os.path.join(os.path.dirname(HERE), "build", "bench"))
    ap.add_argument("--reference", default="3.11")
    ap.add_argument("--limit", type=float, default=15.0)
    args = ap.parse_args(argv)

    tables = {}
    for d in glob.glob(os.path.join(args.bench_dir, "3.*")):
        version = os.path.basename(d)
        if not os.path.isdir(d) or not re.fullmatch(r"3\.\d+\.\d+", version):
            continue
        rows = {}
        for path in sorted(glob.glob(os.path.join(d, "bench_*.txt"))):
            rows.update(module_rows(path))
        peers = os.path.join(args.bench_dir, f"peers-{version}.json")
        if os.path.exists(peers):
            rows.update(peer_rows(peers))
        if rows:
            tables[version] = rows
    if not tables:
        sys.exit(f"versions.py: no benchmark results under {args.bench_dir}")
    versions = sorted(tables, key=version_key)
    ref = [v for v in versions if v == args.reference or v.startswith(args.reference + ".")]
    if not ref:
        sys.exit(f"versions.py: no results for the reference {args.reference}")
    ref = ref[-1]
    others = [v for v in versions if v != ref]

    width = 58
    head = f"{'operation (ratio to the same built-in)':<{width}}" + f"{ref:>9}"
    head += "".join(f"{v:>9}{'change':>9}" for v in others)
    print(head)
    over = 0
    for label, base in tables[ref].items():
        line = f"{label[:width - 1]:<{width}}{base:>9.2f}"
        mark = ""
        for v in others:
            ratio = tables[v].get(label)
            if ratio is None:
                line += f"{'-':>9}{'':>9}"
                continue
            change = (ratio / base - 1) * 100 if base else float("nan")
            line += f"{ratio:>9.2f}{change:>+8.1f}%"
            if change > args.limit:
                mark = " !"
        if mark:
            over += 1
        print(line + mark)
    print(f"\nrows more than {args.limit:g}% worse than on {ref} on some version: {over} "
          f"of {len(tables[ref])}")


if __name__ == "__main__":
    main()
