#!/usr/bin/env bash
# Coverage-guided fuzzing of every fuzz target on the Clang fuzzing build:
#   scripts/fuzz.sh [seconds-per-target]      (default 60)
#   FUZZ_TARGETS="diff_rankmap logic_str" scripts/fuzz.sh 60   (only those)
#   FUZZ_JOBS=2 scripts/fuzz.sh 600                (two targets at a time)
#
# The compiler is the newest clang-NN that apt offers (as scripts/compilers.sh
# finds it), installed with its compiler-rt runtimes (libclang-rt-NN-dev) when
# missing.  A fresh virtualenv under build/ci/fuzz/ gets atheris built from
# source with that clang, so that its asan_with_fuzzer.so (libFuzzer linked
# into the AddressSanitizer runtime, which carries UBSan's handlers too) comes
# from the same compiler-rt as the modules' instrumentation; then the package,
# built with -DTAVIK_FUZZ=ON (-fsanitize=fuzzer-no-link,address,undefined on
# every module and the frame).  Each target runs for the given time with that
# library preloaded, so libFuzzer counts the edges of the C++ modules and steers
# by them, with its dictionary (fuzz/dict/) and its checked-in seed corpus
# (fuzz/corpus/<target>/; new inputs go to build/ci/fuzz/corpus/<target>/).
# Per target it prints the executions per second and the coverage of the final
# stats (libFuzzer's cov: edges and ft: features).  Any finding (a difference
# between a module and its plain-Python twin, an unexpected exception, a crash,
# a sanitizer report, a timeout) fails the run; the input that did it is kept
# under build/ci/fuzz/artifacts/ (replay: <venv python> fuzz/<target> <file>,
# with the same preload; the log shows the command).
# The gcc sanitizer build of scripts/sanitize.sh is separate and unchanged.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$repo/build/ci/fuzz
seconds=${1:-60}
tag=fuzz.sh
export DEBIAN_FRONTEND=noninteractive
PY=${PYTHON:-python3}
if ! py=$(command -v "$PY") || ! "$py" -c 'import sys' 2>/dev/null; then
  echo "$tag: no working interpreter '$PY'" >&2
  exit 2
fi

# name:script [mode]:dictionary
targets=(
  "diff_fieldbag:fuzz_diff_fieldbag.py:fieldbag"
  "diff_configuration:fuzz_diff_configuration.py:configuration"
  "diff_pathrows:fuzz_diff_pathrows.py:pathrows"
  "diff_rankmap:fuzz_diff_rankmap.py:rankmap"
  "diff_logic:fuzz_diff_logic.py:logic"
  "diff_wispseq:fuzz_diff_wispseq.py:wispseq"
  "diff_ramus:fuzz_diff_ramus.py:ramus"
  "logic_str:fuzz_logic_str.py:logic"
  "load_cfgs:fuzz_configuration.py cfg:configuration"
  "load_yamls:fuzz_configuration.py yaml:configuration"
  "NestedFieldBag.update:fuzz_update.py fieldbag:fieldbag"
  "RankMap.update:fuzz_update.py rankmap:rankmap"
)

apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then apt-get update -qq; apt_updated=1; fi
  apt-get install -y -q --no-install-recommends "$@" >"$work/apt.log" 2>&1 || {
    tail -n 20 "$work/apt.log"; echo "$tag: apt-get install $* failed" >&2; exit 1; }
}
mkdir -p "$work"
pkg=$(apt-cache search --names-only '^clang-[0-9]+$' 2>/dev/null | awk '{print $1}' \
      | sort -t- -k2,2n | tail -n 1)
if [ -z "$pkg" ]; then
  apt-get update -qq && apt_updated=1
  pkg=$(apt-cache search --names-only '^clang-[0-9]+$' 2>/dev/null | awk '{print $1}' \
        | sort -t- -k2,2n | tail -n 1)
fi
[ -n "$pkg" ] || { echo "$tag: apt offers no clang-NN package" >&2; exit 2; }
n=${pkg#clang-}
clang=clang-$n clangxx=clang++-$n
command -v "$clangxx" >/dev/null || { echo "$tag: installing $pkg"; apt_install "$pkg"; }
# The sanitizer and libFuzzer runtimes atheris links together.
if [ "$("$clang" -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" = libclang_rt.fuzzer_no_main-x86_64.a ] &&
   [ "$("$clang" -print-file-name=libclang_rt.fuzzer_no_main.a)" = libclang_rt.fuzzer_no_main.a ]; then
  echo "$tag: installing libclang-rt-$n-dev (compiler-rt)"
  apt_install "libclang-rt-$n-dev"
fi
symbolizer=$(command -v "llvm-symbolizer-$n" || ls "/usr/lib/llvm-$n/bin/llvm-symbolizer" 2>/dev/null || true)

venv=$work/venv
echo "$tag: $("$py" -c 'import sys; print(sys.version.split()[0])') ($py), $($clangxx --version | head -n 1): fresh virtualenv in ${venv#$repo/}"
rm -rf "$venv"
"$py" -m venv "$venv"
vpy=$venv/bin/python
echo "$tag: pip install atheris, built with $clang (log: ${work#$repo/}/pip.log)"
start=$SECONDS
if ! env -u PYTHONPATH CLANG_BIN="$(command -v "$clang")" CC="$clang" CXX="$clangxx" \
      "$vpy" -m pip install --no-input --no-binary atheris atheris >"$work/pip.log" 2>&1; then
  tail -n 40 "$work/pip.log"
  echo "$tag: installing atheris failed" >&2
  exit 1
fi
preload=$("$vpy" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
if [ ! -f "$preload" ]; then
  echo "$tag: atheris built no asan_with_fuzzer.so (see ${work#$repo/}/pip.log)" >&2
  exit 1
fi
echo "$tag: pip install . with TAVIK_FUZZ=ON, $clangxx (log: ${work#$repo/}/pip.log)"
if ! env -u PYTHONPATH CXX="$clangxx" TAVIK_FUZZ=ON "$vpy" -m pip install --no-input \
      --config-settings=build-dir="$work/cmake" \
      --config-settings=cmake.build-type=Debug \
      "$repo" >>"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log"
  echo "$tag: installing the package failed" >&2
  exit 1
fi
echo "$tag: atheris and the package installed in $((SECONDS - start)) s"

# Every installed module carries the instrumentation, and the preloaded
# library defines every sanitizer and coverage symbol the modules need.
site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
nm -D --defined-only "$preload" | awk '{print $3}' | sort -u >"$work/provided.txt"
for so in "$site"/tavik/datastructures/*.so; do
  needed=$(nm -D --undefined-only "$so" | awk '{print $2}' | sort -u)
  for sym in __asan_init __sanitizer_cov_8bit_counters_init; do
    grep -qxF "$sym" <<<"$needed" || {
      echo "$tag: $so was built without $sym (not the fuzzing build)" >&2; exit 1; }
  done
  missing=$(grep -E '^__(asan|ubsan|sanitizer)' <<<"$needed" | comm -23 - "$work/provided.txt" || true)
  if [ -n "$missing" ]; then
    echo "$tag: $(basename "$preload") lacks what $(basename "$so") needs: $missing" >&2
    exit 1
  fi
done

reports=$work/reports
artifacts=$work/artifacts
rm -rf "$reports" "$artifacts" "$work/corpus"
mkdir -p "$reports" "$artifacts"
common="abort_on_error=1:halt_on_error=1:print_stacktrace=1"
[ -n "$symbolizer" ] && common="$common:external_symbolizer_path=$symbolizer"
cd "$repo/fuzz"
# Runs one target; leaves its summary line in $work/<name>.result and exits
# non-zero when it found something.
run_target() {
  local name=$1 script=$2 dict=$3
  local -a cmd seeds=()
  read -r -a cmd <<<"$script"
  local log=$work/$name.log corpus=$work/corpus/$name
  mkdir -p "$corpus"
  [ -d "$repo/fuzz/corpus/$name" ] && seeds=("$repo/fuzz/corpus/$name")
  echo "$tag: $name for $seconds s (log: ${log#$repo/})"
  local rc=0
  env -u PYTHONPATH -u PYTHONHOME -u PYTHONSTARTUP \
      LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:$common:log_path=$reports/$name" \
      UBSAN_OPTIONS="$common" \
      "$vpy" "${cmd[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -max_len=4096 -dict="$repo/fuzz/dict/$dict.dict" -print_final_stats=1 -print_funcs=0 \
      -artifact_prefix="$artifacts/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  # The final stats: the last status line (cov: edges, ft: features) and
  # libFuzzer's average executions per second.
  local last cov ft eps runs line
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: [0-9]+' | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  eps=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  line=$(printf '%-22s %8s exec/s %9s runs  cov: %-6s ft: %s' "$name" "${eps:-?}" "${runs:-?}" \
         "${cov:-?}" "${ft:-?}")
  if [ "$rc" -ne 0 ] || ls "$reports/$name".* >/dev/null 2>&1 \
     || grep -E -q 'ERROR: AddressSanitizer|runtime error: |SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log"; then
    {
      echo "$tag: $name FAILED (status $rc)"
      grep -E -B2 -A14 'Uncaught Python exception|ERROR: (AddressSanitizer|libFuzzer)|runtime error: ' "$log" \
        | head -n 60 || tail -n 40 "$log"
      cat "$reports/$name".* 2>/dev/null || true
      echo "$tag: replay: (cd fuzz && LD_PRELOAD=$preload PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 $vpy ${cmd[*]} <artifact>)"
    } >&2
    echo "$line  FAILED" >"$work/$name.result"
    return 1
  fi
  echo "$line" >"$work/$name.result"
  echo "$tag: $line"
}

# FUZZ_JOBS targets at a time (default 1): each is one process on one core.
jobs_max=${FUZZ_JOBS:-1}
names=()
for entry in "${targets[@]}"; do
  IFS=: read -r name script dict <<<"$entry"
  if [ -n "${FUZZ_TARGETS:-}" ] && ! grep -qxF "$name" <<<"${FUZZ_TARGETS// /$'\n'}"; then
    continue
  fi
  rm -f "$work/$name.result"
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_target "$name" "$script" "$dict" &
done
wait || true
failed=()
summary=()
for name in "${names[@]}"; do
  line=$(cat "$work/$name.result" 2>/dev/null || printf '%-22s did not finish  FAILED' "$name")
  summary+=("$line")
  case $line in *FAILED) failed+=("$name") ;; esac
done
echo
echo "$tag: per target ($seconds s each):"
printf '  %s\n' "${summary[@]}"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "$tag: failures: ${failed[*]} (inputs under ${artifacts#$repo/})" >&2
  exit 1
fi
echo "$tag: all ${#summary[@]} targets ran $seconds s each without a finding"
