"""PathRows (and reconstruct, __flatten__ and DictItem) against its
plain-Python twin, on operation sequences decoded from the fuzz bytes (see
_diff.py for the engine and the rules on hostile objects).

    python fuzz_diff_pathrows.py [libFuzzer arguments...]

Nested dicts (empty levels, tuple keys, read-only mappings as leaves), rows of
every shape (tuples, lists, DictItems, strings, wrong lengths, non-iterables),
the overridden writers and the inherited list operations that bypass the row
test, so that reconstruct meets bad rows too.  Arguments that can be
traversed only once are left out: whether they are materialised before the
row test is the implementation's choice.
"""
import types

import atheris
from _diff import Run, Side, pick, run, twin_module

import tavik.datastructures.pathrows as pkg  # noqa: E402

twin = twin_module("pathrows")  # tests/twins/pathrows.py

KEYS = ["a", "b", "c", 1, (1, 2), "", None]
POSITIONS = [0, 1, -1, 2, 5, -9, "x", None]


def act_clear(side):
    list.clear(side.obj)


def act_append(side):
    list.append(side.obj, (("z",), 9))


def act_bad(side):
    list.append(side.obj, 5)


ACTIONS = [act_clear, act_append, act_bad]


def tree_spec(fdp, depth=0):
    n = fdp.ConsumeIntInRange(0, 3)
    out = []
    for _ in range(n):
        k = pick(fdp, KEYS)
        c = fdp.ConsumeIntInRange(0, 6 if depth < 3 else 2)
        if c == 0:
            v = ("k", fdp.ConsumeIntInRange(0, 3))
        elif c == 1:
            v = ("k", pick(fdp, ["x", None, "ab"]))
        elif c == 2:
            v = ("proxy",)
        else:
            v = ("tree", tree_spec(fdp, depth + 1))
        out.append((k, v))
    return ("tree", out)


def build(recipe, side):
    if recipe[0] == "k":
        return recipe[1]
    if recipe[0] == "proxy":
        return types.MappingProxyType({"p": 1})
    if recipe[0] == "h":
        return side.hostile(recipe[1], ACTIONS[recipe[2]], items=recipe[3])
    return {k: build(v, side) for k, v in recipe[1]}


def row_spec(fdp):
    r = fdp.ConsumeIntInRange(0, 9)
    path = tuple(pick(fdp, KEYS) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    v = fdp.ConsumeIntInRange(0, 3)
    if r <= 2:
        return ("tuple", path, v)
    if r == 3:
        return ("list", path, v)
    if r == 4:
        return ("item", path, v)
    if r == 5:
        return ("raw", pick(fdp, ["ab", "abc", 5, None, (("a",),), (("a",), 1, 2), ((), 1),
                                  ("ab", 1), [("a", "b"), 2], ((1,), 2)]))
    if r == 6:
        return ("h", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1),
                pick(fdp, [(("h",), 1), ("x",), (("h",), 1, 2)]))
    return ("tuple", path, v)


def build_row(recipe, side):
    if recipe[0] == "tuple":
        return (recipe[1], recipe[2])
    if recipe[0] == "list":
        return [recipe[1], recipe[2]]
    if recipe[0] == "item":
        return side.ns.DictItem(recipe[1], recipe[2])
    if recipe[0] == "raw":
        return recipe[1]
    return build(recipe, side)


def rows_spec(fdp):
    return [row_spec(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4))]


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = Side("package", pkg), Side("twin", twin)
    shape = fdp.ConsumeIntInRange(0, 3)
    if shape <= 1:
        tree = tree_spec(fdp)
        make = lambda s: s.ns.PathRows(build(tree, s))  # noqa: E731
    elif shape == 2:
        rows = rows_spec(fdp)
        make = lambda s: s.ns.PathRows([build_row(x, s) for x in rows])  # noqa: E731
    else:
        raw = pick(fdp, [5, None, "ab", (), (("a",), 1)])
        make = lambda s: s.ns.PathRows(raw)  # noqa: E731
    a, b = r.compare("constructor", lambda: make(p), lambda: make(t), p, t)
    p.obj = a[1] if a[0] == "ok" else pkg.PathRows()
    t.obj = b[1] if b[0] == "ok" else twin.PathRows()
    r.same_state("constructor", p.obj, t.obj)
    for _ in range(fdp.ConsumeIntInRange(1, 20)):
        if fdp.remaining_bytes() == 0:
            break
        name, fn = pick(fdp, OPS)(fdp)
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def with_row(body, name):
    def make(fdp):
        row, pos = row_spec(fdp), pick(fdp, POSITIONS)
        return name, lambda s: body(s, build_row(row, s), pos)
    return make


def with_rows(body, name):
    def make(fdp):
        rows = rows_spec(fdp)
        return name, lambda s: body(s, [build_row(x, s) for x in rows])
    return make


def op_flatten(fdp):
    tree = tree_spec(fdp)
    path = pick(fdp, [None, (), ("root",), ["l"], 5, "pq", (1, 2)])
    leaf = fdp.ConsumeIntInRange(0, 5) == 0
    return "__flatten__", lambda s: list(s.ns.PathRows.__flatten__(
        5 if leaf else build(tree, s), path))


def op_slice(fdp):
    rows = rows_spec(fdp)
    lo, hi = fdp.ConsumeIntInRange(-2, 3), fdp.ConsumeIntInRange(-2, 3)
    return "setitem slice", lambda s: s.obj.__setitem__(slice(lo, hi),
                                                        [build_row(x, s) for x in rows])


def op_slice_pair(fdp):
    row = row_spec(fdp)
    lo, hi = fdp.ConsumeIntInRange(-2, 3), fdp.ConsumeIntInRange(-2, 3)
    return "setitem slice pair", lambda s: s.obj.__setitem__(slice(lo, hi), build_row(row, s))


def op_imul(fdp):
    # Repeated doubling would grow the rows without bound (2**20 of them after
    # twenty steps), and one input would outlast the per-input time limit on
    # comparing them: past a few hundred rows the factor is 1.
    n = pick(fdp, [2, 3, 0, 1, -1])
    return "*=", lambda s: s.obj.__imul__(n if len(s.obj) * max(n, 1) <= 512 else 1)


OPS = [
    with_row(lambda s, row, pos: s.obj.append(row), "append"),
    with_row(lambda s, row, pos: s.obj.append(row), "append"),
    with_row(lambda s, row, pos: s.obj.insert(pos, row), "insert"),
    with_row(lambda s, row, pos: s.obj.__setitem__(pos, row), "setitem"),
    with_rows(lambda s, rows: s.obj.extend(rows), "extend"),
    with_rows(lambda s, rows: s.obj.extend(tuple(rows)), "extend tuple"),
    with_rows(lambda s, rows: s.obj.__iadd__(rows), "+="),
    with_rows(lambda s, rows: s.obj + rows, "+"),
    with_row(lambda s, row, pos: s.obj.reconstruct(), "reconstruct"),
    with_row(lambda s, row, pos: s.obj.reconstruct(), "reconstruct"),
    op_flatten, op_slice, op_slice_pair,
    with_row(lambda s, row, pos: s.obj[pos], "getitem"),
    with_row(lambda s, row, pos: s.obj.pop(), "pop"),
    with_row(lambda s, row, pos: s.obj.__delitem__(pos), "delitem"),
    with_row(lambda s, row, pos: s.obj.reverse(), "reverse"),
    with_row(lambda s, row, pos: (s.obj.copy(), s.obj[:], len(s.obj), repr(s.obj)), "copies"),
    op_imul,
    with_row(lambda s, row, pos: s.obj.clear(), "clear"),
    with_row(lambda s, row, pos: (row in s.obj, s.obj.count(row)), "contains/count"),
]


if __name__ == "__main__":
    run(test_one_input)
