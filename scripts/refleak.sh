#!/usr/bin/env bash
# Reference-leak check:  scripts/refleak.sh [pytest arguments...]
#
# Uses the distribution's debug interpreter python3.X-dbg, where 3.X is the
# version of its default /usr/bin/python3 (so the same script serves every
# image: each Debian release ships the debug build of its own default Python
# only).  The interpreter, its headers and venv support are installed with
# apt-get when missing; it lives apart from pyenv.  The script builds and
# installs the package for it in a fresh virtualenv (a Debug build: the
# interpreter's own assertions in the C API's inline functions stay on), and
# runs every test file in tests/ several rounds in one process, failing when
# the total reference count keeps growing: the criterion is explained in
# refleak.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$repo/build/ci/refleak
export DEBIAN_FRONTEND=noninteractive

# The distribution's default Python decides the version (pyenv's python3,
# first on PATH, is not asked).
SYSPY=/usr/bin/python3
if [ ! -x "$SYSPY" ]; then
  echo "refleak.sh: no $SYSPY: installing python3 with apt-get"
  apt-get update -qq
  apt-get install -y -q --no-install-recommends python3
fi
X=$("$SYSPY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
DBG=python$X-dbg

# The debug interpreter, its headers (libpython$X-dbg installs
# /usr/include/python${X}d) and venv support.  python$X-dev is named too so
# that apt upgrades it with the interpreter when their versions must match.
need_install() {
  command -v "$DBG" >/dev/null || return 0
  local inc
  inc=$("$DBG" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') || return 0
  [ -f "$inc/Python.h" ] || return 0
  "$DBG" -c 'import ensurepip, venv' 2>/dev/null || return 0
  return 1
}
if need_install; then
  echo "refleak.sh: installing $DBG (the default python3 is $X) with apt-get"
  apt-get update -qq
  apt-get install -y -q --no-install-recommends \
      "python$X-dbg" "libpython$X-dbg" "python$X-dev" "python$X-venv"
fi
py=$(command -v "$DBG")
"$py" -c 'import sys; sys.gettotalrefcount' || {
  echo "refleak.sh: $py is not a debug build" >&2; exit 2; }

mkdir -p "$work"
venv=$work/venv
echo "refleak.sh: $("$py" -c 'import sys; print(sys.version.split()[0])') debug build ($py): fresh virtualenv in ${venv#$repo/}"
rm -rf "$venv"
"$py" -m venv "$venv"
vpy=$venv/bin/python
echo "refleak.sh: pip install .[test] (build log: ${work#$repo/}/pip.log)"
start=$SECONDS
if ! env -u PYTHONPATH "$vpy" -m pip install --no-input \
      --config-settings=build-dir="$work/cmake" \
      --config-settings=cmake.build-type=Debug \
      "$repo[test]" >"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log"
  echo "refleak.sh: installing the package failed" >&2
  exit 1
fi
echo "refleak.sh: installed in $((SECONDS - start)) s"

site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
# Built for the debug ABI: Py_INCREF/Py_DECREF of the extension must update the
# interpreter's total reference count, or the figures below mean nothing (up
# to 3.11 they update the variable _Py_RefTotal, from 3.12 on they call
# _Py_INCREF_IncRefTotal; both call _Py_NegativeRefcount).
# (The symbol list is read whole first: `nm | grep -q` fails under pipefail
# whenever grep stops reading before nm has written everything.)
for so in "$site"/tavik/datastructures/*.so; do
  syms=$(nm -D "$so")
  if ! grep -q -E ' U (_Py_RefTotal|_Py_IncRefTotal|_Py_INCREF_IncRefTotal|_Py_NegativeRefcount)$' <<<"$syms"; then
    echo "refleak.sh: $so was built without Py_DEBUG" >&2
    exit 1
  fi
done
cd "$repo"
set +e
env -u PYTHONPATH -u PYTHONHOME -u PYTHONSTARTUP PYTHONSAFEPATH=1 \
    TAVIK_EXPECT_INSTALLED="$site" \
    "$vpy" "$repo/scripts/refleak.py" "$repo/tests" --rootdir="$repo" "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "refleak.sh: no tests were collected: counted as a failure" >&2
  exit 1
fi
exit "$rc"
