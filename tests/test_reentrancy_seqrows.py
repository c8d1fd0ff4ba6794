"""WispSeq, PathRows and DictItem against Python code that runs in the middle
of an operation (a key's or item's special method, a callback, a weakref
dying, a finalizer run by a collection) and changes or frees what the
operation is using.  Each case runs in a child interpreter: a crash fails only
that case.  The expected outputs are those of the documented steps, read the
way the equivalent Python code would run them."""
import abc
import collections
import collections.abc
import textwrap
import weakref

import pytest

from tavik.datastructures import pathrows
from tavik.datastructures.pathrows import DictItem, PathRows
from tavik.datastructures.wispseq import WispSeq

# Shared by every child case.  `at_collection(action)` runs `action` from a
# finalizer at the next automatic collection, which the next allocation of a
# tracked object starts: the way to run Python at any allocation.
PRELUDE = """
import abc, collections, collections.abc, gc, sys, weakref
from tavik.datastructures import pathrows, wispseq
from tavik.datastructures.pathrows import DictItem, PathRows
from tavik.datastructures.wispseq import WispSeq

class Obj:
    def __init__(self, n=0):
        self.n = n
    def __repr__(self):
        return f"Obj({self.n})"
    def __lt__(self, other):
        return self.n < other.n

def show(f):
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__, e)

def at_collection(action):
    class Trigger:
        def __del__(self):
            gc.set_threshold(700)
            action()
    gc.disable()
    t = Trigger()
    t.cycle = t
    del t
    gc.set_threshold(1)
    gc.enable()

class Index:
    # An index whose __index__ runs `action` first.
    def __init__(self, n, action):
        self.n, self.action = n, action
    def __index__(self):
        self.action()
        return self.n
"""


def run(child, source):
    return child(PRELUDE + "\n" + source).split("\n")[:-1]


def case(id, source, *expected):
    return pytest.param(textwrap.dedent(source), list(expected), id=id)


# ---- lengths and positions read before Python runs, used after it ---------

SIZES = [
    case("wispseq-iter-finalizer-kills", """
        objs = [Obj(i) for i in range(40)]
        s = WispSeq(objs)
        at_collection(lambda: objs.__delitem__(slice(5, None)))
        got = list(s)
        print(len(s), None in got, all(o in objs for o in got))
        """, "5 False True"),
    case("wispseq-repr-finalizer-kills", """
        objs = [Obj(i) for i in range(40)]
        s = WispSeq(objs)
        at_collection(lambda: objs.__delitem__(slice(3, None)))
        text = repr(s)
        print(text.startswith("WispSeq([Obj(0), Obj(1), Obj(2)"), "None" in text, len(s))
        """, "True False 3"),
    case("wispseq-eq-finalizer-kills", """
        objs = [Obj(i) for i in range(40)]
        s = WispSeq(objs)
        at_collection(lambda: objs.__delitem__(slice(2, None)))
        print(s == objs[:2] or s == objs, list(s) == objs[:2])
        """, "True True"),
    case("wispseq-sort-finalizer-kills", """
        objs = [Obj(i) for i in range(40, 0, -1)]
        s = WispSeq(objs)
        at_collection(lambda: objs.__delitem__(slice(4, None)))
        sys.unraisablehook = lambda args: None
        s.sort()
        print(len(s), [o.n for o in s])
        """, "4 [37, 38, 39, 40]"),
    case("wispseq-sort-key-empties-data", """
        objs = [Obj(i) for i in range(5, 0, -1)]
        s = WispSeq(objs)
        extra = list(WispSeq(objs).data)
        def key(o):
            s.data.extend(extra)
            return o.n
        show(lambda: s.sort(key=key))
        print(len(s), [o.n for o in s])
        """, "ValueError list modified during sort", "5 [1, 2, 3, 4, 5]"),
    case("wispseq-copies-finalizer-kills", """
        import copy
        objs = [Obj(i) for i in range(30)]
        s = WispSeq(objs)
        for make in (lambda: s * 2, lambda: [] + s, lambda: copy.copy(s), lambda: s[::2]):
            at_collection(lambda: objs.__delitem__(slice(len(objs) - 1, None)))
            t = make()
            print(type(t).__name__, None in list(t), len(t) in (len(objs), 2 * len(objs),
                  (len(objs) + 1) // 2))
        """, *["WispSeq False True"] * 4),
    case("wispseq-eq-of-item-kills-the-rest", """
        class Killer(Obj):
            def __eq__(self, other):
                victims.clear()
                return False
            __hash__ = object.__hash__
        for method in ("index", "count", "remove", "__contains__"):
            victims = [Obj(i) for i in range(20)]
            probe = Killer()
            s = WispSeq(victims + [probe])
            try:
                print(getattr(s, method)(Killer()), len(s))
            except ValueError:
                print("ValueError", len(s))
        """, "ValueError 1", "0 1", "ValueError 1", "False 1"),
    case("wispseq-index-argument-shrinks-the-list", """
        for op in ("get", "set", "pop", "insert", "del"):
            victims = [Obj(i) for i in range(6)]
            keep = Obj(99)
            s = WispSeq(victims + [keep])
            i = Index(4, victims.clear)
            if op == "get":
                show(lambda: s[i])
            elif op == "set":
                show(lambda: s.__setitem__(i, keep))
            elif op == "pop":
                show(lambda: s.pop(i))
            elif op == "insert":
                show(lambda: s.insert(i, keep))
            else:
                show(lambda: s.__delitem__(i))
            print(list(s))
        """, "IndexError list index out of range", "[Obj(99)]",
         "IndexError list assignment index out of range", "[Obj(99)]",
         "IndexError pop index out of range", "[Obj(99)]",
         "None", "[Obj(99), Obj(99)]",
         "IndexError list assignment index out of range", "[Obj(99)]"),
    case("wispseq-slice-bounds-shrink-the-list", """
        victims = [Obj(i) for i in range(6)]
        keep = [Obj(90), Obj(91)]
        s = WispSeq(keep + victims)
        part = s[Index(0, victims.clear):Index(5, lambda: None)]
        print(list(part), list(s))
        """, "[Obj(90), Obj(91)] [Obj(90), Obj(91)]"),
    case("pathrows-nested-items-clears-the-rows", """
        class Level(dict):
            def items(self):
                rows.clear()
                return super().items()
        rows = PathRows.__new__(PathRows)
        rows.__init__({"a": 1, "b": Level(c=2), "d": 3})
        print(rows)
        """, "[DictItem(path=('b', 'c'), value=2), DictItem(path=('d',), value=3)]"),
    case("pathrows-nested-items-grows-the-source", """
        src = {"a": 1}
        class Level(dict):
            def items(self):
                src["late"] = 0
                return super().items()
        src["b"] = Level(c=2)
        rows = PathRows.__new__(PathRows)
        show(lambda: rows.__init__(src))
        print(rows)
        """, "RuntimeError dictionary changed size during iteration",
         "[DictItem(path=('a',), value=1), DictItem(path=('b', 'c'), value=2)]"),
    case("pathrows-nested-mapping-iter-and-getitem-mutate", """
        class Tree(collections.abc.MutableMapping):
            def __init__(self, **entries):
                self.store = entries
            def __getitem__(self, k):
                rows.clear()
                self.store.pop("z", None)
                return self.store.get(k, "gone")
            def __iter__(self):
                src["late"] = 1
                return iter(list(self.store))
            def __len__(self):
                return len(self.store)
            def __setitem__(self, k, v):
                self.store[k] = v
            def __delitem__(self, k):
                del self.store[k]
        src = {"a": 0, "t": Tree(x=1, y={"q": 2}, z=3)}
        rows = PathRows.__new__(PathRows)
        show(lambda: rows.__init__(src))
        print(rows)
        """, "RuntimeError dictionary changed size during iteration",
         "[DictItem(path=('t', 'z'), value='gone')]"),
    case("pathrows-flatten-finalizer-clears-the-rows", """
        src = {str(i): {"x": i, "y": {"z": i}} for i in range(30)}
        rows = PathRows.__new__(PathRows)
        at_collection(rows.clear)
        rows.__init__(src)
        print(0 < len(rows) <= 60, all(type(r) is DictItem for r in rows),
              rows[-1] == (("29", "y", "z"), 29))
        """, "True True True"),
    case("pathrows-reconstruct-key-hash-clears-the-rows", """
        class Key(str):
            def __hash__(self):
                rows.clear()
                return str.__hash__(self)
        rows = PathRows()
        rows += [((Key("a"), "b"), 1), (("c",), 2), (("d",), 3)]
        print(rows.reconstruct(), rows)
        """, "{'a': {'b': 1}} []"),
    case("pathrows-reconstruct-key-hash-empties-the-path", """
        class Key(str):
            def __hash__(self):
                path.clear()
                return str.__hash__(self)
        path = [Key("a"), Key("b"), Key("c")]
        rows = PathRows()
        rows += [[path, 1]]
        print(rows.reconstruct(), path)
        """, "{'a': {'b': {'c': 1}}} []"),
    case("pathrows-reconstruct-level-get-adds-rows", """
        class Level(dict):
            def get(self, k, default=None):
                if len(rows) < 4:
                    rows.append(((k, "late"), len(rows)))
                return super().get(k, default)
        rows = PathRows()
        rows += [(("a",), Level()), (("a", "b", "c"), 1)]
        print(rows.reconstruct())
        """, "{'a': {'b': {'c': 1}}, 'b': {'late': 2}}"),
    case("pathrows-index-argument-clears-the-rows", """
        for op in ("set", "insert"):
            rows = PathRows([(("a",), 1), (("b",), 2)])
            i = Index(1, rows.clear)
            if op == "set":
                show(lambda: rows.__setitem__(i, (("x",), 0)))
            else:
                show(lambda: rows.insert(i, (("x",), 0)))
            print(rows)
        """, "IndexError list assignment index out of range", "[]",
         "None", "[DictItem(path=('x',), value=0)]"),
    case("pathrows-writers-finalizer-mutates-the-rows", """
        rows = PathRows()
        pairs = [((str(i),), i) for i in range(50)]
        at_collection(lambda: rows.append(("late", 0)))
        rows.extend(iter(pairs))
        at_collection(rows.clear)
        rows.extend(pairs)
        # when the finalizer runs depends on the interpreter's collection
        # schedule; the rows are whole rows whatever it is
        print(len(rows) in (0, 50, 51, 100, 101), all(type(r) is DictItem for r in rows))
        """, "True True"),
]


@pytest.mark.parametrize("source, expected", SIZES)
def test_sizes_and_positions_are_read_again_after_python_ran(child, source, expected):
    assert run(child, source) == expected


# ---- what the operation uses, freed or replaced while it runs --------------

BORROWED = [
    case("wispseq-append-deleted-while-it-runs", """
        class Seq(WispSeq):
            @property
            def remove(self):
                del WispSeq.append
                return super().remove
        o = Obj()
        s = Seq()
        show(lambda: s.append(o))
        print(list(s), "append" in vars(WispSeq))
        """, "None", "[Obj(0)] False"),
    case("wispseq-getitem-deleted-by-the-index", """
        o = Obj()
        s = WispSeq([o])
        def drop():
            del WispSeq.__getitem__
        print(s[Index(0, drop)] is o, isinstance(s[0], weakref.ref))
        """, "True True"),
    case("wispseq-sort-deleted-by-the-key", """
        s = WispSeq(objs := [Obj(3), Obj(1), Obj(2)])
        def key(o):
            if "sort" in vars(WispSeq):
                del WispSeq.sort
            return o.n
        s.sort(key=key)
        print(list(s))
        """, "[Obj(1), Obj(2), Obj(3)]"),
    case("wispseq-index-deleted-by-an-item", """
        class Item(Obj):
            def __eq__(self, other):
                for cls in (WispSeq, collections.UserList):
                    if "index" in vars(cls):
                        delattr(cls, "index")
                return self.n == other.n
            __hash__ = object.__hash__
        objs = [Item(i) for i in range(4)]
        s = WispSeq(objs)
        print(s.index(Item(2)))
        """, "2"),
    case("wispseq-class-dropped-while-slicing", """
        def make():
            class Seq(WispSeq):
                pass
            return Seq
        objs = [Obj(i) for i in range(3)]
        s = make()(objs)
        class Other(WispSeq):
            pass
        def swap():
            s.__class__ = Other
            gc.collect()
        part = s[Index(0, swap):3]
        print(type(part).__name__, list(part))
        """, "Seq [Obj(0), Obj(1), Obj(2)]"),
    case("pathrows-append-deleted-by-dictitem", """
        def make(path, value):
            if "append" in vars(PathRows):
                del PathRows.append
            return (path, value)
        rows = PathRows()
        pathrows.DictItem = make
        show(lambda: rows.append((("a",), 1)))
        print(rows, hasattr(PathRows, "append") and PathRows.append is list.append)
        """, "None", "[(('a',), 1)] True"),
    case("pathrows-flatten-deleted-mid-walk", """
        class Level(dict):
            def items(self):
                if "__flatten__" in vars(PathRows):
                    del PathRows.__flatten__
                return super().items()
        rows = PathRows.__new__(PathRows)
        show(lambda: rows.__init__({"a": Level(b=1), "c": {"d": 2}, "e": 3}))
        print(rows)
        """, "AttributeError type object 'PathRows' has no attribute '__flatten__'",
         "[DictItem(path=('a', 'b'), value=1)]"),
    case("pathrows-flatten-class-rebound-mid-walk", """
        class Level(dict):
            def items(self):
                class Other:
                    @staticmethod
                    def __flatten__(indict, path=None):
                        yield ("other", path)
                pathrows.PathRows = Other
                gc.collect()
                return super().items()
        g = PathRows.__flatten__({"a": Level(b={"x": 1}), "c": {"d": 2}})
        print(list(g))
        """, "[('other', ('a', 'b')), ('other', ('c',))]"),
    case("pathrows-reconstruct-deleted-by-a-key", """
        class Key(str):
            def __hash__(self):
                if "reconstruct" in vars(PathRows):
                    del PathRows.reconstruct
                return str.__hash__(self)
        rows = PathRows([((Key("a"), "b"), 1)])
        print(rows.reconstruct(), hasattr(PathRows, "reconstruct"))
        """, "{'a': {'b': 1}} False"),
    case("pathrows-row-type-freed-while-appending", """
        def make():
            return collections.namedtuple("Row", "path value")
        pathrows.DictItem = make()
        class Path(tuple):
            def __iter__(self):
                pathrows.DictItem = make()
                gc.collect()
                return super().__iter__()
        rows = PathRows()
        rows.append([Path(("a",)), 1])
        rows.insert(0, (Path(("b",)), 2))
        rows.extend([(Path(("c",)), 3)])
        print([type(r).__name__ for r in rows], rows.reconstruct())
        """, "['Row', 'Row', 'Row'] {'b': 2, 'a': 1, 'c': 3}"),
]


@pytest.mark.parametrize("source, expected", BORROWED)
def test_what_an_operation_uses_survives_python_code(child, source, expected):
    assert run(child, source) == expected


# ---- facts about the classes, changed while an operation runs --------------

STALE = [
    # super().<name>(<argument>) looks the base method up before the argument
    # is made; user code that runs while it is made changes the classes.
    case("wispseq-append-base-removed-while-wrapping", """
        log = []
        class Mid(collections.UserList):
            def append(self, item):
                log.append("mid")
                super().append(item)
        class Seq(WispSeq, Mid):
            @property
            def remove(self):
                if "append" in vars(Mid):
                    del Mid.append
                return super().remove
        o = Obj()
        s = Seq()
        s.append(o)
        s.append(o)
        print(log, len(s))
        """, "['mid'] 2"),
    case("wispseq-insert-base-added-while-wrapping", """
        log = []
        class Mid(collections.UserList):
            pass
        class Seq(WispSeq, Mid):
            @property
            def remove(self):
                Mid.insert = lambda self, i, item: log.append("mid")
                return super().remove
        o = Obj()
        s = Seq()
        s.insert(0, o)
        s.insert(0, o)
        print(log, len(s))
        """, "['mid'] 1"),
    case("wispseq-lookups-base-replaced-while-probing", """
        log = []
        class Mid(collections.UserList):
            def index(self, item):
                log.append("index")
                return super().index(item)
            def count(self, item):
                log.append("count")
                return super().count(item)
            def __contains__(self, item):
                log.append("contains")
                return super().__contains__(item)
            def remove(self, item):
                log.append("remove")
                super().remove(item)
        class Seq(WispSeq, Mid):
            pass
        class Probe:
            ReferenceType = weakref.ReferenceType
            @staticmethod
            def ref(obj, *callback):
                for name in ("index", "count", "__contains__", "remove"):
                    if not callback and name in vars(Mid):
                        delattr(Mid, name)
                return weakref.ref(obj, *callback)
        objs = [Obj(i) for i in range(3)]
        s = Seq(objs)
        wispseq.weakref = Probe
        print(s.index(objs[1]), s.count(objs[1]), objs[1] in s, s.remove(objs[1]))
        print(log, len(s))
        """, "1 1 True None", "['index'] 2"),
    case("wispseq-class-changed-while-wrapping", """
        class Plain(collections.UserList):
            pass
        class Seq(WispSeq):
            @property
            def remove(self):
                self.__class__ = Plain
                return lambda ref: None
        o = Obj()
        s = Seq()
        s.append(o)
        print(type(s).__name__, s.data == [weakref.ref(o)])
        """, "Plain True"),
    case("pathrows-append-base-removed-by-dictitem", """
        log = []
        class Mid(list):
            def append(self, row):
                log.append("mid")
                super().append(row)
            def insert(self, index, row):
                log.append("mid-insert")
                super().insert(index, row)
        class Rows(PathRows, Mid):
            pass
        def make(path, value):
            for name in ("append", "insert"):
                if name in vars(Mid):
                    delattr(Mid, name)
            return (path, value)
        rows = Rows()
        pathrows.DictItem = make
        rows.append((("a",), 1))
        rows.insert(0, (("b",), 2))
        print(log, rows)
        """, "['mid'] [(('b',), 2), (('a',), 1)]"),
    case("pathrows-mapping-registered-mid-walk", """
        class Tree:
            def __init__(self, **kw):
                self.kw = kw
            def items(self):
                return self.kw.items()
            def __len__(self):
                return len(self.kw)
        class Level(dict):
            def items(self):
                collections.abc.MutableMapping.register(Tree)
                return super().items()
        print(PathRows({"a": Level(b=1), "c": Tree(d=2)}))
        """, "[DictItem(path=('a', 'b'), value=1), DictItem(path=('c', 'd'), value=2)]"),
    case("pathrows-instancecheck-replaced-mid-walk", """
        class Level(dict):
            def items(self):
                abc.ABCMeta.__instancecheck__ = lambda cls, inst: type(inst) is Level
                return super().items()
        print(PathRows({"a": Level(b={"c": 1}), "d": {"e": 2}}))
        """, "[DictItem(path=('a', 'b'), value={'c': 1}), DictItem(path=('d',), value={'e': 2})]"),
    case("pathrows-abc-state-replaced-mid-walk", """
        class Level(dict):
            def items(self):
                collections.abc.MutableMapping._abc_impl = None
                return super().items()
        rows = PathRows.__new__(PathRows)
        show(lambda: rows.__init__({"a": Level(b={}), "d": {}}))
        print(rows)
        """, "TypeError _abc_impl is set to a wrong type", "[]"),
    case("pathrows-row-constructor-replaced-mid-flatten", """
        class Level(dict):
            def items(self):
                new = DictItem.__dict__["__new__"].__func__
                new.__globals__["_tuple_new"] = lambda cls, pv: tuple.__new__(cls, pv[::-1])
                return super().items()
        print(list(PathRows.__flatten__({"a": 1, "b": Level(c=2)})))
        """, "[DictItem(path=('a',), value=1), DictItem(path=2, value=('b', 'c'))]"),
]


@pytest.mark.parametrize("source, expected", STALE)
def test_facts_about_classes_are_taken_when_python_would_take_them(child, source, expected):
    assert run(child, source) == expected


# ---- strings built from inputs of unexpected types -------------------------

STRINGS = [
    case("wispseq-repr-and-str-of-str-subclasses", """
        class Text(str):
            def __str__(self):
                return "not me"
        class Item:
            def __repr__(self):
                return Text("\\u20acR")
            def __str__(self):
                return Text("plain")
        a, b = Item(), Item()
        s = WispSeq([a, b])
        for text in (repr(s), str(s)):
            print(type(text) is str, ascii(text))
        """, "True 'WispSeq([\\u20acR, \\u20acR])'", "True 'WispSeq([plain, plain])'"),
    case("wispseq-add-message-of-odd-type-names", """
        class Meta(type):
            @property
            def __name__(cls):
                return cls.label
        class Text(str):
            def __format__(self, spec):
                return "formatted"
        for label in (5, Text("\\u20ac"), b"raw"):
            class Odd(metaclass=Meta):
                pass
            Odd.label = label
            try:
                WispSeq() + Odd()
            except TypeError as e:
                print(type(e.args[0]) is str, ascii(e.args[0]))
        """, "True 'can only concatenante WispSeq (not \"5\") to WispSeq'",
         "True 'can only concatenante WispSeq (not \"formatted\") to WispSeq'",
         "True 'can only concatenante WispSeq (not \"b\\'raw\\'\") to WispSeq'"),
]


@pytest.mark.parametrize("source, expected", STRINGS)
def test_strings_are_valid_whatever_the_inputs(child, source, expected):
    assert run(child, source) == expected


# ---- a weak list never keeps entries of objects that died before storing ---


class Item:
    pass


@pytest.mark.parametrize("source, entries", [
    ("s = WispSeq(Item() for i in range(3))", 0),
    ("s = WispSeq([keep]); s.extend(Item() for i in range(3))", 1),
    ("s = WispSeq([keep]); s.extend([Item(), keep, Item()])", 2),
    ("s = WispSeq([keep]); s += (Item() for i in range(3))", 1),
    ("s = WispSeq([keep, keep]); s[1:] = (Item() for i in range(3))", 1),
    ("s = WispSeq([keep]); s[0:0] = (Item() for i in range(3))", 1),
    ("s = WispSeq([keep]); s.insert(0, Item())", 1),
    ("s = WispSeq([keep, keep]); s[1] = Item()", 1),
    ("s = WispSeq([keep]); s += [Item()]; s *= 2", 2),
    ("s = WispSeq(Item() for i in range(3)) + WispSeq([keep])", 1),
], ids=["constructor", "extend-generator", "extend-list", "iadd", "slice-assignment",
        "slice-insertion", "insert", "setitem", "imul", "add"])
def test_objects_dying_before_their_entry_is_stored_leave_no_entry(source, entries):
    keep = Item()
    namespace = {"WispSeq": WispSeq, "Item": Item, "keep": keep}
    exec(source, namespace)
    s = namespace["s"]
    assert len(s) == len(s.data) == entries
    assert list(s) == [keep] * entries


# ---- fast paths notice every change of what they rely on --------------------
#
# Each fast path is warmed on many classes (more than the eight slots of a
# type cache, interleaved so that every slot is evicted), then the class, a
# base, the metaclass, the abstract base class or the method changes, and the
# new behaviour must be the one used.

WISPSEQ_CALLS = {
    "__init__": lambda s, o: s.__init__([o]),
    "__contains__": lambda s, o: o in s,
    "__getitem__": lambda s, o: s[0],
    "__setitem__": lambda s, o: s.__setitem__(0, o),
    "append": lambda s, o: s.append(o),
    "index": lambda s, o: s.index(o),
    "count": lambda s, o: s.count(o),
    "pop": lambda s, o: s.pop(),
    "insert": lambda s, o: s.insert(0, o),
    "extend": lambda s, o: s.extend([o]),
    "remove": lambda s, o: s.remove(o),
    "sort": lambda s, o: s.sort(),
}


@pytest.mark.parametrize("name", sorted(WISPSEQ_CALLS))
def test_wispseq_base_methods_added_and_removed_later_are_noticed(name):
    call = WISPSEQ_CALLS[name]
    mids = [type(f"Mid{i}", (collections.UserList,), {}) for i in range(10)]
    classes = [type(f"Seq{i}", (WispSeq, mid), {}) for i, mid in enumerate(mids)]
    keep = [Item() for _ in classes]
    seqs = [cls([o]) for cls, o in zip(classes, keep, strict=True)]
    for _ in range(2):  # warm every class, twice round
        for s, o in zip(seqs, keep, strict=True):
            call(s, o)
            s.data[:] = [weakref.ref(o)]
    calls = []

    def recording(self, *args, **kwargs):
        calls.append(type(self).__name__)
        return getattr(collections.UserList, name)(self, *args, **kwargs)

    for mid in mids[::2]:  # every other class gets the override
        setattr(mid, name, recording)
    for s, o in zip(seqs, keep, strict=True):
        call(s, o)
        s.data[:] = [weakref.ref(o)]
    assert calls == [f"Seq{i}" for i in range(0, 10, 2)]
    for mid in mids[::2]:
        delattr(mid, name)
    calls.clear()
    for s, o in zip(seqs, keep, strict=True):
        call(s, o)
        s.data[:] = [weakref.ref(o)]
    assert calls == []


def replaced_code(self, *args, **kwargs):
    return 1 / 0  # raises without looking up a name: works in any namespace


@pytest.mark.parametrize("name", sorted(WISPSEQ_CALLS))
def test_wispseq_userlist_methods_replaced_later_are_noticed(monkeypatch, name):
    call = WISPSEQ_CALLS[name]
    o = Item()
    s = WispSeq([o])
    for _ in range(3):
        call(s, o)
        s.data[:] = [weakref.ref(o)]
    original = getattr(collections.UserList, name)
    # another function in the class ...
    monkeypatch.setattr(collections.UserList, name, replaced_code)
    with pytest.raises(ZeroDivisionError):
        call(s, o)
    monkeypatch.undo()
    s.data[:] = [weakref.ref(o)]
    call(s, o)
    s.data[:] = [weakref.ref(o)]
    # ... or the same function with other code
    monkeypatch.setattr(original, "__code__", replaced_code.__code__)
    with pytest.raises(ZeroDivisionError):
        call(s, o)
    monkeypatch.undo()
    s.data[:] = [weakref.ref(o)]
    call(s, o)


def test_wispseq_subscript_follows_getitem_of_every_class():
    classes = [type(f"Seq{i}", (WispSeq,), {}) for i in range(10)]
    keep = Item()
    seqs = [cls([keep]) for cls in classes] + [WispSeq([keep])]
    for _ in range(2):
        assert all(s[0] is keep for s in seqs)
    for i, cls in enumerate(classes[::3]):
        cls.__getitem__ = lambda self, index, i=i: ("own", i)
    assert [s[0] for s in seqs[:4]] == [("own", 0), keep, keep, ("own", 1)]
    for cls in classes[::3]:
        del cls.__getitem__
    assert all(s[0] is keep for s in seqs)
    own = WispSeq.__dict__["__getitem__"]
    try:  # the base class's own function, replaced and put back
        WispSeq.__getitem__ = lambda self, index: "replaced"
        assert {s[0] for s in seqs} == {"replaced"}
    finally:
        WispSeq.__getitem__ = own
    assert all(s[0] is keep for s in seqs)


def test_wispseq_iteration_membership_and_assignment_follow_the_class(child):
    # iter(s), x in s and s[i] = x run the class's own methods without the
    # generic lookup: a method replaced on WispSeq itself shows at once, a
    # subclass keeps its own, and the originals put back work as before.
    out = child("""
        from tavik.datastructures.wispseq import WispSeq
        class Item:
            pass
        a, b = Item(), Item()
        names = ['__iter__', '__contains__', '__setitem__']
        own = {n: WispSeq.__dict__[n] for n in names}
        s = WispSeq([a])
        print(list(s) == [a], a in s, b in s)
        WispSeq.__iter__ = lambda self: iter(['replaced'])
        WispSeq.__contains__ = lambda self, x: x is b
        WispSeq.__setitem__ = lambda self, i, x: print('set', i)
        s[0] = b
        print(list(s), a in s, b in s)
        class Sub(WispSeq):
            def __iter__(self): return iter(['sub'])
        for n in names:
            setattr(WispSeq, n, own[n])
        s[0] = b
        print(list(s) == [b], a in s, b in s, list(Sub([a])))
        """)
    assert out == "True True False\nset 0\n['replaced'] False True\nTrue False True ['sub']\n"


PATHROWS_CALLS = {
    "__init__": lambda r: r.__init__([(("a",), 1)]),
    "__init__-mapping": lambda r: r.__init__({"a": 1}),
    "__setitem__": lambda r: r.__setitem__(0, (("a",), 1)),
    "append": lambda r: r.append((("a",), 1)),
    "insert": lambda r: r.insert(0, (("a",), 1)),
    "extend": lambda r: r.extend([(("a",), 1)]),
}


@pytest.mark.parametrize("name", sorted(PATHROWS_CALLS))
def test_pathrows_base_methods_added_and_removed_later_are_noticed(name):
    call = PATHROWS_CALLS[name]
    method = name.split("-")[0]
    mids = [type(f"Mid{i}", (list,), {}) for i in range(10)]
    classes = [type(f"Rows{i}", (PathRows, mid), {}) for i, mid in enumerate(mids)]
    rows = [cls([(("a",), 0)]) for cls in classes]
    for _ in range(2):
        for r in rows:
            call(r)
            del r[1:]
    calls = []

    def recording(self, *args):
        calls.append(type(self).__name__)
        return getattr(list, method)(self, *args)

    for mid in mids[1::2]:
        setattr(mid, method, recording)
    for r in rows:
        call(r)
        del r[1:]
    assert calls == [f"Rows{i}" for i in range(1, 10, 2)]
    for mid in mids[1::2]:
        delattr(mid, method)
    calls.clear()
    for r in rows:
        call(r)
        assert (("a",), 1) in r
        del r[1:]
    assert calls == []


class SubRow(DictItem):
    pass


def make_sub_row(path, value):
    return SubRow(path, value)


# Each change makes new rows that are not DictItem instances, or makes the
# writes fail with ZeroDivisionError.
ROW_TYPE_CHANGES = {
    "module-name": lambda mp: mp.setattr(pathrows, "DictItem", make_sub_row),
    "__new__": lambda mp: mp.setattr(
        DictItem, "__new__",
        staticmethod(lambda cls, path, value: tuple.__new__(SubRow, (path, value)))),
    "__init__": lambda mp: mp.setattr(DictItem, "__init__", replaced_code),
    "__new__-code": lambda mp: mp.setattr(
        DictItem.__dict__["__new__"].__func__, "__code__", replaced_code.__code__),
    "__new__-rewrapped": lambda mp: DictItem.__dict__["__new__"].__init__(replaced_code),
    "__new__-namespace": lambda mp: mp.setitem(
        DictItem.__dict__["__new__"].__func__.__globals__, "_tuple_new",
        lambda cls, pair: tuple.__new__(SubRow, pair)),
}


@pytest.mark.parametrize("change", sorted(ROW_TYPE_CHANGES))
def test_pathrows_rows_follow_every_change_of_the_row_type(monkeypatch, change):
    new_func = DictItem.__dict__["__new__"].__func__
    rows = PathRows()
    for _ in range(3):
        rows.append((("a",), 1))
        rows.insert(0, (("a",), 1))
        rows.extend(PathRows.__flatten__({"a": 1}))
    assert {type(r) for r in rows} == {DictItem}
    ROW_TYPE_CHANGES[change](monkeypatch)
    try:
        for write, at in ((lambda: rows.append((("b",), 2)), -1),
                          (lambda: rows.insert(0, (("b",), 2)), 0),
                          (lambda: rows.extend([(("b",), 2)]), -1),
                          (lambda: rows.__init__({"b": 2}), 0)):
            try:
                write()
            except ZeroDivisionError:
                continue
            assert rows[at] == (("b",), 2) and type(rows[at]) is SubRow
    finally:
        monkeypatch.undo()
        DictItem.__dict__["__new__"].__init__(new_func)
    rows.clear()
    rows.append((("c",), 3))
    rows.extend(PathRows.__flatten__({"d": 4}))
    assert [type(r) for r in rows] == [DictItem, DictItem]


class Tree:
    """Not a mapping until it is registered as one."""

    def __init__(self, **entries):
        self.entries = entries

    def items(self):
        return self.entries.items()

    def __len__(self):
        return len(self.entries)


def warm_flatten():
    for _ in range(3):
        assert PathRows({"a": {"b": 1}}) == [(("a", "b"), 1)]


def test_pathrows_mapping_test_follows_the_module_name(monkeypatch):
    warm_flatten()
    monkeypatch.setattr(pathrows, "MutableMapping", collections.abc.Sequence)
    assert list(PathRows.__flatten__({"a": {"b": 1}})) == [{"a": {"b": 1}}]
    monkeypatch.undo()
    warm_flatten()


def test_pathrows_mapping_test_follows_the_metaclass(monkeypatch):
    warm_flatten()
    monkeypatch.setattr(abc.ABCMeta, "__instancecheck__",
                        lambda cls, inst: type(inst) in (dict, Tree))
    assert PathRows({"a": Tree(b={"c": 1})}) == [(("a", "b", "c"), 1)]
    monkeypatch.setattr(abc.ABCMeta, "__instancecheck__", lambda cls, inst: type(inst) is Tree)
    assert list(PathRows.__flatten__(Tree(a={"b": 1}))) == [(("a",), {"b": 1})]
    assert list(PathRows.__flatten__({"a": {"b": 1}})) == [{"a": {"b": 1}}]
    monkeypatch.undo()
    warm_flatten()

    class Meta(abc.ABCMeta):
        def __instancecheck__(cls, inst):
            return isinstance(inst, (dict, Tree))

    collections.abc.MutableMapping.__class__ = Meta
    try:
        assert PathRows({"a": Tree(b={"c": 1})}) == [(("a", "b", "c"), 1)]
    finally:
        collections.abc.MutableMapping.__class__ = abc.ABCMeta
    warm_flatten()


def test_pathrows_mapping_test_follows_registrations():
    class Registered(Tree):
        pass

    warm_flatten()
    before = PathRows({"a": Registered(b=1)})
    assert len(before) == 1 and type(before[0][1]) is Registered
    collections.abc.MutableMapping.register(Registered)
    assert PathRows({"a": Registered(b=1)}) == [(("a", "b"), 1)]
