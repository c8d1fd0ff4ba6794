"""Configuration against its plain-Python twin: INI and YAML text built from
the fuzz bytes (tokens of both formats, dotted section and option names,
values that typecast_str converts), loaded by load_cfgs and load_yamls into
the same store on both sides, mixed with item operations and copies (see
_diff.py for the engine).

    python fuzz_diff_configuration.py [libFuzzer arguments...]

Both sides read the same files.  Parser and YAML errors carry the file name,
which is the same on both sides.  load_entrypoint runs on a group that no
installed package publishes (both return []).
"""
import os
import tempfile

import atheris
from _diff import Run, Side, pick, run, twin_module

import tavik.datastructures.configuration as pkg  # noqa: E402

twin = twin_module("configuration")  # tests/twins/configuration.py

INI_TOKENS = ["[", "]", "[DEFAULT]", "[s]", "[a.b]", "[a]", "[t]", "\n", "\n", "\n", "=", " = ",
              "x", "y", "Name", "a.b", "k: v", "# c", "; c", "%(x)s", "%", "1", "-7", "1.5",
              "true", "False", "007", " ", "\t", "v", "[s]\nx = 1\n", "x = 2\n",
              "[DEFAULT]\nx = 1\n"]
YAML_TOKENS = ["a:", "b:", "a.b:", "  ", "\n", "\n", "- ", "1", "true", "1.5", "null", "'x'",
               "{", "}", "[", "]", ", ", ": ", "&r ", "*r", "!!str ", "---", "x", "c: 3\n",
               "a:\n  b: 1\n", "? ", "\"q\"", "~", "[[1, 2]]"]


def text_from(fdp, tokens):
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, 24)):
        if fdp.ConsumeIntInRange(0, 7) == 0:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(1, 4)))
        else:
            parts.append(pick(fdp, tokens))
    return "".join(parts)


class Files:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tavik-fuzz-cfg-")
        self.n = 0

    def write(self, text, suffix, raw=False):
        self.n = (self.n + 1) % 8
        path = os.path.join(self.dir, "f%d.%s" % (self.n, suffix))
        with open(path, "wb") as f:
            f.write(text if raw else text.encode("utf-8", "surrogatepass"))
        return path


FILES = Files()
MISSING = os.path.join(FILES.dir, "missing.cfg")

KEYS = ["a", "b", "a.b", "s", "s.x", "DEFAULT", "a.b.c", "t", "", "a.", 1]
VALUES = ["1", "-7", "1.5", "true", "007", "x", 3, None, [1], {"p": "2"}, {"q": {"r": "false"}}]


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = Side("package", pkg), Side("twin", twin)
    p.obj, t.obj = pkg.Configuration(), twin.Configuration()
    for _ in range(fdp.ConsumeIntInRange(1, 10)):
        if fdp.remaining_bytes() == 0:
            break
        kind = fdp.ConsumeIntInRange(0, 12)
        if kind <= 3:
            paths = [FILES.write(text_from(fdp, INI_TOKENS), "cfg")
                     for _ in range(fdp.ConsumeIntInRange(1, 2))]
            if fdp.ConsumeBool():
                paths.append(MISSING)
            name, fn = "load_cfgs", lambda s: s.obj.load_cfgs(*paths)
        elif kind <= 6:
            paths = [FILES.write(text_from(fdp, YAML_TOKENS), "yaml")
                     for _ in range(fdp.ConsumeIntInRange(1, 2))]
            if fdp.ConsumeBool():
                paths.insert(0, MISSING)
            name, fn = "load_yamls", lambda s: s.obj.load_yamls(*paths)
        elif kind == 7:
            raw = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 40))
            path = FILES.write(raw, pick(fdp, ["cfg", "yaml"]), raw=True)
            name = "load raw bytes"
            fn = (lambda s: s.obj.load_cfgs(path)) if path.endswith("cfg") else \
                 (lambda s: s.obj.load_yamls(path))
        elif kind == 8:
            k, v = pick(fdp, KEYS), pick(fdp, range(len(VALUES)))
            name, fn = "setitem", lambda s: s.obj.__setitem__(k, _fresh(VALUES[v]))
        elif kind == 9:
            k = pick(fdp, KEYS)
            name, fn = "getitem/contains/get", lambda s: (k in s.obj, s.obj.get(k), s.obj[k])
        elif kind == 10:
            name, fn = "copy", lambda s: _copy_check(s.obj)
        elif kind == 11:
            k = pick(fdp, KEYS)
            name, fn = "pop/delitem", lambda s: (s.obj.pop(k, "gone"), s.obj.__delitem__(k))
        else:
            name, fn = "load_entrypoint", lambda s: s.obj.load_entrypoint("tavik.fuzz.none")
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def _fresh(v):
    """A new object for mutable values, so the sides never share one."""
    if isinstance(v, dict):
        return {k: _fresh(x) for k, x in v.items()}
    if isinstance(v, list):
        return list(v)
    return v


def _copy_check(obj):
    c = obj.copy()
    # The copy's levels are new objects: changing one leaves the original.
    for _k, v in list(dict.items(c)):
        if isinstance(v, dict):
            dict.__setitem__(v, "copied", 1)
    return c, obj


if __name__ == "__main__":
    run(test_one_input)
