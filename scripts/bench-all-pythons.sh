#!/usr/bin/env bash
# Runs the benchmarks on every supported CPython that this machine has:
#   scripts/bench-all-pythons.sh [--quick] [3.X ...]
#
# For each of 3.10-3.13 (or the versions named) it finds the interpreter as
# scripts/test-all-pythons.sh does (the newest pyenv build, then python3.X on
# PATH) and runs scripts/bench-peers.sh with it: a fresh virtualenv
# build/bench/venv-3.X with the package and the pinned peers, and the peer
# benchmark (build/bench/peers-<version>.json and .txt).  Then, in that
# virtualenv and against the installed package, every benchmarks/bench_*.py
# through its usual entry (`python benchmarks/bench_<module>.py`), each
# printing its table into build/bench/<version>/bench_<module>.txt.
# --quick passes --quick to the peer benchmark (the module benchmarks have no
# such switch).  At the end, benchmarks/versions.py lines up every row's
# ratio per version against 3.11's (build/bench/versions.txt),
# benchmarks/goals.py checks every speed goal per version
# (build/bench/goals.txt), and benchmarks/instructions.py does the same
# comparison as versions.py in instructions counted by callgrind
# (build/bench/instructions.txt), which the machine's load does not move.  A
# version that is not found is reported as SKIPPED; the script fails when a
# benchmark fails, or when no version was run.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
peer_args=()
versions=()
for arg in "$@"; do
  case $arg in
    --quick) peer_args+=(--quick) ;;
    3.*) versions+=("$arg") ;;
    *) echo "usage: scripts/bench-all-pythons.sh [--quick] [3.X ...]" >&2; exit 2 ;;
  esac
done
[ ${#versions[@]} -gt 0 ] || versions=("${tavik_versions[@]}")
out=$repo/build/bench
mkdir -p "$out"

declare -A result interp detail
for v in "${versions[@]}"; do
  py=$(tavik_find_python "$v")
  if [ -z "$py" ]; then
    result[$v]=SKIPPED interp[$v]=- detail[$v]="no CPython $v on this machine"
    echo "=== Python $v: SKIPPED (not found)"
    continue
  fi
  interp[$v]=$py
  full=$("$py" -c 'import platform; print(platform.python_version())')
  dir=$out/$full
  mkdir -p "$dir"
  echo "=== Python $v: $py"
  start=$SECONDS
  bash "$repo/scripts/bench-peers.sh" "$py" "${peer_args[@]}" 2>&1 \
    | tee "$dir/bench-peers.log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    result[$v]=FAILED detail[$v]="bench-peers.sh failed (see ${dir#$repo/}/bench-peers.log)"
    continue
  fi
  vpy=$out/venv-$v/bin/python
  failed=()
  for bench in "$repo"/benchmarks/bench_*.py; do
    name=$(basename "$bench" .py)
    [ "$name" = bench_peers ] && continue
    echo "--- $name (Python $full)"
    # Outside the source tree and without PYTHONPATH: the installed package.
    if ! (cd "$out" && env -u PYTHONPATH -u PYTHONHOME -u PYTHONSTARTUP \
            "$vpy" "$bench") >"$dir/$name.txt" 2>&1; then
      tail -n 20 "$dir/$name.txt"
      failed+=("$name")
    fi
  done
  if [ ${#failed[@]} -eq 0 ]; then
    result[$v]=done
    detail[$v]="peers-$full.json, $full/bench_*.txt [$((SECONDS - start)) s]"
  else
    result[$v]=FAILED detail[$v]="failed: ${failed[*]} (see ${dir#$repo/}/)"
  fi
done

# Each row's ratio on every version side by side, against 3.11's.
if ls "$out"/3.11.*/bench_*.txt >/dev/null 2>&1; then
  echo
  python3 "$repo/benchmarks/versions.py" "$out" | tee "$out/versions.txt"
fi
# The speed goals, each a ratio in one run, per version.
if ls "$out"/3.*/bench_*.txt >/dev/null 2>&1; then
  echo
  python3 "$repo/benchmarks/goals.py" "$out" | tee "$out/goals.txt"
fi

# The same comparison in instructions (callgrind), which do not move with the
# machine's load: every version benchmarked, in its own virtualenv.
instr_args=()
for v in "${versions[@]}"; do
  [ "${result[$v]:-}" = done ] && instr_args+=(--python "$out/venv-$v/bin/python")
done
if [ ${#instr_args[@]} -gt 0 ] && command -v valgrind >/dev/null; then
  echo
  echo "=== instructions per operation (benchmarks/instructions.py)"
  if ! (cd "$out" && env -u PYTHONPATH python3 "$repo/benchmarks/instructions.py" \
          "${instr_args[@]}") | tee "$out/instructions.txt"; then
    for v in "${versions[@]}"; do
      [ "${result[$v]:-}" = done ] && result[$v]=FAILED detail[$v]="instructions.py failed"
    done
  fi
elif [ ${#instr_args[@]} -gt 0 ]; then
  echo "bench-all-pythons.sh: valgrind not found: no instruction counts"
fi

tavik_version_summary "Benchmarks by interpreter (output under ${out#$repo/}/):" done benchmarked bench-all-pythons.sh
