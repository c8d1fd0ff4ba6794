"""Hostile but legal Python code running in the middle of a logic or ramus
operation: it mutates or frees what the operation is using, swaps methods and
classes under it, or hands it strings of unexpected types.  The result must be
what the plain Python algorithm gives, or a Python exception; never a crash.

Cases that may crash run in a child interpreter (the `child` fixture); each
prints its observable result and the test compares it."""
import textwrap

import pytest

import tavik.datastructures.logic as logic
from tavik.datastructures.logic import And, Or
from tavik.datastructures.ramus import Ramus

# Shared by every child source: `show` prints a result (ascii, so that lone
# surrogates survive) or the exception it raised; `canon` tells whether a str
# is a plain str in the interpreter's canonical form (it then compares and
# hashes equal to the same text built another way); `ref` is the rendering
# algorithm of a Ramus written out in plain Python; `rearm` makes `mutate` run
# from a finalizer at (nearly) every allocation until `stop()` is called.
PRELUDE = r'''
import gc, sys

def show(f):
    try:
        r = f()
    except Exception as e:
        print(type(e).__name__ + ': ' + str(e))
    else:
        print(ascii(r))

def canon(s):
    return type(s) is str and s == ''.join(list(s)) and hash(s) == hash(''.join(list(s)))

def ref(node):
    if not hasattr(node, 'children'):
        return str(node)
    result = node.name
    if not node.children:
        return result
    for c in node.children[:-1]:
        lines = ref(c).split('\n')
        result += '\n|-- ' + lines[0]
        for line in lines[1:]:
            result += '\n|   ' + line
    lines = ref(node.children[-1]).split('\n')
    result += '\n`-- ' + lines[0]
    for line in lines[1:]:
        result += '\n    ' + line
    return result

_armed = [False]

class _Fin:
    def __del__(self):
        if _armed[0]:
            _armed[1]()
            rearm(_armed[1])

def rearm(mutate):
    _armed[:] = [True, mutate]
    f = _Fin()
    f.cycle = f

def stop():
    _armed[0] = False
    gc.set_threshold(700)

def attack(mutate):
    gc.collect()
    rearm(mutate)
    gc.set_threshold(1)
'''


def run(child, source):
    return child(PRELUDE + textwrap.dedent(source))


# ---------------------------------------------------------------------------
# Objects freed or changed while the operation is using them.

BORROWED = [
    ("logic_str-arguments-seen-by-gc-while-built", r'''
        import tavik.datastructures.logic as L
        class Evil(L.And):
            def __init__(self, *a):
                super().__init__(*a)
                for o in gc.get_objects():
                    if type(o) is tuple:
                        list(o)
        L.Evil = Evil
        show(lambda: str(L.logic_str("Or(And(Evil('a'), 'b'), Evil('c'), 'd')")))
     ''', "\"Or(And(Evil('a'), 'b'), Evil('c'), 'd')\"\n"),
    ("And-callable-refills-expressions", r'''
        import re
        from tavik.datastructures.logic import And
        calls = []
        a = And()
        def f(x):
            calls.append('f'); a.expressions.clear(); a.expressions.extend([g, re.compile('q')])
            return True
        def g(x):
            calls.append('g'); return True
        a.expressions.extend([f, 'zz', 'yy'])
        show(lambda: a('q')); print(calls)
     ''', "True\n['f']\n"),
    ("Or-callable-changes-own-class-and-drops-it", r'''
        from tavik.datastructures.logic import Or
        class C:
            def __call__(self, v):
                global C
                self.__class__ = D; del C; gc.collect()
                return v == 'b'
        class D:
            def __call__(self, v): return True
        a = Or(C(), 'zz')
        show(lambda: a('a', 'b'))
     ''', "True\n"),
    ("And-self-class-changed-mid-call", r'''
        from tavik.datastructures.logic import And, Or
        class X(And): pass
        def g(v):
            global X
            xx.__class__ = Or; del X; gc.collect()
            return False
        xx = X(g, 'a')
        show(lambda: xx('a')); print(type(xx).__name__)
     ''', "False\nOr\n"),
    ("str-nested-logic-dropped-while-written", r'''
        from tavik.datastructures.logic import And, Or
        class R:
            def __call__(self): pass
            def __repr__(self):
                global inner
                outer.expressions.clear(); del inner; gc.collect()
                return 'R'
        inner = And(R(), 'x')
        outer = Or(inner, 'y')
        show(lambda: str(outer))
     ''', "\"Or(And(R, 'x'))\"\n"),
    ("eq-operands-rewrite-both-lists", r'''
        from tavik.datastructures.logic import And
        class E:
            def __call__(self): pass
            def __eq__(self, o):
                x.expressions[:] = ['p']; y.expressions[:] = []; gc.collect()
                return True
        x = And(E(), 'a'); y = And(E(), 'a')
        show(lambda: x == y)
        x = And(E(), 'a'); y = And(E(), 'a')
        show(lambda: y == x)
     ''', "False\nFalse\n"),
    ("logic-finalizer-rewrites-operands-at-every-allocation", r'''
        from tavik.datastructures.logic import And, Or, Not
        inner = Or(*['x%d' % i for i in range(15)], lambda v: v == 'b')
        a = And(*['[ab]'] * 10, inner, Not('zz', lambda v: False))
        b = And(*['[ab]'] * 10, Or(*['x%d' % i for i in range(15)], inner.expressions[-1]),
                Not('zz', a.expressions[-1].expressions[-1]))
        text = str(a)
        def mutate():
            for o in (a, inner, b, b.expressions[10]):
                keep = list(o.expressions); o.expressions.clear(); o.expressions.extend(keep)
        attack(mutate)
        results = [a('a', 'b'), str(a) == text, a == b, a('a')]
        stop()
        print(results)
     ''', "[True, True, True, False]\n"),
    ("str-method-lookup-replaces-bases-and-class", r'''
        from tavik.datastructures.logic import And, Or
        class Key(str):
            def __hash__(self): return hash('__repr__')
            def __eq__(self, o):
                if armed:
                    armed.clear()
                    Sub.__bases__ = (Or,); inner.__class__ = Plain; gc.collect()
                return False
        class Plain:
            def __call__(self): pass
            def __repr__(self): return 'P'
        armed = []
        Sub = type('Sub', (And,), {Key('x'): 1})
        inner = Sub('a')
        armed.append(1)
        show(lambda: str(Or(inner, 'b')))
        show(lambda: str(Or(Sub('a'), 'b')))
     ''', "\"Or(P, 'b')\"\n\"Or(Sub('a'), 'b')\"\n"),
    ("Ramus-child-str-clears-parent", r'''
        from tavik.datastructures.ramus import Ramus
        root = Ramus('r')
        class C:
            def __str__(self):
                root.children.clear(); gc.collect(); return 'c'
        root.children.extend([C(), Ramus('x', ['y']), Ramus('z')])
        show(lambda: str(root))
     ''', "IndexError: list index out of range\n"),
    ("Ramus-walked-name-rebinds-ancestors-children", r'''
        from tavik.datastructures.ramus import Ramus
        class P(Ramus):
            @property
            def name(self):
                top.children = None; mid.children = []; gc.collect()
                return 'p'
            @name.setter
            def name(self, v): pass
        mid = Ramus('m', [P('p', ['q']), 'z'])
        top = Ramus('t', [mid, 'w'])
        show(lambda: str(top))
        del P.name
        mid.children = [Ramus('p', ['q']), 'z']
        top.children = [mid, 'w']
        show(lambda: str(top))
     ''', "IndexError: list index out of range\n"
          "'t\\n|-- m\\n|   |-- p\\n|   |   `-- q\\n|   `-- z\\n`-- w'\n"),
    ("Ramus-children-made-on-the-fly", r'''
        from tavik.datastructures.ramus import Ramus
        class Fragile(Ramus):
            @property
            def name(self):
                gc.collect(); return self.__dict__['name']
            @name.setter
            def name(self, v): self.__dict__['name'] = v
        class Seq:
            def __init__(self, depth): self.depth = depth
            def __bool__(self): return self.depth > 0
            def __getitem__(self, k):
                d = self.depth - 1
                if isinstance(k, slice):
                    return (Fragile('g%d' % d, Seq(d)) for i in range(2))
                return Fragile('last%d' % d, Seq(d))
        show(lambda: str(Fragile('r', Seq(2))))
     ''', "'r\\n|-- g1\\n|   |-- g0\\n|   |-- g0\\n|   `-- last0\\n|-- g1\\n|   |-- g0\\n"
          "|   |-- g0\\n|   `-- last0\\n`-- last1\\n    |-- g0\\n    |-- g0\\n    `-- last0'\n"),
    ("Ramus-walked-node-changes-class-and-drops-it", r'''
        from tavik.datastructures.ramus import Ramus
        class A(Ramus):
            @property
            def name(self):
                global A
                self.__class__ = B; del A; gc.collect()
                return 'a'
            @name.setter
            def name(self, v): pass
        class B(Ramus):
            def __str__(self): return 'B!'
        n = A('a', [Ramus('k', ['l'])])
        show(lambda: str(Ramus('r', [n, n])))
     ''', "'r\\n|-- a\\n|   `-- k\\n|       `-- l\\n`-- B!'\n"),
    ("Ramus-method-lookup-replaces-bases-and-class", r'''
        from tavik.datastructures.ramus import Ramus
        class Key(str):
            def __hash__(self): return hash('__str__')
            def __eq__(self, o):
                if armed:
                    armed.clear()
                    Sub.__bases__ = (Other,); gc.collect()
                return False
        class Base(Ramus): pass
        class Other(Ramus): pass
        class Own(Ramus):
            def __str__(self): return 'own'
        armed = []
        Sub = type('Sub', (Base,), {Key('x'): 1})
        node = Sub('s', ['x'])
        armed.append(1)
        show(lambda: str(Ramus('r', [node, 'y'])))
        def swap_class():
            global Sub
            node.__class__ = Own; del Sub; gc.collect()
        Sub.__bases__ = (Base,)
        Key.__eq__ = lambda self, o: bool(armed and (armed.clear() or swap_class()))
        armed.append(1)
        show(lambda: str(Ramus('r', [node, node])))
     ''', "'r\\n|-- s\\n|   `-- x\\n`-- y'\n'r\\n|-- s\\n|   `-- x\\n`-- own'\n"),
    ("Ramus-finalizer-rewrites-children-at-every-allocation", r'''
        from tavik.datastructures.ramus import Ramus
        nodes = [Ramus('n%d' % i, ['leaf\nline', Ramus('k%d' % i)]) for i in range(40)]
        for i in range(1, 40):
            nodes[i - 1].children.insert(1, nodes[i]) if i % 5 else None
        root = Ramus('root', [n for i, n in enumerate(nodes) if i % 5 == 0])
        expected = ref(root)
        def mutate():
            for n in nodes + [root]:
                keep = list(n.children); n.children.clear(); n.children.extend(keep)
            root.children = list(root.children)
        attack(mutate)
        got = str(root)
        stop()
        print(got == expected, canon(got))
     ''', "True True\n"),
    ("Ramus-finalizer-shrinks-children", r'''
        from tavik.datastructures.ramus import Ramus
        lst = [Ramus(str(i), [str(i), Ramus('x', ['y'])]) for i in range(40)]
        root = Ramus('r', lst)
        def mutate():
            del lst[1:]
            for n in lst: n.children[:] = n.children[:1]
        attack(mutate)
        try:
            s = str(root)
        except IndexError:
            s = 'r'
        stop()
        print(s.startswith('r'), canon(s))
     ''', "True True\n"),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in BORROWED],
                         ids=[c[0] for c in BORROWED])
def test_objects_changed_or_freed_while_in_use(child, source, expected):
    assert run(child, source) == expected


# ---------------------------------------------------------------------------
# Sizes, positions and the order of reads: each read happens when the plain
# algorithm makes it, and sees what is there at that moment.

ORDER = [
    ("pattern-search-looked-up-before-str-of-item", r'''
        from tavik.datastructures.logic import And
        class I:
            def __str__(self):
                print('str called'); return 'i'
        a = And(); a.expressions = [5]
        show(lambda: a(I()))
        a.expressions = ['i']
        show(lambda: a(I()))
     ''', "AttributeError: 'int' object has no attribute 'search'\n"
          "AttributeError: 'str' object has no attribute 'search'\n"),
    ("Or-sees-expressions-appended-during-the-walk", r'''
        from tavik.datastructures.logic import Or
        import re
        o = Or()
        def f(v):
            o.expressions.append(re.compile('q')); return False
        o.expressions.append(f)
        show(lambda: o('q')); print(len(o.expressions))
     ''', "True\n2\n"),
    ("str-sees-operands-appended-during-the-walk", r'''
        from tavik.datastructures.logic import And
        import re
        class R:
            def __call__(self): pass
            def __repr__(self):
                a.expressions.append(re.compile('y')); return 'R'
        a = And(R(), 'x')
        show(lambda: str(a))
     ''', "\"And(R, 'x', 'y')\"\n"),
    ("Ramus-last-child-read-after-the-others", r'''
        from tavik.datastructures.ramus import Ramus
        class C:
            def __str__(self):
                root.children.append('new'); return 'b'
        root = Ramus('r', ['a', C(), 'c'])
        show(lambda: str(root))
     ''', "'r\\n|-- a\\n|-- b\\n`-- new'\n"),
    ("Ramus-shared-slice-grows-and-empties", r'''
        from tavik.datastructures.ramus import Ramus
        shared = []
        class Seq:
            def __bool__(self): return True
            def __getitem__(self, k):
                return shared if isinstance(k, slice) else 'last'
        class Grow:
            def __str__(self):
                shared.append(Ramus('added', ['x'])); return 'g'
        class K(Ramus):
            @property
            def children(self):
                del shared[:]; gc.collect(); return []
            @children.setter
            def children(self, v): pass
        shared[:] = [Grow(), Ramus('b', ['c'])]
        show(lambda: str(Ramus('r', Seq())))
        shared[:] = [K('k'), Ramus('b', ['c'])]
        show(lambda: str(Ramus('r', Seq())))
     ''', "'r\\n|-- g\\n|-- b\\n|   `-- c\\n|-- added\\n|   `-- x\\n`-- last'\n"
          "'r\\n|-- k\\n`-- last'\n"),
    ("Ramus-children-read-afresh-at-each-step", r'''
        from tavik.datastructures.ramus import Ramus
        class Shifting(Ramus):
            reads = 0
            @property
            def children(self):
                self.reads += 1
                return [['x'], ['a', 'b', 'c'], ['L', 'M']][self.reads % 3 - 1]
            @children.setter
            def children(self, v): pass
        show(lambda: str(Shifting('r')))
        show(lambda: str(Ramus('top', [Shifting('s'), Shifting('t')])))
     ''', "'r\\n|-- a\\n|-- b\\n`-- M'\n"
          "'top\\n|-- s\\n|   |-- a\\n|   |-- b\\n|   `-- M\\n`-- t\\n    |-- a\\n    |-- b\\n    `-- M'\n"),  # noqa: E501
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in ORDER],
                         ids=[c[0] for c in ORDER])
def test_reads_follow_the_algorithm(child, source, expected):
    assert run(child, source) == expected


# ---------------------------------------------------------------------------
# Methods and classes replaced in the middle of an operation: what was already
# dispatched finishes, every later dispatch sees the change.

SWAPPED = [
    ("Ramus-subclass-gets-str-from-an-earlier-sibling", r'''
        from tavik.datastructures.ramus import Ramus
        class Sub(Ramus): pass
        class Swap:
            def __str__(self):
                Sub.__str__ = lambda self: 'new'; return 'w'
        show(lambda: str(Ramus('r', [Sub('s', ['x']), Swap(), Sub('t', ['y']), Sub('u', ['z'])])))
     ''', "'r\\n|-- s\\n|   `-- x\\n|-- w\\n|-- new\\n`-- new'\n"),
    ("Ramus-subclass-loses-str-to-an-earlier-sibling", r'''
        from tavik.datastructures.ramus import Ramus
        class Sub(Ramus):
            def __str__(self): return 'own'
        class Swap:
            def __str__(self):
                del Sub.__str__; gc.collect(); return 'w'
        show(lambda: str(Ramus('r', [Sub('s', ['x']), Swap(), Sub('t', ['y'])])))
     ''', "'r\\n|-- own\\n|-- w\\n`-- t\\n    `-- y'\n"),
    ("Ramus-walked-node-replaces-its-own-str", r'''
        from tavik.datastructures.ramus import Ramus
        class Sub(Ramus):
            @property
            def name(self):
                type(self).__str__ = lambda self: 'new'; gc.collect()
                return 'n'
            @name.setter
            def name(self, v): pass
        n = Sub('n', ['x'])
        show(lambda: str(Ramus('r', [n, n])))
     ''', "'r\\n|-- n\\n|   `-- x\\n`-- new'\n"),
    ("Ramus-base-str-replaced-under-a-grandchild", r'''
        from tavik.datastructures.ramus import Ramus
        class Mid(Ramus): pass
        class Sub(Mid): pass
        class Swap:
            def __str__(self):
                Mid.__str__ = lambda self: 'mid'; return 'w'
        tree = Ramus('r', [Sub('a', [Swap(), Sub('b', ['x'])]), Sub('c', ['y'])])
        show(lambda: str(tree))
     ''', "'r\\n|-- a\\n|   |-- w\\n|   `-- mid\\n`-- mid'\n"),
    ("Ramus-sibling-class-switched-mid-render", r'''
        from tavik.datastructures.ramus import Ramus
        class Own(Ramus):
            def __str__(self): return 'own:' + self.name
        later = Ramus('later', ['x'])
        class Swap:
            def __str__(self):
                later.__class__ = Own; return 'w'
        show(lambda: str(Ramus('r', [Swap(), later, Ramus('end')])))
        later.__class__ = Ramus
        show(lambda: str(Ramus('r', [later, Swap(), later])))
     ''', "'r\\n|-- w\\n|-- own:later\\n`-- end'\n"
          "'r\\n|-- later\\n|   `-- x\\n|-- w\\n`-- own:later'\n"),
    ("str-nested-subclass-methods-replaced-by-earlier-operand", r'''
        from tavik.datastructures.logic import And, Or
        class Sub(And): pass
        class R:
            def __call__(self): pass
            def __repr__(self):
                Sub.__str__ = lambda self: 'SUB'; return 'R'
        inner = Sub('i')
        show(lambda: str(Or(inner, R(), inner)))
        Sub.__repr__ = lambda self: 'SUBR'
        show(lambda: str(Or(inner, R(), inner)))
        del Sub.__repr__, Sub.__str__
        show(lambda: str(Or(inner, R(), inner)))
     ''', "\"Or(Sub('i'), R, SUB)\"\n'Or(SUBR, R, SUBR)'\n\"Or(Sub('i'), R, SUB)\"\n"),
    ("str-nested-repr-replaced-while-it-is-written", r'''
        from tavik.datastructures.logic import And, Or
        class Sub(And): pass
        class R:
            def __call__(self): pass
            def __repr__(self):
                Sub.__repr__ = lambda self: 'NEW'; gc.collect(); return 'R'
        inner = Sub(R(), 'x')
        show(lambda: str(Or(inner, inner)))
     ''', "\"Or(Sub(R, 'x'), NEW)\"\n"),
    ("call-nested-subclass-call-replaced-by-earlier-expression", r'''
        from tavik.datastructures.logic import And
        class Sub(And): pass
        def swap(v):
            Sub.__call__ = lambda self, *items: False; return True
        inner = Sub('a')
        show(lambda: And(inner, swap, inner)('a'))
        del Sub.__call__
        show(lambda: And(inner, swap, inner)('a'))
     ''', "False\nFalse\n"),
    ("call-BaseLogic-rebound-mid-call", r'''
        import tavik.datastructures.logic as L
        saved = L.BaseLogic
        def swap(v):
            L.BaseLogic = int; return True
        a = L.And(swap, L.And('a', 'b'))
        show(lambda: a('a', 'b'))
        show(lambda: a('a', 'b'))
        L.BaseLogic = saved
        show(lambda: a('a', 'b'))
     ''', "True\nFalse\nTrue\n"),
    ("call-operand-class-switched-mid-call", r'''
        from tavik.datastructures.logic import And, Or
        class Plain:
            def __call__(self, v): return v == 'b'
        class LogicSub(And): pass
        inner = LogicSub('a', 'b')
        def swap(v):
            inner.__class__ = Plain if type(inner) is LogicSub else LogicSub
            return True
        show(lambda: And(swap, inner)('a', 'b'))
        show(lambda: And(swap, inner)('a', 'b'))
     ''', "True\nTrue\n"),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in SWAPPED],
                         ids=[c[0] for c in SWAPPED])
def test_methods_and_classes_swapped_mid_operation(child, source, expected):
    assert run(child, source) == expected


# ---------------------------------------------------------------------------
# Strings of unexpected types and kinds: every str returned or handed to user
# code is a plain, canonical str with the expected text.

STRINGS = [
    ("Ramus-name-iadd-returns-str", r'''
        from tavik.datastructures.ramus import Ramus
        class N:
            def __iadd__(self, p): return 'root'
        s = str(Ramus(N(), ['\u20ac\nplain']))
        print(ascii(s), s == 'root\n    plain', canon(s))
        class L:
            def __iadd__(self, p): return 'k' if '\U0001F600' in p else 'x\xe9'
        for kids in (['\U0001F600\nq'], ['\xe9\nq'], ['a\n\udc80', 'z']):
            s = str(Ramus(L(), kids)); print(ascii(s), canon(s))
     ''', "'root\\n    plain' True True\n'k\\n    q' True\n'x\\xe9\\n    q' True\n"
          "'x\\xe9\\n|   \\udc80\\n`-- z' True\n"),
    ("Ramus-pieces-handed-to-iadd-are-plain-str", r'''
        from tavik.datastructures.ramus import Ramus
        got = []
        class M:
            def __iadd__(self, p):
                got.append(p); return self
        kids = ['\u20ac\nplain', '\xe9\nq', '\U0001F600\nw', '\udc80\nz', Ramus('n', ['\u20ac'])]
        show(lambda: str(Ramus(M(), kids)))
        print(ascii(got))
        print(all(canon(p) for p in got))
     ''', "TypeError: __str__ returned non-string (type M)\n"
          "['\\n|-- \\u20ac', '\\n|   plain', '\\n|-- \\xe9', '\\n|   q', '\\n|-- \\U0001f600', "
          "'\\n|   w', '\\n|-- \\udc80', '\\n|   z', '\\n`-- n', '\\n    `-- \\u20ac']\nTrue\n"),
    ("Ramus-str-subclass-name-keeps-its-add", r'''
        from tavik.datastructures.ramus import Ramus
        class S(str):
            def __add__(self, o): return 'ADD'
        show(lambda: str(Ramus(S('r'), ['a', 'b'])))
        show(lambda: str(Ramus('top', [Ramus(S('r'), ['a', 'b']), 'c'])))
        class P(str): pass
        s = str(Ramus(P('\u20acr'), ['a'])); print(ascii(s), canon(s))
     ''', "'ADD\\n`-- b'\n'top\\n|-- ADD\\n|   `-- b\\n`-- c'\n'\\u20acr\\n`-- a' True\n"),
    ("Ramus-iadd-returns-str-subclass-with-add", r'''
        from tavik.datastructures.ramus import Ramus
        class S(str):
            def __add__(self, o): return S(str(self) + o.upper())
        class N:
            def __iadd__(self, p): return S('n' + p)
        s = str(Ramus(N(), ['a', 'b\nc']))
        print(ascii(s), type(s).__name__)
     ''', "'n\\n|-- a\\n`-- B\\n    C' S\n"),
    ("Ramus-name-iadd-ends-in-non-str", r'''
        from tavik.datastructures.ramus import Ramus
        class N:
            def __iadd__(self, p): return 'a'
        class Z:
            def __iadd__(self, p): return 5
        show(lambda: str(Ramus(Z(), ['x'])))
        show(lambda: str(Ramus('r', [Ramus(Z(), ['x'])])))
        show(lambda: str(Ramus(N(), ['x', 'y'])))
        show(lambda: str(Ramus('r', [Ramus(5)])))
     ''', "TypeError: __str__ returned non-string (type int)\n"
          "TypeError: __str__ returned non-string (type int)\n"
          "'a\\n`-- y'\n"
          "TypeError: __str__ returned non-string (type int)\n"),
    ("Ramus-mixed-kinds-render-canonically", r'''
        from tavik.datastructures.ramus import Ramus
        class Wide(str): pass
        class W:
            def __str__(self): return Wide('\U0001F600\n\udc80x')
        tree = Ramus('\xe9', [Ramus('\u20ac', [W(), 'a']), W(), Ramus('b', ['\udc80'])])
        s = str(tree)
        print(ascii(s), s == ref(tree), canon(s))
        class N:
            def __iadd__(self, p): return 'n'
        s = str(Ramus('a', [Ramus(N(), ['\U0001F600']), Ramus('b', [Ramus(N(), ['\xe9'])])]))
        print(ascii(s), canon(s))
     ''', "'\\xe9\\n|-- \\u20ac\\n|   |-- \\U0001f600\\n|   |   \\udc80x\\n|   `-- a\\n"
          "|-- \\U0001f600\\n|   \\udc80x\\n`-- b\\n    `-- \\udc80' True True\n"
          "'a\\n|-- n\\n`-- b\\n    `-- n' True\n"),
    ("str-of-logic-with-odd-reprs-and-names", r'''
        from tavik.datastructures.logic import And, Or
        class Wide(str): pass
        class R:
            def __call__(self): pass
            def __repr__(self): return Wide('\U0001F600\u20ac')
        s = str(And(R(), '\udc80', Or('\xe9')))
        print(ascii(s), canon(s))
        class Sub(And): pass
        Sub.__name__ = Wide('\u20acSub')
        s = str(Or(Sub('x')))
        print(ascii(s), canon(s))
        class Shown(str):
            def __str__(self): return 'Shown'
        Sub.__name__ = Shown('Hidden')
        class Quoted(str):
            def __repr__(self): return 'EVIL'
        class Text(str):
            def __str__(self): return Quoted("it's")
        class Pat:
            pattern = Shown('hidden')
        class QPat:
            pattern = Text('x')
        odd = And(); odd.expressions += [Pat(), QPat()]
        print(str(Sub('x')), str(odd))
        class Meta(type):
            @property
            def __name__(cls): return 5
        class Odd(And, metaclass=Meta): pass
        show(lambda: str(Odd('a')))
        class Bad:
            def __call__(self): pass
            def __repr__(self): return 5
        show(lambda: str(And(Bad())))
     ''', "\"And(\\U0001f600\\u20ac, '\\\\udc80', Or('\\xe9'))\" True\n"
          "\"Or(\\u20acSub('x'))\" True\n"
          "Shown('x') And('Shown', \"it's\")\n"
          "\"5('a')\"\n"
          "TypeError: __repr__ returned non-string (type int)\n"),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in STRINGS],
                         ids=[c[0] for c in STRINGS])
def test_strings_of_unexpected_types(child, source, expected):
    assert run(child, source) == expected


# ---------------------------------------------------------------------------
# Fast paths warmed, then the class, a base or the method changed: the change
# is used from the next operation on.  Nine subclasses are interleaved so that
# no per-type memo of a fixed size could keep a stale answer.

def _ramus_str_set_on_class_and_base():
    class Mid(Ramus):
        pass

    class Sub(Mid):
        pass

    tree = Ramus("r", [Sub("s", ["x"]), "y"])
    for _ in range(3):
        assert str(tree) == "r\n|-- s\n|   `-- x\n`-- y"
    Sub.__str__ = lambda self: "sub"
    assert str(tree) == "r\n|-- sub\n`-- y"
    del Sub.__str__
    Mid.__str__ = lambda self: "mid"
    assert str(tree) == "r\n|-- mid\n`-- y"
    del Mid.__str__
    assert str(tree) == "r\n|-- s\n|   `-- x\n`-- y"


def _ramus_name_and_children_properties_added():
    class Sub(Ramus):
        pass

    tree = Ramus("r", [Sub("s", ["x"]), "y"])
    for _ in range(3):
        assert str(tree) == "r\n|-- s\n|   `-- x\n`-- y"
    Sub.name = property(lambda self: "named")
    assert str(tree) == "r\n|-- named\n|   `-- x\n`-- y"
    Sub.children = property(lambda self: ["a", "b"])
    assert str(tree) == "r\n|-- named\n|   |-- a\n|   `-- b\n`-- y"
    del Sub.name, Sub.children
    assert str(tree) == "r\n|-- s\n|   `-- x\n`-- y"


def _ramus_node_attributes_changed_between_renders():
    # Each render reads `name` and `children` anew from every node, however
    # the node keeps them: set in other orders or after many others, through
    # a replaced __dict__, behind a __getattr__ or __getattribute__, or
    # deleted and set again; for instances of more classes than are kept.
    def with_attributes_first(count):
        def __init__(self, name, children=None):
            for i in range(count):
                setattr(self, "before%d" % i, i)
            Ramus.__init__(self, name, children)
        return type("After%d" % count, (Ramus,), {"__init__": __init__})

    class Fallback(Ramus):
        def __getattr__(self, attr):
            return "fb-" + attr if attr == "name" else []

    class Loud(Ramus):
        def __getattribute__(self, attr):
            value = object.__getattribute__(self, attr)
            return value.upper() if attr == "name" else value

    classes = [with_attributes_first(n) for n in (0, 1, 5, 12, 20, 40)] + [Loud] * 2
    classes += [type("Plain%d" % i, (Ramus,), {}) for i in range(4)]
    nodes = [cls("n%d" % i, ["x%d" % i]) for i, cls in enumerate(classes)]
    tree = Ramus("r", nodes)

    def expected(names, kids):
        lines = ["r"]
        for i, (name, kid) in enumerate(zip(names, kids, strict=True)):
            last = i == len(names) - 1
            lines.append(("`-- " if last else "|-- ") + name)
            lines += [("    " if last else "|   ") + "`-- " + k for k in kid]
        return "\n".join(lines)

    names = ["N%d" % i if cls is Loud else "n%d" % i for i, cls in enumerate(classes)]
    kids = [["x%d" % i] for i in range(len(classes))]
    for _ in range(3):
        assert str(tree) == expected(names, kids)
    for i, node in enumerate(nodes):
        del node.name
        node.name = "m%d" % i
        node.children = ["y%d" % i]
    names = ["M%d" % i if cls is Loud else "m%d" % i for i, cls in enumerate(classes)]
    kids = [["y%d" % i] for i in range(len(classes))]
    assert str(tree) == expected(names, kids)
    nodes[3].__dict__ = {"name": "d", "children": []}
    names[3], kids[3] = "d", []
    assert str(tree) == expected(names, kids)
    nodes[1].__class__ = Fallback
    del nodes[1].name, nodes[1].children
    names[1], kids[1] = "fb-name", []
    for _ in range(2):
        assert str(tree) == expected(names, kids)
    del nodes[0].children
    with pytest.raises(AttributeError, match="children"):
        str(tree)
    nodes[0].children = ()
    names[0], kids[0] = "m0", []
    assert str(tree) == expected(names, kids)


def _ramus_class_assignment_between_renders():
    class Own(Ramus):
        def __str__(self):
            return "own"

    node = Ramus("n", ["x"])
    tree = Ramus("r", [node, node])
    for _ in range(3):
        assert str(tree) == "r\n|-- n\n|   `-- x\n`-- n\n    `-- x"
    node.__class__ = Own
    assert str(tree) == "r\n|-- own\n`-- own"
    node.__class__ = Ramus
    assert str(tree) == "r\n|-- n\n|   `-- x\n`-- n\n    `-- x"


def _ramus_nine_subclasses_interleaved():
    subs = [type("S%d" % i, (Ramus,), {}) for i in range(9)]
    nodes = [cls("s%d" % i, ["x"]) for i, cls in enumerate(subs)]
    tree = Ramus("r", nodes)

    def expected(custom):
        lines = ["r"]
        for i in range(9):
            last = i == 8
            if i in custom:
                lines.append(("`-- " if last else "|-- ") + "c%d" % i)
            else:
                lines += [("`-- " if last else "|-- ") + "s%d" % i,
                          ("    " if last else "|   ") + "`-- x"]
        return "\n".join(lines)

    for rnd in range(4):
        custom = set(range(rnd % 2, 9, 2))
        for i in custom:
            subs[i].__str__ = lambda self, i=i: "c%d" % i
        for _ in range(2):
            assert str(tree) == expected(custom)
        for i in custom:
            del subs[i].__str__
        assert str(tree) == expected(set())


def _logic_str_and_repr_set_on_class_and_base():
    class Mid(And):
        pass

    class Sub(Mid):
        pass

    outer = Or(Sub("a"), "b")
    for _ in range(3):
        assert str(outer) == "Or(Sub('a'), 'b')"
    Sub.__repr__ = lambda self: "R"
    assert str(outer) == "Or(R, 'b')"
    del Sub.__repr__
    Mid.__str__ = lambda self: "S"  # repr goes through the type's __str__
    assert str(outer) == "Or(S, 'b')" and repr(outer) == "Or(S, 'b')"
    del Mid.__str__
    assert str(outer) == "Or(Sub('a'), 'b')"


def _logic_call_set_on_class_and_base():
    class Mid(And):
        pass

    class Sub(Mid):
        pass

    outer = And(Sub("a"))
    for _ in range(3):
        assert outer("a") is True
    Mid.__call__ = lambda self, *items: False
    assert outer("a") is False
    Sub.__call__ = lambda self, *items: len(items) == 2
    assert outer("a") is False and outer("x", "y") is True
    del Sub.__call__, Mid.__call__
    assert outer("a") is True and outer("x", "y") is False


def _logic_class_assignment_between_calls():
    class Plain:
        def __call__(self, item):
            return item == "b"

        def __repr__(self):
            return "P"

    inner = And("a", "b")
    outer = Or(inner)
    for _ in range(3):
        assert outer("a", "b") is True and str(outer) == "Or(And('a', 'b'))"
    inner.__class__ = Or
    assert outer("a") is True and str(outer) == "Or(Or('a', 'b'))"
    inner.__class__ = type("Plain2", (Plain,), {})
    assert outer("a", "b") is True and outer("a") is False and str(outer) == "Or(P)"
    inner.__class__ = And
    assert outer("a") is False


def _logic_nine_subclasses_interleaved():
    subs = [type("L%d" % i, (And,), {}) for i in range(9)]
    outer = Or(*[cls("x%d" % i) for i, cls in enumerate(subs)])

    for rnd in range(4):
        custom = set(range(rnd % 2, 9, 2))
        for i in custom:
            subs[i].__str__ = lambda self, i=i: "c%d" % i
            subs[i].__call__ = lambda self, *items, i=i: items == ("c%d" % i,)
        text = "Or(%s)" % ", ".join("c%d" % i if i in custom else "L%d('x%d')" % (i, i)
                                   for i in range(9))
        for _ in range(2):
            assert str(outer) == text
            for i in range(9):
                assert outer("c%d" % i) is (i in custom)
                assert outer("x%d" % i) is (i not in custom)
        for i in custom:
            del subs[i].__str__, subs[i].__call__


def _logic_module_base_rebound():
    inner = And("a", "b")
    outer = And(inner)
    for _ in range(3):
        assert outer("a", "b") is True
    saved = logic.BaseLogic
    try:
        logic.BaseLogic = int
        assert outer("a", "b") is False  # inner is now called once per item
    finally:
        logic.BaseLogic = saved
    assert outer("a", "b") is True


def _logic_pattern_operand_swapped():
    class Searcher:
        def search(self, text):
            return text == "zz"

    a = And("a")
    for _ in range(3):
        assert a("a") is True and a("zz") is False
    a.expressions[0] = Searcher()
    assert a("a") is False and a("zz") is True
    Searcher.search = lambda self, text: True
    assert a("a") is True


def _logic_expressions_property_added_and_removed():
    # Construction appends to, and equality and str() read, `expressions`
    # through a property while a class has one, for more classes than are kept.
    class Kept(list):
        def append(self, x):
            super().append(x)
            self.appends += 1

    def setter(self, value):
        kept = Kept(value)
        kept.appends = 0
        self.__dict__["kept"] = kept

    prop = property(lambda self: self.__dict__["kept"], setter)
    subs = [type("E%d" % i, (And,), {}) for i in range(10)]

    def f(item):
        return True

    for rnd in range(4):
        with_prop = set(range(rnd % 2, 10, 2))
        for i in with_prop:
            subs[i].expressions = prop
        for i, cls in enumerate(subs):
            a, b = cls("x%d" % i, f), cls("x%d" % i, f)
            if i in with_prop:
                assert "expressions" not in vars(a) and a.kept.appends == 2
                stored = b.kept
            else:
                assert "kept" not in vars(a) and type(a.expressions) is list
                stored = vars(b)["expressions"]
            assert len(stored) == 2 and a == b
            assert str(a) == "E%d('x%d', %r)" % (i, i, f)
            stored.pop()
            assert a != b and str(b) == "E%d('x%d')" % (i, i)
        for i in with_prop:
            del subs[i].expressions


INVALIDATION = [
    _ramus_str_set_on_class_and_base,
    _ramus_name_and_children_properties_added,
    _ramus_node_attributes_changed_between_renders,
    _ramus_class_assignment_between_renders,
    _ramus_nine_subclasses_interleaved,
    _logic_str_and_repr_set_on_class_and_base,
    _logic_call_set_on_class_and_base,
    _logic_class_assignment_between_calls,
    _logic_nine_subclasses_interleaved,
    _logic_module_base_rebound,
    _logic_pattern_operand_swapped,
    _logic_expressions_property_added_and_removed,
]


@pytest.mark.parametrize("case", INVALIDATION, ids=lambda f: f.__name__.strip("_"))
def test_fast_paths_follow_changes(case):
    case()
