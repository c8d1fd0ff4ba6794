"""Interpreter-version tests and private interpreter names live in one header.

Every test of PY_VERSION_HEX, every private (`_Py...`) name and every read of
an interpreter struct field that the public API does not cover belongs in
src/frame/compat.hpp, under a name that says what differs.
"""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
COMPAT = SRC / "frame" / "compat.hpp"

FORBIDDEN = [
    ("version test", r"\bPY_VERSION_HEX\b"),
    ("private name", r"\b_Py[A-Za-z]\w*"),
    ("tuple/list item array", r"\bob_item\b"),
    ("str hash field", r"\bPyASCIIObject\b|->\s*hash\b"),
    ("type namespace field", r"\btp_dict\b"),
    ("type method order field", r"\btp_mro\b"),
    ("type version tag field", r"\btp_version_tag\b"),
    ("dict version field", r"\bma_version_tag\b"),
    ("frame fields", r"\bf_(lineno|back|lasti|code)\b"),
]

_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def _code(path):
    """The source without its comments (line numbers kept)."""
    text = path.read_text(encoding="utf-8")
    return _COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def _sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".h"}
                  and p != COMPAT)


@pytest.mark.parametrize("what, pattern", FORBIDDEN, ids=[w for w, _ in FORBIDDEN])
def test_only_compat_header_uses(what, pattern):
    rx = re.compile(pattern)
    hits = [f"{p.relative_to(SRC)}:{n}: {line.strip()}"
            for p in _sources()
            for n, line in enumerate(_code(p).splitlines(), 1) if rx.search(line)]
    assert not hits, f"{what} outside src/frame/compat.hpp:\n" + "\n".join(hits)


@pytest.mark.parametrize("pattern", [r"\bPY_VERSION_HEX\b", r"\b_PyType_Lookup\b",
                                     r"\btp_mro\b", r"\bPyASCIIObject\b"])
def test_compat_header_holds_them(pattern):
    # The patterns above do match real code: compat.hpp uses each of these.
    assert re.search(pattern, _code(COMPAT))
