"""And, Or, Not, BaseLogic and logic_str against their plain-Python twins:
expression trees decoded from the fuzz bytes (patterns, some invalid;
callables; nested logic objects; rejected arguments), called with items of
several types, shown with str/repr, compared, and read back by logic_str,
together with logic_str on random text built from logic tokens (see _diff.py
for the engine and the rules on hostile objects).

    python fuzz_diff_logic.py [libFuzzer arguments...]

Known difference, left out of the comparison: a pattern text holding a quote,
a backslash, a line break, NUL or a lone surrogate is shown by the package as
a Python string literal (so that logic_str reads it back), where the
documented string form puts the text between single quotes unescaped.  The
string forms (str, repr, and logic_str of them) of a tree holding such a
pattern are not compared.

logic_str evaluates its text.  Random text is only evaluated when every name
in it (outside string literals) is one of a few harmless ones and it has no
operator that could build a huge object (`*`, `**`, `<<`): the target must
not run arbitrary built-ins, and a text the filter refuses gives the same
ValueError-or-result on both sides anyway.
"""
import io
import tokenize

import atheris
from _diff import Run, Side, pick, register, run, twin_module

import tavik.datastructures.logic as pkg  # noqa: E402

twin = twin_module("logic")  # tests/twins/logic.py

register("logic", pkg.BaseLogic, twin.BaseLogic)

PATTERNS = ["a", "b", "^a", "b$", "a.*", "x?y", "[ab]", "(", "", "\\d", "'", "1", "None"]
ITEMS = ["a", "b", "ab", "xy", "", 1, 0, None, ("a",), "abc"]


class Pred:
    """A callable expression with a stable repr."""

    def __init__(self, n):
        self.n = n

    def __call__(self, item):
        return len(str(item)) > self.n

    def __repr__(self):
        return "Pred(%d)" % self.n

    def __eq__(self, other):
        return isinstance(other, Pred) and other.n == self.n

    __hash__ = None


def act_clear(side):
    side.obj.expressions.clear()


def act_append(side):
    side.obj.expressions.append(Pred(0))


def act_class(side):
    side.obj.__class__ = side.ns.Or if type(side.obj) is side.ns.And else side.ns.And


ACTIONS = [act_clear, act_append, act_class]


def expr_spec(fdp, depth=0):
    e = fdp.ConsumeIntInRange(0, 9 if depth < 3 else 4)
    if e <= 2:
        return ("re", pick(fdp, PATTERNS))
    if e == 3:
        return ("pred", fdp.ConsumeIntInRange(0, 3))
    if e == 4:
        return ("bad", pick(fdp, [5, None, b"a", 1.5]))
    if e == 5:
        return ("h", fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, len(ACTIONS) - 1))
    return logic_spec(fdp, depth + 1)


def logic_spec(fdp, depth=0):
    cls = pick(fdp, ["And", "Or", "Not", "And", "Or", "Not", "BaseLogic"])
    return ("logic", cls, [expr_spec(fdp, depth) for _ in range(fdp.ConsumeIntInRange(0, 3))])


def build(recipe, side):
    if recipe[0] == "re":
        return recipe[1]
    if recipe[0] == "pred":
        return Pred(recipe[1])
    if recipe[0] == "bad":
        return recipe[1]
    if recipe[0] == "h":
        return side.hostile(recipe[1], ACTIONS[recipe[2]])
    return getattr(side.ns, recipe[1])(*[build(x, side) for x in recipe[2]])


def item(fdp, side_items):
    return pick(fdp, ITEMS)


TOKENS = ["And", "Or", "Not", "BaseLogic", "(", ")", ", ", "'a'", "'^b'", "'('", "'x|y'",
          "string", "re", ".", "compile", "logic_str", "1", "True", "None", "[", "]", "'",
          "\\", "\"", "Not(string)", "And('a', Or('b', 'c'))", " ", "=", "expressions",
          "__class__", "+", "-", "if", "else", "lambda", "x", ":"]
SAFE_NAMES = {"And", "Or", "Not", "BaseLogic", "string", "re", "compile", "logic_str",
              "True", "False", "None", "if", "else", "and", "or", "not", "in", "is",
              "expressions", "pattern", "search", "upper", "lower", "strip"}


def random_text(fdp):
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, 12)):
        if fdp.ConsumeIntInRange(0, 9) == 0:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(1, 3)))
        else:
            parts.append(pick(fdp, TOKENS))
    return "".join(parts)


def safe(text):
    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type == tokenize.NAME and tok.string not in SAFE_NAMES:
                return False
            if tok.type == tokenize.OP and tok.string in ("*", "**", "<<", "@", "*=", "**="):
                return False
            if tok.type == tokenize.NUMBER and len(tok.string) > 6:
                return False
    except (tokenize.TokenError, SyntaxError, ValueError):
        return False
    return "\0" not in text


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    r = Run()
    p, t = Side("package", pkg), Side("twin", twin)
    recipe = logic_spec(fdp)
    a, b = r.compare("constructor", lambda: build(recipe, p), lambda: build(recipe, t), p, t)
    p.obj = a[1] if a[0] == "ok" else pkg.And()
    t.obj = b[1] if b[0] == "ok" else twin.And()
    for _ in range(fdp.ConsumeIntInRange(1, 12)):
        if fdp.remaining_bytes() == 0:
            break
        name, fn = pick(fdp, OPS)(fdp)
        r.compare(name, lambda: fn(p), lambda: fn(t), p, t)
        r.same_state(name, p.obj, t.obj)


def op_call(fdp):
    items = [pick(fdp, ITEMS) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    hostile = fdp.ConsumeIntInRange(0, 6) == 0
    act = fdp.ConsumeIntInRange(0, len(ACTIONS) - 1)

    def call(s):
        args = list(items)
        if hostile:
            args.append(s.hostile(0, ACTIONS[act]))
        return s.obj(*args)
    return "call", call


UNQUOTABLE = set("'\\\n\r\0")


def quotable(obj, seen=()):
    """Whether every pattern text in the tree reads back between quotes."""
    if id(obj) in seen:
        return True
    for e in getattr(obj, "expressions", ()):
        text = getattr(e, "pattern", None)
        if isinstance(text, str) and (UNQUOTABLE & set(text)
                                      or any(0xD800 <= ord(c) <= 0xDFFF for c in text)):
            return False
        if not quotable(e, seen + (id(obj),)):
            return False
    return True


def string_form(fn):
    def run_it(s):
        if not quotable(s.obj):
            return "<not compared: a pattern text that is shown as a literal>"
        return fn(s)
    return run_it


def op_str(fdp):
    return "str/repr", string_form(lambda s: (str(s.obj), repr(s.obj)))


def op_round_trip(fdp):
    return "logic_str(str(x))", string_form(lambda s: (s.ns.logic_str(str(s.obj)) == s.obj))


def op_eq(fdp):
    recipe = logic_spec(fdp)
    return "==", lambda s: (s.obj == build(recipe, s), s.obj != s.obj, s.obj == 1)


def op_text(fdp):
    text = random_text(fdp)
    if not safe(text):
        text = repr(text)  # a str literal: the ValueError of a non-logic result
    return "logic_str(text)", lambda s: s.ns.logic_str(text)


def op_keyword(fdp):
    text = pick(fdp, ["And('a')", "Not(string)", "Or(", "'a'"])
    return "logic_str(string=)", lambda s: s.ns.logic_str(string=text)


def op_mutate(fdp):
    recipe = expr_spec(fdp)

    def mutate(s):
        e = build(recipe, s)
        s.obj.expressions.append(e if not isinstance(e, str) else __import__("re").compile(e))
    return "expressions.append", mutate


def op_hash(fdp):
    return "hash", lambda s: hash(s.obj)


OPS = [op_call, op_call, op_call, op_str, op_round_trip, op_eq, op_text, op_text, op_text,
       op_keyword, op_mutate, op_hash]


if __name__ == "__main__":
    run(test_one_input)
