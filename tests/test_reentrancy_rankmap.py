"""RankMap against user code that runs in the middle of an operation.

Keys' __eq__/__hash__, positions' __index__, overridden methods and
finalizers run by an automatic collection may change or free anything the
operation is using: the mapping's containers, the class, its methods.  The
result must be the one the step order of each method gives, or an ordinary
exception; never a crash, a sanitizer report or a quietly broken mapping.
Cases that may crash run in a child interpreter (the `child` fixture).
"""
import builtins
import textwrap
import traceback

import pytest

from tavik.datastructures import rankmap
from tavik.datastructures.rankmap import RankMap

PRELUDE = '''
import gc
from tavik.datastructures import rankmap
from tavik.datastructures.rankmap import RankMap


def show(f):
    try:
        r = f()
    except Exception as e:
        print('%s: %s' % (type(e).__name__, e))
    else:
        print(r)


class K:
    """Equal (and hashed alike) to every K of the same name and to the name
    itself; on_eq/on_hash run before it answers (reflected comparisons
    included)."""

    def __init__(self, name, on_eq=None, on_hash=None):
        self.name, self.on_eq, self.on_hash = name, on_eq, on_hash

    def __hash__(self):
        if self.on_hash:
            self.on_hash()
        return hash(self.name)

    def __eq__(self, other):
        if self.on_eq:
            self.on_eq()
        return other.name == self.name if isinstance(other, K) else other == self.name

    def __repr__(self):
        return self.name


def at(n, action):
    """A hook that runs action() on its nth call only."""
    calls = [0]

    def hook():
        calls[0] += 1
        if calls[0] == n:
            action()
    return hook


def attack(make, op, actions, tries=30):
    """Runs op(make()) once per action and per n in 1..tries, with action(m)
    run by a finalizer at the nth collection and a collection at every
    allocation of a tracked object.  Returns the set of outcomes: the
    result's type name or the exception's."""
    outcomes = set()
    for action in actions:
        for n in range(1, tries + 1):
            m = make()
            live, count = [True], [0]

            class Bomb:
                def __del__(self):
                    if not live[0]:
                        return
                    count[0] += 1
                    if count[0] == n:
                        action(m)
                    else:
                        arm()

            def arm():
                b = Bomb()
                b.cycle = b

            gc.disable()
            gc.collect()
            arm()
            gc.set_threshold(1)
            gc.enable()
            try:
                outcomes.add(type(op(m)).__name__)
            except Exception as e:
                outcomes.add(type(e).__name__)
            finally:
                live[0] = False
                gc.set_threshold(700)
    return outcomes
'''


def run(child, source):
    return child(textwrap.dedent(PRELUDE) + textwrap.dedent(source)).strip()


def check(out, expected):
    """`expected` is the output, or a tuple of the outputs that a collection
    run at different moments may give."""
    assert out in (expected if isinstance(expected, tuple) else (expected,))


# --- a length, index or position read before user code, used after it ----------------

STALE = [
    ("items-finalizer-shrinks-order", """
        m = RankMap((str(i), i) for i in range(40))
        class S:
            def __del__(self): del m._order[1:]
        gc.disable(); c = S(); c.c = c; del c
        keep = [{} for _ in range(100)]
        gc.set_threshold(1); gc.enable()
        show(lambda: m.items() == [(str(i), i) for i in range(40)])
        print(m._order)
    """, ("True\n['0']", "ValueError: '1' is not in list\n['0']")),
    ("items-finalizer-clears-data", """
        m = RankMap((str(i), i) for i in range(40))
        class S:
            def __del__(self): m._data.clear()
        gc.disable(); c = S(); c.c = c; del c
        keep = [{} for _ in range(100)]
        gc.set_threshold(1); gc.enable()
        show(lambda: len(m.items()))
    """, ("40", "0")),
    ("move-index-eq-empties-order", """
        m = RankMap()
        k1 = K('k')
        m[k1] = 1
        k1.on_eq = at(2, lambda: m._order.clear())
        show(lambda: m.move(K('k'), 0))
        print(m._order, m._data)
    """, "IndexError: pop from empty list\n[] {k: 1}"),
    ("move-index-eq-shrinks-order", """
        m = RankMap(a=0)
        k1 = K('k')
        m[k1] = 1
        k1.on_eq = at(2, lambda: m._order.__delitem__(slice(1, None)))
        show(lambda: m.move(K('k'), 0))
        print(m._order)
    """, "IndexError: pop index out of range\n['a']"),
    ("move-pops-what-is-at-the-index", """
        m = RankMap(a=0)
        k1 = K('k')
        m[k1] = 1
        m['b'] = 2
        k1.on_eq = at(2, lambda: m._order.__delitem__(1))
        show(lambda: m.move(K('k'), 0))
        print(m._order)
    """, "None\n['b', 'a']"),
    ("move-reads-position-after-pop", """
        m = RankMap(a=1, b=2, c=3)
        class P:
            def __index__(self):
                print(m._order)
                return 0
        show(lambda: m.move('b', P()))
        print(m._order)
    """, "['a', 'c']\nNone\n['b', 'a', 'c']"),
    ("move-position-clears-order", """
        m = RankMap(a=1, b=2, c=3)
        class P:
            def __index__(self):
                m._order.clear()
                return 5
        show(lambda: m.move('b', P()))
        print(m._order)
    """, "None\n['b']"),
    ("move-refused-position-puts-the-key-back", """
        m = RankMap(a=1, b=2, c=3)
        class P:
            def __index__(self):
                print(m._order)
                raise TypeError('no')
        show(lambda: m.move('b', P()))
        print(m._order)
    """, "['a', 'c']\nTypeError: no\n['a', 'b', 'c']"),
    ("insert-reads-position-after-store", """
        m = RankMap(a=1, b=2)
        class P:
            def __index__(self):
                print(m._data.get('d'), m._order)
                return 1
        show(lambda: m.insert('d', 4, P()))
        print(m._order)
    """, "4 ['a', 'b']\nNone\n['a', 'd', 'b']"),
    ("insert-position-replaces-order", """
        m = RankMap(a=1, b=2)
        old = m._order
        class P:
            def __index__(self):
                m._order = ['x']
                return 0
        show(lambda: m.insert('d', 4, P()))
        print(old, m._order, m._data)
    """, "None\n['d', 'a', 'b'] ['x'] {'a': 1, 'b': 2, 'd': 4}"),
    ("values-hash-shrinks-order", """
        m = RankMap()
        k1 = K('k')
        m[k1] = 1
        m.update(a=2, b=3)
        k1.on_hash = at(1, lambda: m._order.__delitem__(slice(1, None)))
        show(m.values)
    """, "[1]"),
    ("setitem-eq-replaces-order", """
        m = RankMap()
        k1 = K('k')
        m[k1] = 1
        k1.on_eq = at(1, lambda: setattr(m, '_order', ['x']))
        m['n'] = 2
        print(m._order, m._data)
    """, "['x', 'n'] {k: 1, 'n': 2}"),
    ("insert-hash-replaces-order", """
        m = RankMap(a=1)
        show(lambda: m.insert(K('k', on_hash=at(1, lambda: setattr(m, '_order', ['x']))), 2, 0))
        print(m._order)
    """, "None\n[k, 'x']"),
    ("move-eq-replaces-order", """
        m = RankMap()
        k1 = K('k')
        m[k1] = 1
        m['a'] = 2
        k1.on_eq = at(1, lambda: setattr(m, '_order', ['a', k1]))
        show(lambda: m.move(K('k'), 0))
        print(m._order)
    """, "None\n[k, 'a']"),
    ("delitem-eq-shrinks-order", """
        m = RankMap(a=1)
        k1 = K('k')
        m[k1] = 2
        m['b'] = 3
        k1.on_eq = at(1, lambda: m._order.clear())
        show(lambda: m.__delitem__(K('k')))
        print(m._order, m._data)
    """, "ValueError: list.remove(x): x not in list\n[] {'a': 1, 'b': 3}"),
]


@pytest.mark.parametrize("name, source, expected", STALE, ids=[c[0] for c in STALE])
def test_lengths_and_indices_are_read_again_after_user_code(child, name, source, expected):
    check(run(child, source), expected)


# --- a pointer held borrowed while user code runs ---------------------------------------

BORROWED = [
    ("setitem-deleted-by-the-keys-hash", """
        class S(str):
            def __hash__(self):
                del RankMap.__setitem__
                raise RuntimeError('hash')
        m = RankMap(a=1)
        show(lambda: m.update([(S('b'), 1)]))
        print(m._order, m._data)
        show(lambda: m.__setitem__('c', 3))
    """, "RuntimeError: hash\n['a'] {'a': 1}\nKeyError:"),
    ("setitem-override-deletes-itself", """
        seen = []
        class Sub(RankMap):
            def __setitem__(self, key, value):
                del Sub.__setitem__
                seen.append(key)
                super().__setitem__(key, value)
        m = Sub()
        m.update([('a', 1), ('b', 2)], c=3)
        print(seen, m.items())
    """, "['a'] [('a', 1), ('b', 2), ('c', 3)]"),
    ("fromkeys-key-replaces-setitem", """
        seen = []
        class Sub(RankMap):
            pass
        def logged(self, key, value):
            seen.append(key)
            RankMap.__setitem__(self, key, value)
        k = K('k', on_hash=at(1, lambda: setattr(Sub, '__setitem__', logged)))
        print(Sub.fromkeys(['a', k, 'b', 'c']).items(), seen)
    """, "[('a', None), (k, None), ('b', None), ('c', None)] ['b', 'c']"),
    ("move-found-key-freed-by-its-eq", """
        m = RankMap(a=0)
        m[K('k')] = 1
        m._order[1].on_eq = at(2, lambda: (m._order.clear(), m._data.clear()))
        show(lambda: m.move(K('k'), 0))
        print(m._order, m._data)
    """, "IndexError: pop from empty list\n[] {}"),
    ("items-finalizer-frees-keys-and-values", """
        m = RankMap(('k%d' % i, [i]) for i in range(40))
        full = [('k%d' % i, [i]) for i in range(40)]
        class S:
            def __del__(self): m.clear()
        gc.disable(); c = S(); c.c = c; del c
        keep = [{} for _ in range(100)]
        gc.set_threshold(1); gc.enable()
        r = m.items()
        print(r == full or r == [], len(m))
    """, "True 0"),
]


@pytest.mark.parametrize("name, source, expected", BORROWED, ids=[c[0] for c in BORROWED])
def test_objects_are_held_across_user_code(child, name, source, expected):
    check(run(child, source), expected)


# --- facts about the class or the containers that user code made stale mid-call ------

STALE_FACTS = [
    ("values-getitem-replaced-mid-call", """
        class Sub(RankMap):
            pass
        m = Sub(a=1, x=2, b=3)
        m._order[1] = K('x', on_hash=at(1, lambda: setattr(Sub, '__getitem__',
                                    lambda self, key: 'new')))
        print(m.values())
    """, "[1, 2, 'new']"),
    ("values-getitem-replaced-on-a-base-mid-call", """
        class Base(RankMap):
            pass
        class Sub(Base):
            pass
        m = Sub(a=1, x=2, b=3)
        m._order[1] = K('x', on_hash=at(1, lambda: setattr(Base, '__getitem__',
                                    lambda self, key: 'new')))
        print(m.values())
    """, "[1, 2, 'new']"),
    ("values-class-assigned-mid-call", """
        class Other(RankMap):
            def __getitem__(self, key):
                return 'other'
        m = RankMap(a=1, x=2, b=3)
        m._order[1] = K('x', on_hash=at(1, lambda: setattr(m, '__class__', Other)))
        print(m.values())
    """, "[1, 2, 'other']"),
    ("values-data-property-added-mid-call", """
        class Sub(RankMap):
            pass
        m = Sub(a=1, x=2, b=3)
        m._order[1] = K('x', on_hash=at(1, lambda: setattr(Sub, '_data',
                                    property(lambda self: {'b': 'prop'}))))
        print(m.values())
    """, "[1, 2, 'prop']"),
    ("values-iter-replaced-mid-call-keeps-the-iterator", """
        class Sub(RankMap):
            pass
        m = Sub(a=1, x=2, b=3)
        m._order[1] = K('x', on_hash=at(1, lambda: setattr(Sub, '__iter__',
                                    lambda self: iter(['a']))))
        print(m.values(), m.values())
    """, "[1, 2, 3] [1]"),
    ("items-sorted-replaced-by-data-property", """
        calls = []
        def spy(it, key):
            calls.append(1)
            return sorted(it, key=key)
        class Sub(RankMap):
            pass
        m = Sub(a=1, b=2)
        def data(self):
            rankmap.sorted = spy
            return self.__dict__['_data']
        Sub._data = property(data)
        print(m.items(), len(calls), m.items(), len(calls))
    """, "[('a', 1), ('b', 2)] 0 [('a', 1), ('b', 2)] 1"),
    ("items-order-property-added-by-data-property", """
        class Sub(RankMap):
            pass
        def data(self):
            Sub._order = property(lambda self: ['b', 'a'])
            return self.__dict__['_data']
        m = Sub(a=1, b=2)
        Sub._data = property(data)
        print(m.items())
    """, "[('b', 2), ('a', 1)]"),
    ("move-order-replaced-by-a-list-subclass", """
        class L(list):
            def pop(self, i):
                print('pop', i)
                return super().pop(i)
        m = RankMap()
        k1 = K('k')
        m[k1] = 1
        m['a'] = 2
        k1.on_eq = at(1, lambda: setattr(m, '_order', L(['a', k1])))
        show(lambda: m.move(K('k'), 0))
        print(m._order)
    """, "pop 1\nNone\n[k, 'a']"),
    ("copy-class-assigned-in-items", """
        class Other(RankMap):
            pass
        class Sub(RankMap):
            def items(self):
                self.__class__ = Other
                return RankMap.items(self)
        print(type(Sub(a=1).copy()).__name__)
    """, "Other"),
    ("copy-metaclass-call-added-after-use", """
        class Meta(type(RankMap)):
            pass
        class Sub(RankMap, metaclass=Meta):
            pass
        m = Sub(a=1)
        m.copy()
        Meta.__call__ = lambda cls, *a: 'made by Meta'
        print(m.copy())
    """, "made by Meta"),
]


@pytest.mark.parametrize("name, source, expected", STALE_FACTS,
                         ids=[c[0] for c in STALE_FACTS])
def test_changes_made_mid_call_are_seen(child, name, source, expected):
    check(run(child, source), expected)


# --- strings built from inputs of unexpected types ------------------------------------

STRINGS = [
    ("repr-class-name-not-a-str", """
        class N:
            pass
        n = N()
        n.__name__ = 42
        class Sub(RankMap):
            __class__ = property(lambda self: n)
        r = repr(Sub(a=1))
        print(type(r).__name__, r)
    """, "str 42([('a', 1)])"),
    ("repr-class-name-a-str-subclass", """
        class S(str):
            def __str__(self): return 'sub'
        class N:
            pass
        n = N()
        n.__name__ = S('\\u20ac')
        class Sub(RankMap):
            __class__ = property(lambda self: n)
        r = repr(Sub(a=1))
        print(type(r).__name__, r == "\\u20ac([('a', 1)])" or r == "sub([('a', 1)])")
    """, "str True"),
    ("insert-message-key-str-subclass", """
        class S(str):
            pass
        class Key:
            def __str__(self): return S('\\u20ac key')
        m = RankMap()
        k = Key()
        m[k] = 1
        try:
            m.insert(k, 2, 0)
        except KeyError as e:
            print(type(e.args[0]).__name__, e.args[0] == '\\u20ac key already exist in Report')
    """, "str True"),
    ("insert-message-key-str-not-a-str", """
        class Key:
            def __str__(self): return 5
        m = RankMap()
        k = Key()
        m[k] = 1
        show(lambda: m.insert(k, 2, 0))
    """, "TypeError: __str__ returned non-string (type int)"),
    ("repr-key-repr-a-str-subclass", """
        class S(str):
            pass
        class Key:
            def __repr__(self): return S('\\u20ack')
            def __hash__(self): return 1
        r = repr(RankMap([(Key(), 1)]))
        print(type(r).__name__, r == "RankMap([(\\u20ack, 1)])")
    """, "str True"),
]


@pytest.mark.parametrize("name, source, expected", STRINGS, ids=[c[0] for c in STRINGS])
def test_strings_are_valid_whatever_the_inputs(child, name, source, expected):
    check(run(child, source), expected)


# --- collections at every allocation, the mapping changed by a finalizer ---------------

OTHER = """
class Other(RankMap):
    def __getitem__(self, key):
        return 'other'
"""

ACTIONS = """[
    lambda m: m._order.__delitem__(slice(1, None)),
    lambda m: m._data.clear(),
    lambda m: (m._order.clear(), m._data.clear()),
    lambda m: m._order.reverse(),
    lambda m: m.clear(),
    lambda m: m._order.append('stray'),
    lambda m: setattr(m, '__class__', Other),
    lambda m: setattr(m, '_order', None),
]"""

ERRORS = {"ValueError", "KeyError", "IndexError", "AttributeError", "TypeError"}

FINALIZED = [
    ("items", "m.items()", {"list"}),
    ("values", "m.values()", {"list"}),
    ("iter", "list(m)", {"list"}),
    ("len", "len(m)", {"int"}),
    ("getitem", "m['5']", {"int", "str"}),
    ("setitem-new", "m.__setitem__('new', 1)", {"NoneType"}),
    ("setitem-present", "m.__setitem__('7', 1)", {"NoneType"}),
    ("delitem", "m.__delitem__('5')", {"NoneType"}),
    ("insert", "m.insert('new', 0, 3)", {"NoneType"}),
    ("move", "m.move('30', 2)", {"NoneType"}),
    ("update-pairs", "m.update([(str(i), -i) for i in range(30, 50)])", {"NoneType"}),
    ("update-mapping", "m.update(RankMap((str(i), -i) for i in range(30, 50)))", {"NoneType"}),
    ("copy", "m.copy()", {"RankMap", "Other"}),
    ("copy-module", "__import__('copy').copy(m)", {"RankMap", "Other"}),
    ("repr", "repr(m)", {"str"}),
    ("eq", "m == RankMap((str(i), i) for i in range(40))", {"bool"}),
    ("popitem", "m.popitem()", {"tuple"}),
    ("setdefault", "m.setdefault('new', 1)", {"int", "str"}),
    ("construct", "RankMap(m)", {"RankMap"}),
]


@pytest.mark.parametrize("name, op, results", FINALIZED, ids=[c[0] for c in FINALIZED])
def test_a_finalizer_run_by_any_allocation_is_survived(child, name, op, results):
    out = run(child, OTHER + f"""
make = lambda: RankMap((str(i), i) for i in range(40))
print(sorted(attack(make, lambda m: {op}, {ACTIONS}, tries=20)))
""")
    assert set(eval(out)) <= ERRORS | results


# --- fast paths warmed, then the class, a base, the metaclass or a container changed ---

class Meta(type(RankMap)):
    pass


class D(dict):
    def __getitem__(self, key):
        return "D"

    def items(self):
        return [(k, "D") for k in self]


class L(list):
    def index(self, key):
        return -list.index(self, key)

    def append(self, key):
        list.append(self, key)
        list.append(self, "appended")

    def insert(self, position, key):
        list.insert(self, 0, key)

    def pop(self, i):
        return list.pop(self, -1)


def times_ten(self, key, value):
    RankMap.__setitem__(self, key, value * 10)


def module_sorted(monkeypatch):
    monkeypatch.setattr(rankmap, "sorted", lambda it, key: "module sorted", raising=False)


def order_attr(self, name):
    if name == "_order":
        return ["b", "a", "c"]
    return object.__getattribute__(self, name)


INVALIDATION = [
    # (id, op, change(m, monkeypatch, base), expected)
    ("items-sorted-in-module", lambda m: m.items(),
     lambda m, mp, base: module_sorted(mp), "module sorted"),
    ("items-sorted-in-builtins", lambda m: m.items(),
     lambda m, mp, base: mp.setattr(builtins, "sorted", lambda it, key: "builtins sorted"),
     "builtins sorted"),
    ("items-order-property-on-base", lambda m: m.items(),
     lambda m, mp, base: setattr(base, "_order", property(lambda self: ["c", "b", "a"])),
     [("c", 3), ("b", 2), ("a", 1)]),
    ("items-getattribute-on-class", lambda m: m.items(),
     lambda m, mp, base: setattr(type(m), "__getattribute__", order_attr),
     [("b", 2), ("a", 1), ("c", 3)]),
    ("items-order-list-subclass", lambda m: m.items(),
     lambda m, mp, base: setattr(m, "_order", L(m._order)), [("c", 3), ("b", 2), ("a", 1)]),
    ("items-data-dict-subclass", lambda m: m.items(),
     lambda m, mp, base: setattr(m, "_data", D(m._data)), [("a", "D"), ("b", "D"), ("c", "D")]),
    ("items-user-key", lambda m: m.items(),
     lambda m, mp, base: m.__setitem__(Ordered("k"), 4),
     [("a", 1), ("b", 2), ("c", 3), ("k", 4)]),
    ("values-getitem-on-class", lambda m: m.values(),
     lambda m, mp, base: setattr(type(m), "__getitem__", lambda self, k: k * 2),
     ["aa", "bb", "cc"]),
    ("values-getitem-on-base", lambda m: m.values(),
     lambda m, mp, base: setattr(base, "__getitem__", lambda self, k: k * 2),
     ["aa", "bb", "cc"]),
    ("values-order-property-on-base", lambda m: m.values(),
     lambda m, mp, base: setattr(base, "_order", property(lambda self: ["c", "a"])), [3, 1]),
    ("values-iter-on-base", lambda m: m.values(),
     lambda m, mp, base: setattr(base, "__iter__", lambda self: iter(["c"])), [3]),
    ("values-data-property-on-class", lambda m: m.values(),
     lambda m, mp, base: setattr(type(m), "_data", property(lambda self: dict.fromkeys("abc"))),
     [None, None, None]),
    ("values-class-assigned", lambda m: m.values(),
     lambda m, mp, base: setattr(m, "__class__", type("Other", (base,), {
         "__getitem__": lambda self, k: k.upper()})), ["A", "B", "C"]),
    ("values-data-dict-subclass", lambda m: m.values(),
     lambda m, mp, base: setattr(m, "_data", D(m._data)), ["D", "D", "D"]),
    ("values-user-key-in-the-order", lambda m: m.values(),
     lambda m, mp, base: m._order.__setitem__(1, Ordered("b")), [1, 2, 3]),
    ("getitem-data-dict-subclass", lambda m: m["a"],
     lambda m, mp, base: setattr(m, "_data", D(m._data)), "D"),
    ("update-setitem-on-class", lambda m: (m.update([("d", 4)], e=5), m.values())[1],
     lambda m, mp, base: setattr(type(m), "__setitem__", times_ten), [1, 2, 3, 40, 50]),
    ("update-setitem-on-base", lambda m: (m.update({"d": 4}), m.values())[1],
     lambda m, mp, base: setattr(base, "__setitem__", times_ten), [1, 2, 3, 40]),
    ("fromkeys-setitem-on-base", lambda m: type(m).fromkeys("xy", 1).values(),
     lambda m, mp, base: setattr(base, "__setitem__", times_ten), [10, 10]),
    ("fromkeys-metaclass-call", lambda m: type(m).fromkeys("xy", 1).items(),
     lambda m, mp, base: setattr(Meta, "__call__", lambda cls, *a: RankMap(made=0)),
     [("made", 0), ("x", 1), ("y", 1)]),
    ("copy-metaclass-call", lambda m: m.copy(),
     lambda m, mp, base: setattr(Meta, "__call__", lambda cls, *a: "made by Meta"),
     "made by Meta"),
    ("copy-items-on-base", lambda m: m.copy().items(),
     lambda m, mp, base: setattr(base, "items", lambda self: [("z", 0)]), [("z", 0)]),
    ("setitem-order-list-subclass", lambda m: (m.__setitem__("d", 4), list(m))[1],
     lambda m, mp, base: setattr(m, "_order", L(m._order)), ["a", "b", "c", "d", "appended"]),
    ("insert-order-list-subclass", lambda m: (m.insert("d", 4, 2), list(m))[1],
     lambda m, mp, base: setattr(m, "_order", L(m._order)), ["d", "a", "b", "c"]),
    ("move-order-list-subclass", lambda m: (m.move("a", 1), list(m))[1],
     lambda m, mp, base: setattr(m, "_order", L(m._order)), ["c", "a", "b"]),
    ("repr-class-renamed", repr,
     lambda m, mp, base: setattr(type(m), "__name__", "Renamed"),
     "Renamed([('a', 1), ('b', 2), ('c', 3)])"),
]


class Ordered:
    """A key that is none of the built-in types: it compares through user code."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return self.name == (other.name if isinstance(other, Ordered) else other)

    def __repr__(self):
        return self.name


@pytest.mark.parametrize("name, op, change, expected", INVALIDATION,
                         ids=[c[0] for c in INVALIDATION])
def test_fast_paths_see_later_changes(monkeypatch, name, op, change, expected):
    base = Meta("Base", (RankMap,), {})
    sub = Meta("Sub", (base,), {})
    for _ in range(3):  # warm the fast path on another instance of the class
        op(sub(a=1, b=2, c=3))
    m = sub(a=1, b=2, c=3)
    try:
        change(m, monkeypatch, base)
        result = op(m)
    finally:
        Meta.__dict__.get("__call__") and delattr(Meta, "__call__")
    if isinstance(expected, list) and expected and isinstance(expected[0], tuple):
        result = [(str(k), v) for k, v in result]
    assert result == expected


def test_many_subclasses_interleaved_each_see_their_own_methods():
    classes = [type("Sub%d" % i, (RankMap,), {}) for i in range(11)]
    maps = [cls(a=1, b=2) for cls in classes]
    for round_ in range(3):
        for i, (cls, m) in enumerate(zip(classes, maps, strict=True)):
            if round_ == 1 and i % 2:
                cls.__getitem__ = lambda self, k, i=i: "%s%d" % (k, i)
                cls.__setitem__ = times_ten
            if round_ == 2 and i % 3 == 0:
                cls.__iter__ = lambda self: iter(["b"])
            m.update(c=3)
            expected = ["a%d" % i, "b%d" % i, "c%d" % i] if round_ and i % 2 else \
                [1, 2, 30 if round_ and i % 2 else 3]
            if round_ == 2 and i % 3 == 0:
                expected = expected[1:2]
            assert m.values() == expected, (round_, i)
            assert m.items()[0][0] == "a"


def _data_from_getattribute(self, name):
    return {"a": "attr"} if name == "_data" else object.__getattribute__(self, name)


def _store_data(m, value):
    m._data = value


def _data_stored_in_place(m):
    # A store the interpreter has specialised for the class writes the
    # attribute in place (3.11 on), next to the dictionary that shares it.
    for _ in range(100):
        _store_data(type(m)(a=0), {"a": 0})
    _store_data(m, {"a": "new"})


def _data_moved_in_the_order(m):
    data = m._data
    del m._data
    m.other = None
    m._data = dict(data, a="new")


def _data_after_a_key_of_another_type(m):
    # The instance dictionary stops sharing the class's keys: the values the
    # instance kept are the dictionary's alone from then on.
    vars(m)[1] = "one"
    m._data = {"a": "new"}


def _class_swapped(m):
    # Another class whose instances keep `_data` at another place: the
    # instance's own attributes stay what they were.
    other = _class_with_attributes_first(3)
    other(b=2)
    m.__class__ = other


def _swap_instance_dict(m):
    kept = m.__dict__  # alive and unchanged: only the instance's dict is new
    m.__dict__ = dict(kept, _data={"a": "new"})
    return kept


@pytest.mark.parametrize("change, expected", [
    (lambda m: setattr(m, "_data", {"a": "new"}), "new"),
    (lambda m: m._data.__setitem__("a", "new"), "new"),
    (lambda m: vars(m).__setitem__("_data", {"a": "new"}), "new"),
    (lambda m: vars(m).update(_data={"a": "new"}), "new"),
    (_swap_instance_dict, "new"),
    (lambda m: setattr(type(m), "_data", property(lambda self: {"a": "prop"})), "prop"),
    (lambda m: setattr(type(m), "__getattribute__", _data_from_getattribute), "attr"),
    (lambda m: delattr(m, "_data"), AttributeError),
    (_data_stored_in_place, "new"),
    (_data_moved_in_the_order, "new"),
    (_data_after_a_key_of_another_type, "new"),
    (_class_swapped, 1),
], ids=["setattr", "data-item", "dict-item", "dict-update", "dict-swapped", "class-property",
        "getattribute", "deleted", "stored-in-place", "moved-in-the-order",
        "key-of-another-type", "class-swapped"])
def test_subscript_reads_data_again_after_every_change(change, expected):
    # m[k] in a loop reads self._data from the instance dictionary and keeps
    # what it found for the next read of the same dictionary: every way of
    # changing what self._data means must show at the next subscript.
    cls = type("Sub", (RankMap,), {})
    m = cls(a=1)
    assert [m["a"] for _ in range(10)] == [1] * 10
    keep = change(m)
    if expected is AttributeError:
        with pytest.raises(AttributeError, match="_data") as info:
            m["a"]
        names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
        assert names[-1] == "tavik.datastructures.rankmap.RankMap.__getitem__"
    else:
        assert m["a"] == expected
    del keep


def test_subscript_of_instances_whose_attributes_sit_in_other_orders():
    # Where self._data sat in the last dictionary read is a hint only:
    # instances that hold their attributes in other orders, or many of them,
    # each give their own, read in turn.
    plain, moved, wide = RankMap(a=1), RankMap(a=2), RankMap(a=3)
    _data_moved_in_the_order(moved)
    for i in range(12):
        setattr(wide, f"x{i}", i)
    data = wide._data
    del wide._data
    wide._data = data
    for _ in range(10):
        assert [plain["a"], moved["a"], wide["a"]] == [1, "new", 3]


def _class_with_attributes_first(count):
    # Instances of a class share the place of each attribute name in the
    # order their first instance set them: `_data` comes after `count` others.
    def __init__(self, *args, **kwargs):
        for i in range(count):
            setattr(self, f"before{i}", i)
        RankMap.__init__(self, *args, **kwargs)
    return type(f"After{count}", (RankMap,), {"__init__": __init__})


def test_subscript_of_instances_of_classes_that_keep_data_in_other_places():
    # Instances of many classes, whose `_data` sits at other places among
    # the attributes they keep (past the most a class shares, after 40
    # others), read in turn; an attribute deleted and set again, or set
    # through the generic store under a name made at run time, reads back at
    # once.  The last class adds slots, which sit where a class without them
    # keeps its attributes.
    classes = [_class_with_attributes_first(n) for n in (0, 1, 5, 12, 40)]
    classes.append(type("Slotted", (RankMap,), {"__slots__": ("extra", "more")}))
    maps = [cls(a=i) for i, cls in enumerate(classes)] + [RankMap(a="plain")]
    maps[-2].extra, maps[-2].more = object(), 7
    expected = list(range(len(classes))) + ["plain"]
    for _ in range(10):
        assert [m["a"] for m in maps] == expected
    for m in maps:
        del m._data
        with pytest.raises(AttributeError, match="_data"):
            m["a"]
        object.__setattr__(m, "".join(["_", "data"]), {"a": "again"})
    for _ in range(10):
        assert [m["a"] for m in maps] == ["again"] * len(maps)
        assert [m.get("a") for m in maps] == ["again"] * len(maps)


def test_subscript_of_a_new_instance_in_a_freed_ones_place():
    # An instance dictionary freed after a read may come back at the same
    # address for the next instance: its value is read anew.
    for i in range(200):
        m = RankMap(a=i)
        assert [m["a"] for _ in range(10)] == [i] * 10
        m._data = {"a": -i}
        assert m["a"] == -i
        del m


def test_assignment_follows_setitem_and_delitem_of_the_class_itself(child):
    # m[k] = v and del m[k] run the class's own methods without the generic
    # lookup; replacing them (from inside the key comparison of a running
    # assignment) shows on the next one, a subclass keeps its own, and the
    # originals put back work as before.
    out = run(child, """
        armed = [True]  # replaces the methods at its first comparison only
        class Key:
            def __hash__(self): return 1
            def __eq__(self, other):
                if armed:
                    armed.clear()
                    RankMap.__setitem__ = lambda self, k, v: print('set', v)
                    RankMap.__delitem__ = lambda self, k: print('del')
                return isinstance(other, Key)
        class Sub(RankMap):
            def __setitem__(self, k, v): print('sub', v)
        own = RankMap.__setitem__, RankMap.__delitem__
        m = RankMap([(Key(), 'stored')])
        m[Key()] = 'first'
        m[Key()] = 'second'
        del m[Key()]
        RankMap.__setitem__, RankMap.__delitem__ = own
        m.__class__ = Sub
        m['x'] = 'third'
        m.__class__ = RankMap
        m['x'] = 'fourth'
        del m['x']
        print(list(m.values()), len(m))
        """)
    assert out == "set second\ndel\nsub third\n['first'] 1"


def test_length_and_iteration_follow_len_and_iter_of_the_class_itself(child):
    # len(m) and iter(m) run the class's own methods without the generic
    # lookup; replacing them (from inside the length of a running len())
    # shows on the next call, a subclass keeps its own, and the originals
    # put back work as before, for the mixins built on them too.
    out = run(child, """
        armed = [True]  # replaces the methods at its first length only
        class Order(list):
            def __len__(self):
                if armed:
                    armed.clear()
                    RankMap.__len__ = lambda self: 7
                    RankMap.__iter__ = lambda self: iter(['replaced'])
                return list.__len__(self)
        class Sub(RankMap):
            def __len__(self): return 9
        own = RankMap.__len__, RankMap.__iter__
        m = RankMap(a=1, b=2)
        m._order = Order(m._order)
        print(len(m), len(m), list(m))
        RankMap.__len__, RankMap.__iter__ = own
        m._order = list(m._order)
        m.__class__ = Sub
        print(len(m), list(m))
        m.__class__ = RankMap
        print(len(m), list(m), 'a' in m, m.popitem(), dict(m), bool(RankMap()))
        """)
    assert out == "2 7 ['replaced']\n9 ['a', 'b']\n2 ['a', 'b'] True ('a', 1) {'b': 2} False"


def test_subscript_follows_getitem_of_the_class_itself(child):
    # m[k] on a RankMap runs the class's own __getitem__ without the generic
    # lookup; replacing the method (here from inside the key comparison of a
    # running subscript) must show on the next subscript, and a subclass or a
    # reassigned __class__ keeps its own method.
    out = run(child, """
        class Key:
            def __hash__(self): return 1
            def __eq__(self, other):
                RankMap.__getitem__ = lambda self, k: 'replaced'
                return True
        class Sub(RankMap):
            def __getitem__(self, k): return 'sub'
        own = RankMap.__getitem__
        m = RankMap([(Key(), 'stored')])
        first, second = m[Key()], m[Key()]
        RankMap.__getitem__ = own
        m.__class__ = Sub
        third = m[Key()]
        m.__class__ = RankMap
        plain = RankMap(a=1)
        print(first, second, third, plain['a'], m[Key()])
        """)
    assert out == "stored replaced sub 1 stored"
