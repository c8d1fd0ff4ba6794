"""RankMap against its plain-Python twin, on operation sequences decoded from
the fuzz bytes (see _diff.py for the engine and the rules on hostile keys).

    python fuzz_diff_rankmap.py [libFuzzer arguments...]

Every public method (the MutableMapping mixins included), keys of several
types (equal ints and floats, tuples, unhashable lists), positions of every
kind, subclasses, and hostile keys, values and positions that change `_data`
or `_order` in the middle of an operation.
"""
import atheris
from _diff import Run, Side, pick, register, run, twin_module

import tavik.datastructures.rankmap as pkg  # noqa: E402

twin = twin_module("rankmap")  # tests/twins/rankmap.py


class PkgSub(pkg.RankMap):
    pass


class TwinSub(twin.RankMap):
    pass


PkgSub.__name__ = TwinSub.__name__ = "Sub"
register("rankmap", pkg.RankMap, twin.RankMap)

KEYS = ["a", "b", "c", "d", 1, 1.0, True, 0, (1,), (1, 2), ("a",), None, "", "%s", "%d"]
POSITIONS = [0, 1, 2, -1, -2, 3, 99, -99, 2 ** 70, -(2 ** 70), "1", 1.0, None, True]


def act_clear(side):
    side.obj.clear()


def act_order(side):
    side.obj._order.append("z")


def act_data(side):
    side.obj._data = {}


def act_drop(side):
    if side.obj._order:
        del side.obj[side.obj._order[0]]


def act_reverse(side):
    side.obj._order.reverse()


ACTIONS = [act_clear, act_order, act_data, act_drop, act_reverse]


def key(fdp, side_box):
    """A key recipe: an index into KEYS, an unhashable list, or a hostile key."""
    k = fdp.ConsumeIntInRange(0, 2 * len(KEYS) + 1)
    if k < 2 * len(KEYS):
        return ("k", KEYS[k % len(KEYS)])
    if k == 2 * len(KEYS):
        return ("list",)
    return ("h", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1))


def value(fdp):
    return fdp.ConsumeIntInRange(-2, 5)


def position(fdp):
    p = fdp.ConsumeIntInRange(0, 2 * len(POSITIONS))
    if p < 2 * len(POSITIONS):
        return ("k", POSITIONS[p % len(POSITIONS)])
    return ("h", fdp.ConsumeIntInRange(-3, 3), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1))


def build(recipe, side):
    if recipe[0] == "k":
        return recipe[1]
    if recipe[0] == "list":
        return []
    return side.hostile(recipe[1], ACTIONS[recipe[2]])


def pairs(fdp):
    """A pair-sequence recipe for update and the constructor."""
    out = []
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        shape = fdp.ConsumeIntInRange(0, 5)
        if shape == 0:
            out.append(("pair", key(fdp, None), value(fdp)))
        elif shape == 1:
            out.append(("list2", key(fdp, None), value(fdp)))
        elif shape == 2:
            out.append(("str", pick(fdp, ["ab", "abc", "a", ""])))
        elif shape == 3:
            out.append(("triple",))
        elif shape == 4:
            out.append(("int",))
        else:
            out.append(("hseq", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, 4),
                        fdp.ConsumeIntInRange(0, len(ACTIONS) - 1)))
    return out


def build_pairs(recipes, side):
    out = []
    for s in recipes:
        if s[0] == "pair":
            out.append((build(s[1], side), s[2]))
        elif s[0] == "list2":
            out.append([build(s[1], side), s[2]])
        elif s[0] == "str":
            out.append(s[1])
        elif s[0] == "triple":
            out.append(("a", 1, 2))
        elif s[0] == "int":
            out.append(5)
        else:  # a sequence whose len() and iteration disagree, hostile
            out.append(side.hostile(s[1], ACTIONS[s[3]], length=2,
                                    items=("h", 1, 2)[:s[2]]))
    return out


def kwargs(fdp):
    return {pick(fdp, ["a", "b", "e", "_data", "name"]): value(fdp)
            for _ in range(fdp.ConsumeIntInRange(0, 2))}


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = Side("package", pkg), Side("twin", twin)
    sub = fdp.ConsumeBool()
    pcls, tcls = (PkgSub, TwinSub) if sub else (pkg.RankMap, twin.RankMap)
    init, kw = pairs(fdp), kwargs(fdp)
    a, b = r.compare("constructor", lambda: pcls(build_pairs(init, p), **kw),
                     lambda: tcls(build_pairs(init, t), **kw), p, t)
    p.obj = a[1] if a[0] == "ok" else pcls()
    t.obj = b[1] if b[0] == "ok" else tcls()
    r.same_state("constructor", p.obj, t.obj)
    for _ in range(fdp.ConsumeIntInRange(1, 24)):
        if fdp.remaining_bytes() == 0:
            break
        op = fdp.ConsumeIntInRange(0, 22)
        k, v, pos = key(fdp, None), value(fdp), position(fdp)
        name, fn = OPS[op](fdp, k, v, pos)
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def op(body, name):
    return lambda fdp, k, v, pos: (name, lambda s: body(s, k, v, pos))


def op_update(fdp, k, v, pos):
    seq, kw = pairs(fdp), kwargs(fdp)
    extra = fdp.ConsumeIntInRange(0, 6) == 0
    return "update", lambda s: (s.obj.update(build_pairs(seq, s), {}, **kw) if extra
                                else s.obj.update(build_pairs(seq, s), **kw))


def op_fromkeys(fdp, k, v, pos):
    ks = [key(fdp, None) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    return "fromkeys", lambda s: type(s.obj).fromkeys([build(x, s) for x in ks], v)


def op_eq(fdp, k, v, pos):
    seq = pairs(fdp)
    return "==", lambda s: s.obj == type(s.obj)(build_pairs(seq, s))


OPS = [
    op(lambda s, k, v, pos: s.obj.__setitem__(build(k, s), v), "setitem"),
    op(lambda s, k, v, pos: s.obj[build(k, s)], "getitem"),
    op(lambda s, k, v, pos: s.obj.__delitem__(build(k, s)), "delitem"),
    op(lambda s, k, v, pos: build(k, s) in s.obj, "contains"),
    op(lambda s, k, v, pos: s.obj.get(build(k, s), v), "get"),
    op(lambda s, k, v, pos: s.obj.pop(build(k, s)), "pop"),
    op(lambda s, k, v, pos: s.obj.popitem(), "popitem"),
    op(lambda s, k, v, pos: s.obj.setdefault(build(k, s), v), "setdefault"),
    op(lambda s, k, v, pos: s.obj.insert(build(k, s), v, build(pos, s)), "insert"),
    op(lambda s, k, v, pos: s.obj.move(build(k, s), build(pos, s)), "move"),
    op(lambda s, k, v, pos: list(s.obj.keys()), "keys"),
    op(lambda s, k, v, pos: s.obj.values(), "values"),
    op(lambda s, k, v, pos: s.obj.items(), "items"),
    op(lambda s, k, v, pos: s.obj.clear(), "clear"),
    op(lambda s, k, v, pos: s.obj.copy(), "copy"),
    op_update,
    op(lambda s, k, v, pos: repr(s.obj), "repr"),
    op(lambda s, k, v, pos: (len(s.obj), list(s.obj)), "len/iter"),
    op_eq,
    op_fromkeys,
    op(lambda s, k, v, pos: s.obj.keys().append(build(k, s)), "keys().append"),
    op(lambda s, k, v, pos: (s.obj == s.obj.copy(), s.obj != {}), "== copy"),
    op(lambda s, k, v, pos: s.obj.insert(build(k, s), v, pos[1] if pos[0] == "k" else 0)
       or s.obj.move(build(k, s), -1), "insert+move"),
]


if __name__ == "__main__":
    run(test_one_input)
