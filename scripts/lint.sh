#!/usr/bin/env bash
# Lints the Python and the C++ sources:
#   scripts/lint.sh [--no-format-check | --fix-format]
#
# Makes a fresh virtualenv in build/ci/lint/venv with the interpreter $PYTHON
# (default: python3) and pinned tools from PyPI, so that every machine gets the
# same findings: ruff, clang-tidy and clang-format (their PyPI wheels), and
# CMake and Ninja for the configure.  Then, in this order:
#   (a) ruff check on src/tavik, tests, benchmarks, fuzz, scripts and
#       docs/conf.py ([tool.ruff] in pyproject.toml);
#   (b) clang-tidy (.clang-tidy) on every .cpp under src/, with the
#       compile_commands.json of a CMake configure for $PYTHON into
#       build/ci/lint/cmake (configured only: nothing is built);
#   (c) clang-format --dry-run -Werror (.clang-format) on every .cpp and .hpp
#       under src/.
# --no-format-check leaves out (c).  --fix-format runs clang-format -i on
# those files instead of the three checks, and nothing else.
# Prints one summary line per tool and exits non-zero when any finds anything.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$repo/build/ci/lint                 # build/ is ignored by git
# Exact versions: a new release of any of them finds new things.
RUFF=ruff==0.17.7
CLANG_TIDY=clang-tidy==23.1.4
CLANG_FORMAT=clang-format==19.1.7

format_check=1 fix_format=0
for arg in "$@"; do
  case $arg in
    --no-format-check) format_check=0 ;;
    --fix-format) fix_format=1 ;;
    *) echo "usage: scripts/lint.sh [--no-format-check | --fix-format]" >&2; exit 2 ;;
  esac
done
PY=${PYTHON:-python3}
if ! py=$(command -v "$PY") || ! "$py" -c 'import sys' 2>/dev/null; then
  echo "lint.sh: no working interpreter '$PY'" >&2
  exit 2
fi

# The configure needs a C++ compiler (its compile commands are what clang-tidy
# reads); the distribution's g++, as scripts/compilers.sh installs it.
if ! command -v c++ >/dev/null && ! command -v g++ >/dev/null; then
  echo "lint.sh: installing g++ with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -q --no-install-recommends g++
fi

mkdir -p "$work"
venv=$work/venv
echo "lint.sh: $("$py" -c 'import sys; print(sys.version.split()[0])') ($py): fresh virtualenv in ${venv#$repo/} with $RUFF $CLANG_TIDY $CLANG_FORMAT cmake ninja"
rm -rf "$venv"
"$py" -m venv "$venv"
if ! env -u PYTHONPATH "$venv/bin/python" -m pip install --no-input \
      "$RUFF" "$CLANG_TIDY" "$CLANG_FORMAT" cmake ninja >"$work/pip.log" 2>&1; then
  tail -n 30 "$work/pip.log"
  echo "lint.sh: installing the tools failed" >&2
  exit 1
fi
# The tools from the virtualenv, never a system clang-format or cmake.
export PATH=$venv/bin:$PATH

cd "$repo"
# The C++ sources, sorted so that runs compare line by line.
mapfile -t cpp_units < <(find src -name '*.cpp' | sort)
mapfile -t cpp_files < <(find src -name '*.cpp' -o -name '*.hpp' | sort)
[ "${#cpp_units[@]}" -gt 0 ] || { echo "lint.sh: no .cpp file under src/" >&2; exit 1; }

if [ "$fix_format" -eq 1 ]; then
  clang-format -i "${cpp_files[@]}"
  echo "lint.sh: clang-format $(clang-format --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1): formatted ${#cpp_files[@]} files in place"
  exit 0
fi

status=0
summary=()

# (a) ruff
py_paths=(src/tavik tests benchmarks fuzz scripts docs/conf.py)
echo "=== ruff check ${py_paths[*]}"
if ruff check --no-cache "${py_paths[@]}"; then
  summary+=("ruff $(ruff --version | awk '{print $2}'): no findings")
else
  summary+=("ruff $(ruff --version | awk '{print $2}'): FINDINGS (above)")
  status=1
fi

# (b) clang-tidy, on the compile commands of a configure for $PYTHON.
cmake_dir=$work/cmake
echo "=== cmake configure into ${cmake_dir#$repo/} (compile_commands.json)"
rm -rf "$cmake_dir"
if ! cmake -S "$repo" -B "$cmake_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython_EXECUTABLE="$py" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "lint.sh: configuring failed" >&2
  exit 1
fi
[ -s "$cmake_dir/compile_commands.json" ] || { echo "lint.sh: no compile_commands.json" >&2; exit 1; }
tidy_version=$(clang-tidy --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1)
echo "=== clang-tidy $tidy_version on ${#cpp_units[@]} files"
tidy_failed=()
for f in "${cpp_units[@]}"; do
  # --quiet: no "N warnings generated" for the suppressed ones; any warning
  # left is an error (WarningsAsErrors in .clang-tidy).
  if ! clang-tidy --quiet -p "$cmake_dir" "$f" 2>"$work/tidy-stderr.log"; then
    tidy_failed+=("$f")
    grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated' "$work/tidy-stderr.log" >&2 || true
  fi
done
if [ "${#tidy_failed[@]}" -eq 0 ]; then
  summary+=("clang-tidy $tidy_version: no findings in ${#cpp_units[@]} files")
else
  summary+=("clang-tidy $tidy_version: FINDINGS in ${#tidy_failed[@]} of ${#cpp_units[@]} files: ${tidy_failed[*]}")
  status=1
fi

# (c) clang-format
format_version=$(clang-format --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1)
if [ "$format_check" -eq 1 ]; then
  echo "=== clang-format $format_version --dry-run -Werror on ${#cpp_files[@]} files"
  fmt_failed=()
  for f in "${cpp_files[@]}"; do
    clang-format --dry-run -Werror "$f" || fmt_failed+=("$f")
  done
  if [ "${#fmt_failed[@]}" -eq 0 ]; then
    summary+=("clang-format $format_version: ${#cpp_files[@]} files formatted")
  else
    summary+=("clang-format $format_version: ${#fmt_failed[@]} of ${#cpp_files[@]} files not formatted (scripts/lint.sh --fix-format formats them)")
    status=1
  fi
else
  summary+=("clang-format $format_version: not checked (--no-format-check)")
fi

echo
for line in "${summary[@]}"; do echo "lint.sh: $line"; done
if [ "$status" -ne 0 ]; then
  echo "lint.sh: FAILED" >&2
fi
exit "$status"
