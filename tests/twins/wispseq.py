"""WispSeq in plain Python."""
import collections
import weakref


class WispSeq(collections.UserList):
    """WispSeq Class"""

    def __init__(self, items=()):
        init = super().__init__
        init([weakref.ref(x, self.remove) for x in items])

    def __contains__(self, item):
        return super().__contains__(weakref.ref(item))

    def __getitem__(self, index):
        if isinstance(index, slice):
            def genexpr():
                for ref in self.data[index]:
                    yield ref()
            return self.__class__(genexpr())
        return super().__getitem__(index)()

    def __setitem__(self, index, item):
        if isinstance(index, slice):
            item = [weakref.ref(x, self.remove) for x in item]
        else:
            item = weakref.ref(item, self.remove)
        return super().__setitem__(index, item)

    def __iter__(self):
        for ref in self.data:
            yield ref()

    def __eq__(self, other):
        return list(self) == other

    def __reversed__(self):
        return self[::-1]

    def __add__(self, item):
        if not isinstance(item, WispSeq):
            raise TypeError('can only concatenante WispSeq (not "{value_type}") to WispSeq'
                            .format(value_type=type(item).__name__))
        new = WispSeq()
        new.extend(self)
        new.extend(item)
        return new

    def __iadd__(self, items):
        return super().__iadd__([weakref.ref(x, self.remove) for x in items])

    def remove(self, item):
        if isinstance(item, weakref.ReferenceType):
            super().remove(item)
        else:
            super().remove(weakref.ref(item))

    def append(self, item):
        return super().append(weakref.ref(item, self.remove))

    def index(self, item):
        return super().index(weakref.ref(item))

    def count(self, item):
        return super().count(weakref.ref(item))

    def pop(self, item):
        # The package's choice: the entry at that position, removed and
        # dereferenced (the documented shape would fail on every call).
        return super().pop(item)()

    def insert(self, index, item):
        return super().insert(index, weakref.ref(item, self.remove))

    def extend(self, items):
        return super().extend([weakref.ref(x, self.remove) for x in items])

    def sort(self, key=None, reverse=False):
        if key is None:
            function = lambda x: x()  # noqa: E731
        else:
            function = lambda x: key(x())  # noqa: E731
        return super().sort(key=function, reverse=reverse)

    def __repr__(self):
        return "WispSeq([" + ", ".join(repr(x) for x in self) + "])"

    def __str__(self):
        return "WispSeq([" + ", ".join(str(x) for x in self) + "])"
