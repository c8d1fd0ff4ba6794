"""The differential engine shared by the fuzz_diff_* targets.

Each target decodes the fuzzer's bytes into a sequence of operations on one
class and runs every operation twice: on the package's class and on its
plain-Python twin (tests/twins/).  Arguments are decoded once, as specs, and
built afresh for each side (`Side.build`), so that the two sides never share a
mutable object.  After every operation the outcome (the result, or the
exception's type and message) and the state of both objects are compared in a
canonical form (`canon`); any difference raises `Mismatch`, which atheris
reports as a finding, as it does a crash or a sanitizer report.

Hostile objects (`Hostile`: keys, values, positions, items) run an action on
the side's own container from inside a dunder (`__eq__`, `__hash__`,
`__index__`, `__len__`, `__iter__`, `__str__`, `__bool__`).  When and how often
those dunders run is not fixed: the package may look a key up once where the
Python algorithm looks twice, or skip a comparison that cannot change the
result.  So once an action has fired on either side, the run is *diverged*:
the operations go on (on both sides, for crashes and sanitizer reports), but
only what holds whatever the order is checked: every exception is an
`Exception` (never a crash, never a `SystemError`), and results are no longer
compared.  The same applies when either side meets `RecursionError` or
`MemoryError`, whose point of failure depends on stack and allocator.
"""
import importlib
import os
import re
import sys
import weakref

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_here), "tests"))

import atheris  # noqa: E402


def twin_module(name):
    """The plain-Python twin of module `name`: tests/twins/<name>.py (tests/
    is put on sys.path above, whatever order the targets' imports take)."""
    return importlib.import_module("twins." + name)


class Mismatch(AssertionError):
    pass


# Exceptions whose point of failure is not fixed by the algorithms.
UNSTABLE = (RecursionError, MemoryError)
# An internal error of the C++ side is a finding in every mode.
NEVER = (SystemError,)

_address = re.compile(r" at 0x[0-9a-fA-F]+")


def canon(obj, _seen=None):
    """A comparable, implementation-independent form of `obj`: type names
    (the package and the twins use the same class names) and contents."""
    if _seen is None:
        _seen = set()
    t = type(obj)
    if obj is None or t in (bool, int, float, str, bytes):
        return (t.__name__, repr(obj))
    if isinstance(obj, Hostile):
        return ("H", obj.tag)
    if isinstance(obj, Thing):
        return ("Thing", obj.tag)
    if isinstance(obj, weakref.ReferenceType):
        return ("ref", canon(obj()))
    if id(obj) in _seen:
        return ("cycle", t.__name__)
    _seen = _seen | {id(obj)}
    if isinstance(obj, BaseException):
        return ("exc", t.__name__, message(obj))
    if isinstance(obj, re.Pattern):
        return ("re", obj.pattern, obj.flags)
    name = t.__name__
    kind = kind_of(t)
    if kind == "rankmap":
        d = obj.__dict__
        return (name, canon(d.get("_data"), _seen), canon(d.get("_order"), _seen))
    if kind == "wispseq":
        return (name, tuple(canon(r, _seen) for r in list(obj.__dict__.get("data", ()))))
    if kind == "logic":
        return (name, canon(obj.__dict__.get("expressions"), _seen))
    if kind == "ramus":
        d = obj.__dict__
        return (name, canon(d.get("name"), _seen), canon(d.get("children"), _seen))
    if isinstance(obj, dict):
        return (name, tuple((canon(k, _seen), canon(v, _seen)) for k, v in list(dict.items(obj))))
    if isinstance(obj, (list, tuple)):
        return (name, tuple(canon(x, _seen) for x in list(obj)))
    if isinstance(obj, (set, frozenset)):
        return (name, tuple(sorted(repr(canon(x, _seen)) for x in obj)))
    if isinstance(obj, type):
        return ("type", obj.__name__)
    if callable(obj):
        return ("callable", getattr(obj, "__name__", name))
    if hasattr(t, "__next__"):
        return ("iterator",)
    return ("object", name)


KINDS = {}


def register(kind, *classes):
    """Classes whose instances `canon` shows by their attributes."""
    for c in classes:
        KINDS[c] = kind


def kind_of(t):
    for c in t.__mro__:
        k = KINDS.get(c)
        if k:
            return k
    return None


# Argument binding of the package's functions has its own messages (the
# frame's); the twins are plain Python functions.  The binding rules
# themselves are checked by the tests: here a binding error counts as one.
_binding = re.compile(r"(takes (exactly |at most |at least |from )?\d+ (positional )?argument"
                      r"|missing \d+ required|unexpected keyword argument"
                      r"|multiple values for (keyword )?argument)")


def message(exc):
    text = _address.sub("", str(exc))
    if isinstance(exc, TypeError) and _binding.search(text):
        return "<argument binding>"
    return text


def _bare(e):
    """The exception without its traceback and chain: their frames would keep
    the operation's objects alive (a twin's frames hold what the C++ does
    not), and objects must die when a side drops them."""
    e.__traceback__ = None
    e.__context__ = e.__cause__ = None
    return e


class Run:
    """One input's run: the two sides and whether they have diverged."""

    def __init__(self):
        self.diverged = False
        self.step = 0

    def outcome(self, fn):
        try:
            return ("ok", fn())
        except NEVER:
            raise
        except UNSTABLE as e:
            self.diverged = True
            return ("raised", _bare(e))
        except Exception as e:  # noqa: BLE001 - the exception is the outcome
            return ("raised", _bare(e))

    def compare(self, what, pkg_fn, twin_fn, pkg_side, twin_side):
        """Runs one operation on both sides and compares the outcomes."""
        self.step += 1
        Hostile.fired = False
        a = self.outcome(pkg_fn)
        b = self.outcome(twin_fn)
        if Hostile.fired:
            self.diverged = True
        pkg_side.disarm()
        twin_side.disarm()
        if self.diverged:
            return a, b
        ca, cb = (a[0], canon(a[1])), (b[0], canon(b[1]))
        if ca != cb:
            raise Mismatch("step %d, %s:\n  package: %r\n  twin:    %r"
                           % (self.step, what, ca, cb))
        return a, b

    def same_state(self, what, pkg_obj, twin_obj):
        if self.diverged:
            return
        try:
            ca, cb = canon(pkg_obj), canon(twin_obj)
        except UNSTABLE:
            self.diverged = True
            return
        if ca != cb:
            raise Mismatch("state after step %d, %s:\n  package: %r\n  twin:    %r"
                           % (self.step, what, ca, cb))


class Thing:
    """A weakly referable object with a tag: equal and ordered by tag."""
    __slots__ = ("tag", "__weakref__")

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return isinstance(other, Thing) and other.tag == self.tag

    def __lt__(self, other):
        return self.tag < other.tag

    def __hash__(self):
        return hash(self.tag)

    def __repr__(self):
        return "Thing(%r)" % (self.tag,)


class Hostile(Thing):
    """A Thing whose dunders run `action(side)` once, on the side that built
    it, the first time any of them is called while armed."""
    __slots__ = ("action", "side", "armed", "length", "items")
    fired = False

    def __init__(self, tag, action, side, length=2, items=("h", 1)):
        super().__init__(tag)
        self.action, self.side, self.armed = action, side, True
        self.length, self.items = length, items

    def _fire(self):
        if self.armed:
            self.armed = False
            Hostile.fired = True
            self.action(self.side)

    def __eq__(self, other):
        self._fire()
        return super().__eq__(other)

    def __hash__(self):
        self._fire()
        return hash(self.tag)

    def __index__(self):
        self._fire()
        return self.tag if isinstance(self.tag, int) else 0

    def __len__(self):
        self._fire()
        return self.length

    def __iter__(self):
        self._fire()
        return iter(self.items)

    def __getitem__(self, i):
        self._fire()
        return self.items[i]

    def __str__(self):
        self._fire()
        return "h%s" % (self.tag,)

    def __bool__(self):
        self._fire()
        return True

    def __call__(self, *args):
        self._fire()
        return True


class Side:
    """One side of the comparison: its module namespace (`ns`: the package's
    classes or the twins'), the container under test (`obj`, for hostile
    actions) and the objects it keeps alive (`alive`)."""

    def __init__(self, name, ns):
        self.name, self.ns = name, ns
        self.obj = None
        self.alive = {}
        self.hostiles = []

    def disarm(self):
        for h in self.hostiles:
            h.armed = False
        self.hostiles.clear()

    def hostile(self, tag, action, **kw):
        h = Hostile(tag, action, self, **kw)
        self.hostiles.append(h)
        return h

    def thing(self, tag):
        """The live Thing of this tag (made on first use)."""
        t = self.alive.get(tag)
        if t is None:
            t = self.alive[tag] = Thing(tag)
        return t

    def kill(self, tag):
        self.alive.pop(tag, None)


def pick(fdp, seq):
    return seq[fdp.ConsumeIntInRange(0, len(seq) - 1)]


def text(fdp, n=6):
    return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, n))


def run(test_one_input):
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
