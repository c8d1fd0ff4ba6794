"""Two-target unpacking with the package's messages (the interpreter of today
words "not enough values" differently)."""


def unpack2(obj):
    """`a, b = obj`: exact tuples and lists by length, anything else iterated,
    two items taken and a third refused."""
    if type(obj) is tuple or type(obj) is list:
        n = len(obj)
        if n > 2:
            raise ValueError("too many values to unpack (expected 2)")
        if n < 2:
            raise ValueError("need more than %d value%s to unpack" % (n, "" if n == 1 else "s"))
        return obj[0], obj[1]
    it = iter(obj)
    got = []
    for _ in range(2):
        try:
            got.append(next(it))
        except StopIteration:
            n = len(got)
            raise ValueError("need more than %d value%s to unpack"
                             % (n, "" if n == 1 else "s")) from None
    try:
        next(it)
    except StopIteration:
        return got[0], got[1]
    raise ValueError("too many values to unpack (expected 2)")
