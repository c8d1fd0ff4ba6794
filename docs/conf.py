"""Sphinx configuration of the tavik.datastructures documentation.

Built by scripts/docs.sh against the installed package (never src/): the API
reference is generated from the modules' own docstrings and signatures.
"""
import doctest
import importlib
import os
import re

# Document the modules themselves, not their type stubs: recent Sphinx reads
# a native module's .pyi instead of importing it, unless the module is already
# imported (or this variable is set).
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"
MODULES = ["wispseq", "pathrows", "rankmap", "fieldbag", "logic", "configuration",
           "ramus", "typefield", "factory"]
for _name in MODULES:
    importlib.import_module("tavik.datastructures." + _name)
import tavik.datastructures.fieldbag  # noqa: E402

# scripts/docs.sh names the site-packages directory the package must come from.
_expected = os.environ.get("TAVIK_EXPECT_INSTALLED")
if _expected:
    _found = os.path.realpath(tavik.datastructures.fieldbag.__file__)
    if not _found.startswith(os.path.realpath(_expected) + os.sep):
        raise RuntimeError(f"documenting {_found}, not the installed package in {_expected}")

project = "tavik.datastructures"
author = "the tavik.datastructures developers"
copyright = "2026, " + author
# The installed distribution's version (pyproject.toml is its one source).
release = version = tavik.datastructures.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.napoleon",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]
nitpicky = True

# Names that appear as bases in the reference without a page of their own on
# this site (the site links nowhere outside itself).
nitpick_ignore = [
    ("py:class", name)
    for name in (
        "dict", "list", "object", "type", "tuple",
        "collections.UserList", "collections.abc.MutableMapping",
    )
]

# -- HTML ---------------------------------------------------------------------
html_theme = "alabaster"
html_title = f"tavik.datastructures {release}"
html_theme_options = {
    "description": "Containers and class utilities for CPython, in C++20",
    "fixed_sidebar": True,
    "show_relbars": True,
    # System fonts only: the site loads nothing from elsewhere.
    "font_family": "system-ui, -apple-system, 'Segoe UI', sans-serif",
    "head_font_family": "system-ui, -apple-system, 'Segoe UI', sans-serif",
    "code_font_family": "ui-monospace, 'DejaVu Sans Mono', monospace",
    "page_width": "1140px",
    "sidebar_width": "250px",
    "show_powered_by": False,
}
html_static_path = ["_static"]  # custom.css, picked up by the theme
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}
html_show_sourcelink = False
html_show_sphinx = False

# -- autodoc ------------------------------------------------------------------
autodoc_member_order = "groupwise"
autodoc_class_signature = "mixed"
autodoc_inherit_docstrings = False
autodoc_preserve_defaults = False
# The signatures come from inspect.signature; a first docstring line such as
# "D.get(k[,d]) -> D[k] if k in D, else d." (inherited from collections.abc)
# is text, not a signature.
autodoc_docstring_signature = False
# Attributes that every class has, or that are implementation details of the
# abstract base classes, are left out of the reference.
autodoc_default_options = {
    "exclude-members": ", ".join([
        "__dict__", "__weakref__", "__module__", "__doc__", "__hash__",
        "__abstractmethods__", "__slots__", "__annotations__",
    ]),
}

_MARKER = re.compile(r"<object object at 0x[0-9a-f]+>")


def _stable_signature(app, what, name, obj, options, signature, return_annotation):
    # Mixin methods of collections.abc (NestedFieldBag.pop) default to a
    # private marker object whose repr holds an address; show it stably.
    if signature and _MARKER.search(signature):
        signature = _MARKER.sub("<no default>", signature)
    return signature, return_annotation


def _separate_paragraphs(app, what, name, obj, options, lines):
    # The docstrings describe arguments as "name: text" with indented
    # continuation lines, and may go on with the next "name:" line at once;
    # reStructuredText wants a blank line before a line that ends an indented
    # block, so add one there.
    fixed = []
    for line in lines:
        if (fixed and line.strip() and not line[:1].isspace()
                and fixed[-1][:1].isspace() and fixed[-1].strip()
                and not fixed[-1].lstrip().startswith((">>>", "..."))):
            fixed.append("")
        fixed.append(line)
    lines[:] = fixed


def _methods_are_methods():
    # The package's functions are objects of its own function type (one per
    # module), which binds like a Python function (a non-data descriptor) but
    # is not a type autodoc knows; it would list them as attributes, without
    # signatures. Tell it they are routines.
    import sphinx.util.inspect as sphinx_inspect

    plain = sphinx_inspect.isattributedescriptor
    if getattr(plain, "_tavik", False):
        return

    def isattributedescriptor(obj):
        if type(obj).__name__ == "tavik_function":
            return False
        return plain(obj)

    isattributedescriptor._tavik = True
    sphinx_inspect.isattributedescriptor = isattributedescriptor


def setup(app):
    _methods_are_methods()
    app.connect("autodoc-process-signature", _stable_signature)
    app.connect("autodoc-process-docstring", _separate_paragraphs)


# -- doctest ------------------------------------------------------------------
# Every `>>>` example on the site (pages and docstrings) runs with these names.
doctest_global_setup = """
import gc
from tavik.datastructures.configuration import Configuration
from tavik.datastructures.factory import MetaClassFactory
from tavik.datastructures.fieldbag import FieldBag, NestedFieldBag
from tavik.datastructures.logic import And, BaseLogic, Not, Or, logic_str
from tavik.datastructures.pathrows import DictItem, PathRows
from tavik.datastructures.ramus import Ramus
from tavik.datastructures.rankmap import RankMap
from tavik.datastructures.typefield import TypeFieldDescriptor, typefield
from tavik.datastructures.wispseq import WispSeq
from tavik.utils.strings import typecast_str
"""
# Exception messages are part of what the pages show: they are compared too.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
