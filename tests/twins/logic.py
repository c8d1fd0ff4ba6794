"""And, Or, Not and logic_str in plain Python."""
import logging
import re

__all__ = ["And", "Or", "Not"]
logger = logging.getLogger(__name__)


class BaseLogic(object):
    """BaseLogic Class"""

    def __init__(self, *expressions):
        self.expressions = []
        for obj in expressions:
            if isinstance(obj, str):
                obj = re.compile(obj)
            elif not callable(obj):
                raise TypeError("Expression only accepts str and callable. Got: %s (%s)"
                                % (str(obj), str(type(obj))))
            self.expressions.append(obj)

    def __call__(self):
        raise NotImplementedError

    def __str__(self):
        parts = []
        for element in self.expressions:
            if callable(element):
                parts.append(repr(element))
            else:
                parts.append("'%s'" % element.pattern)
        return "%s(%s)" % (type(self).__name__, ", ".join(parts))

    def __repr__(self):
        return str(self)

    def __eq__(self, other):
        if type(self) is not type(other):
            return False
        return self.expressions == other.expressions


def _satisfied(expression, items):
    if isinstance(expression, BaseLogic):
        return bool(expression(*items))
    if callable(expression):
        return any([expression(item) for item in items])
    return any([expression.search(str(item)) for item in items])


class And(BaseLogic):
    """Logical And"""

    def __call__(self, *items):
        for expression in self.expressions:
            if not _satisfied(expression, items):
                return False
        return True


class Or(BaseLogic):
    """Logical Or"""

    def __call__(self, *items):
        for expression in self.expressions:
            if _satisfied(expression, items):
                return True
        return False


class Not(BaseLogic):
    """Logical Not"""

    def __call__(self, *items):
        for expression in self.expressions:
            if _satisfied(expression, items):
                return False
        return True


def logic_str(string):
    """Logic String Conversion"""
    try:
        result = eval(string, globals(), {"string": string})
        assert isinstance(result, BaseLogic)
    except Exception:
        raise ValueError("Not a properly formatted logic string: %s" % string)
    return result
