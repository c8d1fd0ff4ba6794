"""FieldBag, NestedFieldBag and Configuration against user code that runs in
the middle of an operation (a key's __hash__, a value's items(), an override,
a finalizer run by a collection at an allocation) and changes or frees what
the operation is using: the class, its methods, the metaclass, the abstract
base class registry.  The result is the one the Python-level definitions give,
or a Python exception; never a crash.

Cases that may crash run in a child interpreter (the `child` fixture); each
prints what it observed."""
import textwrap

import pytest

import tavik.datastructures.configuration as configuration
from tavik.datastructures.configuration import Configuration
from tavik.datastructures.fieldbag import NestedFieldBag

PRELUDE = """\
import gc
from collections.abc import Mapping
from tavik.datastructures.fieldbag import FieldBag, NestedFieldBag

def attempt(fn):
    try:
        r = fn()
    except Exception as e:
        print(type(e).__name__, e)
    else:
        if r is not None:
            print(r)

def arm(action):
    # A cyclic object whose finalizer runs `action` at the next collection;
    # from now on a collection runs at nearly every allocation.
    class Trap:
        def __del__(self):
            action()
    gc.disable()
    t = Trap()
    t.cycle = t
    del t
    gc.set_threshold(1)
    gc.enable()

def scribble():
    # Reuses freed small blocks, so that a stale pointer into them shows.
    global JUNK
    JUNK = [bytes([255]) * n for n in range(1, 600)]

def settle():
    gc.disable()
    gc.set_threshold(700)
"""


def run(child, source):
    return child(PRELUDE + textwrap.dedent(source))


def expect(text):
    return textwrap.dedent(text).lstrip("\n")


# ---------------------------------------------------------------------------
# Borrowed across a call into Python: a method found on the type, the type
# itself, held while user code deletes or replaces it.

BORROWED = [
    ("update-store-deletes-setitem", """
        class K(str):
            def __hash__(self):
                del NestedFieldBag.__setitem__
                scribble()
                raise RuntimeError('hash')
        attempt(lambda: NestedFieldBag().update([(K('a'), 1)]))
        print('__setitem__' in vars(NestedFieldBag))
    """, """
        RuntimeError hash
        False
    """),
    # setdefault's `self[key] = default` runs after the user's __getitem__
    # (here its __missing__) deleted the type's __setitem__: the store looks
    # the method up at that moment.
    ("setdefault-store-after-setitem-freed", """
        from tavik.datastructures.configuration import Configuration
        class C(Configuration):
            def __missing__(self, key):
                del Configuration.__setitem__
                scribble()
                raise KeyError(key)
        c = C()
        c.update({'a': {'b': 1}})
        print(c, type(c['a']).__name__)
    """, """
        C({'a': C({'b': 1})}) C
    """),
    ("setdefault-store-uses-setitem-of-that-moment", """
        import tavik.datastructures.configuration as configuration
        from tavik.datastructures.configuration import Configuration
        seen = []
        configuration.typecast_str = lambda v: (seen.append(type(v).__name__), v)[1]
        class C(Configuration):
            def __missing__(self, key):
                del Configuration.__setitem__
                raise KeyError(key)
        c = C()
        c['a.b'] = '1'
        print(seen, c)
    """, """
        ['str'] C({'a': C({'b': '1'})})
    """),
    ("setdefault-store-replaced-setitem", """
        class C(NestedFieldBag):
            def __missing__(self, key):
                C.__setitem__ = lambda self, k, v: print('replaced', k)
                raise KeyError(key)
        c = C()
        c['a.b'] = 1
        print(dict(c))
    """, """
        replaced a
        replaced b
        {}
    """),
    # Every cache slot is taken over by other types while the user's
    # __getitem__ runs; the store that follows is still the type's own.
    ("setdefault-store-after-cache-eviction", """
        others = [type('O%d' % i, (NestedFieldBag,), {}) for i in range(12)]
        class C(NestedFieldBag):
            def __missing__(self, key):
                for o in others:
                    o()['x.y'] = 1
                raise KeyError(key)
            def __setitem__(self, k, v):
                print('own setitem', k)
                NestedFieldBag.__setitem__(self, k, v)
        c = C()
        NestedFieldBag.__setitem__(c, 'a.b', 1)
        print(c)
    """, """
        own setitem a
        own setitem b
        C({'a': C({'b': 1})})
    """),
    # type(self) changes while setdefault runs: the level is checked against
    # the class the instance has then.
    ("setitem-class-assigned-in-setdefault", """
        class T(NestedFieldBag): pass
        class S(NestedFieldBag):
            def setdefault(self, key, default):
                self.__class__ = T
                return NestedFieldBag.setdefault(self, key, default)
        b = S()
        attempt(lambda: b.__setitem__('a.b', 1))
        print(type(b).__name__, type(b['a']).__name__, dict(b['a']))
    """, """
        KeyError 'target key "a" is a value, cannot update value against another T'
        T S {}
    """),
    ("setitem-class-assigned-and-freed-in-setdefault", """
        class T(NestedFieldBag): pass
        class S(NestedFieldBag):
            def setdefault(self, key, default):
                self.__class__ = T
                arm(lambda: None)
                return T()
        b = S()
        del S
        b['a.b'] = 1
        settle()
        print(type(b).__name__, b)
    """, """
        T T({})
    """),
    # Each pair of update makes its new level with the class the instance
    # has at that pair.
    ("update-class-assigned-mid-update", """
        class T(NestedFieldBag): pass
        class S(NestedFieldBag): pass
        class V(dict):
            def items(self):
                outer.__class__ = T
                return dict.items(self)
        outer = S()
        outer.update([('a', V(x=1)), ('b', {'y': 2})])
        print(type(outer).__name__, type(outer['a']).__name__, type(outer['b']).__name__)
    """, """
        T S T
    """),
    ("update-class-assigned-and-freed-mid-update", """
        class T(NestedFieldBag): pass
        class S(NestedFieldBag): pass
        class V(dict):
            def items(self):
                outer.__class__ = T
                del outer['a']
                arm(lambda: None)
                return dict.items(self)
        outer = S()
        del S
        outer.update([('a', V(x=1)), ('b', {'y': 2})])
        settle()
        print(type(outer).__name__, outer)
    """, """
        T T({'b': T({'y': 2})})
    """),
    ("getitem-level-class-assigned-in-missing", """
        class T(NestedFieldBag):
            def __missing__(self, key):
                return 'T-missing'
        class S(NestedFieldBag):
            def __missing__(self, key):
                self.__class__ = T
                return 'S-missing'
        b = NestedFieldBag()
        dict.__setitem__(b, 'l', S())
        print(b['l.x'], b['l.y'], type(b['l']).__name__)
    """, """
        S-missing T-missing T
    """),
    ("copy-class-assigned-in-metaclass-call", """
        from tavik.datastructures.configuration import Configuration
        class M(type(NestedFieldBag)):
            def __call__(cls, *args):
                c.__class__ = Configuration
                gc.collect()
                return super().__call__(*args)
        class C(Configuration, metaclass=M): pass
        c = C.__new__(C)
        Configuration.__init__(c, a=1)
        del C, M
        copied = c.copy()
        print(type(copied).__name__, copied, type(c).__name__)
    """, """
        C C({'a': 1}) Configuration
    """),
    ("configuration-setitem-deleted-by-typecast", """
        import tavik.datastructures.configuration as configuration
        from tavik.datastructures.configuration import Configuration
        def cast(v):
            if hasattr(Configuration, '__setitem__') and '__setitem__' in vars(Configuration):
                del Configuration.__setitem__
            gc.collect()
            return v
        configuration.typecast_str = cast
        c = Configuration()
        c['a.b.c'] = 1
        print(c)
    """, """
        Configuration({'a': Configuration({'b': Configuration({'c': 1})})})
    """),
]


@pytest.mark.parametrize("source, expected", [pytest.param(s, e, id=i) for i, s, e in BORROWED])
def test_borrowed_across_user_code(child, source, expected):
    assert run(child, source) == expect(expected)


# ---------------------------------------------------------------------------
# Facts about the classes that go stale while an operation runs: a fact taken
# before user code ran must be taken again where the operation asks again.

STALE = [
    # The abstract base class registry changes between two pairs of update:
    # the later pairs see the registration.
    ("mapping-registered-mid-update", """
        class K(str):
            def __hash__(self):
                Mapping.register(list)
                return str.__hash__(self)
        b = NestedFieldBag()
        attempt(lambda: b.update([(K('k'), 0), ('m', [('x', 1)])]))
        print(b)
    """, """
        AttributeError 'list' object has no attribute 'items'
        NestedFieldBag({'k': 0, 'm': NestedFieldBag({})})
    """),
    ("mapping-registered-between-updates", """
        b = NestedFieldBag()
        b.update(a=[('x', 1)], n=5)
        Mapping.register(list)
        attempt(lambda: b.update(c=[('y', 2)], m=6))
        print(b)
    """, """
        AttributeError 'list' object has no attribute 'items'
        NestedFieldBag({'a': [('x', 1)], 'n': 5, 'c': NestedFieldBag({})})
    """),
    ("mapping-subclass-hook-added", """
        b = NestedFieldBag()
        b.update(a=5)
        Mapping.__subclasshook__ = classmethod(
            lambda cls, C: True if C is tuple else NotImplemented)
        attempt(lambda: b.update(c=(('y', 2),)))
        print(b)
    """, """
        AttributeError 'tuple' object has no attribute 'items'
        NestedFieldBag({'a': 5, 'c': NestedFieldBag({})})
    """),
    ("standard-setdefault-code-replaced", """
        from collections.abc import MutableMapping
        b = NestedFieldBag()
        b['a.x'] = 1
        def setdefault(self, key, default=None):
            print('replaced setdefault', key)
            self[key] = default
            return default
        MutableMapping.setdefault.__code__ = setdefault.__code__
        b['c.x'] = 2
        print(b)
    """, """
        replaced setdefault c
        NestedFieldBag({'a': NestedFieldBag({'x': 1}), 'c': NestedFieldBag({'x': 2})})
    """),
    ("standard-setdefault-catches-another-keyerror", """
        import _collections_abc
        class S(NestedFieldBag):
            def __missing__(self, key):
                raise IndexError(key)
        b = S()
        attempt(lambda: b.__setitem__('a.x', 1))
        _collections_abc.KeyError = LookupError
        b['c.x'] = 2
        print(b)
    """, """
        IndexError a
        S({'c': S({'x': 2})})
    """),
    # The next __setitem__ after Configuration's is resolved before
    # typecast_str runs and called after it, whatever typecast_str changed.
    ("configuration-next-setitem-added-by-typecast", """
        import tavik.datastructures.configuration as configuration
        from tavik.datastructures.configuration import Configuration
        class Mix(dict): pass
        class C(Configuration, Mix): pass
        c = C()
        c['w'] = 0
        def cast(v):
            Mix.__setitem__ = lambda self, k, v: print('mix stores', k, v)
            return v
        configuration.typecast_str = cast
        c['p'] = 1
        print(dict(c))
    """, """
        mix stores p 1
        {'w': 0}
    """),
    ("configuration-next-setitem-replaced-by-typecast", """
        import tavik.datastructures.configuration as configuration
        from tavik.datastructures.configuration import Configuration
        c = Configuration()
        c['w'] = 0
        def cast(v):
            NestedFieldBag.__setitem__ = lambda self, k, v: print('replaced', k)
            return v
        configuration.typecast_str = cast
        c['p'] = 1
        c['q'] = 2
        print(dict(c))
    """, """
        replaced q
        {'w': 0, 'p': 1}
    """),
]


@pytest.mark.parametrize("source, expected",
                         [pytest.param(s, e, id=i) for i, s, e in STALE if e is not None])
def test_stale_facts(child, source, expected):
    assert run(child, source) == expect(expected)


# ---------------------------------------------------------------------------
# Keys and results of unexpected types: str subclasses as dotted keys, user
# objects in messages.

TYPES = [
    ("dotted-key-str-subclass", """
        class K(str):
            def split(self, *a):
                raise AssertionError('not called')
            def __contains__(self, x):
                raise AssertionError('not called')
            def __hash__(self):
                return 0
        b = NestedFieldBag()
        b[K('a.b.c')] = 1
        print(b, K('a.b') in b, b[K('a.b.c')], [type(k) for k in b], [type(k) for k in b['a']])
    """, """
        NestedFieldBag({'a': NestedFieldBag({'b': NestedFieldBag({'c': 1})})}) True 1 [<class 'str'>] [<class 'str'>]
    """),  # noqa: E501
    ("plain-key-str-subclass-kept", """
        from tavik.datastructures.configuration import Configuration
        class K(str): pass
        b = NestedFieldBag()
        b[K('ab')] = 1
        c = Configuration({K('x'): 2})
        print([type(k).__name__ for k in b], [type(k).__name__ for k in c])
    """, """
        ['K'] ['K']
    """),
    ("key-eq-mutates-bag-during-head-lookup", """
        class K(str):
            def __hash__(self):
                return hash('a')
            def __eq__(self, other):
                b.clear()
                return False
        b = NestedFieldBag()
        dict.__setitem__(b, K('q'), 1)
        attempt(lambda: b['a.x'])
        attempt(lambda: b.__setitem__('a.x', 1))
        print(b)
    """, """
        KeyError 'a'
        NestedFieldBag({'a': NestedFieldBag({'x': 1})})
    """),
    ("index-of-bad-element-returns-odd-object", """
        class Pos:
            def __str__(self):
                return S('#weird')
        class S(str): pass
        class L(list):
            def index(self, item):
                return Pos()
        attempt(lambda: NestedFieldBag().update(L([('a', 1, 2)])))
    """, """
        TypeError cannot convert dictionary update sequence element ##weird to a sequence
    """),
    ("element-len-clears-source", """
        src = []
        class E(tuple):
            def __len__(self):
                src.clear()
                return 3
        src.append(E(('a', 1)))
        try:
            NestedFieldBag().update(src)
        except ValueError:
            print('ValueError', src)
    """, """
        ValueError []
    """),
    ("class-name-from-class-attribute", """
        class S(NestedFieldBag):
            @property
            def __class__(self):
                class Odd: pass
                odd = Odd()
                odd.__name__ = 42
                return odd
        print(repr(S(a=1)), type(repr(S())) is str)
    """, """
        42({'a': 1}) True
    """),
    ("entrypoint-dist-text-is-str-subclass", """
        import logging
        import tavik.datastructures.configuration as configuration
        from tavik.datastructures.configuration import Configuration
        class Text(str): pass
        class Dist:
            def __str__(self):
                return Text('dist 1.0')
        class EP:
            dist = Dist()
            def load(self):
                return 5
        configuration.iter_entry_points = lambda group: [EP()]
        class H(logging.Handler):
            def emit(self, record):
                print(type(record.msg) is str, record.msg)
        configuration.logger.addHandler(H())
        configuration.logger.propagate = False
        print(Configuration().load_entrypoint('g'))
    """, """
        True Failed to load configuration from entrypoint: dist 1.0
        []
    """),
]


@pytest.mark.parametrize("source, expected", [pytest.param(s, e, id=i) for i, s, e in TYPES])
def test_inputs_of_unexpected_types(child, source, expected):
    assert run(child, source) == expect(expected)


# ---------------------------------------------------------------------------
# Cache invalidation: warm every fast path on ten bag classes (more than the
# type caches hold, so every slot evicts), change each class, its base, its
# metaclass or the converter, and check the change is honoured.

N_TYPES = 10


@pytest.fixture
def bags():
    """Ten bag classes, alternately NestedFieldBag and Configuration
    subclasses, each with its own dict base `Mix` (between FieldBag and dict
    in the method order) and its own metaclass."""
    made = []
    for i in range(N_TYPES):
        root = Configuration if i % 2 else NestedFieldBag
        mix = type(f"Mix{i}", (dict,), {})
        meta = type(f"Meta{i}", (type(NestedFieldBag),), {})
        made.append((meta(f"Bag{i}", (root, mix), {}), mix, meta))
    return made


def warm(cls):
    """Runs every fast path of the bag classes on `cls`."""
    for _ in range(2):
        b = cls({"a": {"b": 1}}, c=2)
        b["d.e"] = 3
        b.setdefault("f", 4)
        assert b["a.b"] == 1 and "d.e" in b and b.get("a.z") is None
        assert holding(b)["x.a.b"] == 1 and "x.d.e" in holding(b)
        b.update({"a": {"g": 5}})
        if isinstance(b, Configuration):
            b.copy()
    return b


def holding(b):
    """A NestedFieldBag holding `b` itself (not a copy) under `x`."""
    outer = NestedFieldBag()
    dict.__setitem__(outer, "x", b)
    return outer


def dotted_store(b):
    try:
        NestedFieldBag.__setitem__(b, "n.k", 1)
    except KeyError:
        log_result(b, "KeyError")


def logger(log, what):
    def record(self, *args, **kwargs):
        log.append((type(self).__name__, what) + args)
        if what == "init":
            NestedFieldBag.__init__(self, *args, **kwargs)
        elif what == "update":
            NestedFieldBag.update(self, *args, **kwargs)
        elif what == "getitem":
            return 42
        elif what == "contains":
            return True
    return record


def change_metaclass_call(cls, mix, meta, log):
    def call(c, *args, **kwargs):
        log.append((c.__name__, "call") + args)
        return type.__call__(c, *args, **kwargs)
    meta.__call__ = call


# (change made to each class, action on an instance, what the log then holds)
CHANGES = [
    ("own-setitem",
     lambda cls, mix, meta, log: setattr(cls, "__setitem__", logger(log, "setitem")),
     lambda b: b.update(k=1),
     lambda n: [(n, "setitem", "k", 1)]),
    ("own-setitem-via-setdefault",
     lambda cls, mix, meta, log: setattr(cls, "__setitem__", logger(log, "setitem")),
     dotted_store,
     lambda n: [(n, "setitem", "n", {}), (n, "setitem", "k", 1)]),
    ("own-getitem-via-setdefault",
     lambda cls, mix, meta, log: setattr(cls, "__getitem__", logger(log, "getitem")),
     dotted_store,
     lambda n: [(n, "getitem", "n"), (n, "result", "KeyError")]),
    ("own-getitem-as-level",
     lambda cls, mix, meta, log: setattr(cls, "__getitem__", logger(log, "getitem")),
     lambda b: log_result(b, holding(b)["x.q"]),
     lambda n: [(n, "getitem", "q"), (n, "result", 42)]),
    ("own-contains-as-level",
     lambda cls, mix, meta, log: setattr(cls, "__contains__", logger(log, "contains")),
     lambda b: log_result(b, "x.q" in holding(b)),
     lambda n: [(n, "contains", "q"), (n, "result", True)]),
    ("own-update-when-making-a-level",
     lambda cls, mix, meta, log: setattr(cls, "update", logger(log, "update")),
     lambda b: b.__setitem__("new.k", 1),
     lambda n: [(n, "update")]),
    ("own-init-when-making-a-level",
     lambda cls, mix, meta, log: setattr(cls, "__init__", logger(log, "init")),
     lambda b: b.__setitem__("new.k", 1),
     lambda n: [(n, "init")]),
    ("base-setitem-after-the-bag-classes",
     lambda cls, mix, meta, log: setattr(mix, "__setitem__", logger(log, "setitem")),
     lambda b: b.__setitem__("p", 1),
     lambda n: [(n, "setitem", "p", 1)]),
    ("base-getitem-after-the-bag-classes",
     lambda cls, mix, meta, log: setattr(mix, "__getitem__", logger(log, "getitem")),
     lambda b: log_result(b, b["plain"]),
     lambda n: [(n, "getitem", "plain"), (n, "result", 42)]),
    ("base-contains-after-the-bag-classes",
     lambda cls, mix, meta, log: setattr(mix, "__contains__", logger(log, "contains")),
     lambda b: log_result(b, "nothing" in b),
     lambda n: [(n, "contains", "nothing"), (n, "result", True)]),
    ("base-init-after-the-bag-classes",
     lambda cls, mix, meta, log: setattr(mix, "__init__", logger(log, "baseinit")),
     lambda b: b.__setitem__("new.k", 1),
     lambda n: [(n, "baseinit")]),
    ("metaclass-call-when-making-a-level",
     change_metaclass_call,
     lambda b: b.__setitem__("new.k", 1),
     lambda n: [(n, "call")]),
]


def log_result(b, result):
    LOG.append((type(b).__name__, "result", result))


LOG = []


@pytest.mark.parametrize("change, action, expected",
                         [pytest.param(c, a, e, id=i) for i, c, a, e in CHANGES])
def test_fast_paths_follow_changes(bags, change, action, expected):
    # One class after the other: warm, change, act.  The facts of each class
    # are cached when it changes; ten classes take every cache slot in turn.
    for cls, mix, meta in bags:
        b = warm(cls)
        change(cls, mix, meta, LOG)
        del LOG[:]
        action(b)
        assert LOG == expected(cls.__name__)


def test_converter_replaced_after_use(bags, monkeypatch):
    seen = []
    for cls, _, _ in bags:
        b = warm(cls)
        monkeypatch.setattr(configuration, "typecast_str", lambda v: seen.append(v) or v)
        b["k"] = "v"
        monkeypatch.undo()
        assert seen.pop() == "v" if issubclass(cls, Configuration) else not seen


def test_mapping_registered_before_import(child):
    """No answer about Mapping is assumed at import: a built-in type
    registered before the module was imported is a mapping to update."""
    out = child("""
        from collections.abc import Mapping
        Mapping.register(list)
        from tavik.datastructures.fieldbag import NestedFieldBag
        b = NestedFieldBag()
        try:
            b.update(a=[('x', 1)])
        except AttributeError as e:
            print(e)
        print(b)
    """)
    assert out == ("'list' object has no attribute 'items'\n"
                   "NestedFieldBag({'a': NestedFieldBag({})})\n")


# ---------------------------------------------------------------------------
# A change made by a collection at every point of an operation in turn: the
# k-th collection that starts during the operation makes it, for k = 1, 2, ...
# (a collection runs at nearly every allocation).  Whatever the point, the
# operation completes or raises, and what it leaves is consistent.

SWEEP = """
import gc
KS = range(1, 80)
outcomes = set()
def sweep(setup, change, operation, describe):
    for k in KS:
        state = setup()
        seen = [0]
        def callback(phase, info):
            if phase == 'start':
                seen[0] += 1
                if seen[0] == k:
                    change(state)
        gc.collect()
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        try:
            operation(state)
        except Exception as e:
            result = type(e).__name__
        else:
            result = 'done'
        finally:
            gc.set_threshold(700)
            gc.callbacks.remove(callback)
        outcomes.add((result, describe(state)))
    for o in sorted(outcomes):
        print(*o)
"""

SWEEPS = [
    ("class-assigned-during-update-and-setitem", """
        class T(NestedFieldBag): pass
        def setup():
            class S(NestedFieldBag): pass
            return [S()]
        def change(state):
            state[0].__class__ = T
        def operation(state):
            state[0].update([('a', {'x': 1}), ('b', {'y': {'z': 2}})], c=3)
            state[0]['d.e.f'] = 4
        def describe(state):
            b = state[0]
            return '%s %s' % (type(b).__name__, sorted(dict.keys(b)))
        sweep(setup, change, operation, describe)
    """, {"done S ['a', 'b', 'c', 'd']", "done T ['a', 'b', 'c', 'd']",
          "KeyError T ['a', 'b', 'c', 'd']"}),
    ("setitem-deleted-during-configuration-update", """
        from tavik.datastructures.configuration import Configuration
        def setup():
            class C(Configuration): pass
            class D(C): pass
            return [D(), C]
        def change(state):
            del state[1].__setitem__
        def operation(state):
            state[1].__setitem__ = Configuration.__setitem__
            state[0].update({'a': {'b': '1'}, 'c': '2'}, d='3')
            state[0]['e.f'] = '4'
        def describe(state):
            b = state[0]
            return '%s %r %r' % (sorted(dict.keys(b)), b['a.b'], b['e.f'])
        sweep(setup, change, operation, describe)
    """, {"done ['a', 'c', 'd', 'e'] 1 4"}),
    ("init-and-metaclass-call-added-while-levels-are-made", """
        def setup():
            class M(type(NestedFieldBag)): pass
            class S(NestedFieldBag, metaclass=M): pass
            S()['w.x'] = 1
            return [S(), S, M, []]
        def change(state):
            S, M, log = state[1], state[2], state[3]
            def __init__(self, *args, **kwargs):
                log.append('init')
                NestedFieldBag.__init__(self, *args, **kwargs)
            S.__init__ = __init__
            M.__call__ = lambda cls, *a, **k: (log.append('call'), type.__call__(cls, *a, **k))[1]
        def operation(state):
            state[0].update([('a', {'x': 1}), ('b', {'y': 2})])
            state[0]['c.d'] = 3
        def describe(state):
            b, log = state[0], state[3]
            # every level made after the change went through both (a change
            # made inside a call of the class reaches only its __init__)
            return (log.count('init') - log.count('call') in (0, 1) and
                    b == {'a': {'x': 1}, 'b': {'y': 2}, 'c': {'d': 3}})
        sweep(setup, change, operation, describe)
    """, {"done True"}),
    ("itertools-replaced-while-levels-are-made", """
        import itertools
        import tavik.datastructures.fieldbag as fieldbag
        class Chain:
            calls = 0
            @staticmethod
            def chain(*parts):
                Chain.calls += 1
                return itertools.chain(*parts)
        def setup():
            fieldbag.itertools = itertools
            Chain.calls = 0
            return [NestedFieldBag()]
        def change(state):
            fieldbag.itertools = Chain
        def operation(state):
            state[0].update([('a', {'x': 1}), ('b', {'y': {'z': 2}})])
            state[0]['c.d.e'] = 3
        def describe(state):
            # once replaced, every later update goes through it: the outer
            # one, the merges into levels and the levels' own construction
            return state[0] == {'a': {'x': 1}, 'b': {'y': {'z': 2}}, 'c': {'d': {'e': 3}}}
        sweep(setup, change, operation, describe)
    """, {"done True"}),
    ("mapping-registered-during-update", """
        from collections.abc import Mapping
        class P(list): pass
        def setup():
            return [NestedFieldBag(), False]
        def change(state):
            if not state[1]:
                Mapping.register(P)
                state[1] = True
        def operation(state):
            state[0].update([('a', 1), ('b', P([('x', 1)])), ('c', 'text'), ('d', P())])
        def describe(state):
            return type(state[0].get('b')).__name__
        sweep(setup, change, operation, describe)
    """, {"AttributeError NestedFieldBag", "done P"}),
]


@pytest.mark.parametrize("source, allowed",
                         [pytest.param(s, a, id=i) for i, s, a in SWEEPS])
def test_changes_at_every_collection(child, source, allowed):
    lines = set(run(child, SWEEP + textwrap.dedent(source)).splitlines())
    assert lines and lines <= allowed


def test_mapping_answers_follow_registration_for_many_types():
    """The answers to isinstance(value, Mapping) kept per value type (fewer
    slots than types here): a registration reaches every type at once."""
    kinds = [type(f"Pairs{i}", (), {"items": lambda self: [("x", 1)]}) for i in range(N_TYPES)]
    for kind in kinds:
        for _ in range(2):
            b = NestedFieldBag()
            b.update(p=kind())
            assert type(b["p"]) is kind
    for kind in kinds:
        b = NestedFieldBag()
        b.update(p=kind())
        assert type(b["p"]) is kind
        configuration.Mapping.register(kind)
        b.update(q=kind())
        assert b["q"] == {"x": 1} and type(b["q"]) is NestedFieldBag


def test_mapping_check_reads_a_class_attribute_of_the_value():
    """isinstance reads value.__class__: a property there runs every time."""
    reads = []

    class D(dict):
        @property
        def __class__(self):
            reads.append(1)
            return dict

    b = NestedFieldBag()
    for i in range(3):
        b.update(a=D(x=i))
    assert len(reads) >= 3 and b == {"a": {"x": 2}}


def test_operators_follow_the_methods_of_the_class_itself(child):
    # bag[k], bag[k] = v, del bag[k] and k in bag run the class's own methods
    # without the generic lookup.  Replacing a method on NestedFieldBag (here
    # from inside the key comparison of a running operation) shows at the
    # next operation, on Configuration too, which takes the methods over;
    # putting the original back gives the original behaviour.
    out = run(child, """
        from tavik.datastructures.configuration import Configuration
        names = ['__getitem__', '__setitem__', '__delitem__', '__contains__']
        own = {n: NestedFieldBag.__dict__[n] for n in names}
        replaced = {
            '__getitem__': lambda self, k: 'got',
            '__setitem__': lambda self, k, v: print('set', k, v),
            '__delitem__': lambda self, k: print('del', k),
            '__contains__': lambda self, k: 'yes',
        }
        class Key:
            def __hash__(self): return hash('a')
            def __eq__(self, other):
                for n in names:
                    setattr(NestedFieldBag, n, replaced[n])
                return other == 'a'
        for cls in (NestedFieldBag, Configuration):
            bag = cls(a=1)
            print(cls.__name__, bag[Key()], bag['a'], bag['b.c'], 'q' in bag)
            bag['a.b'] = 2
            del bag['a']
            for n in names:
                setattr(NestedFieldBag, n, own[n])
            bag = cls({'a': {'b': 1}})
            bag['a.c'] = 3
            del bag['a.b']
            print(bag['a.c'], 'a.c' in bag, 'a.b' in bag, dict(bag['a']))
            attempt(lambda: bag['a.x'])
        """)
    assert out == expect("""
        NestedFieldBag 1 got got True
        set a.b 2
        del a
        3 True False {'c': 3}
        KeyError 'x'
        Configuration 1 got got True
        set a.b 2
        del a
        3 True False {'c': 3}
        KeyError 'x'
        """)
