"""What user code running in the middle of a call may do to the call itself:
free the function being run, its defaults, the method order being walked, the
special method a C slot stands for.  Each case runs in a child interpreter, so
that a crash fails the one case with its signal."""
import pytest

# A package function deleted from its class while it runs: the call must keep
# its function (and its name for the traceback entry) until it returns.
DELETED_WHILE_RUNNING = [
    ("NestedFieldBag.__setitem__ via update", """
        from tavik.datastructures.fieldbag import NestedFieldBag
        class K(str):
            def __hash__(self):
                del NestedFieldBag.__setitem__
                raise RuntimeError('boom')
        try:
            NestedFieldBag().update([(K('a'), 1)])
        except RuntimeError as e:
            import traceback
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print(e, names[-2].rsplit('.', 1)[-1])
        """, "boom __setitem__"),
    ("MetaClassFactory.__call__ through its C slot", """
        from tavik.datastructures.factory import MetaClassFactory
        class Shape(metaclass=MetaClassFactory):
            def __init__(self):
                del MetaClassFactory.__call__
                import gc; gc.collect()
        print(type(Shape()).__name__, '__call__' in vars(MetaClassFactory))
        """, "Shape False"),
    ("TypeFieldDescriptor.__get__ through its C slot", """
        import gc
        from tavik.datastructures.typefield import typefield, TypeFieldDescriptor
        class Model:
            @typefield
            def table(cls):
                del TypeFieldDescriptor.__get__
                gc.collect()
                return cls.__name__.lower()
        print(Model.table, Model.__dict__['table'] is Model.table)
        """, "model True"),
    ("RankMap.move deleted by the position's __index__", """
        import gc
        from tavik.datastructures.rankmap import RankMap
        class P:
            def __index__(self):
                del RankMap.move
                gc.collect()
                return 0
        m = RankMap(a=1, b=2)
        m.move('b', P())
        print(list(m.keys()))
        """, "['b', 'a']"),
]


@pytest.mark.parametrize("source, expected",
                         [c[1:] for c in DELETED_WHILE_RUNNING],
                         ids=[c[0] for c in DELETED_WHILE_RUNNING])
def test_function_deleted_while_running(child, source, expected):
    assert child(source).strip() == expected


def test_defaults_replaced_while_running(child):
    # The default bound for `key` lives only in __defaults__; the call replaces
    # that tuple, and the key function must still be alive for the next items.
    out = child("""
        import gc
        from tavik.datastructures.wispseq import WispSeq
        class Obj:
            def __init__(self, n): self.n = n
        class Key:
            calls = 0
            def __call__(self, o):
                Key.calls += 1
                WispSeq.sort.__defaults__ = None
                gc.collect()
                return -o.n
        WispSeq.sort.__defaults__ = (Key(), False)
        objs = [Obj(i) for i in range(5)]
        s = WispSeq(objs)
        s.sort()
        print([o.n for o in s], Key.calls, WispSeq.sort.__defaults__)
        """)
    assert out.strip() == "[4, 3, 2, 1, 0] 5 None"


def test_method_order_replaced_during_lookup(child):
    # A class namespace holding a str subclass key whose __eq__ runs during a
    # method lookup and replaces the class's bases (and so the method order
    # being walked).
    out = child("""
        import gc
        from tavik.datastructures.wispseq import WispSeq
        class A(WispSeq): pass
        class B(WispSeq):
            def __getitem__(self, i): return 'B'
        armed = False
        class Evil(str):
            def __hash__(self): return hash('__getitem__')
            def __eq__(self, other):
                global armed
                if armed:
                    armed = False
                    C.__bases__ = (B,)
                    gc.collect()
                return False
        C = type('C', (A,), {Evil('x'): 1})
        class Obj: pass
        keep = [Obj()]
        c = C(keep)
        armed = True
        first = c[0]
        # Afterwards the subscript agrees with what the interpreter itself
        # finds for the class.
        print(first is keep[0] or first == 'B', c[0] is C.__getitem__(c, 0))
        """)
    assert out.strip() == "True True"


# A package function's C slot stands for the method only while the method is
# the package's own; replacing it on the class or a base, or reassigning it,
# must take effect at once.
SLOT_FALLBACK = [
    ("typefield __get__ replaced on a subclass", """
        from tavik.datastructures.typefield import typefield, TypeFieldDescriptor
        class Loud(TypeFieldDescriptor):
            def __get__(self, obj, owner): return 'loud'
        class M:
            @typefield
            def a(cls): return 'plain'
        M.b = Loud(lambda cls: 'x')
        print(M.a, M.b, M().b)
        """, "plain loud loud"),
    ("typefield __get__ reassigned and restored", """
        from tavik.datastructures.typefield import typefield, TypeFieldDescriptor
        class M:
            @typefield
            def a(cls): return 'plain'
        original = TypeFieldDescriptor.__get__
        print(M.a, end=' ')
        TypeFieldDescriptor.__get__ = lambda self, obj, owner: 'patched'
        print(M.a, end=' ')
        TypeFieldDescriptor.__get__ = original
        print(M.a)
        """, "plain patched plain"),
    ("factory __call__ overridden on a sub-metaclass", """
        from tavik.datastructures.factory import MetaClassFactory
        class Meta(MetaClassFactory):
            def __call__(cls, *a, **k): return ('meta', cls.__name__)
        class S(metaclass=Meta): pass
        class T(metaclass=MetaClassFactory): pass
        print(S(), type(T()).__name__)
        """, "('meta', 'S') T"),
    ("factory __call__ as a staticmethod", """
        from tavik.datastructures.factory import MetaClassFactory
        class T(metaclass=MetaClassFactory): pass
        MetaClassFactory.__call__ = staticmethod(lambda *a, **k: ('static', a, k))
        print(T(1, x=2))
        """, "('static', (1,), {'x': 2})"),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in SLOT_FALLBACK],
                         ids=[c[0] for c in SLOT_FALLBACK])
def test_installed_slot_falls_back(child, source, expected):
    assert child(source).strip() == expected


def test_package_calls_count_against_the_recursion_limit(child):
    # A typefield whose function reads itself: every level goes through the C
    # slot, which must count like a call.  (Which frame reaches the limit
    # first, and so the message, differs between interpreter versions.)
    out = child("""
        from tavik.datastructures.typefield import typefield
        class M:
            @typefield
            def a(cls): return cls.a
        try:
            M.a
        except RecursionError as e:
            print('RecursionError')
        """)
    assert out.strip() == "RecursionError"


def test_recursion_count_comes_back_after_the_limit():
    # Each level of a typefield reading itself enters the count twice (the
    # slot's call and the call of the function); every level, also the one
    # that fails, gives back what it took: the limit is reached at the same
    # depth again and again.
    from tavik.datastructures.typefield import typefield
    depth = [0]

    class M:
        @typefield
        def a(cls):
            depth[0] += 1
            return cls.a

    def reach():
        depth[0] = 0
        with pytest.raises(RecursionError):
            M.a
        return depth[0]

    # The first run may stop a level apart (caches filled on the way).  From
    # 3.12 the Python limit comes first and the C count is larger: what one
    # run failed to give back shows only after many.
    depths = [reach() for _ in range(40)][1:]
    assert depths[0] > 50
    assert depths == [depths[0]] * 39
