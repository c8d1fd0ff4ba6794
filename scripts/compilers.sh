#!/usr/bin/env bash
# Builds the nine extension modules with GCC and with Clang, warnings as
# errors, and imports each module from each build:  scripts/compilers.sh
#
# The compilers are the distribution's: g++, and the newest clang-NN package
# that apt offers (clang when there is none), installed with apt-get when
# missing.  Each build is a plain CMake configure + build (as
# scripts/dev-build.sh does it, Release, -DTAVIK_WERROR=ON) for the
# interpreter $PYTHON (default: python3) into its own tree
# build/ci/compilers/<compiler>/cmake, which also holds compile_commands.json;
# CMake and Ninja come from PyPI into this script's virtualenv.  Nothing is
# copied into src/: the import check runs against a copy of src/tavik with the
# built modules in build/ci/compilers/<compiler>/site, and fails unless every
# module is imported from there.  Fails on the first compiler that fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$repo/build/ci/compilers
export DEBIAN_FRONTEND=noninteractive
PY=${PYTHON:-python3}
if ! py=$(command -v "$PY") || ! "$py" -c 'import sys' 2>/dev/null; then
  echo "compilers.sh: no working interpreter '$PY'" >&2
  exit 2
fi
modules=(wispseq pathrows rankmap fieldbag logic configuration ramus typefield factory)

apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then apt-get update -qq; apt_updated=1; fi
  apt-get install -y -q --no-install-recommends "$@"
}
# The newest clang-NN package in apt's lists (nothing when it has none).
newest_clang() {
  apt-cache search --names-only '^clang-[0-9]+$' 2>/dev/null | awk '{print $1}' \
    | sort -t- -k2,2n | tail -n 1
}

if ! command -v g++ >/dev/null; then
  echo "compilers.sh: installing g++ with apt-get"
  apt_install g++
fi
# Fresh lists first, so that "newest" means the newest the archive has now.
if [ "$apt_updated" -eq 0 ]; then
  apt-get update -qq && apt_updated=1 || echo "compilers.sh: apt-get update failed: using the lists there are" >&2
fi
pkg=$(newest_clang)
if [ -n "$pkg" ]; then clangxx=clang++-${pkg#clang-}; else pkg=clang clangxx=clang++; fi
if ! command -v "$clangxx" >/dev/null; then
  echo "compilers.sh: installing $pkg with apt-get"
  apt_install "$pkg"
fi

mkdir -p "$work"
venv=$work/venv
echo "compilers.sh: $("$py" -c 'import sys; print(sys.version.split()[0])') ($py): fresh virtualenv in ${venv#$repo/} with cmake, ninja, PyYAML"
rm -rf "$venv"
"$py" -m venv "$venv"
vpy=$venv/bin/python
if ! env -u PYTHONPATH "$vpy" -m pip install --no-input cmake ninja PyYAML >"$work/pip.log" 2>&1; then
  tail -n 30 "$work/pip.log"
  echo "compilers.sh: installing cmake and ninja failed" >&2
  exit 1
fi

# build_and_import <name> <C++ compiler>
build_and_import() {
  local name=$1 cxx=$2 dir=$work/$1 cxxpath
  cxxpath=$(command -v "$cxx")
  echo "=== $name: $("$cxxpath" --version | head -n 1) ($cxxpath)"
  rm -rf "$dir"
  mkdir -p "$dir"
  # The compiler is fixed when a tree is configured: a fresh tree each time.
  if ! PATH=$venv/bin:$PATH cmake -S "$repo" -B "$dir/cmake" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxxpath" \
        -DTAVIK_WERROR=ON -DPython_EXECUTABLE="$vpy" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "compilers.sh: $name: configuring failed" >&2
    return 1
  fi
  local start=$SECONDS
  if ! PATH=$venv/bin:$PATH cmake --build "$dir/cmake" >"$dir/build.log" 2>&1; then
    grep -E -A 12 'error|warning' "$dir/build.log" | head -n 120
    echo "compilers.sh: $name: the build failed (log: ${dir#$repo/}/build.log)" >&2
    return 1
  fi
  echo "compilers.sh: $name: built with -Werror in $((SECONDS - start)) s;" \
       "${dir#$repo/}/cmake/compile_commands.json"
  [ -s "$dir/cmake/compile_commands.json" ] || {
    echo "compilers.sh: $name: no compile_commands.json" >&2; return 1; }

  # The package as it would be installed: the Python sources (no in-place
  # builds from src/) and this build's modules.
  local site=$dir/site
  mkdir -p "$site"
  (cd "$repo/src" && tar -cf - --exclude='*.so' --exclude=__pycache__ tavik) | tar -xf - -C "$site"
  cp "$dir"/cmake/*.so "$site/tavik/datastructures/"
  (
    cd "$dir" &&
    env -u PYTHONHOME -u PYTHONSTARTUP PYTHONSAFEPATH=1 PYTHONPATH="$site" \
      "$vpy" - "$site" "${modules[@]}" <<'EOF'
import importlib, os, sys
site, names = sys.argv[1], sys.argv[2:]
for name in names:
    mod = importlib.import_module("tavik.datastructures." + name)
    where = os.path.realpath(mod.__file__)
    if not where.startswith(os.path.realpath(site) + os.sep) or not where.endswith(".so"):
        sys.exit(f"tavik.datastructures.{name} came from {where}, not from this build")
    public = [n for n in dir(mod) if not n.startswith("_")]
    if not public:
        sys.exit(f"tavik.datastructures.{name} defines no public name")
print(f"imported {len(names)} modules: " + " ".join(names))
EOF
  ) || { echo "compilers.sh: $name: the import check failed" >&2; return 1; }
}

for entry in "gcc:g++" "clang:$clangxx"; do
  if ! build_and_import "${entry%%:*}" "${entry#*:}"; then
    echo "compilers.sh: ${entry%%:*} FAILED" >&2
    exit 1
  fi
done
echo "compilers.sh: both builds passed: g++ $(g++ -dumpfullversion), $clangxx $("$clangxx" -dumpversion)"
