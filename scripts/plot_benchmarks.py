"""Draws the plots of docs/performance.rst from a peer-benchmark JSON:

    python scripts/plot_benchmarks.py [PEERS_JSON]

PEERS_JSON is what benchmarks/bench_peers.py wrote (scripts/bench-peers.sh:
build/bench/peers-<python version>.json); by default the newest one under
build/bench/, else the committed docs/_static/benchmarks/peers.json.  Needs
matplotlib, which the benchmark's virtualenv has:

    build/bench/venv-3.11/bin/python scripts/plot_benchmarks.py

Writes into docs/_static/benchmarks/: a copy of the JSON (peers.json), the
headline plot (headline.svg: the package against the libraries people pick
today, on a few representative tasks), one plot per module (<group>.svg) and
measured.inc, the sentence that says when, on what and with which versions
they were measured (included by docs/performance.rst).  Each bar is a peer's
time divided by the package's time in the same run, on a log scale: right of
the line at 1, the peer is slower.
"""
import glob
import json
import os
import shutil
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(REPO, "docs", "_static", "benchmarks")
PACKAGE = "tavik.datastructures"

# Plot file -> (title, groups of results it shows).
GROUPS = {
    "fieldbag": ("NestedFieldBag: building and merging nested dicts", ("fieldbag",)),
    "dotted": ("NestedFieldBag: dotted keys", ("dotted",)),
    "pathrows": ("PathRows: flattening a nested dict into rows", ("pathrows",)),
    "ramus": ("Ramus: rendering a tree as text", ("ramus",)),
    "rankmap": ("RankMap against collections.OrderedDict", ("rankmap",)),
    "wispseq": ("WispSeq against weak references by hand and WeakSet", ("wispseq",)),
}

# The headline: (group, operation, preferred sizes), with the third-party
# libraries only (no plain Python, no standard library).
HEADLINE = [
    ("fieldbag", "build from a nested dict", (1_000,)),
    ("dotted", "read a dotted key", (None,)),
    ("dotted", "write a dotted key", (None,)),
    ("pathrows", "flatten a nested dict into rows", (100_000, 1_000)),
    ("ramus", "render a tree, one level", (1_000,)),
]
NOT_LIBRARIES = {"plain Python", "OrderedDict", "WeakSet"}

COLOURS = {
    "plain Python": "#8c8c8c", "OrderedDict": "#6b6b6b", "WeakSet": "#a6a6a6",
    "munch": "#1f77b4", "addict": "#ff7f0e", "box": "#2ca02c", "omegaconf": "#d62728",
    "benedict": "#9467bd", "flatten_dict": "#8c564b", "flatdict": "#e377c2",
    "anytree": "#bcbd22", "rich": "#17becf",
}


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("\u00b5s", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def fmt_ratio(r):
    return f"{r:.2g}\u00d7" if r < 10 else f"{r:,.0f}\u00d7"


def measured_on(data):
    py, m = data["python"], data["machine"]
    system = m["platform"].split("-")[0]
    return (f"measured {data['date'][:10]} with {py['implementation']} {py['version']} "
            f"on {system} {m['machine']}, {m['cpu_count']} CPUs")


def task_title(row):
    size = f", n={row['size']:,}" if row["size"] else ""
    return (f"{row['operation']}{size}: {row['package']['label']} "
            f"{fmt_time(row['package']['seconds'])}")


def chart(matplotlib, plt, rows, title, data, path, libraries_only=False):
    """Horizontal bars, one per peer and task, from 1 (the package's time) to
    the peer's ratio, on a log scale; each task's rows under its heading."""
    blocks = []
    for row in rows:
        peers = [p for p in row["peers"]
                 if not (libraries_only and p["peer"] in NOT_LIBRARIES)]
        if peers:
            blocks.append((row, peers))
    n_bars = sum(len(p) + len(row.get("left_out", [])) for row, p in blocks)
    height = 1.2 + 0.26 * n_bars + 0.42 * len(blocks)
    fig, ax = plt.subplots(figsize=(9, height))
    y, ticks, labels, lo, hi = 0.0, [], [], 1.0, 1.0
    for row, peers in blocks:
        ax.annotate(task_title(row), (0.01, y - 0.15), xycoords=("figure fraction", "data"),
                    ha="left", va="bottom", fontsize=9, fontweight="bold")
        y += 0.35
        for p in peers:
            r = p["ratio"]
            lo, hi = min(lo, r), max(hi, r)
            ax.barh(y, r - 1, left=1, height=0.7, color=COLOURS.get(p["peer"], "#444444"))
            ax.text(r * (1.06 if r >= 1 else 1 / 1.06), y, fmt_ratio(r), va="center",
                    ha="left" if r >= 1 else "right", fontsize=8)
            ticks.append(y)
            labels.append(f"{p['peer']}: {p['label']}")
            y += 1
        for p in row.get("left_out", []):
            ax.text(1.06, y, f"left out: {p['why']}", va="center", ha="left",
                    fontsize=8, fontstyle="italic", color="#555555")
            ticks.append(y)
            labels.append(f"{p['peer']}: {p['label']}")
            y += 1
        y += 0.6
    ax.axvline(1, color="black", linewidth=1)
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(
        matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}\u00d7"))
    ax.set_xlim(min(lo, 1) / 3, max(hi, 1) * 4)
    ax.set_ylim(y - 0.4, -0.9)
    ax.set_yticks(ticks, labels, fontsize=8)
    ax.tick_params(axis="y", length=0)
    ax.set_xlabel(f"time relative to {PACKAGE} in the same run "
                  "(log scale; right of 1\u00d7: slower than the package)", fontsize=8)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    ax.grid(axis="x", which="major", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_title(f"{title}\n{measured_on(data)}", fontsize=10, loc="left")
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def pick_headline(results):
    rows = []
    for group, operation, sizes in HEADLINE:
        candidates = {r["size"]: r for r in results
                      if r["group"] == group and r["operation"] == operation}
        for size in sizes:
            if size in candidates:
                rows.append(candidates[size])
                break
    return rows


def write_measured(data, path):
    py, m, pk = data["python"], data["machine"], data["package"]
    peers = ", ".join(f"{name} {v}" for name, v in sorted(data["peers"].items()))
    mode = "``--quick``" if data["settings"].get("quick") else "default settings"
    text = (
        f".. Written by scripts/plot_benchmarks.py from peers.json; do not edit.\n\n"
        f"These plots were measured on {data['date'][:10]} at {data['date'][11:16]} UTC "
        f"with {py['implementation']} {py['version']} on "
        f"``{m['platform']}`` ({m['machine']}, {m['cpu_count']} CPUs), "
        f"{pk['name']} {pk['version']} against {peers}; "
        f"``bench_peers.py`` with {mode}, {data['seconds']:.0f} s in all.\n"
    )
    with open(path, "w") as f:
        f.write(text)


def default_input():
    runs = glob.glob(os.path.join(REPO, "build", "bench", "peers-*.json"))
    if runs:
        return max(runs, key=os.path.getmtime)
    return os.path.join(OUT, "peers.json")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        print(__doc__)
        return 2
    try:
        import matplotlib
    except ImportError:
        print("plot_benchmarks.py: needs matplotlib; the benchmark's virtualenv has it "
              "(scripts/bench-peers.sh): build/bench/venv-<X.Y>/bin/python "
              "scripts/plot_benchmarks.py", file=sys.stderr)
        return 1
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    # Reproducible files: the same JSON gives the same SVG text.
    plt.rcParams.update({"svg.hashsalt": "tavik-benchmarks", "svg.fonttype": "none",
                         "font.family": "DejaVu Sans"})

    src = os.path.abspath(argv[0] if argv else default_input())
    with open(src) as f:
        data = json.load(f)
    os.makedirs(OUT, exist_ok=True)
    dest = os.path.join(OUT, "peers.json")
    if os.path.abspath(dest) != src:
        shutil.copyfile(src, dest)
    written = [dest]
    results = data["results"]

    path = os.path.join(OUT, "headline.svg")
    chart(matplotlib, plt, pick_headline(results),
          f"{PACKAGE} against the libraries people pick today", data, path,
          libraries_only=True)
    written.append(path)
    for name, (title, groups) in GROUPS.items():
        rows = [r for r in results if r["group"] in groups]
        if not rows:
            continue
        path = os.path.join(OUT, f"{name}.svg")
        chart(matplotlib, plt, rows, title, data, path)
        written.append(path)
    path = os.path.join(OUT, "measured.inc")
    write_measured(data, path)
    written.append(path)
    print(f"plot_benchmarks.py: from {os.path.relpath(src, REPO)}:")
    for p in written:
        print("  " + os.path.relpath(p, REPO))
    return 0


if __name__ == "__main__":
    sys.exit(main())
