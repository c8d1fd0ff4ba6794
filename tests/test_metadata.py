"""The installed distribution's metadata: version and licence."""
import importlib.metadata

import pytest

import tavik.datastructures

DIST = "tavik.datastructures"


@pytest.fixture
def dist():
    try:
        return importlib.metadata.distribution(DIST)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{DIST} is not installed (an in-place build from src/)")


def test_version_is_the_installed_distributions(dist):
    assert tavik.datastructures.__version__ == importlib.metadata.version(DIST)
    assert "__version__" in dir(tavik.datastructures)


def test_other_missing_attributes_still_raise():
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'"):
        tavik.datastructures.no_such_name


@pytest.mark.parametrize("field, expected", [
    ("License-Expression", ["MIT"]),
    ("License-File", ["LICENSE"]),
])
def test_licence_metadata(dist, field, expected):
    assert dist.metadata.get_all(field) == expected


def test_licence_file_is_installed(dist):
    licences = [f for f in dist.files or () if f.name == "LICENSE"]
    assert [f.parts[-2] for f in licences] == ["licenses"]
    text = licences[0].read_text(encoding="utf-8")
    assert text.startswith("MIT License")
    assert "Copyright (c) 2026 The tavik.datastructures developers" in text
