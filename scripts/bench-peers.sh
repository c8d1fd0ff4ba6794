#!/usr/bin/env bash
# Times the package against the libraries people compare it with:
#   scripts/bench-peers.sh [python] [bench_peers.py arguments, e.g. --quick]
#
# Makes a fresh virtualenv build/bench/venv-<X.Y> with the interpreter given
# (default: $PYTHON, else python3), installs the package from this checkout
# with a real `pip install .` and the pinned peers of
# benchmarks/requirements-peers.txt (the peers live only in this virtualenv,
# never in the package's dependencies), then runs benchmarks/bench_peers.py
# against the installed package (PYTHONPATH unset, outside the source tree).
# The table goes to the terminal and to build/bench/peers-<X.Y.Z>.txt, the
# results to build/bench/peers-<X.Y.Z>.json; the plots of docs/performance.rst
# are drawn from that JSON by scripts/plot_benchmarks.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
PY=${1:-${PYTHON:-python3}}
shift || true
if ! py=$(command -v "$PY") || ! "$py" -c 'import sys' 2>/dev/null; then
  echo "bench-peers.sh: no working interpreter '$PY'" >&2
  exit 2
fi
ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
full=$("$py" -c 'import platform; print(platform.python_version())')
work=$repo/build/bench                   # build/ is ignored by git
venv=$work/venv-$ver
mkdir -p "$work"

echo "bench-peers.sh: Python $full ($py): fresh virtualenv in ${venv#$repo/}"
rm -rf "$venv"
"$py" -m venv "$venv"
vpy=$venv/bin/python

echo "bench-peers.sh: pip install . and the pinned peers (log: ${work#$repo/}/pip-$ver.log)"
start=$SECONDS
# build-dir: this script's own CMake tree per interpreter (incremental on re-runs).
if ! env -u PYTHONPATH "$vpy" -m pip install --no-input \
      --config-settings=build-dir="$work/cmake-$ver" "$repo" \
      -r "$repo/benchmarks/requirements-peers.txt" >"$work/pip-$ver.log" 2>&1; then
  tail -n 60 "$work/pip-$ver.log"
  echo "bench-peers.sh: installing the package or its peers failed (Python $ver)" >&2
  exit 1
fi
echo "bench-peers.sh: installed in $((SECONDS - start)) s"

json=$work/peers-$full.json
txt=$work/peers-$full.txt
# From build/bench and without PYTHONPATH: the installed package is measured,
# never src/ or an in-place build.
set +e
(cd "$work" &&
 env -u PYTHONPATH -u PYTHONHOME -u PYTHONSTARTUP PYTHONSAFEPATH=1 \
     "$vpy" "$repo/benchmarks/bench_peers.py" --json "$json" "$@") | tee "$txt"
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
  echo "bench-peers.sh: the benchmark failed (Python $ver, exit status $rc)" >&2
  exit 1
fi
echo "bench-peers.sh: ${json#$repo/}; plots: ${venv#$repo/}/bin/python scripts/plot_benchmarks.py ${json#$repo/}"
