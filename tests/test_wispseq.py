"""WispSeq: a list that holds its items through weak references."""
import abc
import collections
import copy
import doctest
import gc
import inspect
import sys
import traceback
import types
import weakref

import pytest

from tavik.datastructures import wispseq
from tavik.datastructures.wispseq import WispSeq


class Obj:
    def __init__(self, n=0):
        self.n = n

    def __repr__(self):
        return f"Obj({self.n})"

    def __str__(self):
        return f"o{self.n}"

    def __lt__(self, other):
        return self.n < other.n

    def __len__(self):
        return 10 - self.n


class Same(Obj):
    """Equal to any other Same with the same number."""

    def __eq__(self, other):
        return isinstance(other, Same) and other.n == self.n

    __hash__ = None


class Slotted:
    """Cannot be weakly referenced, and claims equality with everything."""

    __slots__ = ()

    def __eq__(self, other):
        return True


@pytest.fixture
def objs():
    return [Obj(i) for i in range(4)]


@pytest.fixture
def unraisable(monkeypatch):
    """The reports of the unraisable-error hook (copied: the hook's own
    argument object would keep what it refers to from being collected)."""
    reports = []

    def hook(args):
        reports.append(types.SimpleNamespace(exc_value=args.exc_value, object=args.object))

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return reports


class Sub(WispSeq):
    pass


def test_module_namespace():
    ns = vars(wispseq)
    assert ns["weakref"] is weakref and ns["collections"] is collections
    assert ns["__test__"] == {} and "__all__" not in ns
    assert WispSeq.__bases__ == (collections.UserList,)
    assert type(WispSeq) is abc.ABCMeta
    assert (WispSeq.__module__, WispSeq.__qualname__) == ("tavik.datastructures.wispseq", "WispSeq")
    assert WispSeq.__doc__.startswith("WispSeq Class")
    assert WispSeq.append.__doc__ is None


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__init__", "(self, items=())"),
        ("__getitem__", "(self, index)"),
        ("__setitem__", "(self, index, item)"),
        ("__add__", "(self, item)"),
        ("__iadd__", "(self, items)"),
        ("pop", "(self, item=-1)"),
        ("sort", "(self, key=None, reverse=False)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(WispSeq, name))) == signature


def test_entries_are_weak_references_with_the_bound_remove(objs):
    s = WispSeq([objs[0], objs[0]])
    s.append(objs[1])
    s.insert(0, objs[2])
    s[1] = objs[3]
    s.extend([objs[1]])
    s += [objs[2]]
    assert all(type(r) is weakref.ref for r in s.data)
    assert all(r.__callback__ == s.remove for r in s.data)
    assert len({id(r) for r in s.data}) == len(s.data)  # one reference object per entry
    assert list(s) == [objs[2], objs[3], objs[0], objs[1], objs[1], objs[2]]


def test_remove_is_looked_up_for_every_element_wrapped(objs):
    # The iteration runs user code: a remove replaced meanwhile is the
    # callback of the elements wrapped after it.
    class S(WispSeq):
        pass

    removed = []

    def other(self, item):
        removed.append(item)
        WispSeq.remove(self, item)

    def elements():
        for i, o in enumerate(objs[:4]):
            if i == 2:
                S.remove = other
            yield o

    s = S(elements())
    assert [r.__callback__.__func__ for r in s.data] == [WispSeq.remove] * 2 + [other] * 2
    s.extend(Obj(n) for n in range(2))  # dies at once: the callback in force removes it
    assert len(s) == 4 and len(removed) == 2


def _instance_remove(s, callback):
    s.remove = callback


def _class_getattribute(s, callback):
    type(s).__getattribute__ = (
        lambda self, n: callback if n == "remove" else object.__getattribute__(self, n))


@pytest.mark.parametrize("how", ["extend", "init"])
@pytest.mark.parametrize("change", [_instance_remove, _class_getattribute],
                         ids=["instance-attribute", "class-getattribute"])
def test_remove_read_during_extend_follows_every_change(objs, change, how):
    # The entries made before the change share one bound method; the read of
    # self.remove after it gives whatever the instance now answers.  __init__
    # wraps while the instance may hold no attribute at all yet.
    class S(WispSeq):
        pass

    s = S() if how == "extend" else S.__new__(S)
    seen = []

    def callback(ref):
        seen.append(ref)

    def elements():
        for i, o in enumerate(objs[:4]):
            if i == 2:
                change(s, callback)
            yield o

    if how == "extend":
        s.extend(elements())
    else:
        s.__init__(elements())
    callbacks = [object.__getattribute__(s, "data")[i].__callback__ for i in range(4)]
    assert callbacks[0] is callbacks[1] and callbacks[0].__func__ is WispSeq.remove
    assert callbacks[2:] == [callback, callback]


def _class_remove(s, callback):
    type(s).remove = lambda self, item: callback(item)


def _dict_entry(s, callback):
    vars(s)["remove"] = callback


def _dict_replaced(s, callback):
    s.__dict__ = {**vars(s), "remove": callback}


def _store_remove(s, callback):
    s.remove = callback


def _remove_stored_in_place(s, callback):
    # A store the interpreter has specialised for the class writes the
    # attribute in place (3.11 on), next to the dictionary that shares it.
    for _ in range(100):
        _store_remove(type(s)(), None)
    _store_remove(s, callback)


def _appended_to(objs):
    """An instance of a subclass holding objs[:2], appended to a few times:
    the reads that make its dictionary and keep what append reads again."""
    class S(WispSeq):
        pass

    s = S(objs[:2])
    for _ in range(5):
        s.append(objs[0])
        del s.data[2:]
    return s


@pytest.mark.parametrize("change", [None, _instance_remove, _class_getattribute, _class_remove,
                                    _dict_entry, _dict_replaced, _remove_stored_in_place],
                         ids=["unchanged", "instance-attribute", "class-getattribute",
                              "class-remove", "dict-entry", "dict-replaced", "stored-in-place"])
def test_remove_read_by_append_follows_every_change(objs, change):
    # append may take the callback of the last entry again, but only where
    # reading self.remove now would give the same bound method.
    s = _appended_to(objs)
    S = type(s)
    seen = []
    if change:
        change(s, seen.append)
    s.append(objs[2])
    entries = object.__getattribute__(s, "data")
    if change is None:
        assert entries[2].__callback__ == entries[0].__callback__ == s.remove
    elif change is _class_remove:
        assert entries[2].__callback__.__func__ is S.remove
    else:
        assert entries[2].__callback__ == seen.append
    assert entries[0].__callback__.__func__ is WispSeq.remove


def _replacing_weakref_module(monkeypatch, replace):
    # weakref.ref read through a module of another type: its read runs code
    class Sneaky(types.ModuleType):
        @property
        def ref(self):
            replace()
            return weakref.ref

    monkeypatch.setattr(wispseq, "weakref", Sneaky("weakref"))


def _replacing_remove_lookup(replace, s):
    # a key of another type with the hash of "remove": the look-up of
    # self.remove in the instance dictionary asks its __eq__
    class Collider:
        def __hash__(self):
            return hash("remove")

        def __eq__(self, other):
            replace()
            return False

    vars(s)[Collider()] = None


@pytest.mark.parametrize("how", [
    "weakref-module",
    "remove-lookup",
    pytest.param("collection", marks=pytest.mark.skipif(
        sys.version_info >= (3, 12), reason="from 3.12 a collection waits for the next check")),
])
def test_append_stores_into_the_list_read_after_the_entry_is_made(objs, monkeypatch, how):
    # UserList.append reads self.data once the weak reference is made: code
    # that runs while it is made and replaces the list gets the entry there.
    s = _appended_to(objs)
    old = s.data
    replacement = []

    def replace():
        if s.data is old:
            s.data = replacement

    armed = []

    def collecting(phase, info):
        if phase == "start" and armed:
            replace()

    if how == "weakref-module":
        _replacing_weakref_module(monkeypatch, replace)
    elif how == "remove-lookup":
        _replacing_remove_lookup(replace, s)
    threshold = gc.get_threshold()
    gc.callbacks.append(collecting)
    try:
        if how == "collection":  # a collection run by the weak reference's allocation
            gc.set_threshold(1)
            gc.collect()  # leaves one allocation counted: the weak reference's collects
            armed.append(True)
        s.append(objs[2])
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(collecting)
    assert len(old) == 2 and [r() for r in replacement] == [objs[2]]
    assert replacement[0].__callback__ == s.remove
    del old[:], replacement[:]  # no entry left to call back into a replaced list


def test_init_of_an_instance_with_attributes_of_its_own(objs):
    # Wrapping for __init__ asks the instance dictionary only once the
    # instance holds an attribute: a remove of its own is every callback.
    seen = []

    class S(WispSeq):
        def __init__(self, items):
            self.remove = seen.append
            super().__init__(items)

    s = S(objs[:3])
    assert [r.__callback__ for r in s.data] == [seen.append] * 3
    assert list(s) == objs[:3] and vars(s).keys() == {"remove", "data"}


def test_init_again_releases_the_old_list_between_its_two_statements(objs):
    # self.data = [] releases the old list, whose last holder of an object
    # may run code that sees the new empty list or replaces it; the entries
    # then go into whatever self.data is.
    s = WispSeq(objs[:1])
    replacement = []
    seen = []

    class Finalized:
        def __del__(self):
            seen.append(list(s.data))
            s.data = replacement

    s.data.append(Finalized())
    s.__init__(objs[1:3])
    assert seen == [[]]
    assert s.data is replacement and list(s) == objs[1:3]


def test_init_store_follows_a_class_changed_by_the_instance_dictionary(objs):
    # A key of another type whose hash is that of "data" runs its __eq__ when
    # __init__ looks the instance dictionary up; a __setattr__ it puts on the
    # class sees the statements of UserList.__init__: first the empty list.
    class S(WispSeq):
        pass

    stored = []

    def logging_setattr(self, name, value):
        stored.append((name, list(value)))
        object.__setattr__(self, name, value)

    class Collider:
        def __hash__(self):
            return hash("data")

        def __eq__(self, other):
            S.__setattr__ = logging_setattr
            return False

    s = S.__new__(S)
    vars(s)[Collider()] = None
    s.__init__(objs[:2])
    assert stored == [("data", [])]
    assert list(s) == objs[:2]


def test_items_leave_when_their_objects_die(objs, collect):
    s = WispSeq(objs)
    s.append(objs[1])
    del objs[1]
    assert len(s) == 3 and Obj(1).n not in [o.n for o in s]

    a, b = Obj(10), Obj(11)
    a.partner, b.partner = b, a  # a cycle: freed by the collector only
    s.extend([a, b])
    del a, b
    assert len(s) == 5
    collect()
    assert len(s) == 3


def test_overridden_remove_receives_the_callbacks(objs):
    seen = []

    class Watching(WispSeq):
        def remove(self, item):
            seen.append(item)
            super().remove(item)

    s = Watching(objs)
    dead = s.data[2]
    del objs[2]
    assert seen == [dead] and len(s) == 3


@pytest.mark.parametrize("index", [0, 3, -1, -4, 4, -5, 2**70, -2**70, True, False])
def test_positions_read_as_the_list_reads_them(objs, index):
    s = WispSeq(objs)
    try:
        expected = objs[index]
    except IndexError as e:
        with pytest.raises(IndexError, match=str(e)):
            s[index]
    else:
        assert s[index] is expected


def test_reading(objs):
    s = Sub(objs)
    assert s[0] is objs[0] and s[-1] is objs[-1]
    with pytest.raises(IndexError):
        s[4]
    with pytest.raises(TypeError):
        s["a"]
    part = s[1:3]
    assert type(part) is Sub and list(part) == objs[1:3]
    assert part.data[0] is not s.data[1] and part.data[0].__callback__ == part.remove
    part.remove(objs[1])
    assert list(s) == objs
    back = reversed(s)
    assert type(back) is Sub and list(back) == objs[::-1]
    assert list(s[::2]) == objs[::2] and list(s[10:]) == []


def test_membership_and_lookups(objs):
    a, b = Same(1), Same(1)
    s = WispSeq([objs[0], a, objs[1], a])
    assert b in s and objs[1] in s and Same(2) not in s
    assert s.count(b) == 2 and s.index(b) == 1 and s.index(objs[1]) == 2
    with pytest.raises(ValueError):
        s.index(Obj())
    s.remove(b)  # the first entry equal to it only
    assert list(s) == [objs[0], objs[1], a]
    s.remove(s.data[0])  # a weak reference removes the entry equal to it
    assert list(s) == [objs[1], a]
    with pytest.raises(ValueError):
        s.remove(weakref.ref(Obj()))


@pytest.mark.parametrize("item", [3, "text", (1, 2), None, Slotted()])
def test_objects_without_weak_references_are_never_in_the_list(objs, item):
    s = WispSeq(objs)
    assert item not in s
    assert s.count(item) == 0
    with pytest.raises(ValueError) as info:
        s.index(item)
    assert str(info.value) == f"{item!r} is not in list"
    with pytest.raises(ValueError, match=r"^list.remove\(x\): x not in list$"):
        s.remove(item)
    assert list(s) == objs


@pytest.mark.parametrize(
    "write",
    [
        lambda s, o: s.extend([o[0], 1, o[1]]),
        lambda s, o: s.__iadd__([o[0], None]),
        lambda s, o: s.__init__([o[0], "x"]),
        lambda s, o: s.__setitem__(slice(0, 1), [o[2], 5]),
        lambda s, o: s.__setitem__(0, 3),
        lambda s, o: s.append(3),
        lambda s, o: s.insert(0, 3),
    ],
)
def test_writers_check_every_item_before_storing(objs, write):
    s = WispSeq(objs[:2])
    before = list(s.data)
    with pytest.raises(TypeError, match="cannot create weak reference to"):
        write(s, objs)
    assert s.data == before


def test_writers(objs):
    s = WispSeq()
    assert list(s) == [] and WispSeq(iter(objs)) == objs
    with pytest.raises(TypeError):
        WispSeq(None)
    s += iter(objs[:2])
    same = s
    s += (objs[2],)
    assert s is same and s == objs[:3]
    s[0:2] = [objs[3]]
    assert s == [objs[3], objs[2]]
    s[::2] = [objs[0]]
    assert s == [objs[0], objs[2]]
    with pytest.raises(ValueError):
        s[::2] = objs
    with pytest.raises(IndexError):
        s[5] = objs[0]
    s.insert(-10, objs[1])
    assert s == [objs[1], objs[0], objs[2]]


def test_add(objs):
    s = Sub(objs[:2])
    with pytest.raises(TypeError) as info:
        s + [objs[2]]
    assert str(info.value) == 'can only concatenante WispSeq (not "list") to WispSeq'
    both = s + WispSeq(objs[2:])
    assert type(both) is WispSeq and both == objs
    assert both.data[0] is not s.data[0] and both.data[0].__callback__ == both.remove


def test_repetition_and_right_hand_addition_make_new_references(objs):
    s = Sub(objs[:2])
    for result in (s * 2, 2 * s, [objs[2]] + s):
        assert type(result) is Sub
        assert all(r.__callback__ == result.remove for r in result.data)
    assert s * 2 == objs[:2] * 2 and 2 * s == objs[:2] * 2 and s * 0 == []
    assert [objs[2]] + s == [objs[2]] + objs[:2]
    with pytest.raises(TypeError):
        s * "x"
    with pytest.raises(TypeError, match="cannot create weak reference"):
        [1] + s

    twice = s * 2
    same = s
    s *= 3
    assert s is same and s == objs[:2] * 3
    assert all(r.__callback__ == s.remove for r in s.data)
    del objs[0]  # every copy goes, in every list
    assert len(s) == 3 and len(twice) == 2
    assert None not in list(s)


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, lambda s: s.copy()])
def test_copies_have_their_own_references(objs, make_copy):
    s = Sub(objs)
    s.label = ["x"]
    c = make_copy(s)
    assert type(c) is Sub and c == objs and c is not s
    assert all(r.__callback__ == c.remove for r in c.data)
    del objs[1]
    assert len(c) == 3 and None not in list(c)
    if make_copy is not copy.copy:
        return
    assert c.label is s.label


def test_pop(objs):
    s = WispSeq(objs)
    assert s.pop() is objs[3]
    assert s.pop(0) is objs[0]
    assert s.pop(item=-1) is objs[2]
    gone = Obj()
    s.data.append(weakref.ref(gone))  # a reference without clean-up
    del gone
    assert s.pop() is None
    with pytest.raises(IndexError, match="pop index out of range"):
        s.pop(5)
    with pytest.raises(TypeError):
        s.pop("a")
    assert s.pop() is objs[1]
    with pytest.raises(IndexError, match="pop from empty list"):
        s.pop()


def test_sort(objs):
    s = WispSeq([objs[2], objs[0], objs[3], objs[1]])
    s.sort()
    assert s == objs
    s.sort(reverse=True)
    assert s == objs[::-1]
    s.sort(key=len)  # len of the referents: 10 - n
    assert s == objs[::-1]
    s.sort(key=lambda o: o.n, reverse=1)
    assert s == objs[::-1]


class RecordingList(list):
    def sort(self, **kwargs):
        RecordingList.kwargs = kwargs
        super().sort(**kwargs)


@pytest.mark.parametrize("key, entry", [(None, "lambda1"), (abs, "lambda2")])
def test_sort_key_functions(key, entry):
    s = WispSeq()
    s.data = RecordingList()
    s.sort(key=key, reverse=False)
    keyfunc = RecordingList.kwargs["key"]
    assert RecordingList.kwargs["reverse"] is False
    assert keyfunc.__name__ == "<lambda>"
    assert keyfunc.__qualname__ == "WispSeq.sort.<locals>.<lambda>"
    assert keyfunc.__module__ == "tavik.datastructures.wispseq"

    def failing():
        raise KeyError("entry")

    s.data = [failing, failing]
    with pytest.raises(KeyError) as info:
        s.sort(key=key)
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert names[-2:] == ["tavik.datastructures.wispseq.WispSeq.sort." + entry, "failing"]


def test_repr_and_str(objs):
    assert repr(WispSeq()) == str(WispSeq()) == "WispSeq([])"
    s = Sub(objs[:2])
    assert repr(s) == "WispSeq([Obj(0), Obj(1)])"
    assert str(s) == "WispSeq([o0, o1])"


def test_equality(objs):
    s = WispSeq(objs)
    assert s == objs and s == WispSeq(objs) and s != objs[::-1]
    assert not (s == 5) and s != 5
    assert WispSeq([Same(1)]) == WispSeq([Same(1)])
    with pytest.raises(TypeError):
        hash(s)


def test_module_names_are_read_at_call_time(monkeypatch, objs):
    made = []

    def ref(obj, callback=None):
        made.append(callback is not None)
        return weakref.ref(obj, callback)

    monkeypatch.setattr(wispseq, "weakref", types.SimpleNamespace(
        ref=ref, ReferenceType=weakref.ReferenceType))
    s = WispSeq(objs[:2])
    assert objs[0] in s
    assert made == [True, True, False]

    class Other(WispSeq):
        pass

    monkeypatch.setattr(wispseq, "WispSeq", Other)
    assert type(s + Other()) is Other
    with pytest.raises(TypeError, match='not "WispSeq"'):
        s + s


def test_the_ref_of_the_weakref_module_is_read_for_every_element(monkeypatch, objs):
    # weakref.ref itself replaced on the real module, in the middle of a
    # construction and between two probes.
    made, real = [], weakref.ref

    def ref(obj, callback=None):
        made.append(obj)
        return real(obj, callback)

    def elements():
        for i, o in enumerate(objs[:4]):
            if i == 2:
                monkeypatch.setattr(weakref, "ref", ref)
            yield o

    s = WispSeq(elements())
    assert made == objs[2:4]
    assert objs[0] in s and made == [*objs[2:4], objs[0]]
    monkeypatch.setattr(weakref, "ref", real)
    assert objs[1] in s and len(made) == 3


def test_super_reaches_the_next_class_in_the_mro(objs):
    calls = []

    class Recording(collections.UserList):
        def append(self, item):
            calls.append(("append", type(item)))
            super().append(item)

        def __contains__(self, item):
            calls.append(("__contains__", type(item)))
            return super().__contains__(item)

        def __getitem__(self, index):
            calls.append(("__getitem__", index))
            return super().__getitem__(index)

    class Seq(WispSeq, Recording):
        pass

    s = Seq(objs[:1])
    s.append(objs[1])
    assert objs[1] in s and s[1] is objs[1]
    assert calls == [("append", weakref.ref), ("__contains__", weakref.ref), ("__getitem__", 1)]


def test_methods_added_later_to_a_class_in_between_are_reached(objs):
    class Mid(collections.UserList):
        pass

    class Seq(WispSeq, Mid):
        pass

    s = Seq()
    for o in objs:
        s.append(o)
        s[0]
    calls = []
    Mid.append = lambda self, item: calls.append(item)
    Mid.__getitem__ = lambda self, index: (lambda: "entry")
    s.append(objs[0])
    assert s[0] == "entry"
    assert len(calls) == 1 and calls[0]() is objs[0] and len(s) == 4
    calls.clear()  # that entry never reached the list: no clean-up for it later


def test_docstring_example():
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner()
    for test in finder.find(WispSeq, "WispSeq", globs={"WispSeq": WispSeq}):
        runner.run(test)
    assert runner.failures == 0 and runner.tries > 0


def test_unreachable_wispseq_is_freed_by_the_collector(objs, collect, unraisable):
    s = Sub(objs)
    s.twin = WispSeq(objs)
    refs = [weakref.ref(s), weakref.ref(s.twin)]
    del s
    collect()
    assert [r() for r in refs] == [None, None]
    assert unraisable == []  # freed without running the clean-up of its entries


def test_failing_clean_up_is_unraisable(objs, unraisable):
    s = WispSeq(objs)
    orphan = s.data[0]
    del s.data[0]  # taken out while its reference lives on
    del objs[0]
    assert len(unraisable) == 1 and type(unraisable[0].exc_value) is ValueError
    assert len(s) == 3 and orphan() is None


# ---- objects dying in the middle of an operation ---------------------------


class Killer(Obj):
    """Drops the last reference to the objects in `victims` when compared,
    measured or printed."""

    victims = []

    def kill(self):
        Killer.victims.clear()

    def __eq__(self, other):
        self.kill()
        return False

    __hash__ = object.__hash__

    def __repr__(self):
        self.kill()
        return "Killer"

    def __lt__(self, other):
        self.kill()
        return self.n < other.n


@pytest.fixture
def deadly():
    Killer.victims = [Obj(i) for i in range(1, 6)]
    killer = Killer(0)
    s = WispSeq([killer] + Killer.victims + [killer])
    yield s, killer
    Killer.victims = []


class Answering(weakref.ref):
    def __call__(self):
        return "answered"


@pytest.mark.parametrize("container", [list, RecordingList, tuple])
def test_iteration_calls_every_entry_but_a_plain_weak_reference(objs, container):
    gone = Obj(9)
    dead = weakref.ref(gone)
    del gone
    s = WispSeq(objs[:2])
    s.data = container([s.data[0], lambda: "called", Answering(objs[1]), dead, s.data[1]])
    expected = [objs[0], "called", "answered", None, objs[1]]
    assert list(s) == expected
    assert [s[i] for i in range(5)] == expected == [s[i] for i in range(-5, 0)]
    s.data = []  # no callback into a tuple when the objects go


def test_indexing_an_entry_that_fails_or_empties_the_list(objs):
    s = WispSeq(objs)

    def failing():
        raise KeyError("entry")

    # The second entry is held by the list alone, which it empties.
    s.data = [failing, lambda: s.data.clear() or "emptied"]
    with pytest.raises(KeyError) as info:
        s[0]
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert names[-2:] == ["tavik.datastructures.wispseq.WispSeq.__getitem__", "failing"]
    assert s[-1] == "emptied" and len(s) == 0


def test_dying_during_iteration(deadly):
    s, killer = deadly
    seen = []
    for obj in s:
        seen.append(obj)
        if obj is killer:
            killer.kill()
    assert seen == [killer, killer] and list(s) == [killer, killer]


def test_dying_during_equality(deadly):
    s, killer = deadly
    assert not (s == [killer] * 7)
    assert list(s) == [killer, killer]


def test_dying_during_repr(deadly):
    s, killer = deadly
    assert repr(s) == "WispSeq([Killer, Killer])"
    assert list(s) == [killer, killer]


def test_dying_during_membership(deadly):
    s, killer = deadly
    assert Obj(9) not in s and s.count(Obj(9)) == 0
    assert list(s) == [killer, killer]


def kill_then_number(o):
    Killer.victims.clear()
    return getattr(o, "n", -1)  # dead entries give None


def kill_then_attribute(o):
    Killer.victims.clear()
    return o.n  # AttributeError for the dead entries


@pytest.mark.parametrize(
    "key, error", [(None, None), (kill_then_number, None), (kill_then_attribute, AttributeError)]
)
def test_dying_during_sort(deadly, unraisable, key, error):
    s, killer = deadly
    if error:
        with pytest.raises(error):
            s.sort(key=key)
    else:
        s.sort(key=key)
    # the list is empty while it is sorted, so the clean-up callbacks fail ...
    assert unraisable and all(type(r.exc_value) is ValueError for r in unraisable)
    # ... and the dead entries are dropped afterwards instead of staying as None
    assert list(s) == [killer, killer]


def test_dying_while_the_slice_is_built(deadly):
    s, killer = deadly

    class Fussy(WispSeq):
        def __init__(self, items=()):
            got = [next(items)]
            killer.kill()  # the slice's objects die; its entries read as None
            Fussy.got = got + list(items)
            super().__init__([killer])

    s.__class__ = Fussy
    part = s[0:3]
    assert Fussy.got == [killer, None, None]
    assert list(part) == [killer] and list(s) == [killer, killer]


def test_slice_calls_what_self_class_answers(objs):
    # s[i:j] is self.__class__(...) read through the instance: a __class__
    # of the class's own, or a __getattribute__ given to it later, answers.
    class Other(WispSeq):
        pass

    class Claiming(WispSeq):
        @property
        def __class__(self):
            return Other

    class Plain(WispSeq):
        pass

    assert type(Claiming(objs)[0:2]) is Other
    s = Plain(objs)
    assert type(s[0:2]) is Plain and list(s[1:3]) == objs[1:3]
    Plain.__getattribute__ = (
        lambda self, n: Other if n == "__class__" else object.__getattribute__(self, n))
    part = s[0:2]
    assert type(part) is Other and list(part) == objs[:2]


def _seen_by_construction():
    """Classes whose construction of a slice sees the generator it is given
    (through __new__, a metaclass __call__ or __init__), each recording it."""
    seen = []

    class New(WispSeq):
        def __new__(cls, items=()):
            seen.append(("__new__", type(items).__name__))
            return super().__new__(cls)

    class Meta(abc.ABCMeta):
        def __call__(cls, *args):
            seen.append(("__call__", type(args[0]).__name__))
            return super().__call__(*args)

    class Called(WispSeq, metaclass=Meta):
        pass

    class Init(WispSeq):
        def __init__(self, items=()):
            seen.append(("__init__", type(items).__name__))
            super().__init__(items)

    return seen, {New: "__new__", Called: "__call__", Init: "__init__"}


def test_slice_hands_the_generator_to_whatever_would_see_it(objs):
    seen, classes = _seen_by_construction()
    for cls, kind in classes.items():
        s = cls(objs)
        seen.clear()
        part = s[1:3]
        assert type(part) is cls and list(part) == objs[1:3]
        assert part.data[0].__callback__ == part.remove
        assert seen == [(kind, "generator")]


def test_slice_follows_changes_of_init_and_new(objs):
    # More classes than a per-type cache holds, each changed after its first
    # slice: the next slice runs what the class holds then.
    classes = [type(f"S{i}", (WispSeq,), {}) for i in range(12)]
    seqs = [cls(objs) for cls in classes]
    for s in seqs:
        assert list(s[0:2]) == objs[:2]
    got = []

    def init(self, items=()):
        got.append(type(items).__name__)
        WispSeq.__init__(self, items)

    for i, cls in enumerate(classes):
        if i % 2:
            cls.__init__ = init
        else:
            cls.__new__ = lambda c, items=(): object.__new__(c)
    for s in seqs:
        assert list(s[1:3]) == objs[1:3] and type(s[1:3]) is type(s)
    assert got == ["generator"] * 12  # two slices of each of six classes
    for cls in classes[1::2]:
        del cls.__init__
    del got[:]
    assert all(list(s[0:1]) == objs[:1] for s in seqs) and got == []


@pytest.mark.parametrize("how", ["slice-entry", "weakref-module"])
def test_wrapping_for_a_new_instance_follows_a_remove_given_to_it_meanwhile(objs, monkeypatch,
                                                                           how):
    # Code that runs between two elements may reach the instance being made
    # (here through the collector) and give it a remove of its own: the
    # elements wrapped after it take that one.  A slice calls an entry that
    # is not a weak reference to read it; __init__ reads weakref.ref anew
    # for every element.
    class S(WispSeq):
        pass

    seen = []

    def give_remove():
        made, = [o for o in gc.get_objects() if type(o) is S and "data" not in vars(o)]
        made.remove = seen.append

    if how == "slice-entry":
        s = S(objs)

        def entry():
            give_remove()
            return objs[1]

        s.data.insert(2, entry)
        part = s[0:5]
        assert list(part) == [objs[0], objs[1], objs[1], objs[2], objs[3]]
    else:
        reads = []
        _replacing_weakref_module(
            monkeypatch, lambda: reads.append(None) or len(reads) == 3 and give_remove())
        part = S(objs[:2] + objs[1:])
    callbacks = [r.__callback__ for r in part.data]
    assert callbacks[0] is callbacks[1] and callbacks[0].__func__ is WispSeq.remove
    assert callbacks[2:] == [seen.append] * 3


def test_slice_of_an_abstract_class_is_refused_by_object_new(objs):
    class Abstract(WispSeq):
        @abc.abstractmethod
        def needed(self):
            ...

    s = WispSeq(objs)
    s.__class__ = Abstract
    with pytest.raises(TypeError, match="Can't instantiate abstract class Abstract") as info:
        s[0:2]
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert names[-1] == "tavik.datastructures.wispseq.WispSeq.__getitem__"


@pytest.mark.parametrize("entry, error, message", [
    (lambda: None, TypeError, "cannot create weak reference to 'NoneType' object"),
    (lambda: 1 / 0, ZeroDivisionError, "division by zero"),
    (lambda: next(iter(())), RuntimeError, "^generator raised StopIteration$"),
])
def test_slice_failures_are_those_of_the_generator_and_init(objs, entry, error, message):
    # The same exception and traceback entries, whether the slice is built
    # with the generator (a class with its own __new__) or without.
    class New(WispSeq):
        def __new__(cls, items=()):
            return object.__new__(cls)

    results = []
    for cls in (WispSeq, New):
        s = cls(objs)
        s.data.insert(1, entry)
        with pytest.raises(error, match=message) as info:
            s[0:3]
        tb = info.value.__traceback__
        names = [f.f_code.co_name for f, _ in traceback.walk_tb(tb)]
        names = [n for n in names if n.startswith(("tavik", "genexpr"))]
        results.append((names, type(info.value.__cause__)))
    assert results[0] == results[1]
    names = results[0][0]
    assert names[:2] == ["tavik.datastructures.wispseq.WispSeq.__getitem__",
                         "tavik.datastructures.wispseq.WispSeq.__init__"]
    # the body's own entry (a StopIteration carries it into the RuntimeError's
    # cause); wrapping None fails in __init__
    assert ("genexpr" in names) == (error is ZeroDivisionError)
    assert results[0][1] is (StopIteration if error is RuntimeError else type(None))


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 a collection waits for the interpreter's next check")
def test_slice_runs_the_init_found_after_the_instance_is_made(objs):
    # object.__new__ allocates, which may run a collection and so any code:
    # here a gc callback replaces the class's __init__ during it.

    class Late(WispSeq):
        pass

    got = []

    def init(self, items=()):
        got.append(type(items).__name__)
        WispSeq.__init__(self, items)

    def swap(phase, info):
        if phase == "start" and "__init__" not in vars(Late):
            Late.__init__ = init

    s = Late(objs)
    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(swap)
    gc.set_threshold(1)
    try:
        part = s[0:2]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(swap)
    assert got == ["generator"] and list(part) == objs[:2]


def test_indexing_errors_and_overrides(objs):
    s = WispSeq(objs)
    with pytest.raises(IndexError) as info:
        s[4]
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert names[-1] == "tavik.datastructures.wispseq.WispSeq.__getitem__"

    class Doubling(WispSeq):
        def __getitem__(self, index):
            return (super().__getitem__(index), index)

    d = Doubling(objs)
    assert d[1] == (objs[1], 1)
    s.__class__ = Doubling
    assert s[2] == (objs[2], 2)


# Runs last: once WispSeq.__getitem__ has been reassigned, indexing goes
# through the interpreter's generic slot for the rest of the process.
def test_reassigned_getitem_is_called(objs):
    s = WispSeq(objs)
    original = WispSeq.__dict__["__getitem__"]
    try:
        WispSeq.__getitem__ = lambda self, index: ("replaced", index)
        assert s[1] == ("replaced", 1)
    finally:
        WispSeq.__getitem__ = original
    assert s[1] is objs[1]
