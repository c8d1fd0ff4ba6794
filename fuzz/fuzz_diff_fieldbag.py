"""FieldBag and NestedFieldBag (and a subclass of each) against their
plain-Python twins, on operation sequences decoded from the fuzz bytes (see
_diff.py for the engine and the rules on hostile objects).

    python fuzz_diff_fieldbag.py [libFuzzer arguments...]

Dotted and undotted keys (empty heads and rests, several dots, a str
subclass), keys of other types, nested plain dicts and levels as values,
every public method (item, attribute, mapping-mixin and dict ones), update
with mappings, pair sequences, iterators and bad elements, and hostile keys
and values that change the bag in the middle of an operation.
"""
import atheris
from _diff import Run, Side, pick, run, twin_module

import tavik.datastructures.fieldbag as pkg  # noqa: E402

twin = twin_module("fieldbag")  # tests/twins/fieldbag.py


class S(str):
    """A str subclass key: still a dotted key when it holds a "."."""


class PkgSubBag(pkg.FieldBag):
    pass


class TwinSubBag(twin.FieldBag):
    pass


class PkgSubNested(pkg.NestedFieldBag):
    pass


class TwinSubNested(twin.NestedFieldBag):
    pass


PkgSubBag.__name__ = TwinSubBag.__name__ = "SubBag"
PkgSubNested.__name__ = TwinSubNested.__name__ = "SubNested"
CLASSES = [("FieldBag", "FieldBag"), ("NestedFieldBag", "NestedFieldBag"),
           (PkgSubBag, TwinSubBag), (PkgSubNested, TwinSubNested)]

KEYS = ["a", "b", "a.b", "a.c", "b.a", "a.b.c", "a.", ".a", ".", "..", "", "x.y.z",
        "keys", "update", "__class__", 1, 1.0, True, None, (1,), ("a.b",), b"a.b"]


def act_clear(side):
    dict.clear(side.obj)


def act_set(side):
    dict.__setitem__(side.obj, "a", 7)


def act_level(side):
    dict.__setitem__(side.obj, "a", side.level())


def act_drop(side):
    dict.pop(side.obj, "a", None)


ACTIONS = [act_clear, act_set, act_level, act_drop]


class FSide(Side):
    def level(self):
        cls = self.ns.NestedFieldBag
        return cls()


def key_spec(fdp):
    k = fdp.ConsumeIntInRange(0, 2 * len(KEYS) + 3)
    if k >= len(KEYS) + 4:
        return ("k", KEYS[k - len(KEYS) - 4])
    if k < len(KEYS):
        return ("k", KEYS[k])
    if k == len(KEYS):
        return ("S", pick(fdp, ["a.b", "a", ".b", "a.b.c"]))
    if k == len(KEYS) + 1:
        return ("list",)
    if k == len(KEYS) + 2:
        return ("k", fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 5)))
    return ("h", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1))


def value_spec(fdp, depth=0):
    v = fdp.ConsumeIntInRange(0, 12 if depth < 3 else 3)
    if v >= 10:
        v = 0
    if v == 0:
        return ("k", fdp.ConsumeIntInRange(-2, 5))
    if v == 1:
        return ("k", pick(fdp, ["x", "1", "true", "", None, 1.5]))
    if v == 2:
        return ("list", [value_spec(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 2))])
    if v == 3:
        return ("h", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1))
    if v in (4, 5, 6):
        return ("dict", [(key_spec(fdp), value_spec(fdp, depth + 1))
                         for _ in range(fdp.ConsumeIntInRange(0, 3))])
    if v == 7:
        return ("level", [(key_spec(fdp), value_spec(fdp, depth + 1))
                          for _ in range(fdp.ConsumeIntInRange(0, 2))])
    if v == 8:
        return ("bag", [(key_spec(fdp), value_spec(fdp, depth + 1))
                        for _ in range(fdp.ConsumeIntInRange(0, 2))])
    return ("pairs", [(key_spec(fdp), value_spec(fdp, depth + 1))
                      for _ in range(fdp.ConsumeIntInRange(0, 2))])


def build(recipe, side):
    tag = recipe[0]
    if tag == "k":
        return recipe[1]
    if tag == "S":
        return S(recipe[1])
    if tag == "list":
        return [build(x, side) for x in recipe[1]] if len(recipe) > 1 else []
    if tag == "h":
        return side.hostile(recipe[1], ACTIONS[recipe[2]])
    items = []
    for k, v in recipe[1]:
        try:
            items.append((build(k, side), build(v, side)))
        except TypeError:
            pass
    if tag == "pairs":
        return items
    made = {"dict": dict, "level": side.ns.NestedFieldBag, "bag": side.ns.FieldBag}[tag]()
    for k, v in items:
        try:
            dict.__setitem__(made, k, v)
        except TypeError:  # an unhashable key: left out, on both sides
            pass
    return made


def source_spec(fdp):
    """What update and the constructor get: a mapping, a list of pairs (some
    bad), an iterator of them, or nothing."""
    shape = fdp.ConsumeIntInRange(0, 5)
    if shape == 0:
        return None
    if shape in (1, 2):
        return ("map", value_spec(fdp, 2) if shape == 2 else
                ("dict", [(key_spec(fdp), value_spec(fdp, 1))
                          for _ in range(fdp.ConsumeIntInRange(0, 3))]))
    elements = []
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        e = fdp.ConsumeIntInRange(0, 4)
        if e <= 1:
            elements.append(("pair", key_spec(fdp), value_spec(fdp, 1)))
        elif e == 2:
            elements.append(("raw", pick(fdp, [("a", 1, 2), "ab", "abc", [1, 2], 5, ("a",)])))
        elif e == 3:
            elements.append(("listpair", key_spec(fdp), value_spec(fdp, 1)))
        else:
            elements.append(("h", fdp.ConsumeIntInRange(0, 3),
                             fdp.ConsumeIntInRange(0, len(ACTIONS) - 1)))
    return ("seq", elements, shape)


def build_source(recipe, side):
    if recipe is None:
        return ()
    if recipe[0] == "map":
        return (build(recipe[1], side),)
    out = []
    for e in recipe[1]:
        if e[0] == "pair":
            out.append((build(e[1], side), build(e[2], side)))
        elif e[0] == "listpair":
            out.append([build(e[1], side), build(e[2], side)])
        elif e[0] == "raw":
            out.append(e[1])
        else:
            out.append(side.hostile(e[1], ACTIONS[e[2]]))
    shape = recipe[2]
    if shape == 4:
        return (iter(out),)
    if shape == 5:
        return (tuple(out),)
    return (out,)


def kwargs_spec(fdp):
    return [(pick(fdp, ["a", "b", "c", "a.b", "x"]), value_spec(fdp, 2))
            for _ in range(fdp.ConsumeIntInRange(0, 2))]


def build_kwargs(recipe, side):
    return {k: build(v, side) for k, v in recipe}


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = FSide("package", pkg), FSide("twin", twin)
    pc, tc = pick(fdp, CLASSES)
    pcls = getattr(pkg, pc) if isinstance(pc, str) else pc
    tcls = getattr(twin, tc) if isinstance(tc, str) else tc
    src, kw = source_spec(fdp), kwargs_spec(fdp)
    a, b = r.compare("constructor",
                     lambda: pcls(*build_source(src, p), **build_kwargs(kw, p)),
                     lambda: tcls(*build_source(src, t), **build_kwargs(kw, t)), p, t)
    p.obj = a[1] if a[0] == "ok" else pcls()
    t.obj = b[1] if b[0] == "ok" else tcls()
    r.same_state("constructor", p.obj, t.obj)
    for _ in range(fdp.ConsumeIntInRange(1, 24)):
        if fdp.remaining_bytes() == 0:
            break
        name, fn = pick(fdp, OPS)(fdp)
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def kv(body, name):
    def make(fdp):
        k, v = key_spec(fdp), value_spec(fdp)
        return name, lambda s: body(s, build(k, s), build(v, s))
    return make


def op_update(fdp):
    src, kw = source_spec(fdp), kwargs_spec(fdp)
    extra = fdp.ConsumeIntInRange(0, 8) == 0
    return "update", lambda s: s.obj.update(*build_source(src, s), *([1] if extra else []),
                                            **build_kwargs(kw, s))


def op_init_again(fdp):
    src = source_spec(fdp)
    return "__init__ again", lambda s: s.obj.__init__(*build_source(src, s))


def attr(fdp):
    return pick(fdp, ["a", "b", "keys", "update", "x", "missing", "__dict__", "get"])


def op_getattr(fdp):
    n = attr(fdp)
    return "getattr", lambda s: getattr(s.obj, n)


def op_setattr(fdp):
    n, v = attr(fdp), value_spec(fdp)
    if n == "__dict__":
        n = "y"
    return "setattr", lambda s: setattr(s.obj, n, build(v, s))


def op_delattr(fdp):
    n = attr(fdp)
    return "delattr", lambda s: delattr(s.obj, n)


def op_pop_default(fdp):
    k, v = key_spec(fdp), value_spec(fdp)
    return "pop(k, d)", lambda s: s.obj.pop(build(k, s), build(v, s))


def op_eq(fdp):
    v = value_spec(fdp)
    return "==", lambda s: (s.obj == build(v, s), s.obj != s.obj.copy())


OPS = [
    kv(lambda s, k, v: s.obj.__setitem__(k, v), "setitem"),
    kv(lambda s, k, v: s.obj.__setitem__(k, v), "setitem"),
    kv(lambda s, k, v: s.obj[k], "getitem"),
    kv(lambda s, k, v: s.obj.__delitem__(k), "delitem"),
    kv(lambda s, k, v: k in s.obj, "contains"),
    kv(lambda s, k, v: s.obj.get(k), "get"),
    kv(lambda s, k, v: s.obj.get(k, v), "get(k, d)"),
    kv(lambda s, k, v: s.obj.pop(k), "pop"),
    op_pop_default,
    kv(lambda s, k, v: s.obj.setdefault(k), "setdefault"),
    kv(lambda s, k, v: s.obj.setdefault(k, v), "setdefault(k, d)"),
    op_update, op_update,
    op_init_again,
    op_getattr, op_setattr, op_delattr,
    kv(lambda s, k, v: (list(s.obj.keys()), list(s.obj.values()), list(s.obj.items())),
       "keys/values/items"),
    kv(lambda s, k, v: (len(s.obj), list(s.obj)), "len/iter"),
    kv(lambda s, k, v: repr(s.obj), "repr"),
    kv(lambda s, k, v: s.obj.copy(), "copy"),
    kv(lambda s, k, v: s.obj.popitem(), "popitem"),
    kv(lambda s, k, v: s.obj.clear(), "clear"),
    op_eq,
    kv(lambda s, k, v: (s.obj.__dict__ is s.obj, vars(s.obj) is s.obj), "__dict__"),
]



if __name__ == "__main__":
    run(test_one_input)
