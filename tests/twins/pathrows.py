"""DictItem and PathRows in plain Python."""
from collections import namedtuple
from collections.abc import MutableMapping

from ._unpack import unpack2
from .ramus import getslice

DictItem = namedtuple("DictItem", ("path", "value"))

ROW_ERROR = "PathRows only accepts a tuple of path/obj"


def _row(item):
    """The row test: (path, value), or the ValueError with the caught error as
    its context."""
    try:
        path, value = item
    except BaseException:
        raise ValueError(ROW_ERROR)
    return path, value


class PathRows(list):
    def __init__(self, *args):
        if len(args) == 1 and isinstance(args[0], MutableMapping):
            super().__init__(PathRows.__flatten__(args[0]))
        elif len(args) == 1:
            try:
                for item in args[0]:
                    path, value = item
            except BaseException:
                raise ValueError(ROW_ERROR)
            super().__init__(args[0])
        else:
            super().__init__(*args)

    @staticmethod
    def __flatten__(indict, path=None):
        path = getslice(path, None, None) if path else ()
        if isinstance(indict, MutableMapping):
            for entry in indict.items():
                key, value = unpack2(entry)
                if isinstance(value, MutableMapping) and value:
                    inner = PathRows.__flatten__(value, path + (key,))
                    while True:
                        try:
                            row = next(inner)
                        except StopIteration:
                            break
                        yield row
                else:
                    yield DictItem(path + (key,), value)
        else:
            yield indict

    def __setitem__(self, index, item):
        _row(item)
        super().__setitem__(index, item if type(item) is tuple else tuple(item))

    def append(self, item):
        path, value = _row(item)
        super().append(DictItem(path, value))

    def extend(self, items):
        try:
            for item in items:
                path, value = item
        except BaseException:
            raise ValueError(ROW_ERROR)
        super().extend([DictItem(*_row(item)) for item in items])

    def insert(self, index, item):
        path, value = _row(item)
        super().insert(index, DictItem(path, value))

    def reconstruct(self):
        ret = {}
        for row in self:
            path, obj = unpack2(row)
            ptr = ret
            keys = list(path)
            while keys:
                k = keys.pop(0)
                if keys:
                    ptr[k] = ptr.get(k, {})
                    ptr = ptr[k]
                else:
                    ptr[k] = obj
        return ret
