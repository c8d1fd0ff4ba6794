"""FieldBag and NestedFieldBag in plain Python."""
import itertools
from collections.abc import Mapping, MutableMapping


class FieldBag(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__ = self

    def __repr__(self):
        return "%s(%s)" % (self.__class__.__name__, super(FieldBag, self).__repr__())


def _split(key):
    """(head, rest) of a dotted key, None for a plain one."""
    if isinstance(key, str) and str.find(key, ".") >= 0:
        head, rest = str.split(key, ".", 1)
        return head, rest
    return None


class NestedFieldBag(FieldBag, MutableMapping):
    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    def __getitem__(self, key):
        parts = _split(key)
        if parts is None:
            return super().__getitem__(key)
        head, rest = parts
        return super().__getitem__(head)[rest]

    def __setitem__(self, key, value):
        parts = _split(key)
        if parts is None:
            super().__setitem__(key, value)
            return
        head, rest = parts
        setdefault = self.setdefault
        level = setdefault(head, type(self)())
        if not isinstance(level, type(self)):
            raise KeyError('target key "%s" is a value, cannot update value against another %s'
                           % (head, type(self).__name__))
        level[rest] = value

    def __contains__(self, key):
        parts = _split(key)
        if parts is None:
            return super().__contains__(key)
        head, rest = parts
        if not super().__contains__(head):
            return False
        return rest in super().__getitem__(head)

    def __delitem__(self, key):
        parts = _split(key)
        if parts is None:
            super().__delitem__(key)
            return
        head, rest = parts
        del super().__getitem__(head)[rest]

    get = MutableMapping.get
    pop = MutableMapping.pop
    setdefault = MutableMapping.setdefault

    def update(self, *args, **kwargs):
        if len(args) > 1:
            raise TypeError("expected at most 1 arguments, got %d" % len(args))
        if args:
            other = args[0]
            source = other.items() if isinstance(other, Mapping) else other
        else:
            source = ()
        for item in itertools.chain(source, kwargs.items()):
            if len(item) != 2:
                raise TypeError(
                    "cannot convert dictionary update sequence element #%s to a sequence"
                    % source.index(item))
            key, value = item
            if isinstance(value, Mapping):
                setdefault = self.setdefault
                setdefault(key, type(self)()).update(value)
            else:
                self[key] = value
