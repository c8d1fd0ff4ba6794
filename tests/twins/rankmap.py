"""RankMap in plain Python.

Where the documented steps would leave `_data` and `_order` disagreeing after
a failed step (an unhashable key, a position list.insert refuses), this twin
undoes the earlier step as the package does: the mapping stays consistent.
"""
from collections.abc import MutableMapping

from ._unpack import unpack2


class RankMap(MutableMapping):
    def __init__(self, *args, **kwargs):
        self._data = {}
        self._order = []
        self.update(*args, **kwargs)

    def __getitem__(self, name):
        return self._data.__getitem__(name)

    def __setitem__(self, name, value):
        appended = None
        if name not in self._order:
            appended = self._order
            appended.append(name)
        try:
            self._data.__setitem__(name, value)
        except BaseException:
            if appended is not None:
                appended.pop()
            raise

    def __delitem__(self, name):
        del self._data[name]
        self._order.remove(name)

    def __iter__(self):
        return iter(self._order)

    def items(self):
        return sorted(self._data.items(), key=lambda k: self._order.index(k[0]))

    def clear(self):
        self._data = {}
        self._order = []

    def copy(self):
        return type(self)(self.items())

    def insert(self, key, value, position):
        if key in self._order:
            raise KeyError("%s already exist in Report" % key)
        data = self._data
        data[key] = value
        try:
            self._order.insert(position, key)
        except BaseException:
            del data[key]
            raise

    def move(self, key, position):
        if key not in self._order:
            raise KeyError(key)
        order = self._order
        insert, pop, index = order.insert, order.pop, order.index
        i = index(key)
        key = pop(i)
        try:
            insert(position, key)
        except BaseException:
            insert(i, key)
            raise

    def keys(self):
        return self._order

    def values(self):
        return [self[key] for key in self]

    def update(self, *args, **kwargs):
        if len(args) > 1:
            raise TypeError("expected at most 1 arguments, got %d" % len(args))
        if args:
            for i, element in enumerate(args[0]):
                n = len(element)
                if n != 2:
                    raise ValueError("update sequence element #%s has length %s; 2 is required"
                                     % (i, n))
                key, value = unpack2(element)
                self[key] = value
        for name, value in kwargs.items():
            self[name] = value

    def __repr__(self):
        return "%s(%r)" % (self.__class__.__name__, list(self.items()))

    def __len__(self):
        return len(self._order)

    def __eq__(self, other):
        try:
            result = self._data == other._data
            if not result:
                return result
            return self._order == other._order
        except BaseException:
            return False

    @classmethod
    def fromkeys(cls, keys, value=None):
        instance = cls()
        for key in keys:
            instance[key] = value
        return instance
