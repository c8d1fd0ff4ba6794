"""The package against the libraries people compare it with, in one run.

    bash scripts/bench-peers.sh            # own virtualenv, pinned peers
    python benchmarks/bench_peers.py [--quick] [--json PATH]

Every task is done by the package and by each peer that does the same work
(the same rows, the same text, the same nested values: each task checks that
once, with an assert, before it is timed).  The callables of a task are timed
in interleaved rounds and the best round of each is kept, as in harness.py,
so a busy machine slows all of them alike.  The table gives each peer's time
and its ratio to the package's time (peer / package: above 1, the peer is
slower).  The results are also written as JSON (default
build/bench/peers-<python version>.json) with the date, the interpreter, the
machine and the versions measured; scripts/plot_benchmarks.py draws them.

A peer that is not installed is left out and named in the output.
"""
import argparse
import collections
import datetime
import gc
import importlib
import importlib.metadata
import io
import json
import os
import platform
import sys
import time
import weakref
from collections.abc import MutableMapping

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import _fmt  # noqa: E402

from tavik.datastructures.fieldbag import NestedFieldBag  # noqa: E402
from tavik.datastructures.pathrows import PathRows  # noqa: E402
from tavik.datastructures.ramus import Ramus  # noqa: E402
from tavik.datastructures.rankmap import RankMap  # noqa: E402
from tavik.datastructures.wispseq import WispSeq  # noqa: E402

PACKAGE = "tavik.datastructures"

# Import name -> distribution name of every peer.
PEERS = {
    "box": "python-box",
    "addict": "addict",
    "munch": "munch",
    "omegaconf": "omegaconf",
    "benedict": "python-benedict",
    "flatdict": "flatdict",
    "flatten_dict": "flatten-dict",
    "anytree": "anytree",
    "rich": "rich",
}


def load_peers():
    found, missing = {}, []
    for name in PEERS:
        try:
            found[name] = importlib.import_module(name)
        except ImportError:
            missing.append(name)
    return found, missing


# ---------------------------------------------------------------- timing ----

def _calibrate(fn, target):
    """Calls per timed round so that a round lasts about `target` seconds,
    and the time of the last calibration run per call."""
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        took = time.perf_counter() - t0
        if took >= target or number >= 1 << 22:
            return number, took / number
        number *= 4


class PeerTable:
    """Times the package's callable and each peer's in interleaved rounds."""

    def __init__(self, rounds, target, budget):
        self.rounds = rounds    # rounds of every callable ...
        self.target = target    # ... each lasting about this many seconds,
        self.budget = budget    # but fewer for a callable slower than budget / rounds
        self.results = []
        self.left_out = []

    def leave_out(self, peer, label, why):
        """Notes a peer left out of the next task."""
        self.left_out.append({"peer": peer, "label": label, "why": why})

    def task(self, group, operation, size, ours, peers):
        """ours: (label, fn); peers: [(peer, label, fn), ...]."""
        sides = [(PACKAGE, ours[0], ours[1])] + list(peers)
        plan = []
        for name, label, fn in sides:
            number, once = _calibrate(fn, self.target)
            # A slow callable (seconds per call) gets as many rounds as fit
            # in the budget, at least one; a single call of the calibration
            # counts as its first round.
            rounds = max(1, min(self.rounds, int(self.budget / (once * number))))
            best = float("inf")
            if number == 1:
                best, rounds = once, rounds - 1
            plan.append([name, label, fn, number, rounds, best])
        gc_was = gc.isenabled()
        gc.collect()
        gc.disable()
        try:
            for r in range(max(p[4] for p in plan)):
                for p in plan:
                    if r >= p[4]:
                        continue
                    fn, number = p[2], p[3]
                    t0 = time.perf_counter()
                    for _ in range(number):
                        fn()
                    p[5] = min(p[5], (time.perf_counter() - t0) / number)
                gc.collect()
        finally:
            if gc_was:
                gc.enable()
        base = plan[0][5]
        row = {
            "group": group,
            "operation": operation,
            "size": size,
            "package": {"label": plan[0][1], "seconds": base,
                        "rounds": plan[0][4] + (plan[0][3] == 1)},
            "peers": [
                {"peer": p[0], "label": p[1], "seconds": p[5], "rounds": p[4] + (p[3] == 1),
                 "ratio": p[5] / base if base else float("nan")}
                for p in plan[1:]
            ],
            "left_out": self.left_out,
        }
        self.left_out = []
        self.results.append(row)
        self.show_row(row)
        return row

    @staticmethod
    def show_row(row, file=None):
        file = file or sys.stdout
        size = f", n={row['size']:,}" if row["size"] else ""
        print(f"\n## {row['operation']}{size}", file=file)
        pk = row["package"]
        print(f"  {'package':<13} {pk['label']:<44} {_fmt(pk['seconds']):>10}", file=file)
        for p in row["peers"]:
            print(f"  {p['peer']:<13} {p['label']:<44} {_fmt(p['seconds']):>10}"
                  f"  {p['ratio']:8.2f}x", file=file)
        for p in row["left_out"]:
            print(f"  {p['peer']:<13} {p['label']:<44} left out: {p['why']}", file=file)
        file.flush()


# ------------------------------------------------------------------ data ----

def nested(leaves, width=10, value=0):
    """A nested dict with `leaves` leaves, `width` keys per level; keys are
    identifiers (attribute access works for every library)."""
    def build(n, depth):
        if n <= width:
            return {f"k{i}": i + value for i in range(n)}
        per = max(1, n // width)
        return {f"n{depth}_{i}": build(per, depth + 1) for i in range(width)}
    return build(leaves, 0)


def plain_merge(target, source):
    for key, value in source.items():
        if isinstance(value, dict):
            plain_merge(target.setdefault(key, {}), value)
        else:
            target[key] = value
    return target


def plain_copy(d):
    return {k: plain_copy(v) if isinstance(v, dict) else v for k, v in d.items()}


def to_plain(m):
    """A mapping with nested mappings as plain dicts (for the equality checks)."""
    return {k: to_plain(v) if isinstance(v, collections.abc.Mapping) else v
            for k, v in m.items()}


def levels_of(m, cls):
    """True when every nested level of `m` is an instance of `cls`."""
    for v in dict.values(m):
        if isinstance(v, dict) and (not isinstance(v, cls) or not levels_of(v, cls)):
            return False
    return True


def py_flatten(indict, path=()):
    for key, value in indict.items():
        if isinstance(value, MutableMapping) and value:
            yield from py_flatten(value, path + (key,))
        else:
            yield (path + (key,), value)


class PlainRamus:
    """The tree node in plain Python, rendering like Ramus."""

    def __init__(self, name, children=None):
        self.name = name
        self.children = children or []

    def __str__(self):
        result = self.name
        if not self.children:
            return result
        for child in self.children[:-1]:
            lines = str(child).split("\n")
            result += "\n|-- " + lines[0]
            for line in lines[1:]:
                result += "\n|   " + line
        lines = str(self.children[-1]).split("\n")
        result += "\n`-- " + lines[0]
        for line in lines[1:]:
            result += "\n    " + line
        return result


def tree_shape(n, fanout):
    """(name, [children]) with n leaves: one level of n children when fanout
    is None, otherwise levels of `fanout` children each."""
    if fanout is None or n <= fanout:
        return ("root" if fanout is None else "node", [(f"leaf{i}", []) for i in range(n)])
    per = n // fanout
    return ("node", [(f"{sub[0]}{i}", sub[1])
                     for i, sub in enumerate(tree_shape(per, fanout) for _ in range(fanout))])


def build_tree(shape, make):
    name, kids = shape
    return make(name, [build_tree(k, make) for k in kids])


# The guides rich draws, as the ASCII ones of Ramus (for the equality check).
RICH_TO_ASCII = str.maketrans({"\u251c": "|", "\u2514": "`", "\u2502": "|", "\u2500": "-"})


class Obj:
    pass


class PlainWeakList:
    """A list of weakref.ref whose callbacks remove the dead entries, in
    plain Python: what WispSeq does."""

    def __init__(self, items=()):
        cb = self.remove
        self.data = [weakref.ref(o, cb) for o in items]

    def remove(self, r):
        self.data.remove(r)

    def append(self, o):
        self.data.append(weakref.ref(o, self.remove))

    def __iter__(self):
        for r in self.data:
            yield r()


# ----------------------------------------------------------------- tasks ----

# OmegaConf's merge takes about a quarter of a millisecond per leaf: at
# 100,000 leaves one call (and the check before it) would take most of the
# run's time budget.
OMEGACONF_MERGE_MAX = 10_000


def fieldbag_tasks(t, peers, sizes):
    munch, addict, box, omegaconf = (peers.get(n) for n in ("munch", "addict", "box", "omegaconf"))
    for n in sizes:
        doc = nested(n)
        # Building: nested dicts become levels of the library's own class.
        nfb = NestedFieldBag(doc)
        assert nfb == doc and levels_of(nfb, NestedFieldBag)
        rows = []
        if munch:
            m = munch.munchify(doc)
            assert m == doc and levels_of(m, munch.Munch)
            rows.append(("munch", "munchify(doc)", lambda: munch.munchify(doc)))
        if addict:
            a = addict.Dict(doc)
            assert a == doc and levels_of(a, addict.Dict)
            rows.append(("addict", "addict.Dict(doc)", lambda: addict.Dict(doc)))
        if box:
            b = box.Box(doc)
            assert b == doc and levels_of(b, box.Box)
            rows.append(("box", "Box(doc)", lambda: box.Box(doc)))
        if omegaconf:
            OC = omegaconf.OmegaConf
            assert OC.to_container(OC.create(doc)) == doc
            rows.append(("omegaconf", "OmegaConf.create(doc)", lambda: OC.create(doc)))
        t.task("fieldbag", "build from a nested dict", n,
               ("NestedFieldBag(doc)", lambda: NestedFieldBag(doc)), rows)

        # Merging: a second nested dict (new values, same keys) merged level by
        # level into a store that holds the first (repeated: same work each time).
        doc2 = nested(n, value=1)
        expected = plain_merge(plain_copy(doc), doc2)
        nfb.update(doc2)
        assert nfb == expected and levels_of(nfb, NestedFieldBag)
        plain = plain_copy(doc)
        rows = [("plain Python", "recursive merge of plain dicts",
                 lambda: plain_merge(plain, doc2))]
        if addict:
            a = addict.Dict(doc)
            a.update(doc2)
            assert a == expected and levels_of(a, addict.Dict)
            rows.append(("addict", "Dict.update(doc2)", lambda: a.update(doc2)))
        if box:
            b = box.Box(doc)
            b.merge_update(doc2)
            assert b == expected and levels_of(b, box.Box)
            rows.append(("box", "Box.merge_update(doc2)", lambda: b.merge_update(doc2)))
        if omegaconf and n > OMEGACONF_MERGE_MAX:
            t.leave_out("omegaconf", "DictConfig.merge_with(doc2)",
                        "about 0.2 ms a leaf (n=1,000): over 20 s a call here")
        elif omegaconf:
            c = omegaconf.OmegaConf.create(doc)
            c.merge_with(doc2)
            assert omegaconf.OmegaConf.to_container(c) == expected
            rows.append(("omegaconf", "DictConfig.merge_with(doc2)", lambda: c.merge_with(doc2)))
        t.task("fieldbag", "merge a nested dict", n,
               ("nfb.update(doc2)", lambda: nfb.update(doc2)), rows)


def dotted_tasks(t, peers):
    benedict, box, omegaconf = (peers.get(n) for n in ("benedict", "box", "omegaconf"))
    doc = nested(1000)
    key, missing = "n0_3.n1_5.k7", "n0_3.n1_5.missing"
    head, mid, leaf = key.split(".")
    nfb = NestedFieldBag(doc)
    plain = plain_copy(doc)
    bd = benedict.benedict(plain_copy(doc)) if benedict else None
    bx = box.Box(doc, box_dots=True) if box else None
    OC = omegaconf.OmegaConf if omegaconf else None
    oc = OC.create(doc) if omegaconf else None

    # Reading a dotted key.
    want = plain[head][mid][leaf]
    assert nfb[key] == want
    rows = [("plain Python", "d[a][b][c]", lambda: plain[head][mid][leaf])]
    if benedict:
        assert bd[key] == want
        rows.append(("benedict", "bd['a.b.c']", lambda: bd[key]))
    if omegaconf:
        assert OC.select(oc, key) == want
        rows.append(("omegaconf", "OmegaConf.select(cfg, 'a.b.c')", lambda: OC.select(oc, key)))
    if box:
        assert bx[key] == want
        rows.append(("box", "Box(box_dots=True)['a.b.c']", lambda: bx[key]))
    t.task("dotted", "read a dotted key", None, ("nfb['a.b.c']", lambda: nfb[key]), rows)

    # Writing a dotted key that exists.
    def nfb_set():
        nfb[key] = 5

    def plain_set():
        plain[head][mid][leaf] = 5

    nfb_set()
    plain_set()
    assert nfb[key] == plain[head][mid][leaf] == 5
    rows = [("plain Python", "d[a][b][c] = v", plain_set)]
    if benedict:
        def bd_set():
            bd[key] = 5
        bd_set()
        assert bd[key] == 5 and to_plain(bd) == plain
        rows.append(("benedict", "bd['a.b.c'] = v", bd_set))
    if omegaconf:
        def oc_set():
            OC.update(oc, key, 5)
        oc_set()
        assert OC.to_container(oc) == plain
        rows.append(("omegaconf", "OmegaConf.update(cfg, 'a.b.c', v)", oc_set))
    if box:
        def bx_set():
            bx[key] = 5
        bx_set()
        assert bx.to_dict() == plain
        rows.append(("box", "Box(box_dots=True)['a.b.c'] = v", bx_set))
    t.task("dotted", "write a dotted key", None, ("nfb['a.b.c'] = v", nfb_set), rows)

    # Getting a dotted key that is absent (the default comes back).
    assert nfb.get(missing) is None
    rows = [("plain Python", "d.get(a, {}).get(b, {}).get(c)",
             lambda: plain.get(head, {}).get(mid, {}).get("missing"))]
    if benedict:
        assert bd.get(missing) is None
        rows.append(("benedict", "bd.get('a.b.x')", lambda: bd.get(missing)))
    if omegaconf:
        assert OC.select(oc, missing, default=None) is None
        rows.append(("omegaconf", "OmegaConf.select(cfg, 'a.b.x', default=None)",
                     lambda: OC.select(oc, missing, default=None)))
    if box:
        assert bx.get(missing) is None
        rows.append(("box", "Box(box_dots=True).get('a.b.x')", lambda: bx.get(missing)))
    t.task("dotted", "get an absent dotted key", None,
           ("nfb.get('a.b.x')", lambda: nfb.get(missing)), rows)


def pathrows_tasks(t, peers, sizes):
    flatdict, flatten_dict = peers.get("flatdict"), peers.get("flatten_dict")
    for n in sizes:
        doc = nested(n)
        rows_ours = PathRows(doc)
        plain = list(py_flatten(doc))
        assert rows_ours == plain
        as_dict = dict(rows_ours)
        rows = [("plain Python", "list(flatten generator)", lambda: list(py_flatten(doc)))]
        if flatten_dict:
            assert flatten_dict.flatten(doc) == as_dict
            rows.append(("flatten_dict", "flatten(doc)", lambda: flatten_dict.flatten(doc)))
        if flatdict:
            # FlatDict joins the path with ':'; its items() are the same rows.
            fd_rows = flatdict.FlatDict(doc).items()
            assert {tuple(k.split(":")): v for k, v in fd_rows} == as_dict
            assert len(fd_rows) == len(rows_ours)
            rows.append(("flatdict", "FlatDict(doc).items()",
                         lambda: flatdict.FlatDict(doc).items()))
        t.task("pathrows", "flatten a nested dict into rows", n,
               ("PathRows(doc)", lambda: PathRows(doc)), rows)


def ramus_tasks(t, peers, shapes):
    anytree, rich = peers.get("anytree"), peers.get("rich")
    if anytree:
        from anytree import Node, RenderTree
        from anytree.render import AbstractStyle
        style = AbstractStyle("|   ", "|-- ", "`-- ")

        def anytree_make(name, kids):
            node = Node(name)
            node.children = [k for k in kids]
            return node

        def anytree_text(root):
            return "\n".join(pre + node.name for pre, _, node in RenderTree(root, style=style))
    if rich:
        from rich.console import Console
        from rich.tree import Tree

        def rich_build(shape, parent=None):
            name, kids = shape
            node = Tree(name) if parent is None else parent.add(name)
            for kid in kids:
                rich_build(kid, node)
            return node

        def rich_text(root):
            out = io.StringIO()
            Console(file=out, width=10_000, color_system=None, highlight=False,
                    markup=False, emoji=False).print(root)
            return out.getvalue()

    for n, fanout in shapes:
        what = "one level" if fanout is None else f"{fanout} children per node"
        shape = tree_shape(n, fanout)
        ours = build_tree(shape, Ramus)
        text = str(ours)
        plain = build_tree(shape, PlainRamus)
        assert str(plain) == text
        rows = [("plain Python", "str(node), recursive renderer", lambda: str(plain))]
        if anytree:
            at = build_tree(shape, anytree_make)
            assert anytree_text(at) == text
            rows.append(("anytree", "RenderTree(root) lines joined", lambda: anytree_text(at)))
        if rich:
            rt = rich_build(shape)
            # rich draws box-drawing guides and ends with a newline.
            assert rich_text(rt).translate(RICH_TO_ASCII) == text + "\n"
            rows.append(("rich", "Console(file=StringIO).print(Tree)", lambda: rich_text(rt)))
        t.task("ramus", f"render a tree, {what}", n, ("str(Ramus)", lambda: str(ours)), rows)


def rankmap_tasks(t, sizes):
    for n in sizes:
        pairs = [(f"key{i}", i) for i in range(n)]
        m = RankMap(pairs)
        od = collections.OrderedDict(pairs)
        mid = pairs[n // 2][0]
        assert m[mid] == od[mid] and list(m.items()) == list(od.items())
        t.task("rankmap", "read a key", n, ("m[k]", lambda: m[mid]),
               [("OrderedDict", "od[k]", lambda: od[mid])])
        t.task("rankmap", "items in order", n, ("list(m.items())", lambda: list(m.items())),
               [("OrderedDict", "list(od.items())", lambda: list(od.items()))])
        # Each new key is checked against the order list, so building is
        # quadratic in n (the reads above are not).
        t.task("rankmap", "build from pairs", n, ("RankMap(pairs)", lambda: RankMap(pairs)),
               [("OrderedDict", "OrderedDict(pairs)", lambda: collections.OrderedDict(pairs))])


def wispseq_tasks(t, sizes):
    for n in sizes:
        objs = [Obj() for _ in range(n)]
        ws = WispSeq(objs)
        assert list(ws) == objs and list(PlainWeakList(objs)) == objs
        assert set(weakref.WeakSet(objs)) == set(objs)
        t.task("wispseq", "build from objects", n, ("WispSeq(objs)", lambda: WispSeq(objs)),
               [("plain Python", "[ref(o, callback) for o in objs]",
                 lambda: PlainWeakList(objs)),
                ("WeakSet", "WeakSet(objs)", lambda: weakref.WeakSet(objs))])

        grow, plain, wset = WispSeq(), PlainWeakList(), weakref.WeakSet()

        def append_ours():
            append = grow.append
            for o in objs:
                append(o)
            grow.clear()

        def append_plain():
            append = plain.append
            for o in objs:
                append(o)
            plain.data.clear()

        def add_set():
            add = wset.add
            for o in objs:
                add(o)
            wset.clear()

        for fn in (append_ours, append_plain, add_set):
            fn()
        grow.extend(objs)
        plain.data.extend(weakref.ref(o) for o in objs)
        assert list(grow) == list(plain) == objs
        grow.clear()
        plain.data.clear()
        t.task("wispseq", "append objects one by one", n, ("ws.append(o) each", append_ours),
               [("plain Python", "refs.append(ref(o, callback)) each", append_plain),
                ("WeakSet", "ws.add(o) each", add_set)])
        # Empty the list before the objects die: freed last to first, each
        # would make its entry's callback scan the whole list (quadratic).
        ws.clear()


# ------------------------------------------------------------------ main ----

def versions(found):
    out = {}
    for name in sorted(found):
        try:
            out[name] = importlib.metadata.version(PEERS[name])
        except importlib.metadata.PackageNotFoundError:
            out[name] = getattr(found[name], "__version__", "unknown")
    return out


def package_version():
    try:
        return importlib.metadata.version(PACKAGE)
    except importlib.metadata.PackageNotFoundError:
        return "not installed (in-place build)"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="fewer rounds and 1,000-leaf sizes only (about ten seconds)")
    ap.add_argument("--json", metavar="PATH",
                    help="where to write the results (default: "
                         "build/bench/peers-<python version>.json in the checkout)")
    args = ap.parse_args(argv)

    pyver = platform.python_version()
    path = args.json or os.path.join(os.path.dirname(HERE), "build", "bench", f"peers-{pyver}.json")
    found, missing = load_peers()
    if args.quick:
        t = PeerTable(rounds=3, target=0.01, budget=1.0)
        sizes, rank_sizes = (1_000,), (1_000,)
        shapes = [(1_000, None), (1_000, 10)]
    else:
        t = PeerTable(rounds=7, target=0.02, budget=2.0)
        sizes, rank_sizes = (1_000, 100_000), (1_000, 10_000)
        shapes = [(1_000, None), (100_000, None), (1_000, 10)]

    started = time.perf_counter()
    print(f"# {PACKAGE} {package_version()} against its peers: CPython {pyver} on "
          f"{platform.platform()}, {os.cpu_count()} CPUs")
    print("# time per call, best of interleaved rounds; ratio = peer / package "
          "(above 1: the peer is slower)")
    if missing:
        print(f"# not installed, left out: {', '.join(missing)}")
    fieldbag_tasks(t, found, sizes)
    dotted_tasks(t, found)
    pathrows_tasks(t, found, sizes)
    ramus_tasks(t, found, shapes)
    rankmap_tasks(t, rank_sizes)
    wispseq_tasks(t, sizes)
    took = time.perf_counter() - started

    result = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": {"version": pyver, "implementation": platform.python_implementation(),
                   "build": " ".join(platform.python_build())},
        "machine": {"platform": platform.platform(), "machine": platform.machine(),
                    "processor": platform.processor(), "cpu_count": os.cpu_count()},
        "package": {"name": PACKAGE, "version": package_version()},
        "peers": versions(found),
        "missing_peers": missing,
        "settings": {"quick": args.quick, "rounds": t.rounds, "target_seconds": t.target,
                     "budget_seconds": t.budget},
        "seconds": round(took, 1),
        "results": t.results,
    }
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    print(f"\n# {len(t.results)} tasks in {took:.0f} s; results written to {path}")


if __name__ == "__main__":
    main()
