"""Ramus against its plain-Python twin: trees decoded from the fuzz bytes
(names that are not strings, children as lists, tuples, strings, sets,
plain objects and text with line breaks), rendered, grown with add_child and
rewired through the public attributes; children whose __str__ changes the
tree while it renders (see _diff.py for the engine).

    python fuzz_diff_ramus.py [libFuzzer arguments...]

A node inside its own subtree renders until RecursionError, whose depth is
not fixed: such runs are diverged.
"""
import atheris
from _diff import Run, Side, pick, register, run, twin_module

import tavik.datastructures.ramus as pkg  # noqa: E402

twin = twin_module("ramus")  # tests/twins/ramus.py

register("ramus", pkg.Ramus, twin.Ramus)

NAMES = ["a", "b", "", "x\ny", "r\r", "end\n", 1, None]
LEAVES = ["p", "p\nq", "", "\n", "z\n\n", 5, "xy"]


def act_clear(side):
    side.obj.children.clear() if hasattr(side.obj.children, "clear") else None


def act_add(side):
    side.obj.add_child("added")


def act_rename(side):
    side.obj.name = "renamed"


ACTIONS = [act_clear, act_add, act_rename]


def node_spec(fdp, depth=0):
    name = pick(fdp, NAMES)
    shape = fdp.ConsumeIntInRange(0, 6)
    kids = []
    for _ in range(fdp.ConsumeIntInRange(0, 3 if depth < 4 else 0)):
        c = fdp.ConsumeIntInRange(0, 5)
        if c <= 2:
            kids.append(node_spec(fdp, depth + 1))
        elif c <= 4:
            kids.append(("leaf", pick(fdp, LEAVES)))
        else:
            kids.append(("h", fdp.ConsumeIntInRange(0, 3),
                         fdp.ConsumeIntInRange(0, len(ACTIONS) - 1)))
    return ("node", name, shape, kids)


def build(recipe, side):
    if recipe[0] == "leaf":
        return recipe[1]
    if recipe[0] == "h":
        return side.hostile(recipe[1], ACTIONS[recipe[2]])
    _, name, shape, kids = recipe
    children = [build(k, side) for k in kids]
    if shape == 0:
        children = None
    elif shape == 1:
        children = tuple(children)
    elif shape == 2:
        children = "xy"
    elif shape == 3 and children:
        children = {1, 2}
    return side.ns.Ramus(name, children)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = Side("package", pkg), Side("twin", twin)
    recipe = node_spec(fdp)
    a, b = r.compare("constructor", lambda: build(recipe, p), lambda: build(recipe, t), p, t)
    if a[0] != "ok" or b[0] != "ok":
        return
    p.obj, t.obj = a[1], b[1]
    del a, b
    for _ in range(fdp.ConsumeIntInRange(1, 12)):
        if fdp.remaining_bytes() == 0:
            break
        name, fn = pick(fdp, OPS)(fdp)
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def op_str(fdp):
    return "str", lambda s: str(s.obj)


def op_add(fdp):
    recipe = node_spec(fdp) if fdp.ConsumeBool() else ("leaf", pick(fdp, LEAVES))
    return "add_child", lambda s: s.obj.add_child(build(recipe, s))


def op_self(fdp):
    return "add_child(self)", lambda s: s.obj.add_child(s.obj)


def op_children(fdp):
    choice = fdp.ConsumeIntInRange(0, 4)

    def set_children(s):
        s.obj.children = [["k"], ("t", "u"), "st", set(), 3][choice]
    return "children =", set_children


def op_name(fdp):
    n = pick(fdp, NAMES)

    def set_name(s):
        s.obj.name = n
    return "name =", set_name


def op_init(fdp):
    recipe = node_spec(fdp)
    keyword = fdp.ConsumeBool()

    def again(s):
        other = build(recipe, s)
        if keyword:
            return s.obj.__init__(name=other.name, children=other.children)
        return s.obj.__init__(other.name, other.children)
    return "__init__ again", again


OPS = [op_str, op_str, op_str, op_add, op_add, op_self, op_children, op_name, op_init]


if __name__ == "__main__":
    run(test_one_input)
