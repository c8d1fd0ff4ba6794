"""Before/after comparison of the benchmark ratios of two builds, in one run.

    python3 benchmarks/compare.py BEFORE_DIR AFTER_DIR [--rounds N] [bench_x.py ...]

BEFORE_DIR and AFTER_DIR are directories to put first on sys.path (each holds
a `tavik` package with its extension modules built in place, e.g. the `src`
directory of two checkouts after scripts/dev-build.sh).  Every benchmark file
runs N times for each build, the two builds alternating, so that a noisy
neighbour affects both alike; a row's figure is the median of its ratios (ours
against the built-in equivalent, as the benchmark prints it).  The table shows
each row's ratio before and after and the change of the ratio in percent
(positive: the after build is slower relative to the same built-in).
"""
import argparse
import glob
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROW = re.compile(r"^(?P<label>.+?)\s{2,}\S+ \S+\s{2,}.+?\s{2,}\S+ \S+\s+(?P<ratio>[0-9.]+|nan)$")


def run(bench, path):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
    out = subprocess.run([sys.executable, bench], env=env, capture_output=True,
                         text=True, check=True).stdout
    rows, section = {}, ""
    for line in out.splitlines():
        if line.startswith("## "):
            section = line[3:].strip()
            continue
        m = ROW.match(line)
        if m and not line.startswith("operation"):
            rows[(section, m["label"].strip())] = float(m["ratio"])
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("benches", nargs="*")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_intermixed_args()
    benches = args.benches or sorted(glob.glob(os.path.join(HERE, "bench_*.py")))
    worst = 0.0
    for bench in benches:
        before, after = {}, {}
        for _ in range(args.rounds):
            for side, path in ((before, args.before), (after, args.after)):
                for key, ratio in run(bench, path).items():
                    side.setdefault(key, []).append(ratio)
        print(f"\n## {os.path.basename(bench)}")
        print(f"{'operation':<48} {'before':>7} {'after':>7} {'change':>8}")
        for key in before:
            if key not in after:
                continue
            b = statistics.median(before[key])
            a = statistics.median(after[key])
            change = (a / b - 1) * 100 if b else float("nan")
            worst = max(worst, change)
            label = f"{key[0]}: {key[1]}" if key[0] else key[1]
            print(f"{label[:48]:<48} {b:7.2f} {a:7.2f} {change:+7.1f}%")
    print(f"\nlargest slowdown of a row: {worst:+.1f}%")


if __name__ == "__main__":
    main()
