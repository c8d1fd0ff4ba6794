"""Ramus in plain Python."""


def getslice(obj, start, stop):
    """obj[start:stop] through the mapping subscription, with the package's
    message for an object that has none."""
    try:
        return obj[start:stop]
    except TypeError:
        if not hasattr(type(obj), "__getitem__"):
            raise TypeError("'%.200s' object is unsliceable" % type(obj).__name__) from None
        raise


class Ramus:
    def __init__(self, name, children=None):
        if not children:
            children = []
        self.name = name
        self.children = children

    def add_child(self, item):
        self.children.append(item)

    def __str__(self):
        result = self.name
        if not self.children:
            return result
        for child in getslice(self.children, None, -1):
            lines = str(child).split("\n")
            result += "\n|-- " + str(lines[0])
            for line in lines[1:]:
                result += "\n|   " + str(line)
        lines = str(self.children[-1]).split("\n")
        result += "\n`-- " + str(lines[0])
        for line in lines[1:]:
            result += "\n    " + str(line)
        return result
