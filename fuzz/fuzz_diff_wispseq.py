"""WispSeq against its plain-Python twin, on operation sequences decoded from
the fuzz bytes, with objects dying while the list holds them: between
operations (the last strong reference dropped) and inside them (a key
function, an __eq__ or a __str__ that drops one), see _diff.py for the engine.

    python fuzz_diff_wispseq.py [libFuzzer arguments...]

Each side keeps its own objects (Things, equal by tag) alive in
`Side.alive`; killing tag n drops that side's only strong reference, so the
clean-up callbacks run at once on both sides.  Objects that cannot be weakly
referenced (ints, None) are passed too.  Deaths from inside an operation
make the run diverged (the order of the comparisons that reach the dying
object is not fixed).  pop takes a position and returns the object, the
package's choice for what the documented shape leaves open.

Known difference, left out of the comparison: probing with an object that
cannot be weakly referenced (`3 in s`, index, count, remove) answers "not in
the list" in the package (False, ValueError, 0, ValueError), where the
documented algorithm lets weakref.ref's TypeError through.  Probes here use
weakly referable objects only; writers still get the others.
"""
import atheris
from _diff import Run, Side, pick, register, run, twin_module

import tavik.datastructures.wispseq as pkg  # noqa: E402

twin = twin_module("wispseq")  # tests/twins/wispseq.py


class PkgSub(pkg.WispSeq):
    pass


class TwinSub(twin.WispSeq):
    pass


PkgSub.__name__ = TwinSub.__name__ = "Sub"
register("wispseq", pkg.WispSeq, twin.WispSeq)

TAGS = 6
POSITIONS = [0, 1, -1, 2, 5, -7, None, "1"]


def act_kill(side):
    for tag in list(side.alive)[:1]:
        side.kill(tag)


def act_clear(side):
    side.obj.data.clear()


def act_append(side):
    side.obj.append(side.thing(0))


ACTIONS = [act_kill, act_clear, act_append]


def item_spec(fdp):
    i = fdp.ConsumeIntInRange(0, TAGS + 2)
    if i < TAGS:
        return ("t", i)
    if i == TAGS:
        return ("k", pick(fdp, [3, None, "s"]))
    return ("h", fdp.ConsumeIntInRange(0, 2), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1))


def build(recipe, side):
    if recipe[0] == "t":
        return side.thing(recipe[1])
    if recipe[0] == "k":
        return recipe[1]
    h = side.hostile(100 + recipe[1], ACTIONS[recipe[2]])
    side.alive[100 + recipe[1]] = h  # kept alive like the Things
    return h


def items_spec(fdp):
    return [item_spec(fdp) for _ in range(fdp.ConsumeIntInRange(0, 4))]


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = Side("package", pkg), Side("twin", twin)
    sub = fdp.ConsumeBool()
    init = items_spec(fdp)
    pcls, tcls = (PkgSub, TwinSub) if sub else (pkg.WispSeq, twin.WispSeq)
    a, b = r.compare("constructor", lambda: pcls([build(x, p) for x in init]),
                     lambda: tcls([build(x, t) for x in init]), p, t)
    p.obj = a[1] if a[0] == "ok" else pcls()
    t.obj = b[1] if b[0] == "ok" else tcls()
    r.same_state("constructor", p.obj, t.obj)
    for _ in range(fdp.ConsumeIntInRange(1, 24)):
        if fdp.remaining_bytes() == 0:
            break
        name, fn = pick(fdp, OPS)(fdp)
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def one(body, name, probe=False):
    def make(fdp):
        it, pos = item_spec(fdp), pick(fdp, POSITIONS)
        if probe and it[0] == "k":
            it = ("t", 0)
        return name, lambda s: body(s, build(it, s), pos)
    return make


def many(body, name):
    def make(fdp):
        its = items_spec(fdp)
        return name, lambda s: body(s, [build(x, s) for x in its])
    return make


def op_kill(fdp):
    tag = fdp.ConsumeIntInRange(0, TAGS - 1)
    return "kill", lambda s: s.kill(tag)


def op_slice_get(fdp):
    lo, hi, st = (pick(fdp, [None, 0, 1, -1, 3]) for _ in range(3))
    if st == 0:
        st = None
    return "getitem slice", lambda s: (s.obj[lo:hi:st], type(s.obj[lo:hi:st]).__name__)


def op_slice_set(fdp):
    its = items_spec(fdp)
    lo, hi = pick(fdp, [None, 0, 1, -1, 3]), pick(fdp, [None, 0, 1, -1, 3])
    return "setitem slice", lambda s: s.obj.__setitem__(slice(lo, hi),
                                                        [build(x, s) for x in its])


def op_sort(fdp):
    keyed, reverse, killer = fdp.ConsumeBool(), fdp.ConsumeBool(), fdp.ConsumeIntInRange(0, 7)

    def sort(s):
        def key(x):
            if killer == 0:
                Hostile_fire(s)
            return -x.tag if hasattr(x, "tag") else 0
        return s.obj.sort(key=key if keyed else None, reverse=reverse)
    return "sort", sort


def Hostile_fire(s):
    from _diff import Hostile
    Hostile.fired = True
    act_kill(s)


def op_add(fdp):
    its, plain = items_spec(fdp), fdp.ConsumeIntInRange(0, 3) == 0

    def add(s):
        other = [build(x, s) for x in its]
        return s.obj + (other if plain else type(s.obj)(other))
    return "+", add


OPS = [
    one(lambda s, x, pos: s.obj.append(x), "append"),
    one(lambda s, x, pos: s.obj.append(x), "append"),
    one(lambda s, x, pos: s.obj.insert(pos, x), "insert"),
    many(lambda s, xs: s.obj.extend(xs), "extend"),
    many(lambda s, xs: s.obj.__iadd__(xs), "+="),
    one(lambda s, x, pos: s.obj.__setitem__(pos, x), "setitem"),
    one(lambda s, x, pos: s.obj[pos], "getitem"),
    one(lambda s, x, pos: s.obj.__delitem__(pos), "delitem"),
    one(lambda s, x, pos: s.obj.remove(x), "remove", probe=True),
    one(lambda s, x, pos: s.obj.index(x), "index", probe=True),
    one(lambda s, x, pos: s.obj.count(x), "count", probe=True),
    one(lambda s, x, pos: x in s.obj, "contains", probe=True),
    one(lambda s, x, pos: s.obj.pop(pos), "pop"),
    one(lambda s, x, pos: (list(s.obj), len(s.obj)), "iter/len"),
    one(lambda s, x, pos: (repr(s.obj), str(s.obj)), "repr/str"),
    one(lambda s, x, pos: (s.obj == [x], s.obj == list(s.obj), s.obj == s.obj[:]), "=="),
    one(lambda s, x, pos: reversed(s.obj), "reversed"),
    one(lambda s, x, pos: s.obj.reverse(), "reverse"),
    one(lambda s, x, pos: s.obj.clear(), "clear"),
    one(lambda s, x, pos: s.obj.copy(), "copy"),
    one(lambda s, x, pos: s.obj.remove(s.obj.data[0]) if s.obj.data else None, "remove(ref)"),
    op_kill, op_kill, op_kill, op_slice_get, op_slice_set, op_sort, op_add,
]


if __name__ == "__main__":
    run(test_one_input)
