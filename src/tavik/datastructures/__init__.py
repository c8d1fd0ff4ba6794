"""Containers and class utilities for CPython, as C++ extension modules.

``__version__`` is the version of the installed distribution, read from its
metadata (``importlib.metadata``) the first time it is asked for: the one
place the version is written is ``pyproject.toml``.  Reading it lazily keeps
``importlib.metadata`` out of the import of every module of the package.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    __version__: str
else:
    def __getattr__(name):
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import PackageNotFoundError, version

        try:
            found = version("tavik.datastructures")
        except PackageNotFoundError:
            # Imported from a source tree that was never installed (the
            # in-place build of scripts/dev-build.sh): no metadata to read.
            found = "0+unknown"
        globals()["__version__"] = found
        return found

    def __dir__():
        return sorted({*globals(), "__version__"})
del TYPE_CHECKING
