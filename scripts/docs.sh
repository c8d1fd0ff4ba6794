#!/usr/bin/env bash
# Builds the documentation site and runs every code example on it:
#   scripts/docs.sh
#
# Makes a fresh virtualenv under build/docs/ with the interpreter $PYTHON
# (default: python3), installs the package from this checkout with a real
# `pip install .` (scikit-build-core + CMake build) together with its `docs`
# extra (Sphinx, myst-parser), then, with PYTHONPATH unset and outside the
# source tree so that the installed modules are the ones documented:
#   1. builds the HTML site into build/docs/html with warnings as errors and
#      nitpicky references (a broken internal link is a warning);
#   2. runs every example of the site (the doctest blocks of the pages and of
#      the docstrings shown in the API reference) with the doctest builder;
#   3. opens every page in headless chromium (installed with apt-get when
#      missing), checks every internal link, anchor and image of the rendered
#      pages, and screenshots a module page and the performance page into
#      build/docs/screenshots (scripts/docs_browser.py).
# Exits non-zero on any warning, failing example or broken link.
#
# The benchmark plots of docs/performance.rst are committed files
# (docs/_static/benchmarks/, drawn by scripts/plot_benchmarks.py): nothing
# is generated here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
PY=${PYTHON:-python3}
if ! py=$(command -v "$PY") || ! "$py" -c 'import sys' 2>/dev/null; then
  echo "docs.sh: no working interpreter '$PY'" >&2
  exit 2
fi
ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
work=$repo/build/docs                    # build/ is ignored by git
venv=$work/venv
mkdir -p "$work"

echo "docs.sh: Python $ver ($py): fresh virtualenv in ${venv#$repo/}"
rm -rf "$venv"
"$py" -m venv "$venv"
vpy=$venv/bin/python

echo "docs.sh: pip install .[docs] (build log: ${work#$repo/}/pip.log)"
start=$SECONDS
# build-dir: this script's own CMake tree (incremental on re-runs).
if ! env -u PYTHONPATH "$vpy" -m pip install --no-input \
      --config-settings=build-dir="$work/cmake-$ver" "$repo[docs]" >"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log"
  echo "docs.sh: installing the package failed (Python $ver)" >&2
  exit 1
fi
echo "docs.sh: installed in $((SECONDS - start)) s"

site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
rm -rf "$work/doctrees" "$work/html" "$work/doctest"
sphinx() {
  # From build/docs and without PYTHONPATH: src/ (and the in-place modules of
  # dev-build.sh) cannot be imported instead of the installed package, which
  # docs/conf.py checks through TAVIK_EXPECT_INSTALLED.
  (cd "$work" &&
   env -u PYTHONPATH -u PYTHONHOME -u PYTHONSTARTUP PYTHONSAFEPATH=1 \
       TAVIK_EXPECT_INSTALLED="$site" \
       "$vpy" -m sphinx -W --keep-going -n -q -d "$work/doctrees" "$@")
}

rc=0
echo "docs.sh: HTML site -> ${work#$repo/}/html"
sphinx -b html "$repo/docs" "$work/html" || rc=1
echo "docs.sh: examples (doctest builder) -> ${work#$repo/}/doctest/output.txt"
sphinx -b doctest "$repo/docs" "$work/doctest" || rc=1
if [ -f "$work/doctest/output.txt" ]; then
  # The totals block at the end of the report, then one closing line.
  sed -n '/^Doctest summary/,$p' "$work/doctest/output.txt"
  awk '/^Doctest summary/ { s = 1 } s && /^ *[0-9]+ tests$/ { n = $1 }
       s && /failures in/ { f += $1 }
       END { printf "docs.sh examples: %d passed, %d failed\n", n - f, f }' \
    "$work/doctest/output.txt"
fi
# The site in a real browser: every page opened in headless chromium, every
# internal link, anchor and image of the rendered pages checked, and
# screenshots of a module page and the performance page.
if [ "$rc" -eq 0 ]; then
  if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
    echo "docs.sh: installing chromium with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -q --no-install-recommends chromium; } \
      >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; echo "docs.sh: no chromium" >&2; exit 1; }
  fi
  echo "docs.sh: the site in headless chromium -> ${work#$repo/}/screenshots"
  "$vpy" "$repo/scripts/docs_browser.py" "$work/html" "$work/screenshots" \
    modules/fieldbag.html performance.html || rc=1
fi
if [ "$rc" -ne 0 ]; then
  echo "docs.sh: FAILED (a warning, a failing example or a broken link: see above)" >&2
  exit 1
fi
echo "docs.sh: done: open ${work#$repo/}/html/index.html"
