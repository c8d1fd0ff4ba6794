#!/usr/bin/env bash
# Builds the source distribution, checks it, builds the package from it and
# tests that build:  scripts/sdist.sh
#
# With the interpreter $PYTHON (default: python3):
#   1. the tools (build, twine) go into their own fresh virtualenv,
#      build/ci/sdist/tools;
#   2. `python -m build --sdist` writes build/ci/sdist/dist/<name>.tar.gz;
#   3. `twine check --strict` on it;
#   4. its file list is checked: what a build needs must be there
#      (pyproject.toml, CMakeLists.txt, README.md, src/frame, src/datastructures,
#      src/tavik, a LICENSE file if the checkout has one, and in a git checkout
#      every tracked file under src/), and nothing that is not source:
#      nothing from build/, no compiled objects, no __pycache__, no virtualenv,
#      and in a git checkout no file that git does not track;
#   5. a fresh virtualenv installs the sdist with its `test` extra, which
#      compiles it (from the unpacked archive, not from this checkout);
#   6. the whole test suite runs against that install.
# Fails loudly at the first step that fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
PY=${PYTHON:-python3}
if ! py=$(command -v "$PY") || ! "$py" -c 'import sys' 2>/dev/null; then
  echo "sdist.sh: no working interpreter '$PY'" >&2
  exit 2
fi
ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
work=$repo/build/ci/sdist            # build/ is ignored by git
tools=$work/tools venv=$work/venv dist=$work/dist
mkdir -p "$work"
rm -rf "$tools" "$venv" "$dist"

echo "sdist.sh: Python $ver ($py): tools (build, twine) in ${tools#$repo/}"
"$py" -m venv "$tools"
if ! env -u PYTHONPATH "$tools/bin/python" -m pip install --no-input build twine \
      >"$work/tools.log" 2>&1; then
  tail -n 30 "$work/tools.log"
  echo "sdist.sh: installing the tools failed" >&2
  exit 1
fi

echo "sdist.sh: python -m build --sdist (log: ${work#$repo/}/build.log)"
if ! env -u PYTHONPATH "$tools/bin/python" -m build --sdist --outdir "$dist" "$repo" \
      >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "sdist.sh: building the sdist failed" >&2
  exit 1
fi
sdists=("$dist"/*.tar.gz)
if [ "${#sdists[@]}" -ne 1 ] || [ ! -f "${sdists[0]}" ]; then
  echo "sdist.sh: expected one sdist in ${dist#$repo/}, found: ${sdists[*]}" >&2
  exit 1
fi
sdist=${sdists[0]}
echo "sdist.sh: built $(basename "$sdist") ($(du -k "$sdist" | cut -f1) KiB)"

"$tools/bin/twine" check --strict "$sdist"

# The archive's paths, less the top directory <name>-<version>/.
listing=$work/files.txt
"$tools/bin/python" - "$sdist" >"$listing" <<'EOF'
import sys, tarfile
with tarfile.open(sys.argv[1]) as tar:
    for member in tar.getmembers():
        if member.isfile():
            top, _, rest = member.name.partition("/")
            print(rest)
EOF
echo "sdist.sh: $(wc -l <"$listing") files in the sdist"

problems=()
need=(pyproject.toml CMakeLists.txt README.md PKG-INFO)
for f in "$repo"/LICENSE* "$repo"/COPYING*; do
  [ -f "$f" ] && need+=("$(basename "$f")")
done
for f in "${need[@]}"; do
  grep -qxF "$f" "$listing" || problems+=("missing: $f")
done
for d in src/frame src/datastructures src/tavik; do
  grep -q "^$d/" "$listing" || problems+=("missing: $d/")
done
while read -r f; do
  problems+=("not source: $f")
done < <(grep -E '^(build|dist|\.venv[^/]*|venv)/|(^|/)__pycache__/|\.(so|o|a|pyd|dll|dylib|pyc|whl)$' "$listing" || true)
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tracked=$work/tracked.txt
  git -C "$repo" ls-files >"$tracked"
  # Every tracked source file is shipped ...
  while read -r f; do
    problems+=("missing (tracked by git): $f")
  done < <(grep -E '^src/' "$tracked" | grep -vxF -f "$listing" || true)
  # ... and nothing git does not know (PKG-INFO is the sdist's own).
  while read -r f; do
    problems+=("not tracked by git: $f")
  done < <(grep -vxF -e PKG-INFO "$listing" | grep -vxF -f "$tracked" || true)
fi
if [ "${#problems[@]}" -gt 0 ]; then
  printf '  %s\n' "${problems[@]}" | head -n 40
  echo "sdist.sh: the sdist's contents are wrong (${#problems[@]} problems; list: ${listing#$repo/})" >&2
  exit 1
fi
echo "sdist.sh: contents checked: build files present, nothing from build/ or untracked"

"$py" -m venv "$venv"
vpy=$venv/bin/python
echo "sdist.sh: fresh virtualenv ${venv#$repo/}: pip install <sdist>[test] (compiles; log: ${work#$repo/}/pip.log)"
start=$SECONDS
# --no-binary for the package itself only: pip must build it from the sdist.
if ! env -u PYTHONPATH "$vpy" -m pip install --no-input --no-cache-dir \
      --no-binary tavik.datastructures "$sdist[test]" >"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log"
  echo "sdist.sh: building and installing the sdist failed (Python $ver)" >&2
  exit 1
fi
grep -qE 'Building wheel for tavik[._-]datastructures' "$work/pip.log" || {
  echo "sdist.sh: pip did not build the package from the sdist (see ${work#$repo/}/pip.log)" >&2
  exit 1; }
echo "sdist.sh: built and installed in $((SECONDS - start)) s"

set +e
tavik_run_suite "sdist.sh (Python $ver)" "$vpy"
rc=$?
set -e
exit "$rc"
