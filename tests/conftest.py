import gc
import importlib.util
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def collect():
    """Runs the cycle collector a few times (weak-reference tests)."""
    def run():
        for _ in range(3):
            gc.collect()
    return run


_SANITIZER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|runtime error: |SUMMARY: \w+Sanitizer")


def run_in_child(source, timeout=300):
    """Runs `source` in a fresh interpreter (this one, with this environment)
    and returns what it printed.  A crash fails the calling test with the
    signal's name and the child's fault-handler traceback, instead of ending
    the whole run; so do a non-zero exit and any sanitizer report."""
    source = textwrap.dedent(source)
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", source],
        capture_output=True, text=True, timeout=timeout)
    if proc.returncode < 0:
        try:
            name = signal.Signals(-proc.returncode).name
        except ValueError:
            name = f"signal {-proc.returncode}"
        pytest.fail(f"the child interpreter died of {name}:\n{proc.stderr}\n"
                    f"--- source ---\n{source}", pytrace=False)
    if proc.returncode != 0:
        pytest.fail(f"the child interpreter exited with status {proc.returncode}:\n"
                    f"{proc.stderr}\n--- source ---\n{source}", pytrace=False)
    if _SANITIZER_REPORT.search(proc.stderr):
        pytest.fail(f"sanitizer report in the child interpreter:\n{proc.stderr}",
                    pytrace=False)
    return proc.stdout


@pytest.fixture
def child():
    """run_in_child as a fixture: `child(source)` returns the child's stdout.
    Tests that use it run their code in other processes, so the reference-leak
    check leaves them out of its measured rounds."""
    return run_in_child


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "child" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.refleak_exempt(
                "runs its code in a child interpreter"))
        elif getattr(getattr(item, "obj", None), "is_hypothesis_test", False):
            # Hypothesis keeps records of the examples it ran (its test
            # case data, observers, providers) for longer than a round: a
            # property test with no package code in it at all grows by the
            # same count every round.
            item.add_marker(pytest.mark.refleak_exempt(
                "hypothesis keeps records of its runs"))


# --- Scripted runs (scripts/test.sh and friends) ----------------------------
try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the suite itself does not need hypothesis to load
    pass
else:
    # Shared CI machines are noisy and the debug and sanitizer interpreters are
    # several times slower than a release build: no per-example deadline there,
    # and no health check about generation speed.  Chosen with
    # --hypothesis-profile by the scripts.
    settings.register_profile("ci", deadline=None, print_blob=True)
    settings.register_profile(
        "slow-interpreter", deadline=None, print_blob=True,
        suppress_health_check=[HealthCheck.too_slow])


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "refleak_exempt(reason): the test fills a process-wide cache by design; "
        "scripts/refleak.sh runs it once but leaves it out of the measured rounds")


def pytest_collection_finish(session):
    """With TAVIK_EXPECT_INSTALLED=<dir> (set by the test scripts), refuses to
    run unless every tavik module imported so far, and the package itself,
    come from under <dir>: the installed package, never a source tree or
    stray in-place builds."""
    where = os.environ.get("TAVIK_EXPECT_INSTALLED")
    if not where:
        return
    root = os.path.realpath(where)
    spec = importlib.util.find_spec("tavik.datastructures")
    origins = {"tavik.datastructures": spec.origin if spec else "<not found>"}
    for name, mod in list(sys.modules.items()):
        if name == "tavik" or name.startswith("tavik."):
            origins[name] = getattr(mod, "__file__", None)
    wrong = {name: origin for name, origin in origins.items()
             if origin and not os.path.realpath(origin).startswith(root + os.sep)}
    if wrong:
        lines = "\n".join(f"  {name}: {origin}" for name, origin in sorted(wrong.items()))
        raise pytest.UsageError(
            f"the package under test is not the one installed under {root}:\n{lines}")
